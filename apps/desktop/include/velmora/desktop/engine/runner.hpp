#pragma once
// Starting the engine `velmora` for the reserved task, reading its output into progress events
// and a bounded tail, and handing the run to its exit watcher.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/desktop/auth/gateway_request.hpp"
#include "velmora/desktop/engine/engine_available.hpp"
#include "velmora/desktop/engine/process_state.hpp"
#include "velmora/desktop/engine/task_event.hpp"
#include "velmora/runtime/run_history.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;

inline constexpr std::string_view kEngineNotFound = "processing engine not found";
inline constexpr std::size_t kEngineLogLimit = 16000;

// The waits of a task, from the engine run to its gateway job; tests shorten them.
struct EngineTimings {
    std::chrono::milliseconds exit_poll{300};
    std::chrono::milliseconds reader_deadline{2000};
    std::chrono::milliseconds queue_poll{2000};        // between two looks at a queued job
    std::chrono::milliseconds heartbeat_wake{3000};    // the launched job is read this often
    std::chrono::milliseconds heartbeat_every{60000};  // and kept alive this often
    std::chrono::milliseconds history_lock_wait = runtime::kHistoryLockWait;  // runs.json's lock, each try
    double job_connect_s = 10.0;                       // the job client's time-outs
    double job_read_s = 30.0;
    double job_write_s = 10.0;
    double job_pool_s = 10.0;
};

// The tail of a run's output (stdout and stderr interleaved), at most 16000 bytes of whole
// characters, and the run's first work-folder line kept aside.
class EngineLog {
public:
    void append_line(std::string_view text);
    std::string snapshot() const;
    void keep_work_dir_line(std::string_view line);
    std::optional<std::string> work_dir_line() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::optional<std::string> work_dir_line_;
};

struct GatewayEngineIds {
    std::string job_id;
    std::string hold_id;
    std::string claim_id;
};

enum class FinalizeMode : std::uint8_t { Finished = 0, Exited = 1, Cancelled = 2 };
using FinalizeCallback = std::function<std::expected<void, std::string>(FinalizeMode)>;

std::vector<std::string> engine_args(const std::string& video, const std::string& output_root,
                                     std::int64_t expected_hold_credits, const std::optional<std::string>& roster);
std::vector<std::string> gateway_engine_args(const std::string& video, const std::string& output_root,
                                             std::int64_t expected_hold_credits,
                                             const std::optional<std::string>& roster, const GatewayEngineIds& ids);

double unix_now_seconds();

// Everything one run needs; the shell and the job thread fill it in.
struct EngineRunRequest {
    std::shared_ptr<TaskEventSink> sink;
    std::shared_ptr<ProcessState> state;
    std::string video_path;
    std::string output_root;
    std::int64_t expected_hold_credits = 0;
    std::string task_id;
    std::optional<GatewayEngineIds> gateway_ids;
    FinalizeCallback finalize;  // may be empty
    std::optional<std::string> roster_path;
    // The launch's marker, given to the engine as VELMORA_LAUNCH_ID (kLaunchMarkerVariable) for it
    // and everything it starts to inherit.
    std::optional<std::string> launch_id;
    std::optional<fs::path> own_program;  // own_program_path() when none
    EngineTimings timings;
    GatewaySettings gateway;          // for the post-run ledger request
    std::optional<fs::path> history;  // runs.json; default_runs_path() when none
};

// The engine as started: enough to know it again after the desktop itself was killed.
struct StartedEngine {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start_ticks;  // none where /proc can't tell
};

// Starts the engine for the task reserved in the slot. On success the run is handled by its own
// threads and is heard of only through events and the finalize callback. A run for a gateway job
// gets the job id as its VELMORA_RUN_ID, so every engine of one job works in one work folder and
// its pipeline lock keeps a second engine out.
std::expected<StartedEngine, std::string> spawn_engine(const EngineRunRequest& request);

}  // namespace velmora::desktop
