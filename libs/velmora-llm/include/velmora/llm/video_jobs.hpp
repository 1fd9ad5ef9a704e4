#pragma once
// The gateway's queued video jobs: their wire records and the client that reads and ends them.
// Stateless and blocking; a copy may cancel from another thread while a request is under way.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/repeat.hpp"

namespace velmora::llm {

enum class VideoJobStatus { Queued, Starting, Running, Succeeded, Failed, Cancelled, Expired };

std::string_view video_job_status_wire(VideoJobStatus status);     // "queued" …
std::string_view video_job_status_display(VideoJobStatus status);  // "Queued" …
std::optional<VideoJobStatus> video_job_status_from_wire(std::string_view text);

struct VideoJob {
    std::string job_id;
    VideoJobStatus status = VideoJobStatus::Queued;
    std::optional<std::string> hold_id;
    std::optional<std::int64_t> hold_credits;
    std::optional<std::uint32_t> queue_position;
    std::uint64_t estimated_wait_seconds = 0;
    std::optional<std::string> lease_expires_at;
    std::optional<std::string> failure_code;
    std::optional<std::string> failure_message;

    core::OrderedJson to_json() const;
};

struct ErrorDetail {
    std::string code;
    std::string message;
};

// Readers of `VideoJob`, `JobWire` ({"job": …}) and `ErrorWire` ({"detail": {"code", "message"}}).
std::expected<VideoJob, std::string> video_job_from_json(const core::Json& value);
std::expected<VideoJob, std::string> job_wire_from_body(std::string_view body);
std::optional<ErrorDetail> error_wire_from_body(std::string_view body);

// The reading of every video-job reply.
LlmResult<VideoJob> parse_job_response(std::uint16_t status, std::string_view body);

// The body of the create call, written compact in this order.
struct CreateVideoJobRequest {
    std::string business_operation_id;
    double duration_seconds = 0.0;
    std::int64_t expected_hold_credits = 0;
    std::string client_platform;
    std::string client_version;

    std::string to_body() const;
};

// One "[queue] job_id=… origin=… status=… position=… wait_s=… state=… observed_at=…" line on stderr.
std::string queue_observation_line(const VideoJob& job, std::string_view origin, std::string_view state,
                                   std::uint64_t observed_at);
void log_queue_observation(const VideoJob& job, std::string_view origin, std::string_view state);

// Create, start, cancel, finish and fail carry a business operation id and are repeated by the
// repeat rule (finish and fail after a busy gateway's 429 or 408 too); reads and heartbeats are
// sent once (the heartbeat comes again on its own schedule).
class VideoJobClient {
public:
    static LlmResult<VideoJobClient> create(const LlmClient& client);

    // The same client with every operation, its repeats included, ending within `limit`.
    VideoJobClient with_limit(std::chrono::milliseconds limit) const;
    const RepeatRule& repeat_rule() const { return repeat_; }

    LlmResult<VideoJob> create_job(const CreateVideoJobRequest& request) const;
    LlmResult<VideoJob> start_job(const std::string& job_id, const std::string& business_operation_id) const;
    LlmResult<VideoJob> send_heartbeat(const std::string& job_id, const std::string& business_operation_id) const;
    LlmResult<VideoJob> get_job(const std::string& job_id) const;
    LlmResult<VideoJob> finish_job(const std::string& job_id, const std::string& business_operation_id) const;
    LlmResult<VideoJob> fail_job(const std::string& job_id, const std::string& business_operation_id,
                                 const std::optional<std::string>& failure_code,
                                 const std::optional<std::string>& failure_message) const;
    LlmResult<VideoJob> cancel_job(const std::string& job_id, const std::string& business_operation_id) const;
    // POST {base}/api/video-jobs/{job_id}/{action} with the operation id and, when given, the status;
    // repeated by the repeat rule.
    LlmResult<VideoJob> post_job_action(const std::string& job_id, std::string_view action,
                                        const std::string& business_operation_id,
                                        const std::optional<std::string>& status,
                                        const core::Json& extra = core::Json::object()) const;

    HeaderSet headers() const;
    const std::string& base_url() const { return base_url_; }
    // {base}/api/video-jobs/{job_id} with the id as one percent-encoded segment.
    std::string job_url(const std::string& job_id) const;

private:
    VideoJobClient(std::string base, std::string token, HttpClient http)
        : base_url_(std::move(base)), token_(std::move(token)), http_(std::move(http)),
          repeat_(RepeatRule::from_env()) {}
    LlmResult<VideoJob> read(std::expected<HttpResponse, TransportError> reply) const;
    LlmResult<VideoJob> post_repeating(const std::string& url, const std::string& body, bool busy_repeated) const;
    LlmResult<VideoJob> post_action(const std::string& job_id, std::string_view action,
                                    const std::string& business_operation_id, const std::optional<std::string>& status,
                                    const core::Json& extra, bool repeat) const;

    std::string base_url_;
    std::string token_;
    HttpClient http_;
    RepeatRule repeat_;
};

}  // namespace velmora::llm
