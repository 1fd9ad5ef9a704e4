#pragma once
// A loopback stand-in for the makers' gateway: binds 127.0.0.1 only, records every request, serves
// replies a test queued per route, and otherwise answers like a healthy gateway with a small
// in-memory account (credits, holds, video jobs). Used by the tests of every library and the demo.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::testsupport {

enum class Route {
    Chat,                  // POST /api/gateway/chat
    ChatCompletions,       // POST /v1/chat/completions
    Transcriptions,        // POST /v1/audio/transcriptions
    WholeEpisodeEnabled,   // GET  /api/gateway/whole-episode-speaker-enabled
    WholeEpisodeSpeakers,  // POST /api/gateway/whole-episode-speakers
    UserCredits,           // GET  /api/user/credits
    CreditHold,            // POST /api/credits/hold
    CreditCancelHold,      // POST /api/credits/cancel-hold
    CreditSettle,          // POST /api/credits/settle
    RecoveryBudget,        // POST /api/credits/recovery-budget
    VideoJobGet,           // GET  /api/video-jobs/{job_id}
    VideoJobFinish,        // POST /api/video-jobs/{job_id}/finish
    VideoJobCancel,        // POST /api/video-jobs/{job_id}/cancel
    AuthLogin,             // POST /api/auth/login (no bearer token needed)
    AuthRegister,          // POST /api/auth/register (no bearer token needed)
    // Desktop account and credits.
    AuthResendActivation,  // POST /api/auth/resend-activation
    AuthPasswordReset,     // POST /api/auth/password-reset/request (no bearer token needed)
    UserLedger,            // GET  /api/user/ledger?limit=N
    UserCreditsLedger,     // GET  /api/user/credits/ledger?limit=N
    CreditEstimate,        // POST /api/credits/estimate
    PayCreate,             // POST /api/pay/wechat/create
    PayStatus,             // GET  /api/pay/status/{order_id}
    UpdatesLatest,         // GET  /api/updates/latest (no bearer token needed)
    // Desktop queued jobs.
    VideoJobCreate,     // POST /api/video-jobs (idempotent per business operation id)
    VideoJobStart,      // POST /api/video-jobs/{job_id}/start (makes the job's hold)
    VideoJobHeartbeat,  // POST /api/video-jobs/{job_id}/heartbeat
    Unknown,               // anything else (answered 404)
};
std::string_view route_name(Route route);

struct FormPart {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    Route route = Route::Unknown;
    std::string method;
    std::string target;                          // raw path and query, as sent
    std::vector<std::string> segments;           // path segments, percent-decoded one by one
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::vector<FormPart> parts;  // multipart form parts
    std::chrono::steady_clock::time_point received;

    std::optional<std::string> header(std::string_view lower_name) const;
    // The body parsed as JSON; null when it is not JSON.
    core::Json json() const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before anything is written; cut short by stop()
    bool drop_connection = false;        // close the connection without a complete response
    // The route's own answer, made (and its state changed) when the request arrives, sent after the delay.
    bool as_usual = false;
    // Sent only once the test calls release_held() (or the sim stops): a reply held for exactly as
    // long as a test needs, whatever the machine's load. A delay, if any, bounds the hold instead.
    bool held = false;

    static Reply json(int status, const core::Json& body);
    static Reply text(int status, std::string body);
    // {"detail": {"code": code, "message": message}}
    static Reply error(int status, std::string code, std::string message);
    static Reply dropped();
    // The route's own answer; with after(), a gateway that has acted but is slow to say so.
    static Reply usual();
    // A chat completion whose one choice answers `content` (usage 10 + 5 tokens).
    static Reply chat(const std::string& content);
    Reply&& after(std::chrono::milliseconds d) &&;
    Reply&& until_released() &&;
    // With usual(): the route acts, then the connection closes without the answer (a lost reply).
    Reply&& dropped_after() &&;
};

struct CreditHoldRecord {
    std::string id;
    std::string status;  // "held", "settled", "cancelled", "expired"
    std::string local_run_id;
    std::int64_t held_credits = 0;
    std::int64_t spent_credits = 0;
    std::int64_t refunded_credits = 0;

    core::Json to_json() const;
};

struct GatewaySimOptions {
    std::string token = "sim-token";  // the bearer token every request must carry
    int port = 0;                     // 0: a free port
    std::vector<std::string> transcript;  // texts handed to transcribed speech regions, in order
    std::int64_t credits = 1000;
    std::int64_t credits_per_minute = 10;  // what a hold reserves per started minute of video
    bool log = false;                      // one line per request on stderr
    // Sign-in: e-mail → password. A successful login or registration answers with `token`.
    std::map<std::string, std::string> accounts;
    std::vector<std::string> invite_codes;  // each one registers a single account
    bool open_registration = false;         // an empty invite code registers too (the page sends none)
    // Top-up products: id → (price in CNY, credits bought), the packages the page offers.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> products = {
        {"min10", {10, 100}}, {"min100", {100, 1000}}, {"min300", {300, 3000}}};
    // The opening balance shows in the ledger as the account's registration grant.
    bool registration_grant = false;
    // A created job waits this long in the queue, then starts by itself; unset: it stays queued
    // until a test moves it (set_job_status).
    std::optional<std::chrono::milliseconds> queue_time;
    // Each model answer (chat, transcription, whole-episode speakers) waits this long.
    std::chrono::milliseconds model_delay{0};
    // Model answers built from the request (its lines, shots and known characters) instead of the
    // offline fake provider's fixed ones; see demo_answers.hpp.
    bool demo_answers = false;
};

struct TopupOrder {
    std::string id;
    std::string product_id;
    std::string status;  // "pending", "paid"
    std::int64_t amount_cny = 0;
    std::int64_t credits = 0;
};

class GatewaySim {
public:
    explicit GatewaySim(GatewaySimOptions options = {});
    ~GatewaySim();
    GatewaySim(const GatewaySim&) = delete;
    GatewaySim& operator=(const GatewaySim&) = delete;

    // Binds 127.0.0.1 and serves on a background thread; false with a reason when the bind fails.
    bool start(std::string* why = nullptr);
    void stop();

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"
    const std::string& token() const;

    // Served before the default answer of the route, first in first out.
    void queue(Route route, Reply reply);
    // Sends every held reply whose request has arrived by now.
    void release_held();
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(Route route) const;
    void clear_requests();

    void set_credits(std::int64_t credits);
    std::int64_t credits() const;
    void set_whole_episode_enabled(bool enabled);
    std::optional<CreditHoldRecord> hold(const std::string& id) const;
    std::vector<CreditHoldRecord> holds() const;
    // Adds a hold in status "held" (taken from the balance) and returns its id.
    std::string add_hold(std::int64_t held_credits, const std::string& local_run_id = "");
    // Stores a job in its wire form ({"job_id", "status", ...}), replacing one with the same id.
    void put_job(core::Json job);
    std::optional<core::Json> job(const std::string& id) const;
    // The id of the job a create with this business operation id made.
    std::optional<std::string> job_for_operation(const std::string& business_operation_id) const;
    // Moves a job to another status (a test plays the queue); false when there is none.
    bool set_job_status(const std::string& id, const std::string& status);
    bool has_account(const std::string& email) const;

    // Desktop account and credits.
    // The balance reply's `activation_required`; left out while unset.
    void set_activation_required(std::optional<bool> required);
    // The reply of GET /api/updates/latest (default {"version": "0.4.26"}).
    void set_latest_update(core::Json reply);
    std::optional<TopupOrder> order(const std::string& id) const;
    // Marks a pending order paid and adds its credits to the balance; false when there is none.
    bool mark_order_paid(const std::string& id);
    // The balance changes the ledger serves, oldest first.
    std::vector<core::Json> balance_changes() const;
    // "http://127.0.0.1:<port>" of a loopback port nothing listens on (a connection is refused).
    static std::string refused_url();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace velmora::testsupport
