#pragma once
// Shared fixtures of the runtime tests: temp folders, small file helpers and forked child processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "velmora/core/env.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::runtime::testing {

namespace fs = std::filesystem;

using velmora::testsupport::ScopedEnv;
using velmora::testsupport::TempDir;

using velmora::testsupport::read_file;
using velmora::testsupport::write_file;

// A forked child process running `body` (its return value is the exit status). Parent and child
// talk through two pipes, one byte at a time; the child gives up waiting after a minute, so a
// failed test never leaves it behind for long.
class Child {
public:
    explicit Child(const std::function<int(Child&)>& body) {
        if (::pipe2(up_, O_CLOEXEC) != 0 || ::pipe2(down_, O_CLOEXEC) != 0) ::abort();
        pid_ = ::fork();
        if (pid_ < 0) ::abort();
        if (pid_ == 0) {
            ::close(up_[0]);
            ::close(down_[1]);
            int code = 99;
            try {
                code = body(*this);
            } catch (...) {
            }
            ::_exit(code);
        }
        ::close(up_[1]);
        ::close(down_[0]);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(up_[0]);
        ::close(down_[1]);
    }

    pid_t pid() const { return pid_; }

    // Child side.
    void tell(char c) { (void)!::write(up_[1], &c, 1); }
    char await() { return read_byte(down_[0]); }

    // Parent side.
    char hear() { return read_byte(up_[0]); }
    void say(char c) { (void)!::write(down_[1], &c, 1); }
    void kill9() { ::kill(pid_, SIGKILL); }
    // Exit status, or 128 + signal.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static char read_byte(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) return 0;
        char c = 0;
        return ::read(fd, &c, 1) == 1 ? c : 0;
    }

    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The id of a process that has ended and been reaped.
inline std::uint32_t dead_pid() {
    Child c([](Child&) { return 0; });
    c.wait();
    return static_cast<std::uint32_t>(c.pid());
}

}  // namespace velmora::runtime::testing
