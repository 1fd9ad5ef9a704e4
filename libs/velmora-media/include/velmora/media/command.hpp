#pragma once
// Running ffmpeg and ffprobe: an argv without a shell, output captured whole or discarded,
// a polled time limit after which the child's whole process group is killed and reaped.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/media/process.hpp"

namespace velmora::media {

using core::Result;
using core::Status;

using Timeout = std::chrono::nanoseconds;

// Seconds as a time limit; negative or NaN gives 0, a value past the largest limit saturates.
Timeout timeout_from_seconds(double seconds);
// A time limit read from the environment in seconds; unset, unparsable, negative or infinite
// values give the default.
Timeout timeout_from_env(const std::string& name, double default_seconds);
// The limit in seconds with one decimal, as the time-out message shows it.
std::string format_timeout(Timeout limit);

struct CommandOutput {
    std::string stdout;  // every byte written, undecoded; empty when not captured
    std::string stderr;
};

// The program text of errors: argv[0] as UTF-8, invalid bytes replaced.
std::string program_text(const Argv& argv);

// Each captured stream stops at this many bytes unless the caller gives a cap.
inline constexpr std::size_t kCommandOutputCap = std::size_t{256} << 20;
// ffprobe's JSON for one file: a few MiB at most.
inline constexpr std::size_t kProbeOutputCap = std::size_t{8} << 20;

// Errors: "empty command"; Io naming argv[0] when it cannot start; "command timeout after
// {:.1}s: {}" at the limit; "command output larger than {} bytes: {}" when a captured stream
// passes `max_output` (the child's group is killed); CommandFailed (argv[0], exit code) for a
// non-zero exit. `env` is set on the child only.
Result<CommandOutput> run_command(const Argv& argv, Timeout limit, bool capture_stdout, bool capture_stderr,
                                  std::size_t max_output = kCommandOutputCap,
                                  const std::vector<std::pair<std::string, std::string>>& env = {});
Result<std::string> run_command_capture_stdout(const Argv& argv, Timeout limit,
                                               std::size_t max_output = kCommandOutputCap);
Status run_command_quiet(const Argv& argv, Timeout limit);

}  // namespace velmora::media
