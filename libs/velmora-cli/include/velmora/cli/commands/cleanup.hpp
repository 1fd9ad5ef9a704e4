#pragma once
// `cleanup`: orphan pipeline locks and the stage cache folders under a folder tree. Nothing is
// deleted without --apply, and nothing outside the root is ever entered or deleted: a link is
// followed only when its target lies inside the root.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;

// Compared exactly.
inline constexpr std::array<std::string_view, 3> kCacheDirNames = {"annotate_cache", "backfill_cache",
                                                                   "script_chunk_cache"};

struct CacheDirEntry {
    fs::path path;  // as reached from the root
    std::uint64_t size_bytes = 0;
    double age_days = 0.0;  // since the folder's own last change; 0 when unknown or in the future
    bool selected = false;
};

// Appends the cache folders under `folder` (start with folder == root), without looking inside
// them. A missing folder has none; any other listing failure is an Io error naming the folder.
core::Status walk_cache_dirs(const fs::path& root, const fs::path& folder, std::uint64_t max_age_days, bool all,
                             std::vector<CacheDirEntry>& out);

// Bytes of every file beneath the folder; links are not followed. A missing folder counts 0.
core::Result<std::uint64_t> dir_size_bytes(const fs::path& folder);

// The path without the root's leading components when it lies under the root, else whole.
std::string relative_display(const fs::path& path, const fs::path& root);

// Deletes a selected cache folder after checking again that it lies inside the root.
core::Status delete_cache_dir(const fs::path& path, const fs::path& root);

}  // namespace velmora::cli
