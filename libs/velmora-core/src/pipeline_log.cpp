#include "velmora/core/pipeline_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "velmora/core/clock.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::core {
namespace {

constexpr std::size_t kPanicReportChars = 300;

void warn_log_failure(const VelmoraError& error) {
    eprint_line("warning: failed to append pipeline.log: " + error.display());
}

}  // namespace

Status append_pipeline_log(const std::filesystem::path& folder, std::string_view message) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(VelmoraError::from_error_code(folder, ec));

    const auto log_path = folder / "pipeline.log";
    // A link at the name must not carry the run's lines (gateway error text included) out of the
    // folder; O_NONBLOCK keeps a FIFO there from holding the run up.
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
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
