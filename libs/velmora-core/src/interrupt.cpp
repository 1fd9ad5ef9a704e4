#include "velmora/core/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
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

[[noreturn]] void watch(sigset_t set) {
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        // First, so no tool or worker outlives a cancelled engine.
        end_children();
        InterruptAction action;
        {
            std::lock_guard guard(slot().lock);
            action = std::move(slot().action);
            slot().action = nullptr;
        }
        int code = kInterruptExitCode;
        if (action) {
            bool cancelled = false;
            try {
                cancelled = action();
            } catch (...) {
                cancelled = false;
            }
            if (!cancelled) code = kInterruptCancelFailedExitCode;
        }
        // No half-written document's temp file is left beside it.
        remove_live_temp_files();
        // The main thread may be in the middle of a stage: end at once, without unwinding it.
        ::_exit(code);
    }
}

}  // namespace

Status start_interrupt_watch() {
    std::lock_guard guard(slot().lock);
    if (slot().started) return {};
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = interrupt_signals();
    if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
        return fail_message(std::string("unable to block interrupt signals: ") + std::strerror(err));
    try {
        std::thread(watch, set).detach();
    } catch (const std::system_error& e) {
        return fail_message(std::string("unable to start the interrupt thread: ") + e.what());
    }
    slot().started = true;
    return {};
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
