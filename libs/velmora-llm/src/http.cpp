#include "velmora/llm/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "velmora/core/env.hpp"
#include "velmora/core/interrupt.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::llm {
namespace {

constexpr double kOneDayS = 86'400.0;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::chrono::milliseconds at_least_1ms(double seconds) {
    const auto ms = clamp_seconds(seconds);
    return std::max(ms, std::chrono::milliseconds(1));
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

struct BodySink {
    std::string* body;
    std::size_t max_bytes;
    bool too_large = false;
};

// Past the cap the transfer is aborted: a reply without end must not fill the engine's memory.
size_t append_body(char* data, size_t size, size_t count, void* out) {
    auto* sink = static_cast<BodySink*>(out);
    const std::size_t n = size * count;
    if (sink->body->size() + n > sink->max_bytes) {
        sink->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->body->append(data, n);
    return n;
}

struct HeaderSink {
    std::vector<std::pair<std::string, std::string>>* headers;
    std::size_t bytes = 0;
    bool too_large = false;
};

constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

size_t collect_header(char* data, size_t size, size_t count, void* out) {
    auto* sink = static_cast<HeaderSink*>(out);
    const std::string_view line(data, size * count);
    sink->bytes += line.size();
    if (sink->bytes > kMaxHeaderBytes) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    // A new status line starts a new header block (an interim 1xx reply came first).
    if (line.starts_with("HTTP/")) {
        sink->headers->clear();
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return line.size();
    sink->headers->emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                std::string(trim_ows(line.substr(colon + 1))));
    return line.size();
}

// Failures that come out the same on every try: the peer's certificate, our own TLS set-up, a
// request libcurl cannot build.
bool unmendable_code(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_FAILED_INIT: return true;
        default: return false;
    }
}

TransportError transport_error(CURLcode code) {
    const std::string what = curl_easy_strerror(code);
    // Texts stay free of URLs and port numbers: callers classify errors by substring ("401", "429").
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return {TransportKind::Timeout, "timeout: " + what};
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return {TransportKind::Connect, "connection failed: " + what};
        default: {
            TransportError error{TransportKind::Other, "request failed: " + what};
            error.unmendable = unmendable_code(code);
            return error;
        }
    }
}

TransportError unmendable(std::string text) {
    TransportError error{TransportKind::Other, std::move(text)};
    error.unmendable = true;
    return error;
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (auto v = core::env_nonblank(n)) return std::string(core::trim_unicode(*v));
    }
    return std::nullopt;
}

// The proxy for this URL from the usual variables; loopback hosts are always reached directly.
std::string proxy_for(const std::string& url) {
    const auto host = url_host(url);
    if (host && is_loopback_host(*host)) return "";
    const bool https = ascii_lower(url.substr(0, 8)) == "https://";
    auto proxy = https ? first_env({"https_proxy", "HTTPS_PROXY"}) : first_env({"http_proxy", "HTTP_PROXY"});
    if (!proxy) proxy = first_env({"all_proxy", "ALL_PROXY"});
    return proxy.value_or("");  // "" also stops libcurl reading the environment itself
}

enum class Method { Get, Post };

std::expected<HttpResponse, TransportError> perform(const HttpTimeouts& timeouts, std::size_t max_body, Method method,
                                                    const std::string& url, const HeaderSet& headers,
                                                    std::string_view body, const FormFile* form) {
    // No request of a run leaves once an interrupt has stopped it (the interrupt's own do).
    core::interrupt_gate();
    http_global_init();
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return std::unexpected(unmendable("request failed: cannot create a curl handle"));
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    const std::string proxy = proxy_for(url);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    const auto no_proxy = first_env({"no_proxy", "NO_PROXY"});
    if (no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy->c_str());

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add_line = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            (void)list.release();
            list.reset(next);
        }
    };
    for (const auto& [name, value] : headers.entries()) add_line(value.empty() ? name + ";" : name + ": " + value);
    add_line("Expect:");  // no 100-continue round trip for large bodies
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    if (form) {
        mime.reset(curl_mime_init(c));
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, form->field.c_str());
        curl_mime_filename(part, form->file_name.c_str());
        curl_mime_type(part, form->content_type.c_str());
        curl_mime_data(part, form->bytes.data(), form->bytes.size());
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (method == Method::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    HttpResponse response;
    BodySink sink{&response.body, max_body};
    HeaderSink header_sink{&response.headers};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_sink);
    const CURLcode rc = curl_easy_perform(c);
    if (sink.too_large)
        return std::unexpected(unmendable(fmt::format("request failed: reply body larger than {} MiB", max_body >> 20)));
    if (header_sink.too_large)
        return std::unexpected(unmendable(fmt::format("request failed: reply headers larger than {} KiB", kMaxHeaderBytes >> 10)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        TransportError error = transport_error(rc);
        if (status > 0 && error.kind == TransportKind::Other) {
            error.kind = TransportKind::BrokenBody;
            error.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
        }
        return std::unexpected(std::move(error));
    }
    response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    return response;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

void HeaderSet::set(std::string name, std::string value) {
    for (auto& [n, v] : entries_) {
        if (same_name(n, name)) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderSet::remove(std::string_view name) {
    std::erase_if(entries_, [&](const auto& e) { return same_name(e.first, name); });
}

std::optional<std::string> HeaderSet::get(std::string_view name) const {
    for (const auto& [n, v] : entries_)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

std::chrono::milliseconds clamp_seconds(double seconds) {
    if (std::isnan(seconds) || seconds <= 0.0) return std::chrono::milliseconds(0);
    const double s = std::min(seconds, kOneDayS);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(s * 1000.0)));
}

HttpTimeouts HttpTimeouts::from_limits(double connect_s, double read_s, double write_s, double pool_s) {
    double largest = 0.0;
    for (double v : {connect_s, read_s, write_s, pool_s})
        if (!std::isnan(v)) largest = std::max(largest, v);
    return fixed(std::isnan(connect_s) ? 0.001 : connect_s, largest);
}

HttpTimeouts HttpTimeouts::fixed(double connect_s, double total_s) {
    return HttpTimeouts{at_least_1ms(std::isnan(connect_s) ? 0.001 : std::max(connect_s, 0.001)),
                        at_least_1ms(std::isnan(total_s) ? 0.001 : std::max(total_s, 0.001))};
}

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<HttpClient, TransportError> HttpClient::create(HttpTimeouts timeouts, std::size_t max_body) {
    http_global_init();
    return HttpClient(timeouts, max_body);
}

std::expected<HttpResponse, TransportError> HttpClient::get(const std::string& url, const HeaderSet& headers) const {
    return perform(timeouts_, max_body_, Method::Get, url, headers, {}, nullptr);
}

std::expected<HttpResponse, TransportError> HttpClient::post(const std::string& url, const HeaderSet& headers,
                                                             std::string_view body) const {
    return perform(timeouts_, max_body_, Method::Post, url, headers, body, nullptr);
}

std::expected<HttpResponse, TransportError> HttpClient::post_form(const std::string& url, const HeaderSet& headers,
                                                                  const FormFile& file) const {
    return perform(timeouts_, max_body_, Method::Post, url, headers, {}, &file);
}

std::optional<std::string> url_host(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return ascii_lower(host);
}

bool is_loopback_host(std::string_view host) {
    const std::string h = ascii_lower(host);
    if (h == "localhost" || h == "::1") return true;
    in_addr addr{};
    if (inet_pton(AF_INET, h.c_str(), &addr) == 1) return (ntohl(addr.s_addr) >> 24) == 127;
    return false;
}

std::expected<void, std::string> check_endpoint_url(std::string_view url) {
    const std::string lower = ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
    const auto host = url_host(url);
    if (!host) return std::unexpected(std::string("invalid endpoint URL: expected https://host or http:// to a loopback host"));
    if (lower.starts_with("https://")) return {};
    if (lower.starts_with("http://")) {
        if (is_loopback_host(*host)) return {};
        return std::unexpected(fmt::format("plain http:// is allowed only for loopback hosts, not {}", *host));
    }
    return std::unexpected(fmt::format("unsupported endpoint URL scheme for host {}", *host));
}

std::string percent_encode_segment(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    // A bare "." or ".." would be resolved as a dot segment and move the request to another path.
    const bool dot_segment = text == "." || text == "..";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || (c == '.' && !dot_segment) || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace velmora::llm
