/*
 * The shared layer under the commands that talk to the gateway: it picks the base address, builds
 * URLs, headers and time-limited clients, sends requests and reads replies with strict checks.
 * Callers prepare client, URL and headers first; the URL is checked only on sending, so a bad one
 * comes back like a failed connection. For a refused reply, the body's detail and the Retry-After
 * wait are folded into one compact JSON text. No state is kept here, but the base address is read
 * from the environment at each call.
 */
#include "velmora/desktop/auth/gateway_request.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "velmora/core/env.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::desktop {

std::chrono::milliseconds GatewaySettings::limit(double seconds) const {
    // A scale that is zero, negative, infinite or NaN counts as 1. With a scale of 0.5, 10 seconds
    // become 5000 ms. Rounding up turns 0.2 ms into 1 ms, and the floor of 1 ms covers seconds of
    // zero or less.
    const double scaled = seconds * (std::isfinite(timeout_scale) && timeout_scale > 0 ? timeout_scale : 1.0);
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(scaled * 1000.0))));
}

std::string gateway_base_url(const core::BuildConfig& build) {
    // An override that is not blank is returned just as it stands, spaces and final slashes
    // included.
    if (auto v = core::env_text(std::string(kProxyUrlKey)); v && !core::is_blank(*v)) return *v;
    return build.gateway_endpoint;
}

namespace {
std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}
}  // namespace

// Unlike gateway_base_url, this trims the override and drops its final slashes, so a value of just
// "/" counts as unset and the build's endpoint is used, unchanged.
std::string session_base_url(const core::BuildConfig& build) {
    if (auto v = core::env_text(std::string(kProxyUrlKey))) {
        const std::string_view base = strip_trailing_slashes(core::trim_unicode(*v));
        if (!base.empty()) return std::string(base);
    }
    return build.gateway_endpoint;
}

// The path must bring its own leading slash: "base//" and "/api/user/credits" give
// "base/api/user/credits".
std::string gateway_url(std::string_view base, std::string_view path) {
    return std::string(strip_trailing_slashes(base)) + std::string(path);
}

std::expected<llm::HttpClient, llm::TransportError> gateway_client(const GatewaySettings& settings, double seconds) {
    const auto total = settings.limit(seconds);
    return llm::HttpClient::create(llm::HttpTimeouts{total, total});
}

llm::HttpClient default_gateway_client() {
    // The library's own limits. Building a client holds no resource and can't fail; a curl that
    // can't start shows up as the request's transport error.
    return *llm::HttpClient::create(llm::HttpTimeouts{});
}

llm::HeaderSet gateway_headers(const std::optional<std::string>& bearer_token) {
    llm::HeaderSet headers;
    headers.set(std::string(kClientVersionHeader), std::string(kAppVersion));
    // A token that can't stand in a header is left out without an error; the request then goes out
    // without authorization and the gateway's status decides what the caller sees.
    if (bearer_token && llm::is_valid_header_value(*bearer_token))
        headers.set("Authorization", "Bearer " + *bearer_token);
    return headers;
}

llm::HeaderSet gateway_json_headers(const std::optional<std::string>& bearer_token) {
    llm::HeaderSet headers = gateway_headers(bearer_token);
    headers.set("Content-Type", "application/json");
    return headers;
}

namespace {
// Both senders call this first, so nothing is sent to a refused URL. The refusal is given the
// Connect kind, which lets callers handle it together with an unreachable host.
std::expected<void, llm::TransportError> check_url(const std::string& url) {
    if (auto ok = llm::check_endpoint_url(url); !ok)
        return std::unexpected(llm::TransportError{llm::TransportKind::Connect, "connection failed: " + ok.error()});
    return {};
}
}  // namespace

std::expected<llm::HttpResponse, llm::TransportError> gateway_get(const llm::HttpClient& client,
                                                                  const std::string& url,
                                                                  const llm::HeaderSet& headers) {
    if (auto ok = check_url(url); !ok) return std::unexpected(ok.error());
    return client.get(url, headers);
}

std::expected<llm::HttpResponse, llm::TransportError> gateway_post(const llm::HttpClient& client,
                                                                   const std::string& url,
                                                                   const llm::HeaderSet& headers,
                                                                   std::string_view body) {
    if (auto ok = check_url(url); !ok) return std::unexpected(ok.error());
    return client.post(url, headers, body);
}

std::optional<std::string> gateway_error_detail(std::string_view body) {
    auto parsed = core::parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // "error" is looked up only when "detail" is missing. A "detail" that is a list or null
    // therefore gives none, even with a usable "error" beside it.
    const core::Json* member = nullptr;
    if (auto it = parsed->find("detail"); it != parsed->end()) {
        member = &*it;
    } else if (auto e = parsed->find("error"); e != parsed->end()) {
        member = &*e;
    }
    if (!member || !member->is_string()) return std::nullopt;
    // Trimmed before the cut, so blanks in front don't use up the 200 characters.
    std::string text = core::truncate_chars(core::trim_unicode(member->get_ref<const std::string&>()), 200);
    if (text.empty()) return std::nullopt;
    return text;
}

// Takes whole seconds only: " 120 " gives 120, while the date form that HTTP also allows gives
// none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    // Checks the raw value, because the Unicode trim below would otherwise strip a non-ASCII space
    // and let the rest pass.
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
    }
    const std::string_view trimmed = core::trim_unicode(value);
    if (trimmed.empty()) return std::nullopt;
    auto n = core::parse_u64_strict(trimmed);
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

std::optional<std::uint64_t> retry_after_seconds(const llm::HttpResponse& reply) {
    const auto value = reply.header("Retry-After");
    if (!value) return std::nullopt;
    return parse_retry_after(*value);
}

std::string AuthErrorPayload::text() const {
    core::OrderedJson payload = core::OrderedJson::object();
    payload["code"] = code;
    payload["detail"] = detail;
    // The key is present in each payload, with null when no wait is known.
    payload["retryAfterSeconds"] = retry_after_seconds ? core::OrderedJson(*retry_after_seconds) : core::OrderedJson(nullptr);
    return core::to_json_compact(payload);
}

std::string auth_error_payload(std::string_view code, std::string_view detail, std::optional<std::uint64_t> retry_after) {
    return AuthErrorPayload{std::string(code), std::string(detail), retry_after}.text();
}

// Only a 429 carries the wait. A 5xx shows the fallback and ignores the body; other statuses
// prefer the body's detail. So {"detail":" bad "} gives "bad" with status 400, but the fallback
// with 503.
std::string gateway_auth_error(std::uint16_t status, std::string_view body, std::optional<std::uint64_t> retry_after,
                               std::string_view fallback) {
    if (status == 429) {
        const auto detail = gateway_error_detail(body);
        return auth_error_payload("rateLimited", detail ? std::string_view(*detail) : kRateLimitedText, retry_after);
    }
    if (status >= 500 && status <= 599) return auth_error_payload("serverError", fallback, std::nullopt);
    const auto detail = gateway_error_detail(body);
    return auth_error_payload("serverError", detail ? std::string_view(*detail) : fallback, std::nullopt);
}

std::optional<std::int64_t> json_int64(const core::Json& value) {
    // Unsigned values are tested first because is_number_integer is true for them too, and one
    // above INT64_MAX would come out negative. Numbers with a fraction part, even 5.0, give none.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The pointer leads into `value`, so it must not outlive it. Null stands for a missing key and for
// a value that isn't an object; a member holding JSON null still gives a pointer, so callers test
// the type as well.
const core::Json* json_member(const core::Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

bool has_control_character(std::string_view text) { return !llm::is_valid_header_value(text); }

}  // namespace velmora::desktop
