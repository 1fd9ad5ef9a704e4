/*
 * Spawns a program, exchanges bytes with it and collects its exit code and output under a
 * deadline. The Child constructor starts the process; a test may then write and read in steps
 * before finish() closes stdin, drains the other two pipes and reaps the child. Bytes already
 * taken by read_stdout() do not appear again in finish()'s result. The descriptors are shared by
 * all these steps, with -1 meaning closed, and `reaped_` tells the destructor whether a process is
 * left to kill.
 */
#pragma once
// Runs a program as a child process with pipes on all three streams (tests only).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// Passed to the child as it is at spawn time, so variables set earlier in the test reach it.
extern char** environ;

namespace velmora::cli::testing {

struct ChildResult {
    // Also -1 when the child never started.
    int code = -1;  // exit status; 128 + signal when killed; -1 on a time-out
    std::string out;
    std::string err;
};

// A running child: write to its stdin, read its stdout, then wait. `cwd`: its current folder
// (this process's when empty).
class Child {
public:
    // argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH.
    explicit Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that went away must not end the test
        int in[2], out[2], err[2];
        // Close-on-exec keeps the child from holding spare pipe ends; with a copy of its own
        // stdin's write end it would never see end of input. The dup2 copies below lose the flag
        // and stay open.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        // The child starts with default dispositions and nothing blocked, whatever this process set.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        // An ignored signal stays ignored across exec, so without this the child would inherit the
        // SIGPIPE setting made above.
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        // A reaped pid may already belong to another process, so it must not be signalled. SIGKILL
        // cannot be caught, so the wait that follows ends.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void write_stdin(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
    void close_stdin() { close_fd(in_); }
    void close_stdout() { close_fd(out_); }

    // Reads stdout until it holds `wanted` bytes, or the deadline passes.
    std::string read_stdout(std::size_t wanted, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // Waits in slices of 100 ms so that the deadline is checked again even when the child
            // stays silent.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            // Never takes more than was asked for, leaving the rest for finish(). For 5000 wanted
            // bytes, one read takes at most 4096 and a later one at most the remaining 904.
            const auto n = ::read(out_, buf, std::min(sizeof buf, wanted - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Closes stdin, drains stdout and stderr and waits, at most `limit`.
    ChildResult finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        ChildResult r;
        close_stdin();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Both streams are drained together; reading one to its end first could leave the child
        // blocked on the other's full pipe.
        while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < deadline) {
            // poll() skips negative descriptors, so a stream already closed needs no special case.
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // A hang-up can arrive without POLLIN; the read then returns 0 and the stream is
                // closed below.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const auto n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close_fd(i == 0 ? out_ : err_);
                } else {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        if (pid_ <= 0) return r;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                // A child killed by SIGKILL, signal 9, gives 137.
                r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return r;
            }
            ::usleep(10000);
        }
        // Timed out: the code stays -1 and `reaped_` false, so the destructor kills the child.
        return r;
    }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        // Resetting to -1 makes a repeated close do nothing.
        fd = -1;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
};

inline ChildResult run_child(const std::vector<std::string>& argv) {
    Child child(argv);
    return child.finish();
}

}  // namespace velmora::cli::testing
