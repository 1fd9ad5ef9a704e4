#pragma once
// Blocking HTTP over libcurl: one easy handle per request, TLS peers verified, proxies from the
// usual variables (read through the environment facade), plain http:// only to loopback hosts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/llm/error.hpp"

namespace velmora::llm {

// Request headers in the order they were set; names compare case-insensitively.
class HeaderSet {
public:
    // Replaces an entry of the same name, keeping its place.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// No byte below 0x20 other than horizontal tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);

struct HttpResponse {
    std::uint16_t status = 0;
    std::string body;  // raw bytes
    // Reply headers in arrival order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (case-insensitive), value trimmed of spaces and tabs.
    std::optional<std::string> header(std::string_view name) const;
};

struct FormFile {
    std::string field;
    std::string file_name;
    std::string content_type;
    std::string bytes;
};

// Time limits as handed to libcurl; always at least 1 ms and at most one day.
struct HttpTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{240'000};

    // Connect: max(connect, 0.001) (NaN → 0.001); total: max(largest non-NaN limit, 0.001).
    static HttpTimeouts from_limits(double connect_s, double read_s, double write_s, double pool_s);
    static HttpTimeouts fixed(double connect_s, double total_s);
};

// Seconds from the environment or a reply as a duration: NaN and negatives → 0, at most one day.
std::chrono::milliseconds clamp_seconds(double seconds);

// Largest reply body read, per route family; a longer one aborts the transfer with a transport error.
inline constexpr std::size_t kReplyBodyCap = std::size_t{32} << 20;           // JSON replies
inline constexpr std::size_t kTranscriptionReplyCap = std::size_t{256} << 20;  // transcripts of long videos

class HttpClient {
public:
    static std::expected<HttpClient, TransportError> create(HttpTimeouts timeouts,
                                                            std::size_t max_body = kReplyBodyCap);

    const HttpTimeouts& timeouts() const { return timeouts_; }
    std::size_t max_body() const { return max_body_; }
    // The same client with another reply cap, for a route family with larger replies.
    HttpClient with_max_body(std::size_t max_body) const { return HttpClient(timeouts_, max_body); }
    // The same client with other time limits, for a request that must end by a given moment.
    HttpClient with_timeouts(HttpTimeouts timeouts) const { return HttpClient(timeouts, max_body_); }

    std::expected<HttpResponse, TransportError> get(const std::string& url, const HeaderSet& headers) const;
    std::expected<HttpResponse, TransportError> post(const std::string& url, const HeaderSet& headers,
                                                     std::string_view body) const;
    std::expected<HttpResponse, TransportError> post_form(const std::string& url, const HeaderSet& headers,
                                                          const FormFile& file) const;

private:
    HttpClient(HttpTimeouts t, std::size_t max_body) : timeouts_(t), max_body_(max_body) {}
    HttpTimeouts timeouts_;
    std::size_t max_body_;
};

// curl_global_init, once; call early in main before threads start (clients also call it).
void http_global_init();

// The host of an http(s) URL, lower-cased, without brackets, port or user info.
std::optional<std::string> url_host(std::string_view url);
bool is_loopback_host(std::string_view host);
// https:// anywhere, http:// only to a loopback host; the message says why not.
std::expected<void, std::string> check_endpoint_url(std::string_view url);

// One path segment: everything but unreserved characters percent-encoded ("a/b c" → "a%2Fb%20c"),
// and the dots of a bare "." or ".." too, so the segment can't climb out of its path.
std::string percent_encode_segment(std::string_view text);

}  // namespace velmora::llm
