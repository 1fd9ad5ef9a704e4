#pragma once
// Ctrl-C for the engine: SIGINT, SIGTERM and SIGHUP are blocked in every thread and one thread
// waits for them with sigwait, so the cancellation work never runs inside a signal handler.
//
// The first of the three signals decides, under the interrupt's lock, what happens to the run:
// - while the run goes on, it stops the run: no thread of it starts anything more (each waits in
//   interrupt_gate until the process ends), the children are ended and the interrupt's action
//   cancels what the run holds; the process then ends with 130, or 131 when the action failed;
// - once the run has been handed over to its end (hand_over_run), the run ends as it would have
//   and the action only bounds the wait for it.
// The whole action has kInterruptLimit from that first signal: the watchdog ends the process with
// 131 when it passes. While the interrupt is handled a SIGINT ends the process at once with 131;
// SIGTERM and SIGHUP are ignored (closing a terminal may send SIGHUP more than once).
// Every 131 writes one line on standard error when the action has one for it (below).
//
// Ctrl-Z (SIGTSTP) is taken by the same thread: the registered children, each of which may lead a
// process group out of the terminal's reach, are stopped with the engine and continued when it
// continues, or at once when the engine's stop is discarded (its process group orphaned).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "velmora/core/error.hpp"

namespace velmora::core {

inline constexpr int kInterruptExitCode = 130;
inline constexpr int kInterruptCancelFailedExitCode = 131;
inline constexpr std::chrono::seconds kInterruptLimit{15};

using InterruptDeadline = std::chrono::steady_clock::time_point;

// Call first in main, before any other thread exists (threads inherit the blocked set): ignores
// SIGPIPE, blocks the three signals and SIGTSTP (unless it is ignored or blocked already) and starts
// the waiting thread. Later calls do nothing.
// Child processes inherit the blocked set and SIG_IGN for SIGPIPE: their launcher must reset both.
Status start_interrupt_watch();
// Whether the waiting thread runs: the error start_interrupt_watch gave, or one saying it was never
// started, so an action set now would never run.
Status interrupt_watch_status();

// What the first interrupt does before the process ends. The action gets the moment by which it
// must be done (kInterruptLimit after the signal) and returns whether its cancellation succeeded
// (exit 130) or not (exit 131). Without an action the exit status is 130. It runs on a thread of
// its own that interrupt_gate never stops.
// Returns a token; clear_interrupt_action(token) removes the action only if it is still that one.
// `failure_line` (none when empty) is written on every 131 while the action is armed that has no
// line of its own: a SIGINT while the action runs, which ends the process at once (so the line is
// made now), the action's failure, the watchdog.
using InterruptAction = std::function<bool(InterruptDeadline)>;
std::uint64_t set_interrupt_action(InterruptAction action, std::string_view failure_line = {});
void clear_interrupt_action(std::uint64_t token);

// The run's end begins (publication, settlement, the bookkeeping of a failure): in one step under
// the interrupt's lock, an interrupt from now on runs `action` and no longer stops the run. Returns
// its token (for clear_interrupt_action, which also ends the hand-over), or 0 when an interrupt has
// stopped the run already: the caller must then go no further (interrupt_gate never returns).
std::uint64_t hand_over_run(InterruptAction action, std::string_view failure_line = {});

// Every thread of the run calls this before it starts a stage, a request, a child or any other
// step: it returns at once while the run goes on (or has been handed over), and never once an
// interrupt has stopped the run; the interrupt thread then ends the process.
void interrupt_gate();

// For an action: the line the watchdog writes on standard error should it end the process at the
// deadline.
void set_interrupt_deadline_line(std::string_view line);
// For an action: the line written on standard error when its result ends the process, or a SIGINT
// while it is about to (not when the watchdog does).
void set_interrupt_exit_line(std::string_view line);
// For an action: replaces its failure line (empty: none), as what it knows changes.
void set_interrupt_failure_line(std::string_view line);
// For an action: what it waited for is known and the process ends some other way (the run's own
// end), so the watchdog stands down. A SIGINT still ends the process with 131.
void release_interrupt_watchdog();

// Child processes end with the engine: once the run is stopped the interrupt thread sends SIGTERM
// to every registered child (its whole group when it leads one), then SIGKILL after a short grace.
// Runs `spawn` (sets the new child's pid and returns 0, or returns an errno) under the registry's
// lock and records the child, so an interrupt never misses one being started. Once the run is
// stopped nothing is started: the caller waits for the end as interrupt_gate does.
int spawn_registered_child(const std::function<int(pid_t&)>& spawn, bool own_group);
// waitpid for a registered child (blocking, or WNOHANG): the child is reaped and taken off the
// registry in one step under its lock, so the interrupt never signals an id the system may have
// given to another process. Returns waitpid's result (the pid, 0 while it runs, -1 with errno; a
// child someone else reaped, ECHILD, is taken off too). Once the run is stopped a reaped child's
// caller goes no further.
pid_t reap_registered_child(pid_t pid, int* status, bool block);

}  // namespace velmora::core
