#include "velmora/core/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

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

Status atomic_write(const fs::path& target, std::string_view bytes, const WriteOptions& opts) {
    const auto lock_holder = path_mutex(target);
    std::lock_guard lock(*lock_holder);

    const auto parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail(VelmoraError::from_error_code(parent, ec));
    }
    const auto temp = temp_path_for(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, opts.mode.value_or(0666));
    if (fd < 0) return fail(VelmoraError::from_errno(temp, errno));
    if (opts.mode && ::fchmod(fd, *opts.mode) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(VelmoraError::from_errno(temp, err));
    }
    auto written = write_all_fd(fd, bytes, temp);
    if (written && ::fsync(fd) != 0) written = fail(VelmoraError::from_errno(temp, errno));
    if (::close(fd) != 0 && written) written = fail(VelmoraError::from_errno(temp, errno));
    if (!written) return written;
    // rename() replaces the target in one step: readers see the old or the new file, never none.
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(VelmoraError::from_errno(target, errno));
    return {};
}

Status atomic_write_json(const fs::path& target, const Json& value, bool pretty) {
    return atomic_write(target, pretty ? to_json_pretty(value) : to_json_compact(value));
}

Status atomic_write_json(const fs::path& target, const OrderedJson& value, bool pretty) {
    return atomic_write(target, pretty ? to_json_pretty(value) : to_json_compact(value));
}

Result<std::string> read_file_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(VelmoraError::from_errno(path, errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(VelmoraError::from_errno(path, EISDIR));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(VelmoraError::from_errno(path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::string> read_text_file(const fs::path& path) {
    auto bytes = read_file_bytes(path);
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
