#include "velmora/desktop/engine/engine_launch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "proc_entry.hpp"
#include "velmora/desktop/engine/left_engine.hpp"

namespace velmora::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Straight to the kernel: this glibc's <sys/pidfd.h> declares its wrappers without C linkage.
int open_pidfd_raw(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    return fd < 0 ? -errno : fd;
}
int send_through_pidfd(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

constexpr std::size_t kEnvironCap = 4 * 1024 * 1024;
constexpr std::size_t kCmdlineCap = 64 * 1024;
constexpr int kRounds = 8;       // stop, kill, look again
constexpr int kStopPasses = 32;  // looks while stopping, until one finds nothing new

// The programs the engine runs, by the name of the file they run from.
bool engine_program(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kNames = {"velmora", "velmora_native", "pellix", "ffmpeg",
                                                               "ffprobe", "python", "uv"};
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end() || name.starts_with("python3");
}

struct Seen {
    detail::ProcStat stat;
    bool marked = false;
};

// Every running process with its stat, and whether its environment holds `entry` exactly.
std::map<pid_t, Seen> process_table(const std::string& entry) {
    std::map<pid_t, Seen> table;
    const pid_t self = ::getpid();
    for (const pid_t pid : detail::list_proc_pids()) {
        if (pid == self) continue;
        const auto stat = detail::read_proc_stat(pid);
        if (!stat || stat->ended()) continue;
        Seen seen{*stat, false};
        if (const auto env = detail::read_proc_list(pid, "environ", kEnvironCap);
            env && std::find(env->begin(), env->end(), entry) != env->end()) {
            // The environment read must be that same process's, not one given its id since.
            const auto again = detail::read_proc_stat(pid);
            seen.marked = again && !again->ended() && again->start_ticks == stat->start_ticks;
        }
        table.emplace(pid, seen);
    }
    return table;
}

struct RootCheck {
    bool root = false;
    bool engine = false;
};

RootCheck check_root(const EngineLaunch& launch, pid_t pid, const Seen& seen) {
    // Nothing of the launch can have started before the desktop that started the engine.
    if (launch.owner && seen.stat.start_ticks < launch.owner->start_ticks) return {};
    const ProcessIdentity id{static_cast<std::uint32_t>(pid), seen.stat.start_ticks};
    if (launch.engine && *launch.engine == id) return {true, true};
    if (const auto args = detail::read_proc_list(pid, "cmdline", kCmdlineCap);
        args && engine_command_for_job(*args, launch.job_id))
        return {true, true};
    return {engine_program(detail::proc_program_name(pid)), false};
}

class Pidfd {
public:
    explicit Pidfd(int fd) : fd_(fd) {}
    Pidfd(Pidfd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Pidfd& operator=(Pidfd&&) = delete;
    ~Pidfd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A pidfd of that very process, or none when it has ended (or its id names another by now). Any
// refusal but ESRCH is an error: the process may well run on.
std::expected<std::optional<Pidfd>, std::string> open_pidfd(const ProcessIdentity& id, const PidfdOpen& open) {
    const int fd = open ? open(static_cast<pid_t>(id.pid)) : open_pidfd_raw(static_cast<pid_t>(id.pid));
    if (fd < 0) {
        if (fd == -ESRCH) return std::nullopt;
        return std::unexpected(fmt::format("pidfd_open {} failed: {}", id.pid, std::strerror(-fd)));
    }
    Pidfd pidfd(fd);
    // Opened first, checked after: a match means the descriptor holds the process that was found.
    if (!process_alive(id)) return std::nullopt;
    return std::optional<Pidfd>(std::move(pidfd));
}

struct Held {
    Pidfd fd;
    LaunchProcess process;
};

bool stopped_or_gone(const ProcessIdentity& id) {
    const auto stat = detail::read_proc_stat(static_cast<pid_t>(id.pid));
    return !stat || stat->ended() || stat->start_ticks != id.start_ticks || stat->state == 'T' || stat->state == 't';
}

// Until every process given SIGSTOP has stopped (a stop is delivered, not done, when the call returns).
void wait_stopped(const std::vector<Held>& held, std::size_t from, Clock::time_point deadline) {
    for (std::size_t i = from; i < held.size(); ++i)
        while (!stopped_or_gone(held[i].process.id) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool wait_exit(const Pidfd& fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
        if (ready > 0) return true;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || left <= 0) return false;
    }
}

}  // namespace

std::optional<ProcessIdentity> own_process_identity() {
    const pid_t self = ::getpid();
    const auto stat = detail::read_proc_stat(self);
    if (!stat) return std::nullopt;
    return ProcessIdentity{static_cast<std::uint32_t>(self), stat->start_ticks};
}

bool process_alive(const ProcessIdentity& process) {
    const auto stat = detail::read_proc_stat(static_cast<pid_t>(process.pid));
    return stat && !stat->ended() && stat->start_ticks == process.start_ticks;
}

bool launch_owner_alive(const EngineLaunch& launch) { return launch.owner && process_alive(*launch.owner); }

std::vector<LaunchProcess> launch_processes(const EngineLaunch& launch) {
    std::vector<LaunchProcess> found;
    if (launch.launch_id.empty()) return found;
    const auto table = process_table(fmt::format("{}={}", kLaunchMarkerVariable, launch.launch_id));
    auto marked = [&](pid_t pid) {
        const auto it = table.find(pid);
        return it != table.end() && it->second.marked;
    };
    std::map<pid_t, RootCheck> tops;  // the top of each marked chain, checked once
    for (const auto& [pid, seen] : table) {
        if (!seen.marked) continue;
        // Up through marked parents to the top of the chain: the launch's only if that is a root.
        pid_t top = pid;
        for (std::size_t steps = 0; steps < table.size() && marked(table.at(top).stat.ppid); ++steps)
            top = table.at(top).stat.ppid;
        auto it = tops.find(top);
        if (it == tops.end()) it = tops.emplace(top, check_root(launch, top, table.at(top))).first;
        if (!it->second.root) continue;
        found.push_back({{static_cast<std::uint32_t>(pid), seen.stat.start_ticks}, seen.stat.pgid,
                         pid == top && it->second.engine});
    }
    return found;
}

std::expected<LaunchEnd, std::string> end_engine_launch(const EngineLaunch& launch, const LaunchEndOptions& options) {
    if (launch.launch_id.empty()) return LaunchEnd::NothingLeft;
    if (!options.own && launch_owner_alive(launch)) return LaunchEnd::OwnerAlive;
    const auto deadline = Clock::now() + options.wait;
    bool ended = false;
    for (int round = 0; round < kRounds; ++round) {
        // Stopped, nothing of the launch can start anything more, and every parent link holds
        // while the rest of it is looked for.
        std::vector<Held> held;
        for (int pass = 0; pass < kStopPasses; ++pass) {
            const std::size_t before = held.size();
            for (const auto& process : launch_processes(launch)) {
                const bool known = std::any_of(held.begin(), held.end(),
                                               [&](const Held& h) { return h.process.id == process.id; });
                if (known) continue;
                auto fd = open_pidfd(process.id, options.pidfd_open);
                if (!fd) {
                    // Left as they were found: nothing of the launch is ended when not all of it can be.
                    for (const auto& h : held) (void)send_through_pidfd(h.fd.get(), SIGCONT);
                    return std::unexpected(fd.error());
                }
                if (!*fd) continue;
                (void)send_through_pidfd((*fd)->get(), SIGSTOP);
                held.push_back({std::move(**fd), process});
            }
            if (held.size() == before) break;
            wait_stopped(held, before, deadline);
        }
        if (held.empty()) return ended ? LaunchEnd::Ended : LaunchEnd::NothingLeft;

        std::set<pid_t> engine_groups;
        for (const auto& h : held)
            if (h.process.engine) engine_groups.insert(h.process.pgid);
        std::optional<std::string> refused;
        for (const bool engine_group : {true, false}) {
            for (const auto& h : held) {
                if (engine_groups.contains(h.process.pgid) != engine_group) continue;
                if (send_through_pidfd(h.fd.get(), SIGKILL) != 0 && errno != ESRCH && !refused)
                    refused = fmt::format("kill {} failed: {}", h.process.id.pid, std::strerror(errno));
            }
        }
        if (refused) return std::unexpected(*refused);
        ended = true;
        for (const auto& h : held)
            if (!wait_exit(h.fd, deadline))
                return std::unexpected(fmt::format("process {} of launch {} still running after SIGKILL",
                                                   h.process.id.pid, launch.launch_id));
    }
    return std::unexpected(fmt::format("processes of launch {} still appear after {} rounds", launch.launch_id, kRounds));
}

}  // namespace velmora::desktop
