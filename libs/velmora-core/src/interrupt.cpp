#include "velmora/core/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"

namespace velmora::core {
namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
    std::mutex lock;
    InterruptAction action;
    std::uint64_t token = 0;
    std::uint64_t next_token = 1;
    bool action_is_hand_over = false;  // the run's end has begun
    bool started = false;
    std::string start_error = "the interrupt thread was never started";
    // Set by the first signal.
    InterruptDeadline deadline{};
    bool watchdog_released = false;
    std::string deadline_line;
    std::string exit_line;  // the action's own last word, written only if its result ends the process
    // The armed action's line for a 131 that says nothing else; once the first signal has come,
    // only the action itself changes it.
    std::string failure_line;
    bool handling = false;
};

Slot& slot() {
    static Slot* s = new Slot;  // never destroyed: the interrupt threads use it at exit
    return *s;
}

// Set once, under the slot's lock, by a first signal that came before the hand-over. Read without
// the lock by the gates.
std::atomic<bool> g_stopped{false};
thread_local bool t_interrupt_thread = false;

[[noreturn]] void park() {
    for (;;) ::pause();
}

bool stopped_here() { return g_stopped.load() && !t_interrupt_thread; }

// Live children: pid → signalled as a group or alone. An entry is removed only under the lock and
// only once the child is reaped, so every id in it still names that child (and its group).
struct Children {
    std::mutex lock;
    std::map<pid_t, bool> live;
    bool stopped = false;  // Ctrl-Z: the children are held with the engine
};

Children& children() {
    static Children* c = new Children;  // never destroyed: the interrupt thread uses it at exit
    return *c;
}

constexpr auto kChildGrace = std::chrono::milliseconds(1500);
constexpr auto kChildPoll = std::chrono::milliseconds(20);

pid_t signal_target(const std::pair<const pid_t, bool>& child) { return child.second ? -child.first : child.first; }

void signal_children(int sig) {
    auto& c = children();
    std::lock_guard guard(c.lock);
    for (const auto& child : c.live) ::kill(signal_target(child), sig);
}

// A child counts as ended once it has exited, reaped or not (WNOWAIT leaves it to its runner).
bool children_running() {
    auto& c = children();
    std::lock_guard guard(c.lock);
    for (const auto& child : c.live) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child.first), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
            return true;
    }
    return false;
}

// TERM to every child, KILL to what is left after the grace (cut to the action's deadline). The run
// is stopped before this begins, so no child can be started meanwhile.
void end_children(InterruptDeadline deadline) {
    signal_children(SIGTERM);
    const auto grace_end = std::min(Clock::now() + kChildGrace, deadline);
    while (children_running() && Clock::now() < grace_end) std::this_thread::sleep_for(kChildPoll);
    // Also reaches what a child started in its group after its own exit.
    signal_children(SIGKILL);
}

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

sigset_t only(int signo) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    return set;
}

// Ctrl-Z. The terminal stops the engine's process group, but each tool leads a group of its own:
// the children are stopped first, then the engine stops as SIGTSTP would have stopped it, and the
// children go on when it does. The signal is raised again with SIGTSTP unblocked on this thread
// only, so the kernel decides as it does for any SIGTSTP: it stops the whole process, or discards
// the signal when the process group is orphaned. Either way the children go on afterwards.
void stop_with_children() {
    {
        auto& c = children();
        std::lock_guard guard(c.lock);
        c.stopped = true;
        for (const auto& child : c.live) ::kill(signal_target(child), SIGSTOP);
    }
    const sigset_t tstp = only(SIGTSTP);
    (void)::pthread_kill(::pthread_self(), SIGTSTP);
    // Stopped here until a SIGCONT (fg, bg), or not at all.
    (void)::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    (void)::pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
    auto& c = children();
    std::lock_guard guard(c.lock);
    c.stopped = false;
    // A child started while the engine was stopping was stopped as it started.
    for (const auto& child : c.live) ::kill(signal_target(child), SIGCONT);
}

// The next signal other than SIGTSTP, which is handled on the way.
int wait_for_signal(const sigset_t& set) {
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        if (signo != SIGTSTP) return signo;
        stop_with_children();
    }
}

// The next signal other than SIGTSTP, or nothing once `deadline` has passed.
std::optional<int> wait_for_signal_until(const sigset_t& set, InterruptDeadline deadline) {
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return std::nullopt;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
        const timespec wait{static_cast<time_t>(secs.count()), static_cast<long>(nanos.count())};
        const int signo = ::sigtimedwait(&set, nullptr, &wait);
        if (signo == SIGTSTP) {
            stop_with_children();
            continue;
        }
        if (signo > 0) return signo;
        if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    }
}

// Control characters escaped (a hold id or an error text comes from the gateway), and the line feed.
std::string ready_line(std::string_view line) { return line.empty() ? std::string() : terminal_text(line) + "\n"; }

// The line that `which` names, else (with `or_failure_line`) the action's failure line. The slot's
// lock is only ever held to copy or swap a few fields, never while waiting.
std::string line_of(std::string Slot::*which, bool or_failure_line) {
    if (!which) return {};
    auto& s = slot();
    std::lock_guard guard(s.lock);
    if (!(s.*which).empty() || !or_failure_line) return s.*which;
    return s.failure_line;
}

// Whoever ends the process first (the action's result, a SIGINT while it runs, the watchdog) does
// it alone, and only its line is written (`which`, else the failure line when asked for): the
// action and the watchdog may both give up at the deadline. Lines are kept ready to write.
[[noreturn]] void end_process(int code, std::string Slot::*which = nullptr, bool or_failure_line = false) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) park();
    const std::string line = line_of(which, or_failure_line);
    // Straight to the descriptor: the stream's lock may be held by a thread that never returns.
    if (!line.empty()) (void)write_all_fd(STDERR_FILENO, line);
    // Nothing the engine started outlives it, whatever ended it.
    signal_children(SIGKILL);
    // No half-written document's temp file is left beside it.
    remove_live_temp_files();
    // The main thread may be in the middle of a stage: end at once, without unwinding it.
    ::_exit(code);
}

[[noreturn]] void handle_interrupt(InterruptAction action, InterruptDeadline deadline, bool stop) {
    t_interrupt_thread = true;
    // First, so no tool or worker goes on for a run that is over.
    if (stop) end_children(deadline);
    bool cancelled = true;
    if (action) {
        try {
            cancelled = action(deadline);
        } catch (...) {
            cancelled = false;
        }
    }
    end_process(cancelled ? kInterruptExitCode : kInterruptCancelFailedExitCode, &Slot::exit_line, !cancelled);
}

[[noreturn]] void watch(sigset_t set) {
    wait_for_signal(set);
    const InterruptDeadline deadline = Clock::now() + kInterruptLimit;
    InterruptAction action;
    bool stop = false;
    {
        auto& s = slot();
        std::lock_guard guard(s.lock);
        s.deadline = deadline;
        s.handling = true;
        stop = !s.action_is_hand_over;
        if (stop) g_stopped.store(true);
        action = std::move(s.action);
        s.action = nullptr;
    }
    // The interrupt is handled on a thread of its own so that this one still hears the user and
    // keeps the time.
    try {
        std::thread(handle_interrupt, std::move(action), deadline, stop).detach();
    } catch (const std::system_error&) {
        handle_interrupt(std::move(action), deadline, stop);
    }
    bool watching = true;
    for (;;) {
        const auto signo = watching ? wait_for_signal_until(set, deadline) : std::optional<int>(wait_for_signal(set));
        if (signo) {
            // The line was made when the action was armed: this ends the process at once.
            if (*signo == SIGINT) end_process(kInterruptCancelFailedExitCode, &Slot::exit_line, true);
            continue;  // SIGTERM, SIGHUP: the interrupt is under way already
        }
        {
            auto& s = slot();
            std::lock_guard guard(s.lock);
            if (s.watchdog_released) {
                watching = false;
                continue;
            }
        }
        end_process(kInterruptCancelFailedExitCode, &Slot::deadline_line, true);
    }
}

}  // namespace

Status start_interrupt_watch() {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    if (s.started) return {};
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = interrupt_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    // Ctrl-Z is taken over only where it would stop the engine: not when whoever started it
    // ignores or blocks SIGTSTP.
    struct sigaction tstp {};
    if (::sigaction(SIGTSTP, nullptr, &tstp) == 0 && tstp.sa_handler == SIG_DFL && !sigismember(&before, SIGTSTP))
        sigaddset(&set, SIGTSTP);
    if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
        s.start_error = std::string("unable to block interrupt signals: ") + std::strerror(err);
        return fail_message(s.start_error);
    }
    try {
        std::thread(watch, set).detach();
    } catch (const std::system_error& e) {
        // Blocked with nobody waiting, Ctrl-C and Ctrl-Z would do nothing at all.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        s.start_error = std::string("unable to start the interrupt thread: ") + e.what();
        return fail_message(s.start_error);
    }
    s.started = true;
    return {};
}

Status interrupt_watch_status() {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    if (s.started) return {};
    return fail_message(s.start_error);
}

std::uint64_t set_interrupt_action(InterruptAction action, std::string_view failure_line) {
    std::string ready = ready_line(failure_line);
    auto& s = slot();
    std::lock_guard guard(s.lock);
    s.action = std::move(action);
    s.token = s.next_token++;
    s.action_is_hand_over = false;
    if (!s.handling) s.failure_line.swap(ready);
    return s.token;
}

void clear_interrupt_action(std::uint64_t token) {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    if (s.token != token) return;
    s.action = nullptr;
    s.action_is_hand_over = false;
    if (!s.handling) s.failure_line.clear();
}

std::uint64_t hand_over_run(InterruptAction action, std::string_view failure_line) {
    std::string ready = ready_line(failure_line);
    auto& s = slot();
    std::lock_guard guard(s.lock);
    if (g_stopped.load()) return 0;
    s.action = std::move(action);
    s.token = s.next_token++;
    s.action_is_hand_over = true;
    if (!s.handling) s.failure_line.swap(ready);
    return s.token;
}

void interrupt_gate() {
    if (stopped_here()) park();
}

void set_interrupt_deadline_line(std::string_view line) {
    std::string ready = ready_line(line);
    auto& s = slot();
    std::lock_guard guard(s.lock);
    s.deadline_line.swap(ready);
}

void set_interrupt_exit_line(std::string_view line) {
    std::string ready = ready_line(line);
    auto& s = slot();
    std::lock_guard guard(s.lock);
    s.exit_line.swap(ready);
}

void set_interrupt_failure_line(std::string_view line) {
    std::string ready = ready_line(line);
    auto& s = slot();
    std::lock_guard guard(s.lock);
    s.failure_line.swap(ready);
}

void release_interrupt_watchdog() {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    s.watchdog_released = true;
}

int spawn_registered_child(const std::function<int(pid_t&)>& spawn, bool own_group) {
    auto& c = children();
    std::unique_lock guard(c.lock);
    // Checked under the registry's lock: the interrupt stops the run before it takes this lock to
    // end the children, so a child is either seen by it or never started.
    if (stopped_here()) {
        guard.unlock();
        park();
    }
    pid_t pid = -1;
    const int rc = spawn(pid);
    if (rc == 0 && pid > 0) {
        const auto entry = c.live.insert_or_assign(pid, own_group).first;
        // Ctrl-Z is being handled: this child stops with the others and goes on with them.
        if (c.stopped) ::kill(signal_target(*entry), SIGSTOP);
    }
    return rc;
}

pid_t reap_registered_child(pid_t pid, int* status, bool block) {
    if (block) {
        // Waits without reaping, so the registry's lock is not held while the child runs.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    auto& c = children();
    pid_t r = -1;
    int err = 0;
    {
        std::lock_guard guard(c.lock);
        do r = ::waitpid(pid, status, WNOHANG);
        while (r < 0 && errno == EINTR);
        err = errno;
        if (r == pid || (r < 0 && err == ECHILD)) c.live.erase(pid);
    }
    // The interrupt ended this child: its caller must not go on to report a failure of the run.
    if (r == pid && stopped_here()) park();
    errno = err;
    return r;
}

}  // namespace velmora::core
