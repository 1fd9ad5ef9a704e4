#include "velmora/media/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "velmora/core/env.hpp"
#include "velmora/core/interrupt.hpp"

namespace velmora::media {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      reaped_(std::exchange(other.reaped_, true)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child::~Child() {
    if (pid_ > 0 && !reaped_) kill_and_reap();
}

std::expected<ExitStatus, int> Child::try_wait() {
    if (reaped_) return std::unexpected(ECHILD);
    int status = 0;
    const pid_t r = core::reap_registered_child(pid_, &status, false);
    if (r < 0) return std::unexpected(lost_child(errno));
    if (r == 0) return ExitStatus{};
    mark_reaped();
    std::optional<int> signal;
    if (WIFSIGNALED(status)) signal = WTERMSIG(status);
    return ExitStatus{true, exit_code_of(status), signal};
}

std::expected<int, int> Child::wait() {
    if (reaped_) return std::unexpected(ECHILD);
    int status = 0;
    const pid_t r = core::reap_registered_child(pid_, &status, true);
    if (r < 0) return std::unexpected(lost_child(errno));
    mark_reaped();
    return exit_code_of(status);
}

int Child::lost_child(int err) {
    // ECHILD: someone else reaped it (SIGCHLD ignored); its id may be reused, so never signal it.
    if (err == ECHILD) mark_reaped();
    return err;
}

void Child::mark_reaped() { reaped_ = true; }

void Child::kill_and_reap() {
    if (reaped_ || pid_ <= 0) return;
    // The leader is not reaped yet, so its id still names its group.
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    int status = 0;
    (void)core::reap_registered_child(pid_, &status, true);
    mark_reaped();
}

int Child::kill_group() {
    if (reaped_ || pid_ <= 0) return ESRCH;
    return ::kill(group_ ? -pid_ : pid_, SIGKILL) == 0 ? 0 : errno;
}

namespace {

// posix_spawn's C objects, destroyed on every path.
struct SpawnAttrs {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

std::vector<std::string> child_environment(const SpawnOptions& options) {
    auto env = core::env_snapshot();
    for (const auto& [name, value] : options.env_overrides) {
        const std::string prefix = name + "=";
        bool replaced = false;
        for (auto& entry : env) {
            if (entry.starts_with(prefix)) {
                entry = prefix + value;
                replaced = true;
                break;
            }
        }
        if (!replaced) env.push_back(prefix + value);
    }
    return env;
}

// Wires one standard stream; the parent's end of a pipe is returned in `parent_end`.
int wire_stream(SpawnAttrs& sp, Stdio mode, int target, UniqueFd& parent_end, UniqueFd& child_end) {
    switch (mode) {
        case Stdio::Inherit: return 0;
        case Stdio::Null: return posix_spawn_file_actions_addopen(&sp.actions, target, "/dev/null", O_WRONLY, 0);
        case Stdio::Pipe: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
            parent_end.reset(fds[0]);
            child_end.reset(fds[1]);
            // dup2 clears close-on-exec on the target only.
            return posix_spawn_file_actions_adddup2(&sp.actions, fds[1], target);
        }
    }
    return 0;
}

}  // namespace

std::expected<Child, int> spawn_child(const Argv& argv, const SpawnOptions& options) {
    if (argv.empty()) return std::unexpected(EINVAL);
    SpawnAttrs sp;
    UniqueFd out_parent, out_child, err_parent, err_child;
    // No child reads the engine's standard input. On a terminal a child in a group of its own that
    // touches it (ffmpeg sets its modes) would be stopped by SIGTTOU and wait out its time limit.
    if (int rc = posix_spawn_file_actions_addopen(&sp.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
        return std::unexpected(rc);
    if (int rc = wire_stream(sp, options.out, STDOUT_FILENO, out_parent, out_child)) return std::unexpected(rc);
    if (int rc = wire_stream(sp, options.err, STDERR_FILENO, err_parent, err_child)) return std::unexpected(rc);
    // Anything the engine opened without close-on-exec stays out of the child too.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3)) return std::unexpected(rc);
    std::string cwd;
    if (options.cwd) {
        cwd = options.cwd->string();
        if (int rc = posix_spawn_file_actions_addchdir_np(&sp.actions, cwd.c_str())) return std::unexpected(rc);
    }

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&sp.attr, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sp.attr, &none);
    posix_spawnattr_setsigdefault(&sp.attr, &all);
    posix_spawnattr_setflags(&sp.attr, flags);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // Registered as it starts, so a cancelled engine ends it too.
    const int rc = core::spawn_registered_child(
        [&](pid_t& started) {
            const int r = ::posix_spawnp(&started, args[0], &sp.actions, &sp.attr, args.data(), envp.data());
            pid = started;
            return r;
        },
        options.own_process_group);
    if (rc != 0) return std::unexpected(rc);
    Child child(pid, options.own_process_group);
    child.out_ = std::move(out_parent);
    child.err_ = std::move(err_parent);
    return child;
}

}  // namespace velmora::media
