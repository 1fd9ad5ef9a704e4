#pragma once
// Binds the account and credit commands (session, sign-in, ledger, estimate, top-up, update check)
// to their bodies.
#include "velmora/desktop/auth/gateway_request.hpp"
#include "velmora/desktop/lib/commands.hpp"

namespace velmora::desktop {

void bind_account_bodies(CommandBodies& bodies, const GatewaySettings& settings);

}  // namespace velmora::desktop
