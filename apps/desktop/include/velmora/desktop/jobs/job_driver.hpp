#pragma once
// A task from the start command to a running engine: the pending record, the gateway job's create,
// queue wait and start, the launch, and the user's cancel and the resume after a restart.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "velmora/desktop/auth/session_store.hpp"
#include "velmora/desktop/engine/process_state.hpp"
#include "velmora/desktop/engine/task_event.hpp"
#include "velmora/desktop/jobs/job_state.hpp"
#include "velmora/desktop/jobs/pending_job.hpp"
#include "velmora/desktop/jobs/start_request.hpp"
#include "velmora/llm/error.hpp"
#include "velmora/llm/video_jobs.hpp"

namespace velmora::desktop {

// What the task's threads share for the life of the process.
struct TaskContext {
    std::shared_ptr<TaskEventSink> sink;
    std::shared_ptr<ProcessState> state;
    std::shared_ptr<JobState> jobs;
};

// Checks, holds the pending record (a record another desktop holds makes the start busy),
// reserves, saves the roster and the record, then starts the job thread; returns before the
// gateway job exists.
std::expected<void, std::string> start_processing(const TaskContext& ctx, const StartRequest& request);
// The job thread of a reserved task (detached). First the processes of an earlier launch of the
// record's job go (when the desktop that started them is gone); a replaced record's left-over
// launch is ended and its job cancelled.
void spawn_job_thread(const TaskContext& ctx, StartRequest request, PendingJobRecord record, std::string task_id,
                      std::optional<PendingJobRecord> replaced = std::nullopt);
llm::LlmResult<void> run_gateway_job(const TaskContext& ctx, const StartRequest& request, PendingJobRecord record,
                                     const std::string& task_id,
                                     const std::optional<PendingJobRecord>& replaced = std::nullopt);
llm::LlmResult<void> cancel_queued_job(const TaskContext& ctx, const llm::VideoJobClient& client,
                                       const std::string& job_id, const std::string& business_operation_id,
                                       const std::string& task_id);

std::optional<TaskEvent> gateway_failure_message(const llm::VideoJob& job);
std::string gateway_start_failure(const llm::LlmError& error);

std::expected<void, std::string> cancel_processing(const TaskContext& ctx);
// Takes up the job a previous run of the desktop left; never waits for the network. A record
// another running desktop holds, or whose engine another running desktop started, is left alone.
void resume_pending_job(const TaskContext& ctx);

// The job client of a session: gateway provider, base "{}/v1", the session token, the job time-outs.
llm::LlmResult<llm::VideoJobClient> make_job_client(const GatewaySession& session, const EngineTimings& timings);

// "{scheme}://{host}" of the gateway base for the queue log line; "unknown" when it does not parse.
std::string queue_origin(std::string_view base_url);

}  // namespace velmora::desktop
