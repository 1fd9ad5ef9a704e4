#include "preflight_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "velmora/config/paths.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/interrupt.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::runtime::detail {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// Kills the child's whole group (a tool may have started helpers) and reaps the child.
void kill_group_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    (void)core::reap_registered_child(pid, &status, true);
}

}  // namespace

ChildCapture run_and_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                             std::size_t max_output) {
    ChildCapture result;
    if (argv.empty()) return result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    Fd read_end(fds[0]), write_end(fds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Own group so a time-out can kill everything the tool started; the engine's blocked and
    // ignored signals are not passed on.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // Copied under the environment's lock rather than read from environ while a setter may run.
    auto env = core::env_snapshot();
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = -1;
    // Registered as it starts, so a cancelled engine ends the probe too.
    const int rc = core::spawn_registered_child(
        [&](pid_t& started) {
            const int r = ::posix_spawn(&started, argv[0].c_str(), &setup.actions, &setup.attr, cargv.data(), cenv.data());
            pid = started;
            return r;
        },
        true);
    if (rc != 0) return result;
    write_end.reset();
    result.started = true;
    const auto deadline = Clock::now() + limit;

    char buf[65536];
    for (;;) {
        pollfd p{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 || Clock::now() >= deadline) {
            result.timed_out = true;
            kill_group_and_reap(pid);
            return result;
        }
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
            if (result.out.size() + static_cast<std::size_t>(n) > max_output) {
                result.too_large = true;
                kill_group_and_reap(pid);
                return result;
            }
            result.out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }

    // Output closed; the tool should be exiting. Poll for it within the same deadline.
    for (;;) {
        int status = 0;
        const pid_t done = core::reap_registered_child(pid, &status, false);
        if (done == pid) {
            if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
            return result;
        }
        if (done < 0) return result;
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            kill_group_and_reap(pid);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

core::Json probe_video_within(const fs::path& video, std::chrono::milliseconds limit) {
    const core::Json none = core::Json::object();
    const auto tool = config::find_tool("ffprobe");
    if (!tool) return none;
    // Absolute paths: a video named "-x.mp4" must not read as an option.
    std::error_code ec;
    const fs::path program = fs::absolute(*tool, ec);
    if (ec) return none;
    const fs::path target = fs::absolute(video, ec);
    if (ec) return none;

    const auto run = run_and_capture({program.string(), "-v", "quiet", "-print_format", "json", "-show_format",
                                      "-show_streams", target.string()},
                                     limit);
    if (!run.started || run.timed_out || run.too_large || run.exit_code != 0) return none;
    // Tags in the file may hold bytes that are not UTF-8; they must not spoil the whole probe.
    auto parsed = core::parse_json(core::utf8_lossy(run.out));
    return parsed ? std::move(*parsed) : none;
}

}  // namespace velmora::runtime::detail
