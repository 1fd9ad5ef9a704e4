#pragma once
// A short advisory flock(2) between processes. It is released when the guard goes or the process
// dies, so it can never go stale the way a lock file can.
#include <chrono>
#include <filesystem>

namespace velmora::runtime::detail {

class FlockGuard {
public:
    enum class Target { Folder, File };

    // Opens `path` (a lock file is created when missing; a link at its name is an error) and waits
    // up to `max_wait` for the exclusive lock. When the lock cannot be had the guard is not held and
    // error() says why.
    FlockGuard(const std::filesystem::path& path, Target target, std::chrono::milliseconds max_wait);
    FlockGuard(const FlockGuard&) = delete;
    FlockGuard& operator=(const FlockGuard&) = delete;
    ~FlockGuard();

    bool held() const { return held_; }
    // The errno of the failed open or flock; EWOULDBLOCK when the wait ran out. 0 when held.
    int error() const { return error_; }

private:
    int fd_ = -1;
    bool held_ = false;
    int error_ = 0;
};

}  // namespace velmora::runtime::detail
