#include "velmora/core/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "velmora/core/io.hpp"

namespace velmora::core {
namespace {

struct Slot {
    std::mutex lock;
    InterruptAction action;
    std::uint64_t token = 0;
    std::uint64_t next_token = 1;
    bool started = false;
    std::string start_error = "the interrupt thread was never started";
};

Slot& slot() {
    static Slot s;
    return s;
}

// Live children: pid → signalled as a group or alone.
struct Children {
    std::mutex lock;
    std::map<pid_t, bool> live;
    bool ending = false;  // once set, nothing more is started
};

Children& children() {
    static Children* c = new Children;  // never destroyed: the interrupt thread uses it at exit
    return *c;
}

constexpr auto kChildGrace = std::chrono::milliseconds(1500);
constexpr auto kChildPoll = std::chrono::milliseconds(20);

// TERM to every child, KILL to what is left after the grace. No child can be started once this
// has begun.
void end_children() {
    auto& c = children();
    std::lock_guard guard(c.lock);
    c.ending = true;
    if (c.live.empty()) return;
    const auto target = [](const std::pair<const pid_t, bool>& child) { return child.second ? -child.first : child.first; };
    for (const auto& child : c.live) ::kill(target(child), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kChildGrace;
    for (;;) {
        bool any = false;
        for (const auto& child : c.live)
            if (::kill(target(child), 0) == 0) any = true;
        if (!any || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kChildPoll);
    }
    for (const auto& child : c.live) ::kill(target(child), SIGKILL);
}

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void wait_for_signal(const sigset_t& set) {
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
}

// Whoever ends the process first (the action's result or a second interrupt) does it alone.
[[noreturn]] void end_process(int code) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;) ::pause();
    // No half-written document's temp file is left beside it.
    remove_live_temp_files();
    // The main thread may be in the middle of a stage: end at once, without unwinding it.
    ::_exit(code);
}

[[noreturn]] void handle_interrupt() {
    // First, so no tool or worker outlives a cancelled engine.
    end_children();
    InterruptAction action;
    {
        std::lock_guard guard(slot().lock);
        action = std::move(slot().action);
        slot().action = nullptr;
    }
    bool cancelled = true;
    if (action) {
        try {
            cancelled = action();
        } catch (...) {
            cancelled = false;
        }
    }
    end_process(cancelled ? kInterruptExitCode : kInterruptCancelFailedExitCode);
}

[[noreturn]] void watch(sigset_t set) {
    wait_for_signal(set);
    // The interrupt is handled on a thread of its own so that this one still hears the user: a
    // second interrupt while the first is being handled ends the process at once.
    try {
        std::thread(handle_interrupt).detach();
    } catch (const std::system_error&) {
        handle_interrupt();
    }
    wait_for_signal(set);
    end_process(kInterruptCancelFailedExitCode);
}

}  // namespace

Status start_interrupt_watch() {
    std::lock_guard guard(slot().lock);
    if (slot().started) return {};
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = interrupt_signals();
    if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
        slot().start_error = std::string("unable to block interrupt signals: ") + std::strerror(err);
        return fail_message(slot().start_error);
    }
    try {
        std::thread(watch, set).detach();
    } catch (const std::system_error& e) {
        slot().start_error = std::string("unable to start the interrupt thread: ") + e.what();
        return fail_message(slot().start_error);
    }
    slot().started = true;
    return {};
}

Status interrupt_watch_status() {
    std::lock_guard guard(slot().lock);
    if (slot().started) return {};
    return fail_message(slot().start_error);
}

std::uint64_t set_interrupt_action(InterruptAction action) {
    std::lock_guard guard(slot().lock);
    slot().action = std::move(action);
    slot().token = slot().next_token++;
    return slot().token;
}

int spawn_registered_child(const std::function<int(pid_t&)>& spawn, bool own_group) {
    auto& c = children();
    std::lock_guard guard(c.lock);
    if (c.ending) return ECANCELED;
    pid_t pid = -1;
    const int rc = spawn(pid);
    if (rc == 0 && pid > 0) c.live[pid] = own_group;
    return rc;
}

void forget_child(pid_t pid) {
    auto& c = children();
    {
        std::lock_guard guard(c.lock);
        if (!c.ending) {
            c.live.erase(pid);
            return;
        }
    }
    // The interrupt ended this child: the caller must not go on to finish normally while the
    // interrupt thread ends the process with its own status.
    for (;;) ::pause();
}

void clear_interrupt_action(std::uint64_t token) {
    std::lock_guard guard(slot().lock);
    if (slot().token == token) slot().action = nullptr;
}

}  // namespace velmora::core
