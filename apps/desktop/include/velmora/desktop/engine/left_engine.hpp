#pragma once
// An engine a crashed desktop left running: how the desktop names the engine it starts (its
// process id and start time), finds it again after a restart and ends it before a new engine
// takes up the same gateway job.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace velmora::desktop {

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. With the pid
// it names one process, where a pid alone may have been given to another since.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

struct LeftEngine {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::string job_id;  // the gateway job it was started for
};

// True while that very process runs (not a zombie) as an engine of this job: the same start ticks
// and a command line naming the job with --gateway-job-id.
bool left_engine_running(const LeftEngine& engine);

enum class LeftEngineEnd { NotRunning, Ended };

// SIGKILL to the left engine's process group, then a bounded wait until it is gone. Not SIGTERM:
// the engine's interrupt handler would cancel the very job that is being resumed. The error is
// for an engine still running after the wait, or one that could not be signalled.
std::expected<LeftEngineEnd, std::string> end_left_engine(const LeftEngine& engine,
                                                          std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace velmora::desktop
