#pragma once
// The failure report of a task's run: the error.json of the newest failed record of its video.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/desktop/tasks/run_history.hpp"

namespace velmora::desktop {

// error.json as the desktop reads it.
struct ErrorArtifact {
    std::string code;
    std::string message;
    std::optional<std::string> stage;
};

struct FailureReport {
    std::string code;     // trimmed, never empty
    std::string message;  // trimmed, never empty
    std::optional<std::string> stage;
    std::optional<std::string> run_id;
};

// Object, or an array of 2 or 3 values; none for a missing or non-text code or message, a
// repeated key or text that is not one JSON value.
std::optional<ErrorArtifact> parse_error_artifact(std::string_view text);

std::optional<FailureReport> read_error_artifact(const fs::path& history, const fs::path& video, double started_at);

// The run end's lookup: the engine's own report, else the fallback one recorded now and read back.
std::optional<FailureReport> find_failure_report(const fs::path& history, const FinishedRun& run,
                                                 std::chrono::milliseconds lock_wait = runtime::kHistoryLockWait);

}  // namespace velmora::desktop
