#include "velmora/core/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "velmora/core/unicode.hpp"

namespace velmora::core {
namespace {

void write_line(std::FILE* stream, std::mutex& lock, std::string_view text) {
    std::lock_guard guard(lock);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    std::clearerr(stream);  // a closed pipe must not silence later lines to a new reader
}

}  // namespace

std::mutex& stdout_lock() {
    static std::mutex m;
    return m;
}

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

bool write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void print_line(std::string_view text) { write_line(stdout, stdout_lock(), text); }

void eprint_line(std::string_view text) { write_line(stderr, stderr_lock(), text); }

std::string truncate_display(std::string_view text, std::size_t max_chars) {
    if (char_count(text) <= max_chars) return std::string(text);
    const std::size_t keep = max_chars >= 3 ? max_chars - 3 : 0;
    return truncate_chars(text, keep) + "...";
}

std::string path_or_missing(const std::optional<std::filesystem::path>& path) {
    if (!path) return "missing";
    return utf8_lossy(path->native());
}

}  // namespace velmora::core
