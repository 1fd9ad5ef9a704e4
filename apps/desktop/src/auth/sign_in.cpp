/*
 * Signs a user in or registers an account with the gateway and returns either a session status or
 * a message to show. Both flows check the input, build a client, post JSON, map the HTTP status to
 * a message and parse the reply into a token with optional credits. They then share one last step,
 * which saves the session and refreshes the credits with the new token. A failure before that step
 * leaves the stored session untouched.
 */
#include "velmora/desktop/auth/sign_in.hpp"

#include <array>

#include "velmora/core/json.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::desktop {

namespace {

constexpr std::string_view kEnterEmailPassword = "请输入邮箱和密码";

// Messages for one flow, passed to post_json so that the same transport code can name the login or
// the registration service. The constants below fill it by position, so the field order matters.
struct Texts {
    std::string_view cannot_start, cannot_connect, body_broken, fallback, bad_reply, no_token;
};
constexpr Texts kLoginTexts{"无法启动登录服务，请重试", "无法连接登录服务，请检查网络", "登录服务返回异常，请重试",
                            "登录失败，请稍后重试",     "登录服务返回异常，请稍后重试", "登录服务未返回有效凭证"};
constexpr Texts kRegisterTexts{"无法启动注册服务，请重试", "无法连接注册服务，请检查网络", "注册服务返回异常，请重试",
                               "注册失败，请稍后重试",     "注册服务返回异常，请稍后重试", "注册服务未返回有效凭证"};

// invite_code_error compares these byte for byte with the gateway's message, so editing one
// changes what is recognised, not just what is displayed.
constexpr std::array<std::string_view, 5> kInviteCodeTexts = {"缺少邀请码", "邀请码无效", "邀请码已用完", "邀请码已禁用",
                                                              "邀请码已过期"};

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// `credits`: absent or null is none; anything but a signed 64-bit integer refuses the reply.
bool read_credits(const core::Json* value, std::optional<std::int64_t>& out) {
    if (!value || value->is_null()) return true;
    out = json_int64(*value);
    return out.has_value();
}

// Accepts an object with a string "token" and optional "credits", or an array holding the same
// values in that order. {"token":"t","credits":5} and ["t",5] give the same session, while ["t"]
// gives one without credits.
std::optional<LoginSession> read_login_session(const core::Json& v) {
    LoginSession s;
    if (v.is_object()) {
        const core::Json* token = json_member(v, "token");
        if (!token || !token->is_string()) return std::nullopt;
        s.token = token->get<std::string>();
        if (!read_credits(json_member(v, "credits"), s.credits)) return std::nullopt;
        return s;
    }
    // The size is tested before any indexing, so v[0] exists here and v[1] is read only when there
    // are two items.
    if (v.is_array() && (v.size() == 1 || v.size() == 2)) {
        if (!v[0].is_string()) return std::nullopt;
        s.token = v[0].get<std::string>();
        if (!read_credits(v.size() == 2 ? &v[1] : nullptr, s.credits)) return std::nullopt;
        return s;
    }
    return std::nullopt;
}

// A blank token, or one holding a control character, can be neither stored nor sent.
bool usable_token(const std::string& token) { return !core::is_blank(token) && !has_control_character(token); }

// The parts of an HTTP reply that the callers need to choose a message, whatever its status.
struct Exchange {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::uint64_t> retry_after;
};

// Only transport failures and broken bodies become the error value. A 401 or 500 with a readable
// body comes back as an Exchange, so each flow can map statuses in its own way.
std::expected<Exchange, std::string> post_json(const llm::HttpClient& client, const std::string& url,
                                               const core::OrderedJson& body, const Texts& texts) {
    // There is no session token yet, so the headers are built without one.
    const auto reply = gateway_post(client, url, gateway_json_headers(std::nullopt), core::to_json_compact(body));
    if (!reply) {
        return std::unexpected(std::string(reply.error().is_broken_body() ? texts.body_broken : texts.cannot_connect));
    }
    return Exchange{reply->status, core::utf8_lossy(reply->body), retry_after_seconds(*reply)};
}

// Saving comes first: if it fails, the refresh does not run and the caller gets the save error.
// The refresh is handed the credits from the reply along with the token.
std::expected<SessionStatus, std::string> store_and_refresh(const llm::HttpClient& client, const std::string& base,
                                                            const LoginSession& session, const std::string& email,
                                                            std::optional<bool> invitation_user) {
    const fs::path path = session_file_path();
    if (auto saved = save_login_session(path, base, session.token, session.credits, email, invitation_user); !saved)
        return std::unexpected(saved.error());
    return refresh_account_credits(client, base, path, session.token, session.credits,
                                   AccountIdentity{email, invitation_user});
}

}  // namespace

// A reply with a success status can still carry a refusal, so a non-blank message is returned as
// the failure before a token is looked for. {"detail":" locked ","token":"t"} fails with "locked".
std::expected<LoginSession, std::string> parse_login_reply(std::string_view body) {
    const auto doc = core::parse_json(body);
    if (!doc) return std::unexpected(std::string(kLoginTexts.bad_reply));
    const core::Json* message = json_member(*doc, "detail");
    // "error" is consulted only when "detail" is missing; a "detail" that is not a string does not
    // fall back to it.
    if (!message) message = json_member(*doc, "error");
    if (message && message->is_string() && !core::is_blank(message->get_ref<const std::string&>()))
        return std::unexpected(std::string(core::trim_unicode(message->get_ref<const std::string&>())));
    auto session = read_login_session(*doc);
    if (!session) return std::unexpected(std::string(kLoginTexts.bad_reply));
    if (!usable_token(session->token)) return std::unexpected(std::string(kLoginTexts.no_token));
    return *session;
}

// Stricter than parse_login_reply about duplicate keys, but it does not look for "detail" or
// "error", so an object without a token ends as the bad-reply message.
std::expected<LoginSession, std::string> parse_register_reply(std::string_view body) {
    core::JsonReadOptions strict;
    strict.reject_duplicate_keys = true;
    const auto doc = core::parse_json(body, strict);
    if (!doc) return std::unexpected(std::string(kRegisterTexts.bad_reply));
    auto session = read_login_session(*doc);
    if (!session) return std::unexpected(std::string(kRegisterTexts.bad_reply));
    if (!usable_token(session->token)) return std::unexpected(std::string(kRegisterTexts.no_token));
    return *session;
}

// Chooses the message for a 400 from registration. A known invite text passes through unchanged,
// another message is wrapped by auth_error_payload, and a body without a message gets the general
// invite-code text.
std::string invite_code_error(std::string_view body) {
    const auto message = gateway_error_detail(body);
    if (!message) return "邀请码无效、缺失或已用完";
    for (auto text : kInviteCodeTexts)
        if (*message == text) return *message;
    return auth_error_payload("serverError", *message, std::nullopt);
}

// Upper-cases ASCII letters by offset, so " ab-12c " becomes "AB-12C". Bytes of multi-byte UTF-8
// characters lie outside a-z and are left alone.
std::string normalise_invite_code(std::string_view code) {
    std::string out(core::trim_unicode(code));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::expected<SessionStatus, std::string> login(const GatewaySettings& settings, std::string_view email,
                                                std::string_view password) {
    const std::string base = gateway_base_url(settings.build);
    const std::string trimmed(core::trim_unicode(email));
    // Runs before a client is built, so incomplete input costs no network call. The password is
    // tested only for being empty and is sent untrimmed, since spaces may belong to it.
    if (trimmed.empty() || has_line_break(email) || password.empty())
        return std::unexpected(std::string(kEnterEmailPassword));
    auto client = gateway_client(settings, kSignInTimeoutS);
    if (!client) return std::unexpected(std::string(kLoginTexts.cannot_start));

    core::OrderedJson body = core::OrderedJson::object();
    body["email"] = trimmed;
    body["password"] = std::string(password);
    const auto reply = post_json(*client, gateway_url(base, "/api/auth/login"), body, kLoginTexts);
    if (!reply) return std::unexpected(reply.error());
    // Tested ahead of the general status check so that wrong credentials get their own wording
    // instead of the one from gateway_auth_error.
    if (reply->status == 401) return std::unexpected(std::string("邮箱或密码错误"));
    if (!is_success(reply->status))
        return std::unexpected(gateway_auth_error(reply->status, reply->body, reply->retry_after, kLoginTexts.fallback));
    const auto session = parse_login_reply(reply->body);
    if (!session) return std::unexpected(session.error());
    // No invitation mark is known after a login, so none is passed, and save_login_session blanks
    // one left by an earlier account.
    return store_and_refresh(*client, base, *session, trimmed, std::nullopt);
}

std::expected<SessionStatus, std::string> register_account(const GatewaySettings& settings, std::string_view email,
                                                           std::string_view password, std::string_view invite_code) {
    const std::string base = gateway_base_url(settings.build);
    const std::string trimmed(core::trim_unicode(email));
    // An empty code is not refused locally; it is sent, and the gateway's answer decides.
    const std::string code = normalise_invite_code(invite_code);
    if (trimmed.empty() || has_line_break(trimmed) || password.empty())
        return std::unexpected(std::string(kEnterEmailPassword));
    auto client = gateway_client(settings, kSignInTimeoutS);
    if (!client) return std::unexpected(std::string(kRegisterTexts.cannot_start));

    core::OrderedJson body = core::OrderedJson::object();
    body["email"] = trimmed;
    body["password"] = std::string(password);
    body["invite_code"] = code;
    const auto reply = post_json(*client, gateway_url(base, "/api/auth/register"), body, kRegisterTexts);
    if (!reply) return std::unexpected(reply.error());
    // 400 and 409 have their own meaning for registration and must come before the general check,
    // which would also catch them.
    if (reply->status == 400) return std::unexpected(invite_code_error(reply->body));
    if (reply->status == 409) return std::unexpected(std::string("该邮箱已注册，请直接登录"));
    if (!is_success(reply->status))
        return std::unexpected(gateway_auth_error(reply->status, reply->body, reply->retry_after, kRegisterTexts.fallback));
    const auto session = parse_register_reply(reply->body);
    if (!session) return std::unexpected(session.error());
    // Registration always stores a true invitation mark, which read_account_identity can read back
    // later.
    return store_and_refresh(*client, base, *session, trimmed, true);
}

}  // namespace velmora::desktop
