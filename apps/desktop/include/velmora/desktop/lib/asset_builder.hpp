#pragma once
// Build step: a dist folder becomes the compressed asset table and the C++ source that embeds it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/desktop/lib/assets.hpp"

namespace velmora::desktop {

struct BuiltAsset {
    std::string key;
    std::string compressed;
    std::size_t size = 0;
};

struct BuiltAssetTable {
    std::vector<BuiltAsset> assets;  // sorted by key
    std::vector<std::string> script_digests;
    std::map<std::string, std::vector<std::string>, std::less<>> inline_digests;

    AssetTable view() const;  // points into this object
};

// "'sha256-<base64>'" of the bytes.
std::string script_digest_source(std::string_view bytes);
// The text of each <script> element without a src attribute, in document order.
std::vector<std::string> inline_scripts(std::string_view html);

core::Result<BuiltAssetTable> build_asset_table(const std::filesystem::path& dist);
// A translation unit defining builtin_asset_table().
std::string asset_table_source(const BuiltAssetTable& table);

}  // namespace velmora::desktop
