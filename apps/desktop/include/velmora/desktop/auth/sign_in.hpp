#pragma once
// `login` and `register`: the e-mail and password (and invitation code) to the gateway, the
// returned token stored as the session, then the balance fetched at once.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/desktop/auth/gateway_request.hpp"
#include "velmora/desktop/auth/session_status.hpp"

namespace velmora::desktop {

struct LoginSession {
    std::string token;  // as received
    std::optional<std::int64_t> credits;
};

// A 2xx login reply: a non-blank `detail` (or `error` without `detail`) refuses the login with that
// text; repeated keys keep the last value.
std::expected<LoginSession, std::string> parse_login_reply(std::string_view body);
// A 2xx registration reply, strictly: a repeated key or trailing text refuses it.
std::expected<LoginSession, std::string> parse_register_reply(std::string_view body);
// The error value of a 400 registration reply.
std::string invite_code_error(std::string_view body);

// Lower-case ASCII letters raised, white space trimmed; everything else kept.
std::string normalise_invite_code(std::string_view code);

// Commands. An error is a plain message or the JSON text of an AuthErrorPayload.
std::expected<SessionStatus, std::string> login(const GatewaySettings& settings, std::string_view email,
                                                std::string_view password);
std::expected<SessionStatus, std::string> register_account(const GatewaySettings& settings, std::string_view email,
                                                           std::string_view password, std::string_view invite_code);

}  // namespace velmora::desktop
