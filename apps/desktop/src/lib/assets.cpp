/*
 * Answers requests for the built-in page files from a table of Brotli-compressed assets.
 * serve_asset is the entry: lookup_asset turns the path into a table key and unpacks the entry,
 * content_type_for picks the type from that key, and policy_with_script_digests adds the script
 * digests to the policy of an HTML page. Failed lookups become plain-text 404 or 500 responses.
 * Nothing is cached, so each request decompresses its asset again.
 */
#include "velmora/desktop/lib/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace velmora::desktop {

namespace {

// Binary search: table.assets must be sorted by key in byte order, or entries that exist are
// missed. The result points into the table; null means no such key.
const EmbeddedAsset* find_key(const AssetTable& table, std::string_view key) {
    auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                               [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
    return it != table.assets.end() && it->key == key ? &*it : nullptr;
}

std::string with_slash(std::string_view k) { return k.starts_with('/') ? std::string(k) : "/" + std::string(k); }

}  // namespace

std::expected<FoundAsset, AssetError> lookup_asset(const AssetTable& table, std::string_view path) {
    std::string p(path);
    // One trailing slash goes, so "/login/" tries "/login", "/login.html", "/login/index.html" and
    // then "/index.html", while "/" becomes empty and asks for index.html at once. Because of the
    // last try, not_found can come only from a table without "/index.html".
    if (p.ends_with('/')) p.pop_back();
    if (p.empty()) p = "index.html";
    const std::array<std::string, 4> tries = {p, p + ".html", p + "/index.html", "index.html"};
    for (const std::string& t : tries) {
        const EmbeddedAsset* a = find_key(table, with_slash(t));
        if (!a) continue;
        std::string out(a->size, '\0');
        std::size_t decoded = out.size();
        auto rc = BrotliDecoderDecompress(a->brotli.size(), reinterpret_cast<const uint8_t*>(a->brotli.data()),
                                          &decoded, reinterpret_cast<uint8_t*>(out.data()));
        // The buffer is exactly a->size long, so a stream that unpacks to more fails and one that
        // gives less is caught by the length test. A corrupt entry ends the lookup; later names
        // are not tried.
        if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != a->size) return std::unexpected(AssetError::corrupt);
        return FoundAsset{std::string(a->key), std::move(out)};
    }
    return std::unexpected(AssetError::not_found);
}

std::string content_type_for(std::string_view key) {
    struct Row {
        std::string_view ext, type;
    };
    static constexpr Row kTypes[] = {
        {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},      {".json", "application/json; charset=utf-8"},
        {".map", "application/json; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml; charset=utf-8"}, {".png", "image/png"},
        {".jpg", "image/jpeg"},                   {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                    {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},     {".woff", "font/woff"},
        {".woff2", "font/woff2"},                 {".ttf", "font/ttf"},
        {".otf", "font/otf"},                     {".wasm", "application/wasm"},
    };
    std::string lower(key);
    // Only ASCII letters are folded. Each extension starts with its dot, so "a.woff2" cannot match
    // ".woff" and the row order does not matter.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const Row& r : kTypes)
        if (lower.ends_with(r.ext)) return std::string(r.type);
    return "application/octet-stream";
}

std::string policy_with_script_digests(std::string_view policy, const std::vector<std::string>& digests) {
    std::string out(policy);
    std::size_t at = out.find("script-src");
    if (at == std::string::npos || digests.empty()) return out;
    // The digests go at the end of the directive, before its semicolon: "script-src 'self';
    // img-src x" becomes "script-src 'self' D; img-src x" for a digest D. They are inserted as
    // given, quotes and all.
    std::size_t end = out.find(';', at);
    if (end == std::string::npos) end = out.size();
    std::string extra;
    for (const std::string& d : digests) extra += " " + d;
    out.insert(end, extra);
    return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path, std::string_view base_policy) {
    AssetResponse r;
    auto found = lookup_asset(table, path);
    if (!found) {
        r.status = found.error() == AssetError::not_found ? 404 : 500;
        r.content_type = "text/plain; charset=utf-8";
        r.body = found.error() == AssetError::not_found ? "not found" : "asset could not be decompressed";
        return r;
    }
    // The key that was found decides the type, not the path asked for: "/login" served from
    // "/login.html" is HTML.
    r.content_type = content_type_for(found->key);
    if (found->key.ends_with(".html")) {
        std::vector<std::string> digests = table.script_digests;
        if (auto it = table.inline_digests.find(found->key); it != table.inline_digests.end())
            digests.insert(digests.end(), it->second.begin(), it->second.end());
        r.policy = policy_with_script_digests(base_policy, digests);
    }
    r.body = std::move(found->bytes);
    return r;
}

}  // namespace velmora::desktop
