/*
 * Decides whether an engine noted earlier by pid, start ticks and job id is still running, and
 * kills it if so. Since the system reuses pids, left_engine_running accepts a process only if its
 * start ticks match and its command line names the job. end_left_engine makes that check first,
 * sends SIGKILL and then polls until the process is gone or the wait runs out.
 */
#include "velmora/desktop/engine/left_engine.hpp"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proc_entry.hpp"

namespace velmora::desktop {
namespace {

constexpr std::size_t kCmdlineCap = 64 * 1024;

// Alive and not a zombie, with these start ticks.
bool same_process_alive(pid_t pid, std::uint64_t start_ticks) {
    const auto stat = detail::read_proc_stat(pid);
    return stat && !stat->ended() && stat->start_ticks == start_ticks;
}

}  // namespace

// The flag counts only after a "process" argument, and its value must be the next argument:
// "velmora process --gateway-job-id j1" matches j1, while a flag at the very end has no value and
// is passed over.
bool engine_command_for_job(const std::vector<std::string>& args, std::string_view job_id) {
    bool process = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "process") process = true;
        if (process && args[i] == "--gateway-job-id" && i + 1 < args.size() && args[i + 1] == job_id) return true;
    }
    return false;
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
    const auto stat = detail::read_proc_stat(pid);
    if (!stat) return std::nullopt;
    return stat->start_ticks;
}

bool left_engine_running(const LeftEngine& engine) {
    const auto pid = static_cast<pid_t>(engine.pid);
    // A pid of zero or below would address process groups in kill(), and an empty job id would
    // match an empty argument.
    if (pid <= 0 || engine.job_id.empty()) return false;
    if (!same_process_alive(pid, engine.start_ticks)) return false;
    const auto args = detail::read_proc_list(pid, "cmdline", kCmdlineCap);
    return args && engine_command_for_job(*args, engine.job_id);
}

std::expected<LeftEngineEnd, std::string> end_left_engine(const LeftEngine& engine, std::chrono::milliseconds wait) {
    if (!left_engine_running(engine)) return LeftEngineEnd::NotRunning;
    const auto pid = static_cast<pid_t>(engine.pid);
    // The engine leads a process group of its own, which its workers share.
    const auto stat = detail::read_proc_stat(pid);
    // A negative pid signals the whole group with that id. That is right only when the engine
    // leads its group; otherwise just the one process is signalled.
    const bool leader = stat && stat->pgid == pid;
    // ESRCH means the target ended in the meantime, which is the aim, so the loop below confirms
    // it instead of failing.
    if (::kill(leader ? -pid : pid, SIGKILL) != 0 && errno != ESRCH)
        return std::unexpected(fmt::format("kill {} failed: {}", pid, std::strerror(errno)));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // A zombie counts as ended here, so the wait doesn't depend on its parent reaping it. The
    // deadline is tested after a look at the process, so even a zero wait checks once.
    while (same_process_alive(pid, engine.start_ticks)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(fmt::format("engine {} still running after SIGKILL", pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return LeftEngineEnd::Ended;
}

}  // namespace velmora::desktop
