#include "velmora/runtime/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "flock_guard.hpp"
#include "velmora/core/build_config.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::runtime {

using core::fail;
using core::Json;
using core::OrderedJson;
using core::Status;
using core::VelmoraError;

namespace {

constexpr auto kFolderLockWait = std::chrono::seconds(10);

// The acquirer's wait for the folder lock; in a development build VELMORA_TEST_FOLDER_LOCK_WAIT_MS
// (whole milliseconds) replaces it, so tests need not sit through it.
std::chrono::milliseconds folder_lock_wait() {
    return core::dev_build_test_wait("VELMORA_TEST_FOLDER_LOCK_WAIT_MS").value_or(kFolderLockWait);
}

// Where the lock is claimed by an exclusive create (no no-replace rename, no hard links), a writer
// killed between creating and filling it leaves an empty or cut-off file that names nobody. Writing
// takes well under this, and acquirers on this machine wait for it behind the folder lock anyway.
constexpr auto kUnreadableLockGrace = std::chrono::seconds(10);

// Puts `bytes` at `target` only when nothing (not even a link) is there: an AlreadyExists error
// otherwise. Written whole to a fresh temp file first, so a reader never meets a half-written lock.
Status create_new_file(const fs::path& target, std::string_view bytes) {
    auto written = core::atomic_write_new([&](unsigned) { return target; }, 1, bytes);
    if (!written) return fail(std::move(written.error()));
    return {};
}

std::string path_text(const fs::path& p) { return core::utf8_lossy(p.native()); }

// Two threads of one process taking a lock would share the temp file name.
std::mutex& acquire_mutex() {
    static std::mutex m;
    return m;
}

// A lock file that cannot be read as a lock and has not changed for the grace: its writer is gone
// (or someone spoilt it), so it must not keep every later run out of the folder.
bool is_abandoned_unreadable_lock(const fs::path& path, const VelmoraError& error) {
    const bool unreadable = error.kind == core::ErrorKind::Json ||
                            (error.kind == core::ErrorKind::Io && error.io.kind == core::IoKind::InvalidData);
    if (!unreadable) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - modified > kUnreadableLockGrace;
}

}  // namespace

OrderedJson lock_info_to_json(const LockInfo& info) {
    OrderedJson doc = OrderedJson::object();
    doc["pid"] = info.pid;
    doc["started_at"] = info.started_at;
    doc["video"] = info.video;
    doc["hostname"] = info.hostname;
    return doc;
}

std::expected<LockInfo, std::string> lock_info_from_json(const Json& doc) {
    if (!doc.is_object()) return std::unexpected("expected an object, found " + core::json_type_name(doc));
    for (const char* key : {"pid", "started_at", "video", "hostname"})
        if (!doc.contains(key)) return std::unexpected(fmt::format("missing key \"{}\"", key));
    const auto& pid = doc["pid"];
    if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected("\"pid\" must be an unsigned 32-bit integer");
    if (!doc["started_at"].is_number()) return std::unexpected("\"started_at\" must be a number");
    if (!doc["video"].is_string()) return std::unexpected("\"video\" must be a string");
    if (!doc["hostname"].is_string()) return std::unexpected("\"hostname\" must be a string");
    return LockInfo{static_cast<std::uint32_t>(pid.get<std::uint64_t>()), doc["started_at"].get<double>(),
                    doc["video"].get<std::string>(), doc["hostname"].get<std::string>()};
}

PipelineLock::PipelineLock(fs::path path, std::uint32_t pid) : path_(std::move(path)), pid_(pid), active_(true) {}

PipelineLock::PipelineLock(PipelineLock&& other) noexcept
    : path_(std::move(other.path_)), pid_(other.pid_), active_(other.active_) {
    other.active_ = false;
}

PipelineLock& PipelineLock::operator=(PipelineLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        pid_ = other.pid_;
        active_ = other.active_;
        other.active_ = false;
    }
    return *this;
}

PipelineLock::~PipelineLock() { release(); }

void PipelineLock::release() noexcept {
    if (!active_) return;
    active_ = false;
    try {
        (void)release_pipeline_lock(path_, true, pid_);
    } catch (...) {
    }
}

fs::path lock_path(const fs::path& folder) { return folder / kLockFileName; }

Result<std::optional<LockInfo>> read_lock_file(const fs::path& path) {
    auto doc = core::read_json_optional(path, core::JsonReadOptions{.reject_duplicate_keys = true});
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return std::optional<LockInfo>{};
    auto info = lock_info_from_json(**doc);
    if (!info) return fail(core::json_shape_error(path, info.error()));
    return std::optional<LockInfo>(std::move(*info));
}

Result<std::optional<LockInfo>> read_lock_info(const fs::path& folder) { return read_lock_file(lock_path(folder)); }

Result<PipelineLock> acquire_pipeline_lock(const fs::path& work_dir, const fs::path& video, bool force) {
    std::error_code ec;
    fs::create_directories(work_dir, ec);
    if (ec) return fail(VelmoraError::from_error_code(work_dir, ec));

    std::lock_guard in_process(acquire_mutex());
    const auto path = lock_path(work_dir);
    // Serialises the test-and-take of every acquirer on this machine, so two runs finding the same
    // stale lock cannot both take it over.
    const auto wait = folder_lock_wait();
    detail::FlockGuard folder_lock(work_dir, detail::FlockGuard::Target::Folder, wait);
    // Held by another process all that time: a live run is in the middle of taking or releasing
    // the lock (on a slow disk its file may still be half written), so nothing here may be judged
    // stale, `force` or not. Only a file system without flock goes on unguarded.
    if (!folder_lock.held() && folder_lock.error() == EWOULDBLOCK)
        return core::fail_message(fmt::format(
            "pipeline locked: another run is taking or releasing {} (its folder lock was still held after {} s)",
            path_text(path), std::chrono::duration<double>(wait).count()));

    const auto me = static_cast<std::uint32_t>(::getpid());
    const LockInfo mine{me, core::now_unix_seconds(), path_text(video), local_hostname()};
    const auto bytes = core::to_json_pretty(lock_info_to_json(mine));

    // Bounded: without the folder lock another process may keep replacing the file.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto created = create_new_file(path, bytes);
        if (created) return PipelineLock(path, me);
        if (created.error().kind != core::ErrorKind::Io || created.error().io.kind != core::IoKind::AlreadyExists)
            return std::unexpected(created.error());

        auto existing = read_lock_file(path);
        if (!existing) {
            if (!is_abandoned_unreadable_lock(path, existing.error())) return std::unexpected(existing.error());
            core::eprint_line(fmt::format("warning: {} is not a readable pipeline lock and has not changed for {} s; taken over",
                                          path_text(path), kUnreadableLockGrace.count()));
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                return fail(VelmoraError::from_errno(path, errno));
            continue;
        }
        if (!*existing) {
            // Released meanwhile, or a link to nowhere: that reads as no lock but still blocks
            // the exclusive create, so it goes.
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
            continue;
        }
        const auto& owner = **existing;
        if (!force && pid_is_alive(owner.pid))
            return core::fail_message(fmt::format("pipeline locked by pid {} for {}", owner.pid, owner.video));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            // The stale file cannot be removed: replacing it is the last resort.
            auto replaced = core::atomic_write(path, bytes);
            if (!replaced) return std::unexpected(replaced.error());
            return PipelineLock(path, me);
        }
    }
    return core::fail_message(fmt::format("could not take the pipeline lock {}: it kept changing", path_text(path)));
}

Result<bool> release_pipeline_lock(const fs::path& path, bool only_own, std::uint32_t pid) {
    // Keeps a forced takeover from slipping in between the read and the delete.
    detail::FlockGuard folder_lock(path.parent_path().empty() ? fs::path(".") : path.parent_path(),
                                   detail::FlockGuard::Target::Folder, kFolderLockWait);
    auto info = read_lock_file(path);
    if (!info) return std::unexpected(info.error());
    if (!*info) return false;
    if (only_own && (*info)->pid != pid) return false;
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(VelmoraError::from_errno(path, errno));
}

bool pid_is_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    if (pid == static_cast<std::uint32_t>(::getpid())) return true;
    // kill() reads larger values as process groups; no process has such an id.
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // EPERM: it exists but belongs to someone else.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno != ESRCH;
    // A zombie has ended; only nobody has reaped it yet (an orphan whose new parent is slow to).
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

std::string local_hostname() {
    if (auto v = core::env_text("HOSTNAME")) return *v;
    if (auto v = core::env_text("COMPUTERNAME")) return *v;
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return core::utf8_lossy(buf);
    return "?";
}

}  // namespace velmora::runtime
