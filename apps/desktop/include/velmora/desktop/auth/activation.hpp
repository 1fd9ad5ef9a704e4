#pragma once
// `resend_activation` (the signed-in account's activation e-mail again) and
// `request_password_reset` (a recovery e-mail to an address; no session needed).
#include <expected>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"

namespace velmora::desktop {

struct ActivationReply {
    bool activation_email_sent = false;
    std::string message;  // as received, not trimmed

    core::OrderedJson to_json() const;
};

// An error is a plain message or the JSON text of an AuthErrorPayload. A 401 keeps the session.
std::expected<ActivationReply, std::string> resend_activation(const GatewaySettings& settings);
// Success is the page's null; every refusal is one plain message.
std::expected<void, std::string> request_password_reset(const GatewaySettings& settings, std::string_view email);

}  // namespace velmora::desktop
