/*
 * Manages video jobs on the gateway, from creation through heartbeats to the end of a run. Each
 * action builds a JSON body and posts it, either once or under the repeat rule, and every reply
 * passes through read(), which gives a VideoJob or an LlmError with the token hidden. The parsing
 * functions work on plain bodies without a client and check them field by field.
 * VideoJobClient::create hands out a client only when a gateway address and a user token are
 * present.
 */
#include "velmora/llm/video_jobs.hpp"

#include <array>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "velmora/core/unicode.hpp"
#include "base_url.hpp"
#include "redact.hpp"
#include "wire.hpp"

namespace velmora::llm {
namespace {

using core::Json;

struct StatusName {
    VideoJobStatus status;
    std::string_view wire, display;
};

// One table serves the wire text, the display text and the parsing. A new status needs a row here,
// or it would be written as queued and rejected when read, and also a place in the list of names
// in video_job_from_json's error.
constexpr std::array<StatusName, 7> kStatuses = {{
    {VideoJobStatus::Queued, "queued", "Queued"},
    {VideoJobStatus::Starting, "starting", "Starting"},
    {VideoJobStatus::Running, "running", "Running"},
    {VideoJobStatus::Succeeded, "succeeded", "Succeeded"},
    {VideoJobStatus::Failed, "failed", "Failed"},
    {VideoJobStatus::Cancelled, "cancelled", "Cancelled"},
    {VideoJobStatus::Expired, "expired", "Expired"},
}};

}  // namespace

std::string_view video_job_status_wire(VideoJobStatus status) {
    for (const auto& s : kStatuses)
        if (s.status == status) return s.wire;
    return "queued";
}

std::string_view video_job_status_display(VideoJobStatus status) {
    for (const auto& s : kStatuses)
        if (s.status == status) return s.display;
    return "Queued";
}

// The match is exact, so "Queued" with a capital is not a wire name.
std::optional<VideoJobStatus> video_job_status_from_wire(std::string_view text) {
    for (const auto& s : kStatuses)
        if (s.wire == text) return s.status;
    return std::nullopt;
}

core::OrderedJson VideoJob::to_json() const {
    core::OrderedJson j;
    // An empty optional becomes null, so its key is still present in the output.
    auto opt = [](const auto& v) { return v ? core::OrderedJson(*v) : core::OrderedJson(); };
    j["job_id"] = job_id;
    j["status"] = video_job_status_wire(status);
    j["hold_id"] = opt(hold_id);
    j["hold_credits"] = opt(hold_credits);
    j["queue_position"] = opt(queue_position);
    j["estimated_wait_seconds"] = estimated_wait_seconds;
    j["lease_expires_at"] = opt(lease_expires_at);
    j["failure_code"] = opt(failure_code);
    j["failure_message"] = opt(failure_message);
    return j;
}

// Stops at the first field that doesn't fit and returns that field's error, so a half-filled
// VideoJob is never handed out.
std::expected<VideoJob, std::string> video_job_from_json(const Json& value) {
    auto obj = wire::record(value, "VideoJob");
    if (!obj) return std::unexpected(obj.error());
    VideoJob job;
    auto id = wire::required_string(value, "job_id");
    if (!id) return std::unexpected(id.error());
    job.job_id = std::move(*id);
    auto status = wire::required_string(value, "status");
    if (!status) return std::unexpected(status.error());
    // An unknown status is an error here, unlike the two lookups above that fall back to queued. A
    // caller thus can't mistake a state it doesn't know for a waiting job.
    const auto parsed_status = video_job_status_from_wire(*status);
    if (!parsed_status)
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `queued`, `starting`, `running`, "
                                           "`succeeded`, `failed`, `cancelled`, `expired`",
                                           *status));
    job.status = *parsed_status;
    // Each key is paired with a pointer to the member it fills. The keys are read in this order,
    // so with several bad values the first one listed gives the error.
    for (auto [key, target] : {std::pair{"hold_id", &job.hold_id}, std::pair{"lease_expires_at", &job.lease_expires_at},
                               std::pair{"failure_code", &job.failure_code},
                               std::pair{"failure_message", &job.failure_message}}) {
        auto v = wire::nullable_string(value, key);
        if (!v) return std::unexpected(v.error());
        *target = std::move(*v);
    }
    auto credits = wire::nullable_i64(value, "hold_credits");
    if (!credits) return std::unexpected(credits.error());
    job.hold_credits = *credits;
    auto position = wire::nullable_u32(value, "queue_position");
    if (!position) return std::unexpected(position.error());
    job.queue_position = *position;
    auto wait = wire::u64_or(value, "estimated_wait_seconds", 0);
    if (!wait) return std::unexpected(wait.error());
    job.estimated_wait_seconds = *wait;
    return job;
}

std::expected<VideoJob, std::string> job_wire_from_body(std::string_view body) {
    auto parsed = wire::parse_body(body);
    if (!parsed) return std::unexpected(parsed.error());
    auto obj = wire::record(*parsed, "JobWire");
    if (!obj) return std::unexpected(obj.error());
    // The job sits one level down in the reply, under the key "job".
    const Json* job = wire::find(*parsed, "job");
    if (!job) return std::unexpected(std::string("missing field `job`"));
    return video_job_from_json(*job);
}

// Expects an object "detail" that holds both "code" and "message" as strings. For anything else it
// gives nullopt rather than an error, so that the caller can report the plain status and body
// instead.
std::optional<ErrorDetail> error_wire_from_body(std::string_view body) {
    auto parsed = wire::parse_body(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json* detail = wire::find(*parsed, "detail");
    if (!detail || !detail->is_object()) return std::nullopt;
    auto code = wire::required_string(*detail, "code");
    auto message = wire::required_string(*detail, "message");
    if (!code || !message) return std::nullopt;
    return ErrorDetail{std::move(*code), std::move(*message)};
}

// An answer outside 200 to 299 becomes a GatewayJob error when the body carries a code and a
// message, for example a 429 with QUEUE_FULL, and a Status error otherwise, for example a 503 with
// an HTML page. Both keep the status number, because is_repeatable decides by it.
LlmResult<VideoJob> parse_job_response(std::uint16_t status, std::string_view body) {
    const std::string text = core::utf8_lossy(body);
    if (status < 200 || status > 299) {
        if (auto detail = error_wire_from_body(text))
            return std::unexpected(LlmError::gateway_job(status, std::move(detail->code), std::move(detail->message)));
        return std::unexpected(LlmError::status_error(status, text));
    }
    auto job = job_wire_from_body(text);
    if (!job) return std::unexpected(LlmError::invalid_response(job.error()));
    // Later calls build their URL from this id, so a reply with a blank one is of no use even when
    // its status is 200.
    if (core::is_blank(job->job_id)) return std::unexpected(LlmError::invalid_response("video job response missing job_id"));
    return std::move(*job);
}

// Reports the first condition that isn't met: gateway mode, then the proxy address, then the
// token. Blank values count as missing. The client gets an HttpClient of its own, built from the
// same limits as the LLM client's configuration.
LlmResult<VideoJobClient> VideoJobClient::create(const LlmClient& client) {
    if (!client.is_gateway()) return std::unexpected(LlmError::invalid_response("video jobs require Velmora Gateway"));
    if (!client.proxy_url() || core::is_blank(*client.proxy_url()))
        return std::unexpected(LlmError::missing_env("VELMORA_PROXY_URL"));
    if (!client.user_token() || core::is_blank(*client.user_token()))
        return std::unexpected(LlmError::missing_env("VELMORA_USER_TOKEN"));
    const auto& c = client.config();
    auto http = HttpClient::create(
        HttpTimeouts::from_limits(c.connect_timeout_s, c.read_timeout_s, c.write_timeout_s, c.pool_timeout_s));
    if (!http) return std::unexpected(LlmError::http(http.error()));
    // With trailing slashes gone, the paths appended later, which start with a slash, don't end up
    // with two in a row.
    return VideoJobClient(strip_trailing_slashes(core::trim_unicode(*client.proxy_url())),
                          std::string(core::trim_unicode(*client.user_token())), std::move(*http));
}

HeaderSet VideoJobClient::headers() const {
    HeaderSet h;
    h.set("Content-Type", "application/json");
    // A token that can't stand in a header value is left out, and the request then goes without
    // Authorization.
    if (const std::string auth = "Bearer " + token_; is_valid_header_value(auth)) h.set("Authorization", auth);
    return h;
}

std::string VideoJobClient::job_url(const std::string& job_id) const {
    // Encoding the id as one segment keeps a slash inside it from adding a level to the path.
    return base_url_ + "/api/video-jobs/" + percent_encode_segment(job_id);
}

// Takes the outcome of a request, good or bad. A transport failure becomes an Http error and an
// answer goes to parse_job_response; a good job is returned before the redaction, which touches
// errors only.
LlmResult<VideoJob> VideoJobClient::read(std::expected<HttpResponse, TransportError> reply) const {
    LlmResult<VideoJob> out = reply ? parse_job_response(reply->status, reply->body)
                                    : LlmResult<VideoJob>(std::unexpected(LlmError::http(reply.error())));
    if (out) return out;
    // Texts from the reply never carry our token into an error.
    LlmError e = std::move(out.error());
    const auto secret = core::trim_unicode(token_);
    // These four fields can hold text from the reply. A new field of that sort in LlmError has to
    // join this list, or the token could show up in it.
    for (std::string* text : {&e.text, &e.body, &e.code, &e.message}) *text = redact_secrets(*text, {secret});
    return std::unexpected(std::move(e));
}

std::string CreateVideoJobRequest::to_body() const {
    core::OrderedJson body;
    body["business_operation_id"] = business_operation_id;
    body["duration_seconds"] = duration_seconds;
    body["expected_hold_credits"] = expected_hold_credits;
    body["client_platform"] = client_platform;
    body["client_version"] = client_version;
    return core::to_json_compact(body);
}

std::string queue_observation_line(const VideoJob& job, std::string_view origin, std::string_view state,
                                   std::uint64_t observed_at) {
    // The position reads "none" when the job has no place in the queue, which keeps it apart from
    // a real position 0.
    return fmt::format("[queue] job_id={} origin={} status={} position={} wait_s={} state={} observed_at={}",
                       job.job_id, origin, video_job_status_display(job.status),
                       job.queue_position ? std::to_string(*job.queue_position) : std::string("none"),
                       job.estimated_wait_seconds, state, observed_at);
}

void log_queue_observation(const VideoJob& job, std::string_view origin, std::string_view state) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // The line end is part of the string, so the whole line goes out in one fputs call. A system
    // clock set before 1970 is logged as 0 instead of wrapping to a huge unsigned number.
    const std::string line =
        queue_observation_line(job, origin, state, secs > 0 ? static_cast<std::uint64_t>(secs) : 0) + "\n";
    std::fputs(line.c_str(), stderr);
}

// Leaves this client unchanged and returns a copy with the limit. It reaches only the posts that
// go through post_repeating; send_heartbeat and get_job use http_ directly and keep its ordinary
// timeouts.
VideoJobClient VideoJobClient::with_limit(std::chrono::milliseconds limit) const {
    VideoJobClient copy = *this;
    copy.repeat_.limit = limit;
    return copy;
}

LlmResult<VideoJob> VideoJobClient::post_repeating(const std::string& url, const std::string& body,
                                                   bool busy_repeated) const {
    // Works on a copy, so the choice about busy answers holds for this post only and the method
    // can stay const.
    RepeatRule rule = repeat_;
    rule.busy_repeated = busy_repeated;
    // The lambda must post with the client it is given, not with http_, since that one may have
    // its timeouts cut to the time left. The body was built beforehand, so each try sends the same
    // text.
    return send_repeating(rule, http_, [&](const HttpClient& http) { return read(http.post(url, headers(), body)); });
}

// Server errors and mendable transport failures are repeated, each time with the same
// business_operation_id. A 429 or 408 goes back to the caller as the answer.
LlmResult<VideoJob> VideoJobClient::create_job(const CreateVideoJobRequest& request) const {
    return post_repeating(base_url_ + "/api/video-jobs", request.to_body(), false);
}

LlmResult<VideoJob> VideoJobClient::start_job(const std::string& job_id, const std::string& business_operation_id) const {
    return post_job_action(job_id, "start", business_operation_id, std::nullopt);
}

// Sent as a single try: a failed heartbeat is returned without waits or repeats.
LlmResult<VideoJob> VideoJobClient::send_heartbeat(const std::string& job_id,
                                                   const std::string& business_operation_id) const {
    return post_action(job_id, "heartbeat", business_operation_id, std::nullopt, Json::object(), false);
}

LlmResult<VideoJob> VideoJobClient::get_job(const std::string& job_id) const {
    return read(http_.get(job_url(job_id), headers()));
}

// The repeating form of post_action, used for start, finish, fail and cancel.
LlmResult<VideoJob> VideoJobClient::post_job_action(const std::string& job_id, std::string_view action,
                                                    const std::string& business_operation_id,
                                                    const std::optional<std::string>& status, const Json& extra) const {
    return post_action(job_id, action, business_operation_id, status, extra, true);
}

LlmResult<VideoJob> VideoJobClient::post_action(const std::string& job_id, std::string_view action,
                                                const std::string& business_operation_id,
                                                const std::optional<std::string>& status, const Json& extra,
                                                bool repeat) const {
    // extra is laid down first, so business_operation_id and status replace keys of the same name
    // in it.
    Json body = extra;
    body["business_operation_id"] = business_operation_id;
    if (status) body["status"] = *status;
    const std::string url = job_url(job_id) + "/" + std::string(action);
    const std::string text = core::to_json_compact(body);
    if (!repeat) return read(http_.post(url, headers(), text));
    // A run's end must reach the gateway even while it is busy; the queue's calls keep a 429
    // (QUEUE_FULL) as its answer.
    return post_repeating(url, text, action == "finish");
}

LlmResult<VideoJob> VideoJobClient::finish_job(const std::string& job_id, const std::string& business_operation_id) const {
    return post_job_action(job_id, "finish", business_operation_id, "succeeded");
}

// A failed run is posted as "finish" too, only with the status "failed", so post_action repeats it
// on 429 and 408 just like finish_job. A code or message that isn't given is left out of the body
// rather than sent as null.
LlmResult<VideoJob> VideoJobClient::fail_job(const std::string& job_id, const std::string& business_operation_id,
                                             const std::optional<std::string>& failure_code,
                                             const std::optional<std::string>& failure_message) const {
    Json extra = Json::object();
    if (failure_code) extra["failure_code"] = *failure_code;
    if (failure_message) extra["failure_message"] = *failure_message;
    return post_job_action(job_id, "finish", business_operation_id, "failed", extra);
}

// Sends no status. Since the action isn't "finish", a 429 or 408 is returned to the caller, while
// a 5xx is still repeated.
LlmResult<VideoJob> VideoJobClient::cancel_job(const std::string& job_id, const std::string& business_operation_id) const {
    return post_job_action(job_id, "cancel", business_operation_id, std::nullopt);
}

}  // namespace velmora::llm
