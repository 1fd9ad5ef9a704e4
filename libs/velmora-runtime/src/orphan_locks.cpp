/*
 * Finds pipeline locks whose recorded process has ended and, outside a dry run, deletes them. The
 * scan first gathers lock files from the whole tree, then reads them and keeps those with a dead
 * pid, and only then starts deleting. Each deletion reads the lock again, since time has passed
 * and a new run may own the folder by then.
 */
#include "velmora/runtime/orphan_locks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "flock_guard.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/runtime/lock.hpp"

namespace velmora::runtime {

using core::fail;
using core::Status;
using core::VelmoraError;

namespace {

// Purely textual, so both paths must already be resolved. The root itself gives "." and counts as
// inside; /a/b against /a/bc gives "../b" and does not.
bool is_inside(const fs::path& path, const fs::path& root) {
    const auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

// Deletes the lock only when it still is the one judged stale: a run may have taken the folder
// over since the scan read it.
Result<bool> remove_if_unchanged(const OrphanLock& orphan) {
    detail::FlockGuard folder_lock(orphan.work_dir, detail::FlockGuard::Target::Folder, std::chrono::seconds(10));
    const auto path = lock_path(orphan.work_dir);
    auto now = read_lock_file(path);
    if (!now || !*now) return false;
    // The pid alone is not enough, because the system reuses pids; the start time tells two runs
    // with the same pid apart.
    if ((*now)->pid != orphan.pid || (*now)->started_at != orphan.started_at) return false;
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(VelmoraError::from_errno(path, errno));
}

}  // namespace

// A missing folder is an empty result, while any other failure to open one ends the walk with an
// error.
Status collect_lock_files(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator first(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return fail(VelmoraError::from_error_code(folder, ec));
    }
    auto root = fs::canonical(folder, ec);
    if (ec) root = fs::absolute(folder, ec).lexically_normal();

    // Device and inode identify a folder whatever path led to it, so link loops end and no folder
    // is walked twice.
    std::set<std::pair<dev_t, ino_t>> visited;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});

    struct Frame {
        fs::path dir;
        fs::directory_iterator it;
    };
    std::vector<Frame> stack;
    stack.push_back({folder, std::move(first)});
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        // Entry and folder are copied because the increment replaces the current entry and a later
        // push_back may move the frames, leaving `top` dangling.
        const fs::directory_entry entry = *top.it;
        const fs::path dir = top.dir;
        top.it.increment(ec);
        if (ec) return fail(VelmoraError::from_error_code(dir, ec));

        const auto& path = entry.path();
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // stat() followed the link, so a linked folder is walked only when its real location
            // lies under the root.
            if (entry.is_symlink(ec)) {
                const auto target = fs::canonical(path, ec);
                if (ec || !is_inside(target, root)) continue;
            }
            if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
            fs::directory_iterator sub(path, ec);
            if (ec) {
                if (ec == std::errc::no_such_file_or_directory) continue;  // vanished during the walk
                return fail(VelmoraError::from_error_code(path, ec));
            }
            stack.push_back({path, std::move(sub)});  // depth first: the subfolder comes next
        } else if (path.filename() == kLockFileName) {
            out.push_back(path);
        }
    }
    return {};
}

Result<LockScan> scan_pipeline_locks(const fs::path& root, bool dry_run) {
    LockScan scan;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return scan;

    std::vector<fs::path> files;
    if (auto collected = collect_lock_files(root, files); !collected) return std::unexpected(collected.error());

    for (const auto& file : files) {
        const auto folder = file.parent_path();
        auto info = read_lock_info(folder);
        if (!info) return std::unexpected(info.error());
        // An empty result means the lock was released after the walk saw it.
        if (!*info || pid_is_alive((*info)->pid)) continue;
        auto& lock = **info;
        scan.orphans.push_back(OrphanLock{folder, lock.pid, lock.started_at, std::move(lock.video),
                                          std::move(lock.hostname),
                                          (core::now_unix_seconds() - lock.started_at) / 60.0});
    }
    if (dry_run) return scan;
    for (const auto& orphan : scan.orphans) {
        auto removed = remove_if_unchanged(orphan);
        if (!removed) return std::unexpected(removed.error());
        if (*removed) scan.removed.push_back(orphan.work_dir);
    }
    return scan;
}

}  // namespace velmora::runtime
