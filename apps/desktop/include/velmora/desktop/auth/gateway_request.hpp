#pragma once
// What every account, credit, payment and update request of the desktop shares: where the gateway
// is, the URL and header rules, the per-command HTTP client, and the error value of the sign-in
// family (`AuthErrorPayload`).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/build_config.hpp"
#include "velmora/core/json.hpp"
#include "velmora/llm/http.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kAppVersion = "0.4.26";
inline constexpr std::string_view kClientVersionHeader = "x-velmora-client-version";
inline constexpr std::string_view kProxyUrlKey = "VELMORA_PROXY_URL";

// What the account commands take from the build, and the one knob tests turn to shorten every
// whole-request time-out (and the duration probe) without waiting the real seconds.
struct GatewaySettings {
    core::BuildConfig build = core::default_build_config();
    double timeout_scale = 1.0;

    // `seconds` scaled, at least 1 ms.
    std::chrono::milliseconds limit(double seconds) const;
};

// Whole-request time-outs of the desktop's gateway requests, in seconds.
inline constexpr double kUpdateTimeoutS = 5.0;
inline constexpr double kStatusTimeoutS = 10.0;
inline constexpr double kPaymentTimeoutS = 15.0;
inline constexpr double kSignInTimeoutS = 30.0;

// VELMORA_PROXY_URL exactly as set when it is UTF-8 and not blank; else the built-in endpoint.
std::string gateway_base_url(const core::BuildConfig& build);
// The session form: trimmed, trailing "/" removed; the built-in endpoint when that leaves nothing.
std::string session_base_url(const core::BuildConfig& build);
// Every trailing "/" of the base removed, then the path (which starts with "/").
std::string gateway_url(std::string_view base, std::string_view path);

// One client per command, with that command's whole-request time-out.
std::expected<llm::HttpClient, llm::TransportError> gateway_client(const GatewaySettings& settings, double seconds);
// The fallback when a client with a time-out can't be built: default settings.
llm::HttpClient default_gateway_client();

// The client-version header, then the bearer when a token is given. A token that can't be a header
// value (a control character) is left out rather than sent broken.
llm::HeaderSet gateway_headers(const std::optional<std::string>& bearer_token);
// The same with the JSON content type, for requests with a body.
llm::HeaderSet gateway_json_headers(const std::optional<std::string>& bearer_token);

// GET or POST through the client. A URL that is neither https nor http to a loopback host fails as
// unreachable (Connect) without a request.
std::expected<llm::HttpResponse, llm::TransportError> gateway_get(const llm::HttpClient& client,
                                                                  const std::string& url,
                                                                  const llm::HeaderSet& headers);
std::expected<llm::HttpResponse, llm::TransportError> gateway_post(const llm::HttpClient& client,
                                                                   const std::string& url,
                                                                   const llm::HeaderSet& headers,
                                                                   std::string_view body);

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The trimmed `detail` text of an error body (or `error` when there is no `detail`), first 200
// characters; nothing when there is no such text.
std::optional<std::string> gateway_error_detail(std::string_view body);
// The first Retry-After header as whole seconds ("+7" and surrounding spaces accepted).
std::optional<std::uint64_t> retry_after_seconds(const llm::HttpResponse& reply);
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

inline constexpr std::string_view kRateLimitedText = "尝试过于频繁，请稍后再试";

// The sign-in family's error value for a refused request; the page tells it from a plain message
// by reading it as JSON.
struct AuthErrorPayload {
    std::string code;  // "rateLimited" or "serverError"
    std::string detail;
    std::optional<std::uint64_t> retry_after_seconds;

    // {"code":…,"detail":…,"retryAfterSeconds":…} compact, UTF-8 unescaped, null when absent.
    std::string text() const;
};
std::string auth_error_payload(std::string_view code, std::string_view detail, std::optional<std::uint64_t> retry_after);
std::string gateway_auth_error(std::uint16_t status, std::string_view body, std::optional<std::uint64_t> retry_after,
                               std::string_view fallback);

// A JSON integer inside the signed 64-bit range; a fraction (2.0 too), exponent form, text or
// boolean gives nothing.
std::optional<std::int64_t> json_int64(const core::Json& value);
// The member of an object, or nullptr (also when `value` is not an object).
const core::Json* json_member(const core::Json& value, std::string_view key);

// True when the text holds a control character other than tab (or DEL): it can be neither a
// header value nor a .env value.
bool has_control_character(std::string_view text);

}  // namespace velmora::desktop
