#include "flock_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velmora::runtime::detail {

FlockGuard::FlockGuard(const std::filesystem::path& path, Target target, std::chrono::milliseconds max_wait) {
    // A link planted at a lock file's name must not make us create a file where it points.
    const int flags = target == Target::Folder ? (O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                               : (O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC);
    do fd_ = ::open(path.c_str(), flags, 0666);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    constexpr auto step = std::chrono::milliseconds(5);
    const long tries = std::max<long>(1, max_wait / step);
    for (long i = 0; i < tries; ++i) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {  // no flock on this file system
            error_ = errno;
            return;
        }
        std::this_thread::sleep_for(step);
    }
    error_ = EWOULDBLOCK;
}

FlockGuard::~FlockGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

}  // namespace velmora::runtime::detail
