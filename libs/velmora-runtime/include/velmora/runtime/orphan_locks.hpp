#pragma once
// Finds pipeline locks whose owner no longer runs across a folder tree, and deletes them on request.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/core/error.hpp"

namespace velmora::runtime {

namespace fs = std::filesystem;
using core::Result;

struct OrphanLock {
    fs::path work_dir;  // the folder holding the lock file
    std::uint32_t pid = 0;
    double started_at = 0.0;
    std::string video;
    std::string hostname;
    double age_minutes = 0.0;  // negative when started_at lies in the future
};

struct LockScan {
    std::vector<OrphanLock> orphans;  // in the order found
    std::vector<fs::path> removed;    // work_dir of each orphan whose file this scan deleted
};

// A missing root gives an empty scan. With `dry_run` nothing is deleted.
Result<LockScan> scan_pipeline_locks(const fs::path& root, bool dry_run);

// Appends every `.pipeline.lock` under `folder`, depth first in listing order. Hidden folders are
// walked; a link to a folder is followed only when it stays inside `folder`, and each folder is
// walked once, so link cycles end.
core::Status collect_lock_files(const fs::path& folder, std::vector<fs::path>& out);

}  // namespace velmora::runtime
