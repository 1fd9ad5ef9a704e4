#include "velmora/core/interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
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

void clear_interrupt_action(std::uint64_t token) {
    std::lock_guard guard(slot().lock);
    if (slot().token == token) slot().action = nullptr;
}

}  // namespace velmora::core
