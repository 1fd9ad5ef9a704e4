#pragma once
// Starting a child process from an argv with posix_spawn: no shell, standard input from /dev/null,
// pipes opened close-on-exec so one child's pipe ends never leak into a sibling, signal mask and
// dispositions reset so the engine's blocked or ignored signals don't carry over. The child is
// reaped on every path.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::media {

using Argv = std::vector<std::string>;

// A file descriptor closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;  // standard input is always /dev/null
    std::optional<std::filesystem::path> cwd;
    // Set on the child only; every other variable is the engine's.
    std::vector<std::pair<std::string, std::string>> env_overrides;
    // The child leads a group of its own, so a time-out can kill it with its children.
    bool own_process_group = true;
};

// The exit code of a wait status; a death by signal N reads as 128 + N, as a shell reports it.
int exit_code_of(int wait_status);

struct ExitStatus {
    bool exited = false;  // false while the child still runs
    int code = 0;
    std::optional<int> signal = std::nullopt;  // the signal that ended it (code is then 128 + it)
};

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();  // kills and reaps a child that was never waited for

    pid_t pid() const { return pid_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // Without blocking: still running, or ended with its code (it is then reaped).
    // The error is the errno of a failed status query.
    std::expected<ExitStatus, int> try_wait();
    // Blocks until the child ends.
    std::expected<int, int> wait();
    // SIGKILL to the child's group (or the child alone when it shares the engine's group) and
    // reap it; failures are ignored, as the child is being given up.
    void kill_and_reap();
    // SIGKILL to the child's group (or the child alone) without reaping, so the id cannot be
    // reused before the one who waits for it has seen the end. 0, or the errno of kill().
    int kill_group();

private:
    friend std::expected<Child, int> spawn_child(const Argv&, const SpawnOptions&);
    Child(pid_t pid, bool group) : pid_(pid), group_(group) {}
    int lost_child(int err);
    void mark_reaped();

    pid_t pid_ = -1;
    bool group_ = false;
    bool reaped_ = false;
    UniqueFd out_, err_;
};

// Starts argv[0] (a path, or a bare name looked up on PATH) with the rest as its arguments.
// The error is the errno of the failed start (ENOENT for a missing program).
std::expected<Child, int> spawn_child(const Argv& argv, const SpawnOptions& options);

}  // namespace velmora::media
