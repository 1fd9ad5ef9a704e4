#include "velmora/testsupport/gateway_sim.hpp"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "velmora/core/unicode.hpp"
#include "velmora/llm/fake_provider.hpp"
#include "velmora/testsupport/audio.hpp"
#include "velmora/testsupport/demo_answers.hpp"

namespace velmora::testsupport {

using core::Json;

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, by which
// percent_decode recognizes a broken escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs two characters after the percent sign. A short or non-hex escape falls through and
        // is copied as it stands, so %4 and %zz stay unchanged while %41 becomes A.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Cuts off the query, then collects what lies between slashes. Repeated and trailing slashes add
// no segment, so //api/user/ gives api and user.
std::vector<std::string> split_path(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    std::vector<std::string> segments;
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
            continue;
        }
        const auto end = path.find('/');
        // Decoding comes after the split, so an encoded slash stays inside its segment: a%2Fb is
        // one segment, a/b.
        segments.push_back(percent_decode(path.substr(0, end)));
        path = end == std::string_view::npos ? std::string_view() : path.substr(end);
    }
    return segments;
}

// Matches method and full path together, so a known path with another method is Unknown. video_job
// and pay_status index into the segments without a length check and rely on the sizes matched
// here.
Route classify(const std::string& method, const std::vector<std::string>& s) {
    const bool get = method == "GET", post = method == "POST";
    auto is = [&](std::initializer_list<std::string_view> parts) {
        // The size test comes first, because the three-iterator std::equal reads as many segments
        // as there are parts.
        return s.size() == parts.size() && std::equal(parts.begin(), parts.end(), s.begin());
    };
    if (post && is({"api", "gateway", "chat"})) return Route::Chat;
    if (post && is({"v1", "chat", "completions"})) return Route::ChatCompletions;
    if (post && is({"v1", "audio", "transcriptions"})) return Route::Transcriptions;
    if (get && is({"api", "gateway", "whole-episode-speaker-enabled"})) return Route::WholeEpisodeEnabled;
    if (post && is({"api", "gateway", "whole-episode-speakers"})) return Route::WholeEpisodeSpeakers;
    if (get && is({"api", "user", "credits"})) return Route::UserCredits;
    if (post && is({"api", "credits", "hold"})) return Route::CreditHold;
    if (post && is({"api", "credits", "cancel-hold"})) return Route::CreditCancelHold;
    if (post && is({"api", "credits", "settle"})) return Route::CreditSettle;
    if (post && is({"api", "credits", "recovery-budget"})) return Route::RecoveryBudget;
    if (post && is({"api", "auth", "login"})) return Route::AuthLogin;
    if (post && is({"api", "auth", "register"})) return Route::AuthRegister;
    // Desktop account and credits.
    if (post && is({"api", "auth", "resend-activation"})) return Route::AuthResendActivation;
    if (post && is({"api", "auth", "password-reset", "request"})) return Route::AuthPasswordReset;
    if (get && is({"api", "user", "ledger"})) return Route::UserLedger;
    if (get && is({"api", "user", "credits", "ledger"})) return Route::UserCreditsLedger;
    if (post && is({"api", "credits", "estimate"})) return Route::CreditEstimate;
    if (post && is({"api", "pay", "wechat", "create"})) return Route::PayCreate;
    // The last segment is the order id, so it is left open here and looked up by pay_status.
    if (get && s.size() == 4 && s[0] == "api" && s[1] == "pay" && s[2] == "status") return Route::PayStatus;
    if (get && is({"api", "updates", "latest"})) return Route::UpdatesLatest;
    if (post && is({"api", "video-jobs"})) return Route::VideoJobCreate;
    // Segment 2 is the job id for this whole group; video_job reads it from there.
    if (s.size() >= 3 && s[0] == "api" && s[1] == "video-jobs") {
        if (get && s.size() == 3) return Route::VideoJobGet;
        if (post && s.size() == 4 && s[3] == "start") return Route::VideoJobStart;
        if (post && s.size() == 4 && s[3] == "heartbeat") return Route::VideoJobHeartbeat;
        if (post && s.size() == 4 && s[3] == "finish") return Route::VideoJobFinish;
        if (post && s.size() == 4 && s[3] == "cancel") return Route::VideoJobCancel;
    }
    return Route::Unknown;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// These statuses end a job: it no longer counts as active for create_video_job, and a later cancel
// or finish leaves it as it is.
bool is_final_job_status(const std::string& status) {
    return status == "succeeded" || status == "failed" || status == "cancelled" || status == "expired";
}

// Rounds to two decimals: 1.236 becomes 124 / 100 = 1.24.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// A missing key and a value that is no object both give a shared null, so handlers can test the
// type alone. The reference points into v, which is why handlers keep the parsed body in a local
// for as long as they use its fields.
const Json& member(const Json& v, const char* key) {
    static const Json null_value;
    if (!v.is_object()) return null_value;
    const auto it = v.find(key);
    return it == v.end() ? null_value : *it;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can report a new
// Route; the last return serves values outside the enumeration.
std::string_view route_name(Route route) {
    switch (route) {
        case Route::Chat: return "chat";
        case Route::ChatCompletions: return "chat-completions";
        case Route::Transcriptions: return "transcriptions";
        case Route::WholeEpisodeEnabled: return "whole-episode-enabled";
        case Route::WholeEpisodeSpeakers: return "whole-episode-speakers";
        case Route::UserCredits: return "user-credits";
        case Route::CreditHold: return "credit-hold";
        case Route::CreditCancelHold: return "credit-cancel-hold";
        case Route::CreditSettle: return "credit-settle";
        case Route::RecoveryBudget: return "recovery-budget";
        case Route::VideoJobGet: return "video-job-get";
        case Route::VideoJobFinish: return "video-job-finish";
        case Route::VideoJobCancel: return "video-job-cancel";
        case Route::VideoJobCreate: return "video-job-create";
        case Route::VideoJobStart: return "video-job-start";
        case Route::VideoJobHeartbeat: return "video-job-heartbeat";
        case Route::AuthLogin: return "auth-login";
        case Route::AuthRegister: return "auth-register";
        case Route::AuthResendActivation: return "auth-resend-activation";
        case Route::AuthPasswordReset: return "auth-password-reset";
        case Route::UserLedger: return "user-ledger";
        case Route::UserCreditsLedger: return "user-credits-ledger";
        case Route::CreditEstimate: return "credit-estimate";
        case Route::PayCreate: return "pay-create";
        case Route::PayStatus: return "pay-status";
        case Route::UpdatesLatest: return "updates-latest";
        case Route::Unknown: return "unknown";
    }
    return "unknown";
}

// handle stores header names in lower case, so lower_name must be lower case to match.
std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
    const auto it = headers.find(std::string(lower_name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// A body that does not parse becomes null, which member reads as having no fields, so the
// handlers' type checks answer it like a body with missing fields.
Json RecordedRequest::json() const {
    auto parsed = core::parse_json(body);
    return parsed ? std::move(*parsed) : Json();
}

Reply Reply::json(int status, const Json& body) {
    Reply r;
    r.status = status;
    r.body = core::to_json_compact(body);
    return r;
}

Reply Reply::chat(const std::string& content) {
    return json(200, Json{{"id", "chatcmpl-test"},
                          {"object", "chat.completion"},
                          {"model", "m"},
                          {"choices", Json::array({Json{{"index", 0},
                                                        {"message", Json{{"role", "assistant"}, {"content", content}}},
                                                        {"finish_reason", "stop"}}})},
                          {"usage", Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}});
}

Reply Reply::text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "text/plain; charset=utf-8";
    return r;
}

Reply Reply::error(int status, std::string code, std::string message) {
    return json(status, Json{{"detail", Json{{"code", std::move(code)}, {"message", std::move(message)}}}});
}

Reply Reply::dropped() {
    Reply r;
    r.drop_connection = true;
    return r;
}

// Asks for the simulator's own answer in place of a scripted one. Combined with after,
// until_released or dropped_after it changes only how that answer is delivered.
Reply Reply::usual() {
    Reply r;
    r.as_usual = true;
    return r;
}

// The modifiers work on temporaries and return a reference to that same object, so a chain such as
// Reply::usual().after(d) has to be consumed, for example by queue(), within one expression.
Reply&& Reply::after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
}

// A held reply waits for release_held() or stop(); a nonzero delay is then the longest wait, not a
// fixed pause.
Reply&& Reply::until_released() && {
    held = true;
    return std::move(*this);
}

// Keeps the other settings. With usual() the request takes full effect on the State although the
// client gets no complete answer, which is the situation a retry with the same key has to cope
// with.
Reply&& Reply::dropped_after() && {
    drop_connection = true;
    return std::move(*this);
}

Json CreditHoldRecord::to_json() const {
    return Json{{"id", id},
                {"status", status},
                {"local_run_id", local_run_id},
                {"held_credits", held_credits},
                {"spent_credits", spent_credits},
                {"refunded_credits", refunded_credits}};
}

// Handler threads and the test's thread share this object. Once the server runs, the functions
// declared here other than handle, apply and model_delay expect the caller to hold mu; they do not
// lock it themselves, since std::mutex is not recursive.
struct GatewaySim::State {
    // options is declared before credits, so the balance is read from the member that o was
    // already moved into.
    explicit State(GatewaySimOptions o) : options(std::move(o)), credits(options.credits) {}

    GatewaySimOptions options;
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mu;
    // Serves both stop() and release_held(); a waiter tells them apart by stopping and releases.
    std::condition_variable stop_cv;
    bool stopping = false;
    std::uint64_t releases = 0;  // release_held() calls so far
    std::map<Route, std::deque<Reply>> queued;
    // Includes requests refused with 401 and those answered by a queued reply.
    std::vector<RecordedRequest> recorded;

    std::int64_t credits = 0;
    bool whole_episode_enabled = false;
    std::map<std::string, CreditHoldRecord> holds;
    std::map<std::string, std::string> hold_by_key;      // create idempotency key → hold id
    std::map<std::string, std::int64_t> calls_by_hold;   // model calls that named a hold
    std::map<std::string, Json> jobs;
    std::map<std::string, std::string> job_final_ops;  // job id → business operation id that ended it
    std::map<std::string, std::string> job_by_operation;    // create's business operation id → job id
    std::map<std::string, std::int64_t> job_hold_credits;  // job id → credits its start holds
    std::map<std::string, std::string> job_start_ops;      // job id → the start key that started it
    std::map<std::string, std::chrono::steady_clock::time_point> queued_at;  // jobs waiting in the queue
    Reply create_video_job(const RecordedRequest& r);
    void advance_queue();
    // Ends an open hold by the ledger reason of its end: "settle_refund" spends one credit per model
    // call made under it, "cancel_refund" and "expired_refund" none; the rest goes back to the balance.
    void close_hold(CreditHoldRecord& h, std::string_view end);
    void release_job_hold(const Json& job, std::string_view end);
    // Position in options.transcript, kept across requests so that several uploads continue one
    // script.
    std::size_t next_line = 0;
    // One counter for chat answers, holds, jobs and orders, so the numbers of one kind can have
    // gaps: chat answer 1 may be followed by hold_2.
    std::uint64_t next_id = 1;

    // Desktop account and credits.
    std::optional<bool> activation_required;
    Json latest_update = Json{{"version", "0.4.26"}};
    std::map<std::string, TopupOrder> orders;
    std::vector<Json> changes;  // balance changes, oldest first
    // A ledger row; an empty reference type leaves the row without a reference.
    void note_change(std::int64_t delta, const std::string& reason, const std::string& ref_type = {},
                     const std::string& ref_id = {});
    Reply user_ledger(const RecordedRequest& r);
    Reply credits_ledger(const RecordedRequest& r);
    Reply estimate(const RecordedRequest& r);
    Reply pay_create(const RecordedRequest& r);
    Reply pay_status(const RecordedRequest& r);

    void handle(const httplib::Request& req, httplib::Response& res);
    Reply answer(const RecordedRequest& r);  // under mu
    std::chrono::milliseconds model_delay(Route route) const;
    Reply chat(const RecordedRequest& r, bool completions);
    Reply transcribe(const RecordedRequest& r);
    Reply whole_episode(const RecordedRequest& r);
    Reply create_hold(const RecordedRequest& r);
    Reply end_hold(const RecordedRequest& r, bool settle);
    Reply recovery_budget(const RecordedRequest& r);
    Reply video_job(const RecordedRequest& r);
    Reply login(const RecordedRequest& r);
    Reply register_account(const RecordedRequest& r);
    std::string add_hold(std::int64_t held, const std::string& run_id);
    void apply(const Reply& reply, httplib::Response& res, std::uint64_t releases_seen);
};

// Records, decides and only then delivers: the lock covers the first two steps, so a slow delivery
// does not block other requests.
void GatewaySim::State::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.received = std::chrono::steady_clock::now();
    r.method = req.method;
    r.target = req.target;
    r.segments = split_path(req.target);
    r.route = classify(req.method, r.segments);
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    r.body = req.body;
    for (const auto& [name, file] : req.files) r.parts.push_back({file.name, file.filename, file.content_type, file.content});

    Reply reply;
    std::uint64_t releases_seen = 0;
    {
        // Recording and reading releases share one lock. A test that sees the request in
        // requests() and then calls release_held() therefore raises the count past releases_seen,
        // even if this handler has not begun to wait.
        std::lock_guard lock(mu);
        recorded.push_back(r);
        releases_seen = releases;
        auto& q = queued[r.route];
        bool usual = true;
        // One queued reply is used up per request on its route; an empty queue means the usual
        // answer.
        if (!q.empty()) {
            reply = std::move(q.front());
            q.pop_front();
            usual = reply.as_usual;
        }
        // Timed jobs move on before the answer is built, so a job read in this request has its
        // current status.
        advance_queue();
        if (usual) {
            // A scripted delay wins over the model delay. These three values are saved because the
            // answer replaces reply as a whole and would lose them.
            const auto delay = reply.delay.count() > 0 ? reply.delay : model_delay(r.route);
            const bool held = reply.held;
            const bool drop = reply.drop_connection;
            // Login, registration, password reset and the update check work without a token. Other
            // routes need the exact bearer value, and an unknown path without it gets 401, not
            // 404.
            if (r.route != Route::AuthLogin && r.route != Route::AuthRegister &&
                r.route != Route::AuthPasswordReset && r.route != Route::UpdatesLatest &&
                r.header("authorization") != "Bearer " + options.token)
                reply = Reply::error(401, "UNAUTHORIZED", "missing or invalid bearer token");
            else
                reply = answer(r);
            reply.delay = delay;
            reply.held = held;
            reply.drop_connection = drop;
        }
    }
    // Logged before any waiting, so the line shows the answer as decided, not the moment it was
    // sent.
    if (options.log)
        std::cerr << fmt::format("[gateway-sim] {} {} -> {}\n", r.method, r.target,
                                 reply.drop_connection ? std::string("dropped") : std::to_string(reply.status));
    apply(reply, res, releases_seen);
}

// Runs after handle has released mu. The waits take it again only to check their condition, and
// the condition variable frees it while sleeping. Changes made by the answer are thus already
// visible to other requests while this reply is pending.
void GatewaySim::State::apply(const Reply& reply, httplib::Response& res, std::uint64_t releases_seen) {
    if (reply.held) {
        // Bounded all the same: a test that never releases must not leave a thread behind for ever.
        const auto bound = reply.delay.count() > 0 ? reply.delay : std::chrono::milliseconds(std::chrono::minutes(10));
        std::unique_lock lock(mu);
        // Comparing counts instead of a flag frees the replies waiting at the time of a release
        // and leaves later requests held until the next one.
        stop_cv.wait_for(lock, bound, [&] { return stopping || releases != releases_seen; });
    } else if (reply.delay.count() > 0) {
        std::unique_lock lock(mu);
        // release_held() wakes this wait too, but only stopping cuts a plain delay short.
        stop_cv.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    if (reply.drop_connection) {
        // Headers go out, then the connection closes before the body ends.
        res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
        return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type);
}

Reply GatewaySim::State::answer(const RecordedRequest& r) {
    switch (r.route) {
        case Route::Chat: return chat(r, false);
        case Route::ChatCompletions: return chat(r, true);
        case Route::Transcriptions: return transcribe(r);
        case Route::WholeEpisodeEnabled: return Reply::json(200, Json{{"enabled", whole_episode_enabled}});
        case Route::WholeEpisodeSpeakers: return whole_episode(r);
        case Route::UserCredits: {
            // credits already excludes what is held: with 100 credits and an open hold of 30 the
            // answer is credits 70, held_credits 30, pending_holds 1.
            std::int64_t held = 0, pending = 0;
            for (const auto& [id, h] : holds) {
                if (h.status != "held") continue;
                held += h.held_credits;
                ++pending;
            }
            Json balance{{"credits", credits}, {"held_credits", held}, {"pending_holds", pending}};
            if (activation_required) balance["activation_required"] = *activation_required;
            return Reply::json(200, balance);
        }
        case Route::CreditHold: return create_hold(r);
        case Route::CreditCancelHold: return end_hold(r, false);
        case Route::CreditSettle: return end_hold(r, true);
        case Route::RecoveryBudget: return recovery_budget(r);
        case Route::VideoJobGet:
        case Route::VideoJobFinish:
        case Route::VideoJobCancel:
        case Route::VideoJobStart:
        case Route::VideoJobHeartbeat: return video_job(r);
        case Route::VideoJobCreate: return create_video_job(r);
        case Route::AuthLogin: return login(r);
        case Route::AuthRegister: return register_account(r);
        case Route::AuthResendActivation:
            return Reply::json(200, Json{{"activation_email_sent", true}, {"message", "激活邮件已发送"}});
        case Route::AuthPasswordReset: {
            const Json body = r.json();
            const Json& email = member(body, "email");
            if (!email.is_string() || email.get<std::string>().empty())
                return Reply::json(422, Json{{"detail", "email required"}});
            return Reply::json(200, Json{{"sent", true}});
        }
        case Route::UserLedger: return user_ledger(r);
        case Route::UserCreditsLedger: return credits_ledger(r);
        case Route::CreditEstimate: return estimate(r);
        case Route::PayCreate: return pay_create(r);
        case Route::PayStatus: return pay_status(r);
        case Route::UpdatesLatest: return Reply::json(200, latest_update);
        case Route::Unknown: break;
    }
    return Reply::error(404, "NOT_FOUND", "no such route");
}

// Maps both chat forms to one ChatCall: completions takes the messages with a string role, the
// gateway form its task plus one user message, where user_content is preferred to user.
Reply GatewaySim::State::chat(const RecordedRequest& r, bool completions) {
    const Json body = r.json();
    if (!body.is_object() || !member(body, "model").is_string())
        return Reply::error(422, "VALIDATION_ERROR", "body must be an object with a model");
    llm::ChatCall call;
    call.model = body["model"].get<std::string>();
    if (completions) {
        for (const auto& m : member(body, "messages")) {
            if (m.is_object() && member(m, "role").is_string())
                call.messages.push_back({m["role"].get<std::string>(), member(m, "content")});
        }
    } else {
        if (member(body, "task").is_string()) call.task = body["task"].get<std::string>();
        call.messages.push_back({"user", body.contains("user_content") ? body["user_content"] : member(body, "user")});
    }
    // Counted only for a hold that exists, and after the body was accepted; close_hold later
    // charges by this count.
    if (const auto hold_id = r.header("x-velmora-hold-id"); hold_id && holds.count(*hold_id)) ++calls_by_hold[*hold_id];
    const llm::ChatResponse answer = options.demo_answers ? demo_chat_response(call) : llm::fake_chat_response(call);
    const Json message = Json{{"role", "assistant"}, {"content", answer.content}};
    return Reply::json(200, Json{{"id", fmt::format("chatcmpl-sim-{}", next_id++)},
                                 {"object", "chat.completion"},
                                 {"model", answer.model},
                                 {"choices", Json::array({Json{{"index", 0},
                                                               {"message", message},
                                                               {"finish_reason", "stop"}}})},
                                 {"usage", Json{{"prompt_tokens", answer.usage.prompt_tokens},
                                                {"completion_tokens", answer.usage.completion_tokens},
                                                {"total_tokens", answer.usage.total_tokens}}}});
}

Reply GatewaySim::State::transcribe(const RecordedRequest& r) {
    const auto file = std::find_if(r.parts.begin(), r.parts.end(), [](const FormPart& p) { return p.name == "file"; });
    if (file == r.parts.end()) return Reply::error(422, "VALIDATION_ERROR", "multipart part \"file\" is required");
    const auto audio = parse_wav(file->content);
    if (!audio) return Reply::error(415, "UNSUPPORTED_AUDIO", "only WAV audio is understood here");
    // As in chat, a refused upload is not counted against the hold.
    if (const auto hold_id = r.header("x-velmora-hold-id"); hold_id && holds.count(*hold_id)) ++calls_by_hold[*hold_id];
    Json segments = Json::array();
    std::string full;
    for (const auto& region : speech_regions(*audio)) {
        std::string text;
        if (!options.transcript.empty()) {
            text = options.transcript[next_line % options.transcript.size()];
        } else {
            text = fmt::format("第{}句台词", next_line + 1);
        }
        ++next_line;
        // size() is read before the push, so ids start at 0 in each answer while next_line runs
        // on.
        segments.push_back(Json{{"id", segments.size()},
                                {"start", round2(region.start_s)},
                                {"end", round2(region.end_s)},
                                {"text", text},
                                {"avg_logprob", -0.2},
                                {"compression_ratio", 1.2},
                                {"no_speech_prob", 0.02},
                                {"temperature", 0.0}});
        full += text;
    }
    return Reply::json(200, Json{{"text", full},
                                 {"language", "zh"},
                                 {"duration", round2(audio->duration_s())},
                                 {"segments", std::move(segments)}});
}

Reply GatewaySim::State::whole_episode(const RecordedRequest& r) {
    const Json body = r.json();
    const Json& lines = member(body, "lines");
    if (!lines.is_array() || lines.empty()) return Reply::error(422, "NOT_APPLICABLE", "no subtitle lines");
    // Demo answers take names by turn or voice group. Otherwise a numeric group 2 becomes 说话人2,
    // and a line without one becomes 角色A, marked uncertain.
    if (options.demo_answers) return Reply::json(200, demo_whole_episode_speakers(body));
    Json speakers = Json::array();
    for (const auto& line : lines) {
        const Json& group = member(line, "voice_group");
        speakers.push_back(Json{{"index", member(line, "index")},
                                {"speaker", group.is_number() ? fmt::format("说话人{}", group.dump()) : "角色A"},
                                {"uncertain", !group.is_number()}});
    }
    return Reply::json(200, Json{{"speakers", std::move(speakers)}});
}

// Moves credits from the balance into a new hold. The balance is not checked here: create_hold
// does that before calling, while a job start or a test can take it below zero.
std::string GatewaySim::State::add_hold(std::int64_t held, const std::string& run_id) {
    CreditHoldRecord h;
    h.id = fmt::format("hold_{}", next_id++);
    h.status = "held";
    h.local_run_id = run_id;
    h.held_credits = held;
    // Must come before note_change, which writes credits as the balance after the change.
    credits -= held;
    holds[h.id] = h;
    note_change(-held, "hold_reserve", run_id.empty() ? "" : "run", run_id);
    return h.id;
}

Reply GatewaySim::State::create_hold(const RecordedRequest& r) {
    const Json body = r.json();
    const Json& key = member(body, "idempotency_key");
    const Json& run = member(body, "local_run_id");
    const Json& duration = member(member(body, "metadata"), "duration_seconds");
    if (!key.is_string() || !run.is_string() || !duration.is_number() || duration.get<double>() < 0)
        return Reply::error(422, "VALIDATION_ERROR", "idempotency_key, local_run_id and metadata.duration_seconds required");
    // A known key returns its hold, whatever the other fields say now. This comes before the
    // balance check, so a retry succeeds even when the first attempt used up the credits.
    if (const auto it = hold_by_key.find(key.get<std::string>()); it != hold_by_key.end()) {
        const auto& h = holds.at(it->second);
        return Reply::json(200, Json{{"hold", h.to_json()}, {"idempotent", true}, {"already_final", h.status != "held"}});
    }
    // Started minutes count in full, with at least one: 0 s gives 1, 60 s gives 1, 61 s gives 2.
    const auto minutes = static_cast<std::int64_t>(std::max(1.0, std::ceil(duration.get<double>() / 60.0)));
    const std::int64_t need = minutes * options.credits_per_minute;
    // Refused before anything is stored, so the same key can be tried again after the balance
    // grows.
    if (need > credits) return Reply::error(402, "INSUFFICIENT_CREDITS", "积分不足");
    const std::string id = add_hold(need, run.get<std::string>());
    hold_by_key[key.get<std::string>()] = id;
    return Reply::json(200, Json{{"hold", holds.at(id).to_json()}, {"idempotent", false}, {"already_final", false}});
}

// Settles or cancels by the flag. The status, not the key, decides what a repeat does: a hold that
// has ended is returned as it is, so a cancel after a settle still shows it settled.
Reply GatewaySim::State::end_hold(const RecordedRequest& r, bool settle) {
    const Json body = r.json();
    const Json& id = member(body, "hold_id");
    if (!id.is_string() || !member(body, "idempotency_key").is_string())
        return Reply::error(422, "VALIDATION_ERROR", "hold_id and idempotency_key required");
    const auto it = holds.find(id.get<std::string>());
    if (it == holds.end()) return Reply::error(404, "HOLD_NOT_FOUND", "credit hold not found");
    auto& h = it->second;
    if (h.status != "held")
        return Reply::json(200, Json{{"hold", h.to_json()}, {"idempotent", true}, {"already_final", true}});
    close_hold(h, settle ? "settle_refund" : "cancel_refund");
    return Reply::json(200, Json{{"hold", h.to_json()},
                                 {"idempotent", false},
                                 {"already_final", false},
                                 {"spent_credits", h.spent_credits},
                                 {"refunded_credits", h.refunded_credits}});
}

// Works out the budget from the hold and its calls without changing either. A hold of 30 with 4
// calls and 12 shots gives pay 3.0, spent 0.4, remaining 2.6, budget 0.6 and 12 / 5 = 2 shots.
Reply GatewaySim::State::recovery_budget(const RecordedRequest& r) {
    const Json body = r.json();
    const Json& id = member(body, "hold_id");
    const Json& shots = member(member(body, "plan"), "shots");
    if (!id.is_string() || !shots.is_number_integer())
        return Reply::error(422, "VALIDATION_ERROR", "hold_id and plan.shots required");
    const auto it = holds.find(id.get<std::string>());
    if (it == holds.end()) return Reply::error(404, "HOLD_NOT_FOUND", "credit hold not found");
    if (it->second.status != "held") return Reply::error(409, "HOLD_NOT_ACTIVE", "credit hold is not active");
    const double pay = round2(double(it->second.held_credits) * 0.1);
    const double spent = round2(double(calls_by_hold[it->first]) * 0.1);
    const double budget = round2(pay * 0.2);
    return Reply::json(200, Json{{"ratio", 0.2},
                                 {"pay_cny", pay},
                                 {"spent_cny", spent},
                                 {"remaining_estimate_cny", round2(std::max(0.0, pay - spent))},
                                 {"recovery_budget_cny", budget},
                                 {"recovery_unit_cny", 0.05},
                                 {"max_recovery_shots", shots.get<std::int64_t>() / 5}});
}

Reply GatewaySim::State::video_job(const RecordedRequest& r) {
    const std::string& id = r.segments[2];
    const auto it = jobs.find(id);
    if (it == jobs.end()) return Reply::error(404, "JOB_NOT_FOUND", "video job not found");
    Json& job = it->second;
    if (r.route == Route::VideoJobGet) return Reply::json(200, Json{{"job", job}});
    const Json body = r.json();
    const Json& op = member(body, "business_operation_id");
    if (!op.is_string()) return Reply::error(422, "VALIDATION_ERROR", "business_operation_id required");
    // A copy, since the branches below overwrite the job's status.
    const std::string status = job["status"].get<std::string>();
    if (r.route == Route::VideoJobStart) {
        // A queued job cannot be started; running is allowed so that a repeat with the same key
        // gets the job again.
        if (status != "starting" && status != "running")
            return Reply::error(409, "JOB_NOT_STARTABLE", "video job cannot start: " + status);
        // The first start's key claims the job: the same key may repeat, another gets 409.
        if (const auto started = job_start_ops.find(id);
            started != job_start_ops.end() && started->second != op.get<std::string>())
            return Reply::error(409, "JOB_ALREADY_CLAIMED", "video job was started with another key");
        job_start_ops[id] = op.get<std::string>();
        // The hold is made once per job, so a repeated start does not reserve again. A job known
        // only from put_job has no stored amount, and operator[] then gives a hold of 0 credits.
        if (!member(job, "hold_id").is_string()) job["hold_id"] = add_hold(job_hold_credits[id], id);
        job["status"] = "running";
        job.erase("queue_position");
        return Reply::json(200, Json{{"job", job}});
    }
    if (r.route == Route::VideoJobHeartbeat) {
        if (status != "running") return Reply::error(409, "JOB_NOT_RUNNING", "video job is not running: " + status);
        return Reply::json(200, Json{{"job", job}});
    }
    // Ending an ended job again answers the job as it stands.
    if (is_final_job_status(status)) return Reply::json(200, Json{{"job", job}});
    // Cancel takes a job in any status that is not final, while finish demands running.
    if (r.route == Route::VideoJobCancel) {
        job["status"] = "cancelled";
        queued_at.erase(id);
        release_job_hold(job, "cancel_refund");
    } else {
        if (status != "running") return Reply::error(409, "JOB_NOT_RUNNING", "video job is not running: " + status);
        const Json& wanted = member(body, "status");
        if (wanted != "succeeded" && wanted != "failed")
            return Reply::error(422, "VALIDATION_ERROR", "status must be succeeded or failed");
        job["status"] = wanted;
        if (wanted == "failed") {
            job["failure_code"] = member(body, "failure_code");
            job["failure_message"] = member(body, "failure_message");
        }
        // The job's hold ends with it: settled by its model calls on success, refunded otherwise.
        release_job_hold(job, wanted == "failed" ? "cancel_refund" : "settle_refund");
    }
    job_final_ops[id] = op.get<std::string>();
    return Reply::json(200, Json{{"job", job}});
}

// Allows one active job at a time. The new job gets no hold yet; the expected amount is kept until
// the start reserves it.
Reply GatewaySim::State::create_video_job(const RecordedRequest& r) {
    const Json body = r.json();
    const Json& op = member(body, "business_operation_id");
    const Json& duration = member(body, "duration_seconds");
    const Json& expected = member(body, "expected_hold_credits");
    if (!op.is_string() || !duration.is_number() || !expected.is_number_integer())
        return Reply::error(422, "VALIDATION_ERROR", "business_operation_id, duration_seconds and expected_hold_credits required");
    const std::string key = op.get<std::string>();
    // Checked before the active-job rule, or a retry of the create call would be refused because
    // of its own job.
    if (const auto known = job_by_operation.find(key); known != job_by_operation.end())
        return Reply::json(200, Json{{"job", jobs[known->second]}});
    for (const auto& [id, job] : jobs)
        if (member(job, "status").is_string() && !is_final_job_status(member(job, "status").get<std::string>()))
            return Reply::error(409, "JOB_ALREADY_ACTIVE", "another video job is active: " + id);
    const std::string id = "job-" + std::to_string(next_id++);
    jobs[id] = Json{{"job_id", id}, {"status", "queued"}, {"queue_position", 1}, {"estimated_wait_seconds", 0}};
    job_by_operation[key] = id;
    job_hold_credits[id] = expected.get<std::int64_t>();
    // Without a queue time the job stays queued until a test or a cancel moves it. With one, the
    // call fills in the real wait at once, and a queue time of zero gives starting in this very
    // reply.
    if (options.queue_time) {
        queued_at[id] = std::chrono::steady_clock::now();
        advance_queue();
    }
    return Reply::json(200, Json{{"job", jobs[id]}});
}

// Queued jobs of a timed queue: the position counts the whole seconds left, then the job starts.
void GatewaySim::State::advance_queue() {
    if (!options.queue_time) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = queued_at.begin(); it != queued_at.end();) {
        const auto job = jobs.find(it->first);
        // A job that was cancelled or set to another status meanwhile only loses its timer.
        if (job == jobs.end() || member(job->second, "status") != "queued") {
            it = queued_at.erase(it);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second + *options.queue_time - now);
        if (left.count() <= 0) {
            job->second["status"] = "starting";
            job->second.erase("queue_position");
            job->second["estimated_wait_seconds"] = 0;
            it = queued_at.erase(it);
            continue;
        }
        // Rounds up, so a waiting job never shows 0: 1200 ms left gives 2, 1 ms gives 1.
        const std::int64_t seconds = (left.count() + 999) / 1000;
        job->second["queue_position"] = seconds;
        job->second["estimated_wait_seconds"] = seconds;
        ++it;
    }
}

// Splits the held amount into spent and refunded. Held 5 with 3 calls spends 3 and refunds 2; with
// 8 calls the cap spends 5 and refunds 0, which adds no ledger row. The status is not checked
// here, so callers must pass only open holds, or the refund would be paid twice.
void GatewaySim::State::close_hold(CreditHoldRecord& h, std::string_view end) {
    const bool settle = end == "settle_refund";
    h.spent_credits = settle ? std::min(h.held_credits, calls_by_hold[h.id]) : 0;
    h.status = settle ? "settled" : end == "expired_refund" ? "expired" : "cancelled";
    h.refunded_credits = h.held_credits - h.spent_credits;
    credits += h.refunded_credits;
    if (h.refunded_credits != 0)
        note_change(h.refunded_credits, std::string(end), h.local_run_id.empty() ? "" : "run", h.local_run_id);
}

// The job's hold, while open, ends with the job.
void GatewaySim::State::release_job_hold(const Json& job, std::string_view end) {
    const Json& hold = member(job, "hold_id");
    if (!hold.is_string()) return;
    // The status test keeps a hold that was already settled or cancelled through its own routes
    // from being refunded again.
    if (const auto h = holds.find(hold.get<std::string>()); h != holds.end() && h->second.status == "held")
        close_hold(h->second, end);
}

// Only the chat, transcription and speaker routes take the configured delay; the others get zero.
std::chrono::milliseconds GatewaySim::State::model_delay(Route route) const {
    switch (route) {
        case Route::Chat:
        case Route::ChatCompletions:
        case Route::Transcriptions:
        case Route::WholeEpisodeSpeakers: return options.model_delay;
        default: return std::chrono::milliseconds(0);
    }
}

// Compares with options.accounts, which register_account extends, so a new account can log in
// right away.
Reply GatewaySim::State::login(const RecordedRequest& r) {
    const Json body = r.json();
    const Json& email = member(body, "email");
    const Json& password = member(body, "password");
    if (!email.is_string() || !password.is_string())
        return Reply::error(422, "VALIDATION_ERROR", "email and password required");
    const auto it = options.accounts.find(email.get<std::string>());
    if (it == options.accounts.end() || it->second != password.get<std::string>())
        return Reply::json(401, Json{{"detail", "邮箱或密码错误"}});
    return Reply::json(200, Json{{"token", options.token}, {"credits", credits}});
}

Reply GatewaySim::State::register_account(const RecordedRequest& r) {
    const Json body = r.json();
    const Json& email = member(body, "email");
    const Json& password = member(body, "password");
    const Json& invite = member(body, "invite_code");
    if (!email.is_string() || !password.is_string() || !invite.is_string())
        return Reply::error(422, "VALIDATION_ERROR", "email, password and invite_code required");
    // An email already in use is refused before the invite code is looked at, so the code is not
    // used up.
    if (options.accounts.count(email.get<std::string>()))
        return Reply::json(409, Json{{"detail", "email already registered"}});
    auto& codes = options.invite_codes;
    // Open registration covers only an empty code; a code that is given must still be in the list.
    const bool open = options.open_registration && invite.get<std::string>().empty();
    if (!open) {
        const auto code = std::find(codes.begin(), codes.end(), invite.get<std::string>());
        if (code == codes.end()) return Reply::json(400, Json{{"detail", "邀请码无效、缺失或已用完"}});
        // codes refers to the options, so the erase lasts and each list entry serves one
        // registration.
        codes.erase(code);
    }
    options.accounts[email.get<std::string>()] = password.get<std::string>();
    return Reply::json(200, Json{{"token", options.token}, {"credits", credits}});
}

// ---- Desktop account and credits ----

namespace {

// The `limit` query parameter bounded to 1..200 (absent or unreadable: 200).
std::size_t limit_param(const std::string& target) {
    const auto q = target.find("?limit=");
    if (q == std::string::npos) return 200;
    // 7 is the length of the search text. Without a following & the count runs past the end, and
    // substr stops there.
    const std::string digits = target.substr(q + 7, target.find('&', q) - (q + 7));
    // Six digits at most keep std::stoul in range; the clamp then turns 0 into 1 and 999 into 200.
    if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return 200;
    return std::clamp<std::size_t>(std::stoul(digits), 1, 200);
}

}  // namespace

// Appends a row; credits must already include delta, as balance_after is copied from it. Ids count
// from ledger_1, and created_at comes from the row count, not a clock, so equal runs give equal
// rows: the third row ends in 00:02Z, and the seconds start over after 60 rows.
void GatewaySim::State::note_change(std::int64_t delta, const std::string& reason, const std::string& ref_type,
                                    const std::string& ref_id) {
    const bool referenced = !ref_type.empty();
    changes.push_back(Json{{"id", fmt::format("ledger_{}", changes.size() + 1)},
                           {"delta", delta},
                           {"balance_after", credits},
                           {"reason", reason},
                           {"reference_type", referenced ? Json(ref_type) : Json()},
                           {"reference_id", referenced ? Json(ref_id) : Json()},
                           {"created_at", fmt::format("2026-01-01T00:00:{:02}Z", changes.size() % 60)}});
}

Reply GatewaySim::State::user_ledger(const RecordedRequest& r) {
    const std::size_t limit = limit_param(r.target);
    Json rows = Json::array();
    // Walks backwards, since changes is oldest first and the answer is newest first.
    for (auto it = changes.rbegin(); it != changes.rend() && rows.size() < limit; ++it) rows.push_back(*it);
    return Reply::json(200, Json{{"ledger", std::move(rows)}});
}

Reply GatewaySim::State::credits_ledger(const RecordedRequest& r) {
    const std::size_t limit = limit_param(r.target);
    // Holds are named hold_<n>; newest first by that number.
    std::vector<const CreditHoldRecord*> list;
    // Pointers into the map are enough, as mu is held until the answer is built.
    for (const auto& [id, h] : holds) list.push_back(&h);
    // Compared as numbers, because the map's text order puts hold_10 before hold_2.
    auto seq = [](const CreditHoldRecord* h) { return std::stoull(h->id.substr(h->id.find('_') + 1)); };
    std::sort(list.begin(), list.end(), [&](auto* a, auto* b) { return seq(a) > seq(b); });
    Json entries = Json::array();
    for (const auto* h : list) {
        if (entries.size() >= limit) break;
        const bool held = h->status == "held";
        entries.push_back(Json{{"id", "entry_" + h->id},
                               {"kind", "credit_hold"},
                               {"detail", Json{{"hold_id", h->id},
                                               {"local_run_id", h->local_run_id},
                                               {"status", h->status},
                                               {"frozen_credits", held ? h->held_credits : 0},
                                               {"spent_credits", h->spent_credits},
                                               {"refunded_credits", h->refunded_credits}}}});
    }
    return Reply::json(200, Json{{"entries", std::move(entries)}});
}

// Uses the same rounding as create_hold, so the estimate equals the later hold: 125 s at 2 credits
// a minute gives 3 minutes and 6 credits. Unlike there, a duration of 0 is refused.
Reply GatewaySim::State::estimate(const RecordedRequest& r) {
    const Json body = r.json();
    const Json& duration = member(body, "duration_seconds");
    if (!duration.is_number() || !(duration.get<double>() > 0))
        return Reply::json(422, Json{{"detail", "duration_seconds must be a positive number"}});
    const auto minutes = static_cast<std::int64_t>(std::max(1.0, std::ceil(duration.get<double>() / 60.0)));
    return Reply::json(200, Json{{"duration_seconds", duration},
                                 {"billed_minutes", minutes},
                                 {"price_credits_per_min", options.credits_per_minute},
                                 {"hold_credits", minutes * options.credits_per_minute}});
}

// Opens a pending order with amount and credits copied from the product. The balance stays as it
// is until mark_order_paid.
Reply GatewaySim::State::pay_create(const RecordedRequest& r) {
    const Json body = r.json();
    const Json& product = member(body, "product_id");
    if (!product.is_string()) return Reply::json(422, Json{{"detail", "product_id required"}});
    const auto it = options.products.find(product.get<std::string>());
    if (it == options.products.end()) return Reply::json(404, Json{{"detail", "unknown product"}});
    TopupOrder o;
    o.id = fmt::format("order_{}", next_id++);
    o.product_id = it->first;
    o.status = "pending";
    o.amount_cny = it->second.first;
    o.credits = it->second.second;
    orders[o.id] = o;
    return Reply::json(200, Json{{"order_id", o.id},
                                 {"qr_code", "https://pay.velmora.invalid/qr/" + o.id},
                                 {"status", o.status},
                                 {"amount_cny", o.amount_cny},
                                 {"credits", o.credits}});
}

Reply GatewaySim::State::pay_status(const RecordedRequest& r) {
    // classify gives this route only for four segments, so index 3 exists.
    const auto it = orders.find(r.segments[3]);
    if (it == orders.end()) return Reply::json(404, Json{{"detail", "order not found"}});
    const TopupOrder& o = it->second;
    return Reply::json(200, Json{{"order_id", o.id}, {"status", o.status}, {"amount_cny", o.amount_cny}, {"credits", o.credits}});
}

void GatewaySim::set_activation_required(std::optional<bool> required) {
    std::lock_guard lock(state_->mu);
    state_->activation_required = required;
}

void GatewaySim::set_latest_update(Json reply) {
    std::lock_guard lock(state_->mu);
    state_->latest_update = std::move(reply);
}

std::optional<TopupOrder> GatewaySim::order(const std::string& id) const {
    std::lock_guard lock(state_->mu);
    const auto it = state_->orders.find(id);
    if (it == state_->orders.end()) return std::nullopt;
    return it->second;
}

// Only a pending order can be paid, so a second call returns false and the credits are granted
// once.
bool GatewaySim::mark_order_paid(const std::string& id) {
    std::lock_guard lock(state_->mu);
    const auto it = state_->orders.find(id);
    if (it == state_->orders.end() || it->second.status != "pending") return false;
    it->second.status = "paid";
    state_->credits += it->second.credits;
    state_->note_change(it->second.credits, "payment_grant", "order", id);
    return true;
}

std::vector<Json> GatewaySim::balance_changes() const {
    std::lock_guard lock(state_->mu);
    return state_->changes;
}

std::string GatewaySim::refused_url() {
    // Bind a free loopback port, note it and close it: nothing listens there afterwards.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose, so the number has to be read back with getsockname.
    addr.sin_port = 0;
    int port = 9;  // discard: refused on a machine without the service
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return fmt::format("http://127.0.0.1:{}", port);
}

GatewaySim::GatewaySim(GatewaySimOptions options) : state_(std::make_unique<State>(std::move(options))) {
    // The handlers keep this raw pointer. The State lives on the heap and the destructor stops the
    // server before freeing it, so the pointer stays valid for them.
    State* s = state_.get();
    // The server is not running yet, so no lock is needed. The row makes the ledger begin with the
    // opening balance.
    if (s->options.registration_grant && s->credits > 0) s->note_change(s->credits, "registration_grant");
    // A delayed or held reply occupies its worker thread while it waits, so the pool size limits
    // how many can wait while other requests are still served. The server takes ownership of the
    // returned pool.
    s->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
    // One handler takes every path, so requests without a matching route are recorded too.
    s->server.Get(".*", handler);
    s->server.Post(".*", handler);
    s->server.Put(".*", handler);
    s->server.Delete(".*", handler);
}

GatewaySim::~GatewaySim() { stop(); }

// Returns true at once if already started. The port is bound here and not on the thread, so port()
// is valid and a failure can be reported when this returns; why may be null.
bool GatewaySim::start(std::string* why) {
    State& s = *state_;
    if (s.thread.joinable()) return true;
    if (s.options.port == 0) {
        s.port = s.server.bind_to_any_port("127.0.0.1");
    } else {
        s.port = s.server.bind_to_port("127.0.0.1", s.options.port) ? s.options.port : -1;
    }
    if (s.port <= 0) {
        if (why) *why = fmt::format("cannot bind 127.0.0.1:{}", s.options.port);
        return false;
    }
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    // stop() only reaches a server that is already running; wait for that (bounded).
    for (int i = 0; i < 500 && !s.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

// The order matters: waiting handlers must be woken first, since the server thread ends only after
// its workers do, and a held reply could keep join() waiting for minutes. A second call finds no
// joinable thread and does nothing more.
void GatewaySim::stop() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        // Set under mu so that a handler between checking its condition and going to sleep cannot
        // miss the change.
        s.stopping = true;
    }
    s.stop_cv.notify_all();
    if (s.thread.joinable()) {
        s.server.stop();
        s.thread.join();
    }
}

int GatewaySim::port() const { return state_->port; }
// Useful after start() has succeeded; until then the port is 0.
std::string GatewaySim::base_url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }
const std::string& GatewaySim::token() const { return state_->options.token; }

// Replies are used in the order they were queued, each by one request on that route. A scripted
// reply that is not usual() skips the token check and leaves credits, holds and accounts alone.
void GatewaySim::queue(Route route, Reply reply) {
    std::lock_guard lock(state_->mu);
    state_->queued[route].push_back(std::move(reply));
}

// Frees the replies held for requests recorded so far. A request that arrives later notes the new
// count and waits for the next call.
void GatewaySim::release_held() {
    {
        std::lock_guard lock(state_->mu);
        ++state_->releases;
    }
    state_->stop_cv.notify_all();
}

std::vector<RecordedRequest> GatewaySim::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->recorded;
}

std::vector<RecordedRequest> GatewaySim::requests(Route route) const {
    std::lock_guard lock(state_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : state_->recorded)
        if (r.route == route) out.push_back(r);
    return out;
}

// Forgets only the record; queued replies, holds and jobs stay.
void GatewaySim::clear_requests() {
    std::lock_guard lock(state_->mu);
    state_->recorded.clear();
}

// Sets the balance without a ledger row, so the next row's balance_after need not follow from the
// one before.
void GatewaySim::set_credits(std::int64_t credits) {
    std::lock_guard lock(state_->mu);
    state_->credits = credits;
}

std::int64_t GatewaySim::credits() const {
    std::lock_guard lock(state_->mu);
    return state_->credits;
}

void GatewaySim::set_whole_episode_enabled(bool enabled) {
    std::lock_guard lock(state_->mu);
    state_->whole_episode_enabled = enabled;
}

std::optional<CreditHoldRecord> GatewaySim::hold(const std::string& id) const {
    std::lock_guard lock(state_->mu);
    const auto it = state_->holds.find(id);
    if (it == state_->holds.end()) return std::nullopt;
    return it->second;
}

std::vector<CreditHoldRecord> GatewaySim::holds() const {
    std::lock_guard lock(state_->mu);
    std::vector<CreditHoldRecord> out;
    for (const auto& [id, h] : state_->holds) out.push_back(h);
    return out;
}

std::string GatewaySim::add_hold(std::int64_t held_credits, const std::string& local_run_id) {
    std::lock_guard lock(state_->mu);
    return state_->add_hold(held_credits, local_run_id);
}

// Adds a job or replaces the one with the same job_id. No queue timer is started for it.
void GatewaySim::put_job(Json job) {
    std::lock_guard lock(state_->mu);
    // Copied out before job is moved into the map.
    const std::string id = member(job, "job_id").is_string() ? job["job_id"].get<std::string>() : std::string();
    state_->job_final_ops.erase(id);
    state_->jobs[id] = std::move(job);
}

// Sets the status as given, without the rules of video_job. Only expired closes the job's hold,
// with a full refund; other values leave the hold as it is.
bool GatewaySim::set_job_status(const std::string& id, const std::string& status) {
    std::lock_guard lock(state_->mu);
    const auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return false;
    it->second["status"] = status;
    if (status != "queued") {
        it->second.erase("queue_position");
        state_->queued_at.erase(id);
    }
    if (status == "expired") state_->release_job_hold(it->second, "expired_refund");
    return true;
}

std::optional<Json> GatewaySim::job(const std::string& id) const {
    std::lock_guard lock(state_->mu);
    // Lets a timed job move on here too, so a test sees the current status without sending a
    // request.
    state_->advance_queue();
    const auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return std::nullopt;
    return it->second;
}

// Finds the job made by a create call from its business_operation_id; put_job adds no entry here.
std::optional<std::string> GatewaySim::job_for_operation(const std::string& business_operation_id) const {
    std::lock_guard lock(state_->mu);
    const auto it = state_->job_by_operation.find(business_operation_id);
    if (it == state_->job_by_operation.end()) return std::nullopt;
    return it->second;
}

// True for accounts given in the options and for those registered since.
bool GatewaySim::has_account(const std::string& email) const {
    std::lock_guard lock(state_->mu);
    return state_->options.accounts.count(email) > 0;
}

}  // namespace velmora::testsupport
