#pragma once
// An engine a crashed desktop left running, known by its process id and start time: how a record
// written before launches carried a marker names it, and how a restart ends it (with its group)
// before a new engine takes up the same gateway job. Newer records name the whole launch instead
// (engine_launch.hpp).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. With the pid
// it names one process, where a pid alone may have been given to another since.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// A command line of the engine's `process` command for this gateway job (--gateway-job-id).
bool engine_command_for_job(const std::vector<std::string>& args, std::string_view job_id);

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
