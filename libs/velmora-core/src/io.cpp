#include "velmora/core/io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "velmora/core/console.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::core {
namespace {

// One mutex per target path, so two writers inside this process never share the temp name at once.
std::shared_ptr<std::mutex> path_mutex(const fs::path& target) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    std::error_code ec;
    auto key = fs::absolute(target, ec).lexically_normal().native();
    if (ec) key = target.native();
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key];
    auto m = slot.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
    }
    return m;
}

// Temp files of writes in progress, so an interrupt can remove them before the process ends.
struct LiveTemps {
    std::mutex lock;
    std::set<std::string> paths;
};

LiveTemps& live_temps() {
    static LiveTemps* temps = new LiveTemps;  // never destroyed: the interrupt thread may use it at exit
    return *temps;
}

// Creates the temp file fresh: O_EXCL|O_NOFOLLOW so a link planted at the name can't redirect the
// write. A leftover at our own name (a crashed earlier writer, or a planted link) is unlinked once
// first; unlinking a link never touches its target.
Result<int> create_temp(const fs::path& temp, unsigned mode) {
    auto& temps = live_temps();
    std::lock_guard guard(temps.lock);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) fd = ::open(temp.c_str(), flags, mode);
    if (fd < 0) return fail(VelmoraError::from_errno(temp, errno));
    temps.paths.insert(temp.native());
    return fd;
}

void forget_temp(const fs::path& temp, bool remove) {
    auto& temps = live_temps();
    std::lock_guard guard(temps.lock);
    if (remove) ::unlink(temp.c_str());
    temps.paths.erase(temp.native());
}

// Renames under the registry's lock, so an interrupt never removes a temp file that just became
// the document's name.
Status commit_temp(const fs::path& temp, const fs::path& target) {
    auto& temps = live_temps();
    std::lock_guard guard(temps.lock);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        temps.paths.erase(temp.native());
        return fail(VelmoraError::from_errno(target, err));
    }
    temps.paths.erase(temp.native());
    return {};
}

// As commit_temp, but the temp file stays when the name is taken, for the next name to be tried.
Result<bool> commit_temp_new(const fs::path& temp, const fs::path& target) {
    auto& temps = live_temps();
    std::lock_guard guard(temps.lock);
    auto moved = rename_no_replace(temp, target);
    if (moved && !*moved) return false;
    if (!moved) ::unlink(temp.c_str());
    temps.paths.erase(temp.native());
    return moved;
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

Status write_all_fd(int fd, std::string_view bytes, const fs::path& path) {
    if (!core::write_all_fd(fd, bytes)) return fail(VelmoraError::from_errno(path, errno));
    return {};
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
    std::string name = "velmora";
    const auto fname = target.filename();
    if (!fname.empty() && fname != "." && fname != "..") name = utf8_lossy(fname.native());
    const std::string temp = "." + name + "." + std::to_string(::getpid()) + ".tmp";
    return target.parent_path() / temp;
}

namespace {

// How link() says the file system has no hard links (FUSE mounts of network shares, exFAT).
bool links_refused(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Claims `to` by creating it exclusively and copies the regular file `from` into it; then `from`
// goes. False when the name is taken. A copy that fails half-way is removed: it is no copy.
Result<bool> copy_no_replace(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return fail(VelmoraError::from_errno(from, errno));
    const FdCloser in_closer{in};
    struct stat st {};
    if (::fstat(in, &st) != 0) return fail(VelmoraError::from_errno(from, errno));
    if (!S_ISREG(st.st_mode)) return fail(VelmoraError::io_error(from, IoKind::InvalidData, "not a regular file"));
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        if (errno == EEXIST) return false;
        return fail(VelmoraError::from_errno(to, errno));
    }
    // The same bits as the source despite the umask, where the file system keeps any (exFAT doesn't).
    (void)::fchmod(out, st.st_mode & 07777);
    Status copied;
    char buf[65536];
    while (copied) {
        const auto n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) copied = fail(VelmoraError::from_errno(from, errno));
        if (n <= 0) break;
        copied = write_all_fd(out, std::string_view(buf, static_cast<std::size_t>(n)), to);
    }
    if (copied && ::fsync(out) != 0) copied = fail(VelmoraError::from_errno(to, errno));
    if (::close(out) != 0 && copied) copied = fail(VelmoraError::from_errno(to, errno));
    if (!copied) {
        ::unlink(to.c_str());
        return fail(copied.error());
    }
    ::unlink(from.c_str());
    return true;
}

}  // namespace

// Without RENAME_NOREPLACE on the file system a hard link claims the name the same way; without
// hard links too, an exclusive create does, and the content is copied in.
Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        err = errno;
        if (links_refused(err)) return copy_no_replace(from, to);
    }
    if (err == EEXIST) return false;
    return fail(VelmoraError::from_errno(to, err));
}

namespace {

// The parents of `target`, then its temp file written whole and flushed (removed on failure).
Result<fs::path> write_temp_for(const fs::path& target, std::string_view bytes, const WriteOptions& opts) {
    const auto parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail(VelmoraError::from_error_code(parent, ec));
    }
    const auto temp = temp_path_for(target);
    auto created = create_temp(temp, opts.mode.value_or(0666));
    if (!created) return fail(created.error());
    const int fd = *created;
    Status written;
    if (opts.mode && ::fchmod(fd, *opts.mode) != 0) written = fail(VelmoraError::from_errno(temp, errno));
    if (written) written = write_all_fd(fd, bytes, temp);
    if (written && ::fsync(fd) != 0) written = fail(VelmoraError::from_errno(temp, errno));
    if (::close(fd) != 0 && written) written = fail(VelmoraError::from_errno(temp, errno));
    if (!written) {
        forget_temp(temp, true);
        return fail(written.error());
    }
    return temp;
}

}  // namespace

Status atomic_write(const fs::path& target, std::string_view bytes, const WriteOptions& opts) {
    const auto lock_holder = path_mutex(target);
    std::lock_guard lock(*lock_holder);
    auto temp = write_temp_for(target, bytes, opts);
    if (!temp) return fail(temp.error());
    // rename() replaces the target in one step: readers see the old or the new file, never none.
    return commit_temp(*temp, target);
}

Result<fs::path> atomic_write_new(const std::function<fs::path(unsigned)>& name_at, unsigned tries,
                                  std::string_view bytes, const WriteOptions& opts) {
    const fs::path first = name_at(0);
    const auto lock_holder = path_mutex(first);
    std::lock_guard lock(*lock_holder);
    auto temp = write_temp_for(first, bytes, opts);
    if (!temp) return fail(temp.error());
    for (unsigned n = 0; n < tries; ++n) {
        const fs::path target = n == 0 ? first : name_at(n);
        auto claimed = commit_temp_new(*temp, target);
        if (!claimed) return fail(claimed.error());
        if (*claimed) return target;
    }
    forget_temp(*temp, true);
    return fail(VelmoraError::io_error(first, IoKind::AlreadyExists,
                                       "no free name among " + std::to_string(tries) + " tries"));
}

void remove_live_temp_files() {
    auto& temps = live_temps();
    // Held until the process ends: no new temp file can appear once the interrupt has cleaned up.
    temps.lock.lock();
    for (const auto& path : temps.paths) ::unlink(path.c_str());
    temps.paths.clear();
}

Status atomic_write_json(const fs::path& target, const Json& value, bool pretty) {
    return atomic_write(target, pretty ? to_json_pretty(value) : to_json_compact(value));
}

Status atomic_write_json(const fs::path& target, const OrderedJson& value, bool pretty) {
    return atomic_write(target, pretty ? to_json_pretty(value) : to_json_compact(value));
}

Result<std::string> read_file_bytes(const fs::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(VelmoraError::from_errno(path, errno));
    const FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(VelmoraError::from_errno(path, errno));
    if (S_ISDIR(st.st_mode)) return fail(VelmoraError::from_errno(path, EISDIR));
    if (!S_ISREG(st.st_mode))
        return fail(VelmoraError::io_error(path, IoKind::InvalidData, "not a regular file"));
    const auto too_large = [&] {
        return fail(VelmoraError::io_error(path, IoKind::InvalidData,
                                           "file is larger than the limit of " + std::to_string(max_bytes) + " bytes"));
    };
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(VelmoraError::from_errno(path, errno));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> read_text_file(const fs::path& path, std::size_t max_bytes) {
    auto bytes = read_file_bytes(path, max_bytes);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes))
        return fail(VelmoraError::io_error(path, IoKind::InvalidData, "stream did not contain valid UTF-8"));
    return bytes;
}

VelmoraError json_shape_error(const fs::path& path, std::string message) {
    return VelmoraError::json_error(path, std::move(message));
}

Result<Json> read_json_checked(const fs::path& path, const JsonReadOptions& opts) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    auto value = parse_json(*text, opts);
    if (!value) return fail(VelmoraError::json_error(path, value.error().message, value.error().line, value.error().column));
    return std::move(*value);
}

Result<OrderedJson> read_json_checked_ordered(const fs::path& path, const JsonReadOptions& opts) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    auto value = parse_json_ordered(*text, opts);
    if (!value) return fail(VelmoraError::json_error(path, value.error().message, value.error().line, value.error().column));
    return std::move(*value);
}

Result<std::optional<Json>> read_json_optional(const fs::path& path, const JsonReadOptions& opts) {
    auto value = read_json_checked(path, opts);
    if (!value) {
        if (value.error().is_not_found()) return std::optional<Json>{};
        return std::unexpected(value.error());
    }
    return std::optional<Json>(std::move(*value));
}

}  // namespace velmora::core
