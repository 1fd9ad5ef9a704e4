#pragma once
// Ctrl-C for the engine: SIGINT, SIGTERM and SIGHUP are blocked in every thread and one thread
// waits for them with sigwait, so the cancellation work never runs inside a signal handler.
#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "velmora/core/error.hpp"

namespace velmora::core {

inline constexpr int kInterruptExitCode = 130;
inline constexpr int kInterruptCancelFailedExitCode = 131;

// Call first in main, before any other thread exists (threads inherit the blocked set): ignores
// SIGPIPE, blocks the three signals and starts the waiting thread. Later calls do nothing.
// Child processes inherit the blocked set and SIG_IGN for SIGPIPE: their launcher must reset both.
Status start_interrupt_watch();
// Whether the waiting thread runs: the error start_interrupt_watch gave, or one saying it was never
// started, so an action set now would never run.
Status interrupt_watch_status();

// What the first interrupt does before the process ends: the action returns whether its
// cancellation succeeded (exit 130) or not (exit 131). Without an action the exit status is 130.
// The action runs on a thread of its own and may also never return (the process then ends some
// other way); a second interrupt while it runs ends the process at once with 131.
// Returns a token; clear_interrupt_action(token) removes the action only if it is still that one.
using InterruptAction = std::function<bool()>;
std::uint64_t set_interrupt_action(InterruptAction action);
void clear_interrupt_action(std::uint64_t token);

// Child processes end with the engine: before the interrupt thread ends the process it sends
// SIGTERM to every registered child (its whole group when it leads one), then SIGKILL to those
// still there after a short grace.
// Runs `spawn` (sets the new child's pid and returns 0, or returns an errno) under the registry's
// lock and records the child, so an interrupt never misses one being started. Once the engine is
// ending nothing is started and the result is ECANCELED.
int spawn_registered_child(const std::function<int(pid_t&)>& spawn, bool own_group);
// Called once the child is reaped (or given up). Once the engine is ending this never returns: the
// interrupt thread ends the process.
void forget_child(pid_t pid);

}  // namespace velmora::core
