#pragma once
// The page's files, compiled in Brotli-compressed, and how a request of the app origin is answered.
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

struct EmbeddedAsset {
    std::string_view key;     // relative to the dist folder, forward slashes, one leading "/"
    std::string_view brotli;  // compressed bytes
    std::size_t size = 0;     // uncompressed
};

struct AssetTable {
    std::vector<EmbeddedAsset> assets;                       // sorted by key
    std::vector<std::string> script_digests;                 // "'sha256-…'" of every script file
    std::map<std::string, std::vector<std::string>, std::less<>> inline_digests;  // per HTML key
};

// The table built into this program (generated at build time from the dist folder).
const AssetTable& builtin_asset_table();

struct FoundAsset {
    std::string key;
    std::string bytes;
};
enum class AssetError { not_found, corrupt };

// A trailing "/" is dropped and "" means "index.html"; then the path, path + ".html",
// path + "/index.html", "index.html"; a key without "/" gets one. Decompressed on every call.
std::expected<FoundAsset, AssetError> lookup_asset(const AssetTable& table, std::string_view path);

// By extension; text types carry "; charset=utf-8".
std::string content_type_for(std::string_view key);

// `policy` with the digests added to its script-src directive ('self' kept).
std::string policy_with_script_digests(std::string_view policy, const std::vector<std::string>& digests);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string policy;  // empty unless the matched key ends ".html"
};
AssetResponse serve_asset(const AssetTable& table, std::string_view path, std::string_view base_policy);

}  // namespace velmora::desktop
