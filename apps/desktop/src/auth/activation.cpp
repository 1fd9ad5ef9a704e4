/*
 * Two account mail requests to the gateway: one sends the activation mail again for the stored
 * session, the other asks for a password reset mail for a typed address. Both build a client with
 * the sign-in time limit, post once, and turn a transport error or a refused status into text for
 * the page. Only the first needs a session and reads the reply body; the reset call judges by the
 * status alone.
 */
#include "velmora/desktop/auth/activation.hpp"

#include "velmora/core/unicode.hpp"
#include "velmora/desktop/auth/session_store.hpp"

namespace velmora::desktop {

core::OrderedJson ActivationReply::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["activationEmailSent"] = activation_email_sent;
    j["message"] = message;
    return j;
}

std::expected<ActivationReply, std::string> resend_activation(const GatewaySettings& settings) {
    const auto session = load_gateway_session(settings.build);
    if (!session) return std::unexpected(session.error());
    auto client = gateway_client(settings, kSignInTimeoutS);
    if (!client) return std::unexpected(std::string("无法启动激活服务，请重试"));
    const auto reply = gateway_post(*client, gateway_url(session->base_url, "/api/auth/resend-activation"),
                                    gateway_headers(session->token), "");
    // A broken body means the server did answer, so the text blames the service and not the user's
    // network.
    if (!reply) {
        return std::unexpected(std::string(reply.error().is_broken_body() ? "激活服务返回异常，请重试"
                                                                          : "无法连接激活服务，请检查网络"));
    }
    const std::string body = core::utf8_lossy(reply->body);
    // Tested before the general failure branch, which would wrap the refusal in a JSON payload
    // instead of this plain text.
    if (reply->status == 401) return std::unexpected(std::string("登录已过期，请重新登录"));
    if (!is_success(reply->status))
        return std::unexpected(
            gateway_auth_error(reply->status, body, retry_after_seconds(*reply), "重新发送激活信失败，请稍后重试"));
    const auto doc = core::parse_json(body);
    if (!doc) return std::unexpected(std::string("激活服务返回异常，请稍后重试"));
    // A reply that is JSON but lacks a member, or holds it with another type, still counts as
    // success; that field then keeps its default.
    ActivationReply out;
    if (const core::Json* sent = json_member(*doc, "activation_email_sent"); sent && sent->is_boolean())
        out.activation_email_sent = sent->get<bool>();
    if (const core::Json* message = json_member(*doc, "message"); message && message->is_string())
        out.message = message->get<std::string>();
    return out;
}

std::expected<void, std::string> request_password_reset(const GatewaySettings& settings, std::string_view email) {
    const std::string base = gateway_base_url(settings.build);
    const std::string trimmed(core::trim_unicode(email));
    // Line breaks at the ends are already trimmed off, so only one inside the address is refused
    // here. No other check of the address is made.
    if (trimmed.empty() || trimmed.find_first_of("\r\n") != std::string::npos)
        return std::unexpected(std::string("请输入邮箱"));
    auto client = gateway_client(settings, kSignInTimeoutS);
    if (!client) return std::unexpected(std::string("无法发送找回信，请重试"));
    core::OrderedJson body = core::OrderedJson::object();
    body["email"] = trimmed;
    const auto reply = gateway_post(*client, gateway_url(base, "/api/auth/password-reset/request"),
                                    gateway_json_headers(std::nullopt), core::to_json_compact(body));
    if (!reply) {
        return std::unexpected(std::string(reply.error().is_broken_body() ? "找回服务返回异常，请重试"
                                                                          : "无法连接登录服务，请检查网络"));
    }
    // Each failing status, 429 included, gives this one text; the body and Retry-After are not
    // read.
    if (!is_success(reply->status)) return std::unexpected(std::string("发送失败，请稍后重试"));
    return {};
}

}  // namespace velmora::desktop
