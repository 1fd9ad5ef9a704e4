#pragma once
// The queued gateway video job of this desktop: the tracked job and the user's early cancel, each
// behind its own lock with a broken mark; the heartbeat of a launched job; and the one end of its
// gateway side (`finish_gateway_job`).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "velmora/desktop/engine/engine_launch.hpp"
#include "velmora/desktop/engine/runner.hpp"
#include "velmora/llm/video_jobs.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kHeartbeatNotStopped = "心跳线程未能确定性退出";

// One-way channel of booleans to the heartbeat thread: false begins beating, true stops.
struct HeartbeatChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<bool> messages;
    bool closed = false;

    void send(bool stop);
    void close();
};

// Dropping the handle closes the channel (the thread then ends on its own) and detaches the thread.
class HeartbeatHandle {
public:
    HeartbeatHandle() = default;
    HeartbeatHandle(HeartbeatHandle&&) = default;
    HeartbeatHandle& operator=(HeartbeatHandle&&) = delete;
    ~HeartbeatHandle();

    std::shared_ptr<HeartbeatChannel> channel;
    std::shared_ptr<std::atomic<bool>> alive;
    std::shared_ptr<std::atomic<bool>> fault;  // the thread body caught something
    std::thread thread;
};

struct TrackedJob {
    std::unique_ptr<HeartbeatHandle> heartbeat;
    std::string job_id;
    std::string business_operation_id;
    std::shared_ptr<const llm::VideoJobClient> client;
    std::optional<std::string> hold_id;
    bool launched = false;
    bool finalizing = false;
    std::string task_id;  // the task this job runs for, so every release names its own task
};

// The intervals of the job (poll, heartbeat) and where its record lives; tests shorten and move them.
struct JobSettings {
    std::filesystem::path data_dir;
    EngineTimings timings;
    GatewaySettings gateway;
    std::optional<std::filesystem::path> own_program;  // the engine is looked for beside it
    std::optional<std::filesystem::path> history;      // runs.json
    std::string client_platform;                      // the desktop's platform build setting
    // Called by a launched job after its heartbeat thread is set up (tests make it throw).
    std::function<void()> heartbeat_probe;
    // Called by a launch once its engine has started, before the engine is noted in the pending
    // record (tests hold the desktop there to kill it).
    std::function<void(const StartedEngine&)> engine_started_probe;
    // How the processes of a left launch are opened to be ended (the kernel's pidfd_open when
    // empty; tests make it refuse).
    PidfdOpen pidfd_open;
};
JobSettings default_job_settings();

class JobState {
public:
    explicit JobState(JobSettings settings = default_job_settings()) : settings_(std::move(settings)) {}

    const JobSettings& settings() const { return settings_; }
    std::filesystem::path pending_path() const;

    // Runs `section` on the tracked slot; nullopt (the slot untouched) when the lock is broken.
    // A section that throws marks the lock broken for good and the exception goes on.
    template <class F>
    auto with_tracked(F&& section) -> std::optional<decltype(section(std::declval<std::optional<TrackedJob>&>()))> {
        std::lock_guard lock(tracked_mutex_);
        if (tracked_broken_) return std::nullopt;
        try {
            return section(tracked_);
        } catch (...) {
            tracked_broken_ = true;
            throw;
        }
    }

    void set_cancel_request(std::string business_operation_id);
    bool cancel_request_matches(std::string_view business_operation_id);
    // Clears the slot when it holds this id.
    void clear_cancel_request(std::string_view business_operation_id);
    std::optional<std::string> cancel_request();

private:
    JobSettings settings_;
    std::mutex tracked_mutex_;
    bool tracked_broken_ = false;
    std::optional<TrackedJob> tracked_;
    std::mutex cancel_mutex_;
    bool cancel_broken_ = false;
    std::optional<std::string> cancel_request_;
};

// The operation keys of a job.
std::string start_key(std::string_view business_operation_id);
std::string cancel_key(std::string_view job_id);
std::string desktop_cancel_key(std::string_view job_id);
std::string desktop_exit_key(std::string_view job_id);

// Starts the heartbeat thread of a launched job and stores the launched `TrackedJob`.
std::expected<void, std::string> spawn_heartbeat(JobState& jobs, const llm::VideoJob& job,
                                                 const std::string& business_operation_id,
                                                 std::shared_ptr<const llm::VideoJobClient> client,
                                                 const std::string& start_key, const std::string& task_id);

enum class LaunchClaim { Launched, Overtaken };
// The job driver's spawn_heartbeat: the launched job is stored only while the slot still tracks
// this job, not launched, for this task, and no cancel of its business operation is pending. The
// look and the store are one step under the slot's lock, so a cancel either sees the job launched
// or is seen here. Overtaken: nothing stored, the new heartbeat thread ends on its own.
std::expected<LaunchClaim, std::string> claim_launch(JobState& jobs, const llm::VideoJob& job,
                                                     const std::string& business_operation_id,
                                                     std::shared_ptr<const llm::VideoJobClient> client,
                                                     const std::string& start_key, const std::string& task_id);
// Begins beating for the tracked job when it is this one.
void arm_heartbeat(JobState& jobs, std::string_view job_id);
// Ends the gateway side of a launched job once.
std::expected<void, std::string> finish_gateway_job(JobState& jobs, const std::string& job_id, FinalizeMode mode);
FinalizeCallback make_finalize_callback(std::shared_ptr<JobState> jobs, std::string job_id);

}  // namespace velmora::desktop
