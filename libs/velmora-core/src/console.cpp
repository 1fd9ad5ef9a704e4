#include "velmora/core/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmora::core {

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

}  // namespace velmora::core
