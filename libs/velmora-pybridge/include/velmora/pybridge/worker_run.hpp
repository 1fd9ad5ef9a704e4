#pragma once
// Running a retained Python worker to its end: its stdout passed straight through, its stderr
// echoed line by line with the last lines kept, and one run record in .pybridge-runs.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "velmora/pybridge/interpreter.hpp"
#include "velmora/pybridge/manifest.hpp"

namespace velmora::pybridge {

inline constexpr std::size_t STDERR_TAIL_LINES = 80;
inline constexpr std::size_t PIPE_COPY_BLOCK = 8192;

// <root>/.pybridge-runs in a development checkout, else <data dir>/.pybridge-runs.
fs::path worker_runs_dir(const ProjectLayout& layout);

// The arguments naming an existing file or folder, tested against the engine's current folder.
std::vector<std::string> existing_path_args(const std::vector<std::string>& args);

struct WorkerRun {
    std::vector<std::string> input_files;
    std::vector<std::string> output_files;
    std::vector<std::string> stderr_tail;
    double started_at = 0;
    double finished_at = 0;
    std::optional<int> exit_code;
};

// Writes "{S}-{P}.json" (S: started_at to the nearest second, P: the engine's pid); a record
// of the same name from this process is kept by adding "-2", "-3", ... Returns the path written.
Result<fs::path> write_worker_run_record(const ProjectLayout& layout, const WorkerSpec& spec,
                                         const std::vector<std::string>& args, const WorkerRun& run);

// A start that failed: a missing program is the runtime-unavailable message, anything else Io.
core::VelmoraError worker_start_error(const WorkerSpec& spec, const std::string& label, const fs::path& script,
                                      int start_errno);

// args: the command name first, then its arguments. Success only for exit code 0 with the
// record written; a non-zero exit is CommandFailed (entrypoint, code), after the record.
Status run_worker(const ProjectLayout& layout, const std::vector<std::string>& args);

}  // namespace velmora::pybridge
