#pragma once
// runs.json as the desktop reads it, and the failed-run record the desktop adds when an engine
// ended without leaving a report of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/runtime/run_history.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;

inline constexpr std::string_view kDesktopVersion = "0.4.26";
inline constexpr std::string_view kEngineExitedCode = "ENGINE_EXITED";
inline constexpr std::string_view kEngineExitedMessage = "处理引擎意外退出，未生成完整失败报告";
// The engine prints it first in every process run.
inline constexpr std::string_view kWorkDirLinePrefix = "process-native work_dir: ";

struct RunRecord {
    std::string run_id;
    std::string status;
    std::string video;
    std::string video_name;
    std::string output_dir;
    std::string finished_at;
    std::optional<double> recorded_at_unix;
    std::optional<std::string> error;
};

// runs.json in the data folder, made at each call.
fs::path default_runs_path();

// The records of a runs.json text; none when any element breaks the reading rules.
std::optional<std::vector<RunRecord>> parse_run_records(std::string_view text);
// A missing file is an empty list; an unreadable or invalid one gives none.
std::optional<std::vector<RunRecord>> read_run_records(const fs::path& history);

// The id in <...>/.velmora-work/runs/<id>/<folder>, when the path has one.
std::optional<std::string> run_id_from_work_dir(const fs::path& path);

// What the run end knows of an engine that failed.
struct FinishedRun {
    fs::path video;        // canonical, as the runner started the engine with it
    fs::path output_root;  // as the task was started with it
    double started_at = 0.0;
    std::optional<std::int32_t> exit_code;
    std::optional<std::int32_t> signal;
    std::string diagnostic;  // the tail of the engine's output
    // The first work-folder line of the run, kept aside by the runner: on a long run it leaves the tail.
    std::optional<std::string> work_dir_line;
};

// Writes a fallback error.json into the run's work folder and puts a failed record first in
// `history`, under the history's lock (taken with a second try when the first wait runs out).
// True when both files were written; false, with runs.json untouched, when the lock can't be had.
bool record_finished_run(const fs::path& history, const FinishedRun& run,
                         std::chrono::milliseconds lock_wait = runtime::kHistoryLockWait);

}  // namespace velmora::desktop
