#pragma once
// The pipeline lock: `.pipeline.lock` in a work directory names the process that owns it, so two
// runs never write into one folder. A lock whose owner is gone is stale and is taken over.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::runtime {

namespace fs = std::filesystem;
using core::Result;

inline constexpr std::string_view kLockFileName = ".pipeline.lock";

struct LockInfo {
    std::uint32_t pid = 0;
    double started_at = 0.0;  // Unix seconds
    std::string video;
    std::string hostname;
};

// Keys in field order, as the lock file holds them.
core::OrderedJson lock_info_to_json(const LockInfo& info);
// All four keys required with their types; other keys ignored. The error text names the problem.
std::expected<LockInfo, std::string> lock_info_from_json(const core::Json& doc);

// Owns the lock of one work directory; releases it (only if it is still ours) when destroyed.
class PipelineLock {
public:
    PipelineLock(fs::path path, std::uint32_t pid);
    PipelineLock(PipelineLock&& other) noexcept;
    PipelineLock& operator=(PipelineLock&& other) noexcept;
    PipelineLock(const PipelineLock&) = delete;
    PipelineLock& operator=(const PipelineLock&) = delete;
    ~PipelineLock();

    const fs::path& path() const { return path_; }
    std::uint32_t pid() const { return pid_; }

private:
    void release() noexcept;

    fs::path path_;
    std::uint32_t pid_ = 0;
    bool active_ = false;
};

fs::path lock_path(const fs::path& folder);
// Nothing when there is no lock file; Io error when it cannot be read; Json error when it is not
// a valid lock. Both errors name the lock file.
Result<std::optional<LockInfo>> read_lock_info(const fs::path& folder);
Result<std::optional<LockInfo>> read_lock_file(const fs::path& path);

// Takes the lock of `work_dir` for `video`. A live owner refuses with
// "pipeline locked by pid {} for {}" unless `force`; a stale lock is taken over. A lock file that
// can't be read as a lock refuses with its error, `force` or not, until it has stood unchanged for
// a short grace: then it is a killed writer's leftover and is taken over too. While another process
// keeps the folder's flock past the wait it is refused as locked too, `force` or not.
Result<PipelineLock> acquire_pipeline_lock(const fs::path& work_dir, const fs::path& video, bool force);
// Deletes the lock file (with `only_own`, only when it names `pid`); true when this call deleted it.
Result<bool> release_pipeline_lock(const fs::path& path, bool only_own, std::uint32_t pid);

bool pid_is_alive(std::uint32_t pid);
// HOSTNAME (even when empty), then COMPUTERNAME, then the system's host name, then "?".
std::string local_hostname();

}  // namespace velmora::runtime
