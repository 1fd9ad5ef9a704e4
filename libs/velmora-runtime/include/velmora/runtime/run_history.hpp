#pragma once
// runs.json: the user's run history, newest first, at most 500 records. The engine and the desktop
// both append to it; appends take a lock file beside it so neither loses the other's record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::runtime {

namespace detail {
class FlockGuard;
}

namespace fs = std::filesystem;
using core::Result;

inline constexpr std::size_t kRunHistoryLimit = 500;

// runs.json in the per-user data folder.
fs::path default_history_path();
// "<history>.lock": held from the read to the rename by every appender.
fs::path history_lock_path(const fs::path& history);

inline constexpr std::chrono::milliseconds kHistoryLockWait{std::chrono::seconds(30)};

// Waits (bounded) for the history's lock file; released when the value goes. Once held, it removes
// the temp files (".<name>.<pid>.tmp") that writers killed mid-write left beside the file, those of
// dead processes only.
class HistoryLock {
public:
    explicit HistoryLock(const fs::path& history, std::chrono::milliseconds max_wait = kHistoryLockWait);
    HistoryLock(const HistoryLock&) = delete;
    HistoryLock& operator=(const HistoryLock&) = delete;
    ~HistoryLock();
    bool held() const;
    // Nothing when held; else an Io error naming the lock file (it could not be opened, or another
    // process kept it for the whole wait).
    core::Status status() const;

private:
    fs::path path_;
    std::chrono::milliseconds max_wait_;
    std::unique_ptr<detail::FlockGuard> guard_;
};

// The sort key: finished_at, else started_at, as text ("" for null or absent).
std::string run_time_key(const core::Json& element);

// Stores `record` (a JSON object) first in the history and returns it completed with run_id,
// finished_at and recorded_at_unix where those keys are absent. Earlier records of the same
// output_dir are dropped. When the lock can't be had nothing is written and the error names the
// lock. A history that is not a JSON list is kept aside as
// "<name>.corrupt-<unix secs>" (with a warning on stderr) and a new one is started.
Result<core::Json> append_run_record(core::Json record, const fs::path& history);

// Every object element, newest first; never fails.
std::vector<core::Json> list_runs(const fs::path& history);

Result<core::Json> record_successful_run(const fs::path& work_dir, const fs::path& video, const fs::path& history);
Result<core::Json> record_failed_run(const fs::path& work_dir, const fs::path& video, std::string_view error,
                                     std::optional<std::int32_t> returncode, const fs::path& history);

}  // namespace velmora::runtime
