#include "velmora/core/pipeline_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <string>

#include "velmora/core/clock.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::core {
namespace {

constexpr std::size_t kPanicReportChars = 300;

void warn_log_failure(const VelmoraError& error) {
    eprint_line("warning: failed to append pipeline.log: " + error.display());
}

// A second hard link would carry the run's lines to wherever it lies, outside the work folder
// perhaps: the name gets a fresh file of its own, and the other link keeps what it had.
Status unshare_linked_log(const std::filesystem::path& log_path) {
    static std::mutex one_at_a_time;
    std::lock_guard guard(one_at_a_time);
    struct stat st {};
    // Another thread may have replaced it meanwhile.
    if (::lstat(log_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1) return {};
    if (auto fresh = atomic_write(log_path, "", WriteOptions{.mode = 0644}); !fresh) return fresh;
    eprint_line("warning: " + utf8_lossy(log_path.native()) +
                " had another hard link; replaced it with a new file (the other link keeps its content)");
    return {};
}

// The log opened for appending: a regular file of its own at the name, never what a link leads to.
Result<int> open_log(const std::filesystem::path& log_path) {
    // Twice at most: a second link that comes back at once is refused rather than chased.
    for (int attempt = 0;; ++attempt) {
        // A symbolic link at the name must not carry the run's lines (gateway error text included)
        // out of the folder; O_NONBLOCK keeps a FIFO there from holding the run up.
        const int fd =
            ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP) return fail(VelmoraError::io_error(log_path, IoKind::InvalidData, "is a symbolic link"));
            // A FIFO or socket without a reader.
            if (err == ENXIO) return fail(VelmoraError::io_error(log_path, IoKind::InvalidData, "not a regular file"));
            return fail(VelmoraError::from_errno(log_path, err));
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(VelmoraError::from_errno(log_path, err));
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            return fail(VelmoraError::io_error(log_path, IoKind::InvalidData, "not a regular file"));
        }
        if (st.st_nlink <= 1) return fd;
        ::close(fd);
        if (attempt > 0) return fail(VelmoraError::io_error(log_path, IoKind::InvalidData, "has another hard link"));
        if (auto fresh = unshare_linked_log(log_path); !fresh) return fail(fresh.error());
    }
}

}  // namespace

Status append_pipeline_log(const std::filesystem::path& folder, std::string_view message) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(VelmoraError::from_error_code(folder, ec));

    const auto log_path = folder / "pipeline.log";
    auto opened = open_log(log_path);
    if (!opened) return fail(opened.error());
    const int fd = *opened;

    const auto seconds = static_cast<long long>(std::floor(now_unix_seconds()));
    std::string line = "[" + std::to_string(seconds) + "] ";
    line.append(message);
    line.push_back('\n');

    // One write per entry, so entries of concurrent writers stay whole in O_APPEND mode.
    std::size_t done = 0;
    while (done < line.size()) {
        const auto n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(VelmoraError::from_errno(log_path, err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) return fail(VelmoraError::from_errno(log_path, errno));
    return {};
}

void append_pipeline_log_or_warn(const std::filesystem::path& folder, std::string_view message) {
    if (auto ok = append_pipeline_log(folder, message); !ok) warn_log_failure(ok.error());
}

void warn_stage(const std::filesystem::path& folder, std::string_view message) {
    std::string entry = "warning: ";
    entry.append(message);
    eprint_line(entry);
    if (auto ok = append_pipeline_log(folder, entry); !ok) warn_log_failure(ok.error());
}

void log_panic_to_pipeline(const std::filesystem::path& folder, std::string_view report) {
    (void)append_pipeline_log(folder, "process-native panic: " + truncate_chars(report, kPanicReportChars));
}

}  // namespace velmora::core
