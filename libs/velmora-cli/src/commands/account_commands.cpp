// `login` and `register`: sign in at the gateway and keep the session in the data folder's .env,
// where every later engine run and the desktop app find it.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velmora/cli/commands/account.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/config/env_file.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/interrupt.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/secret_spelling.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/http.hpp"

namespace velmora::cli {

using core::fail;
using core::fail_message;
using core::Json;
using core::VelmoraError;

namespace {

// Given for both arguments of the timeout in post_account, the single place where login and
// register make their request.
constexpr double kAccountTimeoutSeconds = 30.0;
constexpr std::size_t kBodyQuoteChars = 300;
constexpr std::string_view kStdin = "<stdin>";
constexpr std::string_view kStdout = "<stdout>";
// Bounds a line typed or piped in at a prompt.
constexpr std::size_t kMaxPromptLine = 64 * 1024;

// The error number arrives as an argument, so building the name string here cannot disturb it.
VelmoraError stdin_error(int err) { return VelmoraError::from_errno(std::string(kStdin), err); }

// The prompt goes straight to the descriptor without a line end, so it shows at once and the
// cursor waits behind it. Holding the stdout lock keeps other users of that lock from printing
// into the middle of it.
core::Status write_prompt(std::string_view prompt) {
    std::lock_guard guard(core::stdout_lock());
    // Text still in the stdio buffer has to leave first, or it would appear after a prompt that
    // bypasses that buffer.
    std::fflush(stdout);
    if (!core::write_all_fd(STDOUT_FILENO, prompt)) return fail(VelmoraError::from_errno(std::string(kStdout), errno));
    return {};
}

// One line from standard input without its line end; read byte by byte so nothing after the
// line is taken from a pipe that a second prompt still needs.
core::Result<std::string> read_stdin_line() {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            // A signal can interrupt the read without any input being lost; the bytes collected so
            // far stay in `line` and the read is repeated.
            if (errno == EINTR) continue;
            return fail(stdin_error(errno));
        }
        // End of input closes the line just as a line end does, so a last line without "\n" is
        // still accepted. Input that is already at its end gives "", which the callers refuse as
        // empty.
        if (n == 0 || c == '\n') break;
        // Tested before the byte is added and after the line-end test, so a line of exactly 65536
        // bytes passes and the next byte fails. A "\r" before the line end counts towards the
        // limit.
        if (line.size() >= kMaxPromptLine) return fail(VelmoraError::io_error(std::string(kStdin), core::IoKind::InvalidData, "line too long"));
        line.push_back(c);
    }
    // Input with CRLF line ends would otherwise leave "\r" at the end of a password: "abc\r\n"
    // gives "abc". One "\r" at most is removed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Echo off for the lifetime of the value; put back on every road out, Ctrl-C included.
class EchoOff {
public:
    // When either terminal call fails, for example because standard input is no terminal, the
    // object stays inactive and its destructor does nothing.
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off, the Enter key would not move the cursor either; ECHONL still echoes that
        // one line end. That is why read_password writes its own "\n" only when input is not a
        // terminal.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH also drops input typed but not yet read, so keys pressed before the prompt do
        // not become part of the password.
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return;
        active_ = true;
        // The interrupt action captures this local copy by value and so does not depend on the
        // object's own members.
        const termios saved = saved_;
        token_ = core::set_interrupt_action([saved](core::InterruptDeadline) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
            return true;
        });
    }
    ~EchoOff() {
        // active_ and token_ are set on the same path, so an inactive object has neither an action
        // to remove nor settings to put back.
        if (!active_) return;
        core::clear_interrupt_action(token_);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    // A copy would clear the same token and restore the terminal a second time, possibly while the
    // first object still needs echo off.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    // True only once the settings were read and the quiet ones applied; saved_ and token_ mean
    // nothing before that.
    bool active_ = false;
    std::uint64_t token_ = 0;
};

// A reply body may hold any bytes; it is turned into valid UTF-8 before it is searched, cut,
// parsed or printed.
std::string utf8_body(const std::string& body) { return core::utf8_lossy(body); }

// Every copy of the password just sent becomes "[redacted]": as typed, or as a gateway may echo the
// request, JSON-escaped or percent-encoded.
std::string without_password(const std::string& text, std::string_view password) {
    return core::replace_secret_spellings(text, password, "[redacted]");
}

// Hidden before the cut, so no piece of the password survives at the end of the quote.
std::string quote_body(const std::string& body, std::string_view password) {
    return core::truncate_chars(without_password(utf8_body(body), password), kBodyQuoteChars);
}

// The address without a "user:password@" part.
std::string without_user_info(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The search stops at the first "/", "?" or "#", so an "@" in a path or query is left alone.
    // Without such a character find_first_of gives npos, which min turns into the length of the
    // address.
    const auto authority_end = std::min(url.find_first_of("/?#", start), url.size());
    // The last "@" counts: in "a@b:pw@host" the first one belongs to the user part, and cutting
    // there would leave "b:pw" in the message.
    const auto at = url.substr(start, authority_end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// A balance of zero prints as "0"; "unknown" is kept for a reply that gave no credits.
std::string credits_text(const std::optional<std::int64_t>& credits) {
    return credits ? std::to_string(*credits) : std::string("unknown");
}

// Writes both keys of the session, in this order, and sets them in this process too.
core::Status save_session(const fs::path& env_file, const std::string& base, const std::string& token) {
    if (auto saved = config::upsert_env_file(env_file, {{"VELMORA_PROXY_URL", base}, {"VELMORA_USER_TOKEN", token}});
        !saved)
        return saved;
    // Reached only after the file was written, so a failed save leaves this process with its
    // earlier values.
    core::env_set("VELMORA_PROXY_URL", base);
    core::env_set("VELMORA_USER_TOKEN", token);
    return {};
}

// One JSON POST to an account route; `what` names the command in transport failures.
core::Result<llm::HttpResponse> post_account(std::string_view what, const std::string& url,
                                             const core::OrderedJson& body) {
    // Errors from here cover only the client and the transport. A reply with any HTTP status is
    // handed back as a result, and the commands judge the status themselves.
    auto http = llm::HttpClient::create(llm::HttpTimeouts::fixed(kAccountTimeoutSeconds, kAccountTimeoutSeconds));
    if (!http) return fail_message(fmt::format("{} HTTP client failed: {}", what, http.error().text));
    llm::HeaderSet headers;
    headers.set("Content-Type", "application/json");
    auto reply = http->post(url, headers, core::to_json_compact(body));
    if (!reply) return fail_message(fmt::format("{} request failed: {}", what, reply.error().text));
    return std::move(*reply);
}

core::Result<std::string> prompt_email() {
    if (auto prompted = write_prompt("Velmora email: "); !prompted) return fail(prompted.error());
    auto line = read_stdin_line();
    if (!line) return fail(line.error());
    const std::string email(core::trim_unicode(*line));
    // There is one attempt: a blank line ends the command instead of prompting again.
    if (email.empty()) return fail_message("email cannot be empty");
    return email;
}

core::Result<std::string> login_email(const std::optional<std::string>& given) {
    std::string email;
    // A given address wins even when it is blank: the variable is then not consulted, and the
    // prompt follows.
    if (given) {
        email = *given;
    } else if (auto v = core::env_text("VELMORA_TEST_EMAIL")) {
        email = *v;
    }
    email = std::string(core::trim_unicode(email));
    if (!email.empty()) return email;
    return prompt_email();
}

// The member of a JSON object, or nothing when it is absent.
const Json* member(const Json& object, std::string_view key) {
    // The pointer refers into `object` and is valid only while that lives unchanged. A member
    // holding JSON null is still found, so callers that accept null must test for it.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string gateway_base_url(const core::BuildConfig& build) {
    // Signing in may go to another gateway in every build; only pipeline and billing requests are
    // held to the built-in endpoint in a release.
    core::BuildConfig account = build;
    // Set on the copy, so the caller's build settings keep their own value.
    account.dev_build = true;
    return llm::engine_gateway_base(account);
}

std::string mask_token(std::string_view token) {
    const std::u32string chars = core::decode_utf8(token);
    // Characters are counted, not bytes, so the cuts below never split a UTF-8 sequence. A short
    // token shows only its length.
    if (chars.size() < kTokenMaskMinChars) return fmt::format("*** ({} chars)", chars.size());
    // This relies on kTokenMaskMinChars being above 10: with 10 characters the first 6 and last 4
    // would show the whole token, and with fewer than 4 the subtraction would wrap.
    return core::encode_utf8(std::u32string_view(chars).substr(0, 6)) + "..." +
           core::encode_utf8(std::u32string_view(chars).substr(chars.size() - 4));
}

// Shared by login and register, so errors carry no command name; each caller adds its own prefix.
// An empty token string passes here and is refused by the callers.
std::expected<LoginResponse, std::string> parse_login_response(std::string_view body) {
    core::JsonReadOptions options;
    // A reply that names "token" twice is an error, rather than one of the two being picked
    // silently.
    options.reject_duplicate_keys = true;
    auto doc = core::parse_json(body, options);
    // The reader's own text quotes what it read, which may be the password the gateway echoed.
    if (!doc) return std::unexpected(fmt::format("parse error at line {} column {}", doc.error().line, doc.error().column));
    if (!doc->is_object()) return std::unexpected("invalid type: " + core::json_type_name(*doc) + ", expected an object");
    LoginResponse out;
    const Json* token = member(*doc, "token");
    if (!token) return std::unexpected(std::string("missing field `token`"));
    if (!token->is_string())
        return std::unexpected("invalid type for `token`: " + core::json_type_name(*token) + ", expected a string");
    out.token = token->get<std::string>();
    // Absent and null credits are treated alike and leave the field unset.
    if (const Json* credits = member(*doc, "credits"); credits && !credits->is_null()) {
        // Checked before the signed conversion below, which could not hold the value:
        // 9223372036854775807 passes, 9223372036854775808 is refused.
        if (credits->is_number_unsigned() &&
            credits->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(std::string("invalid value for `credits`: out of range for a 64-bit integer"));
        if (!credits->is_number_integer())
            return std::unexpected("invalid type for `credits`: " + core::json_type_name(*credits) +
                                   ", expected an integer");
        out.credits = credits->get<std::int64_t>();
    }
    return out;
}

VelmoraError login_response_json_error(std::string_view message) {
    return VelmoraError::message(fmt::format("login response JSON invalid: {}", message));
}

VelmoraError register_response_json_error(std::string_view message) {
    return VelmoraError::message(fmt::format("register response JSON invalid: {}", message));
}

core::Result<std::string> read_password() {
    if (auto v = core::env_text("VELMORA_TEST_PASSWORD")) {
        // The variable's value is trimmed, while a typed or piped password keeps its outer spaces.
        // A value that trims to nothing is an error and does not lead to the prompt.
        std::string password(core::trim_unicode(*v));
        if (password.empty()) return fail_message("VELMORA_TEST_PASSWORD cannot be empty");
        return password;
    }
    // Declared outside the branches so that EchoOff has ended, and echo is back, before the line
    // is judged below.
    core::Result<std::string> line;
    if (::isatty(STDIN_FILENO)) {
        // Echo goes off before the prompt shows, so nothing typed after it can appear.
        EchoOff quiet;
        if (auto prompted = write_prompt("Velmora password: "); !prompted) return fail(prompted.error());
        line = read_stdin_line();
    } else {
        if (auto prompted = write_prompt("Velmora password: "); !prompted) return fail(prompted.error());
        line = read_stdin_line();
        // Nothing was echoed, so the prompt still needs its line end.
        (void)write_prompt("\n");
    }
    if (!line) return fail(line.error());
    // Only a wholly blank line is refused; the password is returned exactly as read, since spaces
    // may belong to it.
    if (core::is_blank(*line)) return fail_message("password cannot be empty");
    return std::move(*line);
}

core::Status check_credential_endpoint(std::string_view url) {
    if (auto ok = llm::check_endpoint_url(url); !ok)
        return fail_message(fmt::format("refusing to send credentials to {}: {}", without_user_info(url), ok.error()));
    return {};
}

Status run_login(LoginArgs args) {
    const std::string base = gateway_base_url();
    const fs::path env_file = config::data_dir() / ".env";

    // No request is made on this path: the token is stored together with the gateway address, and
    // neither email nor password is asked for.
    if (args.token) {
        const std::string token(core::trim_unicode(*args.token));
        if (token.empty()) return fail_message("--token cannot be empty");
        if (auto saved = save_session(env_file, base, token); !saved) return saved;
        core::print_line("Login token saved: token=" + mask_token(token));
        core::print_line("config: " + path_text(env_file));
        return {};
    }

    const std::string url = base + "/api/auth/login";
    // Refused before anything is asked: the password must not travel in the clear.
    if (auto secure = check_credential_endpoint(url); !secure) return secure;
    // The email is settled before the password, so piped input needs the email on its first line
    // and the password on its second, or the password alone when the email comes from an option or
    // variable.
    auto email = login_email(args.email);
    if (!email) return fail(email.error());
    auto password = read_password();
    if (!password) return fail(password.error());

    core::OrderedJson body;
    body["email"] = *email;
    body["password"] = *password;
    auto reply = post_account("login", url, body);
    if (!reply) return fail(reply.error());
    if (reply->status == 401) return fail_message("邮箱或密码错误");
    // Redirects count as failures too, since only 200 to 299 passes.
    if (reply->status < 200 || reply->status > 299)
        return fail_message(fmt::format("login failed: HTTP {}: {}", reply->status, quote_body(reply->body, *password)));
    auto session = parse_login_response(utf8_body(reply->body));
    if (!session) return fail(login_response_json_error(session.error()));
    // Stops before save_session, so a blank token cannot replace a session stored earlier.
    if (core::is_blank(session->token)) return fail_message("login response did not include token");

    if (auto saved = save_session(env_file, base, session->token); !saved) return saved;
    core::print_line(fmt::format("Login successful: credits={}, token={}", credits_text(session->credits),
                                 mask_token(session->token)));
    core::print_line("config: " + path_text(env_file));
    return {};
}

Status run_register(RegisterArgs args) {
    const std::string base = gateway_base_url();
    const fs::path env_file = config::data_dir() / ".env";
    // Email and invite code are checked before the password prompt, so nobody types a password for
    // a request that cannot be sent.
    const std::string email(core::trim_unicode(args.email));
    if (email.empty()) return fail_message("email cannot be empty");
    const std::string invite(core::trim_unicode(args.invite_code));
    if (invite.empty()) return fail_message("邀请码不能为空");

    const std::string url = base + "/api/auth/register";
    if (auto secure = check_credential_endpoint(url); !secure) return secure;
    auto password = read_password();
    if (!password) return fail(password.error());

    core::OrderedJson body;
    body["email"] = email;
    body["password"] = *password;
    body["invite_code"] = invite;
    auto reply = post_account("register", url, body);
    if (!reply) return fail(reply.error());
    const std::string text = utf8_body(reply->body);
    if (reply->status == 409) return fail_message("邮箱已注册，请直接使用 velmora login");
    // The gateway's own reason is preferred, with the password hidden in it; a body that is not an
    // object, or a blank reason, gives the fixed message.
    if (reply->status == 400) {
        if (auto doc = core::parse_json(text); doc && doc->is_object()) {
            const Json* reason = member(*doc, "detail");
            // "error" is read only when "detail" is absent. A "detail" that is present but not a
            // string, such as a list, leads to the fixed message even if "error" holds text.
            if (!reason) reason = member(*doc, "error");
            if (reason && reason->is_string()) {
                const std::string why(core::trim_unicode(without_password(reason->get<std::string>(), *password)));
                if (!why.empty()) return fail_message(why);
            }
        }
        return fail_message("邀请码无效、缺失或已用完");
    }
    if (reply->status < 200 || reply->status > 299)
        return fail_message(fmt::format("register failed: HTTP {}: {}", reply->status, quote_body(reply->body, *password)));
    auto session = parse_login_response(text);
    if (!session) return fail(register_response_json_error(session.error()));
    if (core::is_blank(session->token)) return fail_message("register response did not include token");

    if (auto saved = save_session(env_file, base, session->token); !saved) return saved;
    core::print_line("Registration successful: credits=" + credits_text(session->credits));
    core::print_line("config: " + path_text(env_file));
    return {};
}

}  // namespace velmora::cli
