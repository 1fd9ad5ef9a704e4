#pragma once
// The run record: a flat summary of one work directory, built after a run from what the run left
// there. Missing or broken files give fixed defaults, so a record can always be built.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::runtime {

namespace fs = std::filesystem;
using core::Result;

// What the caller knows and the work directory does not.
struct RunOutcome {
    std::string status = "success";
    std::optional<fs::path> video;  // none: the video named in usage.json
    std::optional<std::string> error;
    std::optional<std::int32_t> returncode = 0;
};

// The 26 keys of a run record (runs.json adds recorded_at_unix). Fails only when `work_dir` is
// relative and the current folder cannot be determined. The error text is stored redacted.
Result<core::Json> build_run_record(const fs::path& work_dir, const RunOutcome& outcome);

// The file parsed as JSON; an empty list when it cannot be read or is not JSON.
core::Json read_json_or_empty_list(const fs::path& path);

// 12 lowercase hex digits from the clock's nanoseconds and a process-wide counter.
std::string new_run_id();
// The id for one clock reading and counter value: low 48 bits of (nanos XOR counter).
std::string run_id_from(std::uint64_t nanos, std::uint64_t counter);

// The last component of a path text, ignoring trailing separators and "." ("" when there is none).
std::string last_component_text(const fs::path& path);

}  // namespace velmora::runtime
