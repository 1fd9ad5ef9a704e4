// Credit holds under network faults and Ctrl-C, as a user meets them: the built engine runs
// `process` against the gateway stand-in while one hold request fails, loses its reply or is
// interrupted. Whatever happens, no hold the gateway made stays "held" (only a cancellation the
// gateway never acts on can leave one), and the exit code and last lines say what happened.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "process/process_fixture.hpp"
#include "velmora/llm/http.hpp"

namespace velmora::cli::testing {
namespace {

using core::Json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::Route;

// Later than the engine's whole-request time-out set below: the engine never sees such a reply.
constexpr auto kLate = std::chrono::seconds(30);
// A run's guard: a hung engine is killed and the test fails (not a timing figure).
constexpr auto kGuard = std::chrono::seconds(60);

std::string key_of(const RecordedRequest& r) {
    const Json body = r.json();
    if (body.contains("idempotency_key")) return body["idempotency_key"].get<std::string>();
    return body.value("business_operation_id", "");
}

// Whether `signo` still waits in the process's shared queue (the engine blocks it in every thread, so
// it stays there until the interrupt's watcher takes it).
bool still_pending(pid_t pid, int signo) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1;
    return false;
}

std::vector<std::string> error_lines(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(err))
        if (line.starts_with("error:")) out.push_back(line);
    return out;
}

class HoldFaults : public ProcessEngine {
protected:
    void SetUp() override {
        ProcessEngine::SetUp();
        // Every engine request ends within 8 s, so a late reply costs a test seconds, not minutes.
        env.set("PELLIX_LLM_CONNECT_TIMEOUT_S", "5")
            .set("PELLIX_LLM_READ_TIMEOUT_S", "8")
            .set("PELLIX_LLM_WRITE_TIMEOUT_S", "5")
            .set("PELLIX_LLM_POOL_TIMEOUT_S", "5");
    }

    std::vector<std::string> held_holds() const {
        std::vector<std::string> ids;
        for (const auto& h : sim->holds())
            if (h.status == "held") ids.push_back(h.id);
        return ids;
    }

    std::string run_id() const {
        const auto creates = sim->requests(Route::CreditHold);
        return creates.empty() ? std::string() : creates[0].json().value("local_run_id", std::string());
    }

    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        extra.insert(extra.end(), {"--skip-layer2", "--output-root", out_root().string()});
        return extra;
    }

    // Keeps the run in layer 1 (its first model call answers only after a minute).
    void hold_in_layer1() { sim->queue(Route::Chat, Reply::error(503, "SLOW", "slow").after(std::chrono::seconds(60))); }

    // A claimed job as the desktop hands it over: running, with a hold of 100 credits.
    std::vector<std::string> claim_job() {
        const std::string hold = sim->add_hold(100, "job-9");
        sim->put_job(Json{{"job_id", "job-9"}, {"status", "running"}, {"hold_id", hold}, {"hold_credits", 100}});
        return {"--gateway-job-id", "job-9", "--gateway-hold-id", hold, "--gateway-job-claim-id", "claim-9",
                "--expected-hold-credits", "100"};
    }
};

// One failure of a request that carries an idempotency key is repeated with the same key; the
// gateway answers the repeat with what it already did.
struct Fault {
    const char* name;
    Route route;
    Reply reply;
    bool run_fails = false;  // the run fails, so its hold is cancelled (or its job failed)
    bool claimed = false;    // a claimed job instead of a hold of its own
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class RepeatedRequest : public HoldFaults, public ::testing::WithParamInterface<Fault> {};

TEST_P(RepeatedRequest, EndsTheRunAsIfNothingWentWrong) {
    const Fault& f = GetParam();
    const std::vector<std::string> claim = f.claimed ? claim_job() : std::vector<std::string>{};
    if (f.run_fails) sim->queue(Route::Transcriptions, Reply::error(428, "PRECONDITION_REQUIRED", "hold required"));
    sim->queue(f.route, f.reply);
    auto r = start_process(args(claim)).finish(kGuard);
    ASSERT_EQ(r.code, f.run_fails ? 1 : 0) << r.out << r.err;

    const auto tries = sim->requests(f.route);
    ASSERT_GE(tries.size(), 2u) << "the failed request was not repeated";
    for (const auto& t : tries) EXPECT_EQ(t.body, tries[0].body) << "a repeat is the same request";
    std::string key;
    if (f.claimed) key = "finish:job-9";
    else if (f.route == Route::CreditHold) key = "hold:" + run_id() + ":0";
    else if (f.route == Route::CreditSettle) key = "settle:" + run_id();
    else key = "cancel:" + run_id();
    EXPECT_EQ(key_of(tries[0]), key);

    EXPECT_TRUE(held_holds().empty()) << "a hold stays frozen";
    const auto holds = sim->holds();
    ASSERT_EQ(holds.size(), 1u) << "a repeated create made a second hold";
    EXPECT_EQ(holds[0].status, f.run_fails ? "cancelled" : "settled");
    if (f.claimed) EXPECT_EQ(sim->job("job-9").value()["status"], f.run_fails ? "failed" : "succeeded");

    const auto lines = lines_of(r.out);
    const auto history = runs();
    ASSERT_EQ(history.size(), 1u);
    if (f.run_fails) {
        EXPECT_EQ(history[0]["status"], "failed");
        EXPECT_EQ(r.err.find("failure finalization failed"), std::string::npos) << r.err;
    } else {
        expect_in_order(lines, {"[billing] hold settled: ", "process-native completed: " + work().string()});
        EXPECT_EQ(history[0]["status"], "success");
        EXPECT_FALSE(fs::exists(work() / "error.json"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    LostOrFailed, RepeatedRequest,
    ::testing::Values(
        // The create's reply is lost: the repeat finds the hold the gateway made.
        Fault{"CreateActedThenDropped", Route::CreditHold, Reply::usual().dropped_after()},
        Fault{"CreateActedTooLate", Route::CreditHold, Reply::usual().after(kLate)},
        Fault{"CreateDropped", Route::CreditHold, Reply::dropped()},
        Fault{"Create500", Route::CreditHold, Reply::error(500, "DOWN", "down")},
        Fault{"SettleActedThenDropped", Route::CreditSettle, Reply::usual().dropped_after()},
        Fault{"SettleActedTooLate", Route::CreditSettle, Reply::usual().after(kLate)},
        Fault{"SettleDropped", Route::CreditSettle, Reply::dropped()},
        Fault{"Settle502", Route::CreditSettle, Reply::error(502, "BAD_GATEWAY", "upstream")},
        Fault{"CancelActedThenDropped", Route::CreditCancelHold, Reply::usual().dropped_after(), true},
        Fault{"CancelActedTooLate", Route::CreditCancelHold, Reply::usual().after(kLate), true},
        Fault{"CancelDropped", Route::CreditCancelHold, Reply::dropped(), true},
        Fault{"Cancel503", Route::CreditCancelHold, Reply::error(503, "BUSY", "busy"), true},
        Fault{"FinishJobActedThenDropped", Route::VideoJobFinish, Reply::usual().dropped_after(), false, true},
        Fault{"FinishJob500", Route::VideoJobFinish, Reply::error(500, "DOWN", "down"), false, true},
        Fault{"FailJobActedThenDropped", Route::VideoJobFinish, Reply::usual().dropped_after(), true, true},
        // A busy gateway is asked again too.
        Fault{"Create429", Route::CreditHold, Reply::error(429, "RATE_LIMITED", "slow down")},
        Fault{"Settle408", Route::CreditSettle, Reply::error(408, "REQUEST_TIMEOUT", "again")},
        Fault{"Cancel429", Route::CreditCancelHold, Reply::error(429, "RATE_LIMITED", "slow down"), true},
        Fault{"FinishJob429", Route::VideoJobFinish, Reply::error(429, "RATE_LIMITED", "slow down"), false, true},
        Fault{"FailJob408", Route::VideoJobFinish, Reply::error(408, "REQUEST_TIMEOUT", "again"), true, true}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// Ctrl-C while the create is out: the same create again finds (or makes) the hold, which is cancelled.
TEST_F(HoldFaults, CtrlCDuringTheCreateCancelsTheHoldItFinds) {
    struct Case {
        const char* what;
        Reply reply;
    };
    const Case cases[] = {
        {"the gateway made the hold and is slow to say so", Reply::usual().after(kLate)},
        {"the gateway has not made it", Reply::dropped().after(kLate)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim = std::make_unique<testsupport::GatewaySim>();
        ASSERT_NO_FATAL_FAILURE(start_gateway(*sim));
        fs::remove_all(out_root());
        sim->queue(Route::CreditHold, c.reply);
        Child engine = start_process(args());
        ASSERT_TRUE(wait_for(Route::CreditHold));
        ::kill(engine.pid(), SIGINT);
        auto r = engine.finish(kGuard);
        EXPECT_EQ(r.code, 130) << r.out << r.err;

        const auto creates = sim->requests(Route::CreditHold);
        ASSERT_GE(creates.size(), 2u);
        for (const auto& create : creates) EXPECT_EQ(key_of(create), "hold:" + run_id() + ":0");
        const auto cancels = sim->requests(Route::CreditCancelHold);
        ASSERT_EQ(cancels.size(), 1u);
        EXPECT_EQ(key_of(cancels[0]), "cancel:" + run_id());
        EXPECT_EQ(cancels[0].json()["reason"], "user_cancel");
        ASSERT_EQ(sim->holds().size(), 1u);
        EXPECT_EQ(sim->holds()[0].status, "cancelled");
        EXPECT_TRUE(runs().empty());
    }
}

// A cancellation the gateway never answers does not keep the engine for the client's own
// time-out (240 s here): it ends with 131 once the interrupt's limit has passed (a further SIGTERM
// changes nothing), or at once on a second Ctrl-C; either way one line names the hold left held.
TEST_F(HoldFaults, CtrlCWhileTheCancelHangsEndsWith131) {
    for (const char* name : {"PELLIX_LLM_CONNECT_TIMEOUT_S", "PELLIX_LLM_READ_TIMEOUT_S", "PELLIX_LLM_WRITE_TIMEOUT_S",
                             "PELLIX_LLM_POOL_TIMEOUT_S"})
        env.unset(name);
    for (const int second : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(second ? "second interrupt" : "no second interrupt");
        sim = std::make_unique<testsupport::GatewaySim>();
        ASSERT_NO_FATAL_FAILURE(start_gateway(*sim));
        fs::remove_all(out_root());
        hold_in_layer1();
        sim->queue(Route::CreditCancelHold, Reply::dropped().after(std::chrono::minutes(5)));
        Child engine = start_process(args());
        ASSERT_TRUE(wait_for(Route::Chat));
        ::kill(engine.pid(), SIGINT);
        ASSERT_TRUE(wait_for(Route::CreditCancelHold));
        if (second) ::kill(engine.pid(), second);
        auto r = engine.finish(kGuard);
        EXPECT_EQ(r.code, 131) << r.out << r.err;
        ASSERT_EQ(held_holds().size(), 1u) << "the gateway never acted on the cancellation";
        const auto errors = error_lines(r.err);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        // At the deadline the request's own time-out and the watchdog may both end it, each with its line.
        const std::string start = "error: Ctrl-C could not cancel credit hold " + held_holds()[0];
        const std::string end = "; it may still be held at the gateway, whose clean-up releases it";
        if (second == SIGINT) {
            EXPECT_EQ(errors[0], start + end);
        } else {
            EXPECT_TRUE(errors[0].starts_with(start) && errors[0].ends_with(end)) << errors[0];
        }
        EXPECT_TRUE(runs().empty());
    }
}

// From the settle request to the last line a Ctrl-C lets the run finish as it would have.
TEST_F(HoldFaults, CtrlCDuringTheSettlementLetsTheRunFinish) {
    // The gateway settles at once and answers after a few seconds, within the engine's time-out.
    sim->queue(Route::CreditSettle, Reply::usual().after(std::chrono::seconds(6)));
    Child engine = start_process(args());
    ASSERT_TRUE(wait_for(Route::CreditSettle));
    ::kill(engine.pid(), SIGINT);
    auto r = engine.finish(kGuard);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    expect_in_order(lines, {"[billing] hold settled: ", "process-native completed: " + work().string()});
    EXPECT_TRUE(error_lines(r.err).empty()) << r.err;
    EXPECT_TRUE(sim->requests(Route::CreditCancelHold).empty());
    EXPECT_TRUE(held_holds().empty());
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0]["status"], "success");
}

// A settlement whose outcome is still unknown 15 s after Ctrl-C, or at a second Ctrl-C: 131 and one
// line naming the hold that may still be held.
TEST_F(HoldFaults, CtrlCWhileTheSettlementStaysUnknownEndsWith131) {
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "a second Ctrl-C" : "the deadline");
        sim = std::make_unique<testsupport::GatewaySim>();
        ASSERT_NO_FATAL_FAILURE(start_gateway(*sim));
        fs::remove_all(out_root());
        // The gateway settles on the first request; every answer comes after the engine's time-out.
        for (int i = 0; i < 4; ++i) sim->queue(Route::CreditSettle, Reply::usual().after(kLate));
        Child engine = start_process(args());
        ASSERT_TRUE(wait_for(Route::CreditSettle));
        ::kill(engine.pid(), SIGINT);
        if (twice) {
            // Two signals pending at once would be one.
            for (int i = 0; i < 2000 && still_pending(engine.pid(), SIGINT); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::kill(engine.pid(), SIGINT);
        }
        auto r = engine.finish(kGuard);
        ASSERT_EQ(r.code, 131) << r.out << r.err;
        const std::string hold = sim->requests(Route::CreditSettle).at(0).json()["hold_id"];
        const auto errors = error_lines(r.err);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        EXPECT_NE(errors[0].find("settlement of credit hold " + hold), std::string::npos) << errors[0];
        EXPECT_TRUE(errors[0].ends_with("; it may still be held at the gateway, whose clean-up releases it")) << errors[0];
        EXPECT_TRUE(sim->requests(Route::CreditCancelHold).empty());
        EXPECT_TRUE(held_holds().empty());
    }
}

// A Ctrl-C cancellation answered "already final" for a hold that was settled is no cancellation.
TEST_F(HoldFaults, CtrlCThatFindsTheHoldSettledEndsWith131) {
    hold_in_layer1();
    Child engine = start_process(args());
    ASSERT_TRUE(wait_for(Route::Chat));
    // Someone else settled the run's hold meanwhile.
    ASSERT_EQ(held_holds().size(), 1u);
    const std::string hold = held_holds()[0];
    auto http = llm::HttpClient::create(llm::HttpTimeouts::fixed(5, 20));
    ASSERT_TRUE(http);
    llm::HeaderSet headers;
    headers.set("Content-Type", "application/json");
    headers.set("Authorization", "Bearer " + sim->token());
    auto settled = http->post(sim->base_url() + "/api/credits/settle", headers,
                              core::to_json_compact(Json{{"hold_id", hold}, {"idempotency_key", "settle:elsewhere"}}));
    ASSERT_TRUE(settled && settled->status == 200);
    ::kill(engine.pid(), SIGINT);
    auto r = engine.finish(kGuard);
    EXPECT_EQ(r.code, 131) << r.out << r.err;
    const auto errors = error_lines(r.err);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_NE(errors[0].find(hold), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("settled"), std::string::npos) << errors[0];
    EXPECT_EQ(key_of(sim->requests(Route::CreditCancelHold).at(0)), "cancel:" + run_id());
    EXPECT_TRUE(held_holds().empty());
}

// A create reply that names a hold but cannot be used otherwise: that hold is cancelled before the
// run fails. A create that never gave a hold id says a hold for the run may be pending.
TEST_F(HoldFaults, ACreateReplyThatNamesAHoldCancelsItElseTheErrorSaysOneMayBePending) {
    struct Case {
        const char* what;
        std::vector<Reply> replies;  // for the create; empty hold: each names the hold made for the case
        Json hold;                   // the reply's hold, "HOLD" standing for its id; null: `replies` as they are
        std::string message;
        bool names_hold = true;
    };
    const Json usual_hold{{"id", "HOLD"}, {"status", "held"}, {"spent_credits", 0}, {"refunded_credits", 0}};
    auto with = [&](const char* key, Json value) {
        Json h = usual_hold;
        if (value.is_discarded()) h.erase(key);
        else h[key] = std::move(value);
        return h;
    };
    const Case cases[] = {
        {"negative held_credits", {}, with("held_credits", Json(-99999999999LL)),
         "credit hold HOLD reports negative held_credits -99999999999"},
        {"held without held_credits", {}, usual_hold, "credit hold HOLD is held without held_credits"},
        {"held_credits as text", {}, with("held_credits", Json("40")),
         "invalid type: string \"40\", expected i64 for field `held_credits`"},
        {"held_credits null", {}, with("held_credits", Json(nullptr)), "invalid type: null, expected i64 for field `held_credits`"},
        {"held_credits a fraction", {}, with("held_credits", Json(40.5)),
         "invalid type: floating point `40.5`, expected i64 for field `held_credits`"},
        {"status missing", {}, with("status", Json(Json::value_t::discarded)), "missing field `status`"},
        {"every reply lost",
         {Reply::dropped(), Reply::dropped(), Reply::dropped(), Reply::dropped()},
         Json(),
         "HTTP request failed: ",
         false},
        {"an unreadable body", {Reply::text(200, "<html>busy</html>")}, Json(), "invalid LLM response: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim = std::make_unique<testsupport::GatewaySim>();
        ASSERT_NO_FATAL_FAILURE(start_gateway(*sim));
        fs::remove_all(out_root());
        std::string hold, message = c.message;
        if (!c.hold.is_null()) {
            hold = sim->add_hold(20);
            Json reply = c.hold;
            reply["id"] = hold;
            sim->queue(Route::CreditHold,
                       Reply::json(200, Json{{"hold", reply}, {"idempotent", false}, {"already_final", false}}));
            if (const auto at = message.find("HOLD"); at != std::string::npos) message.replace(at, 4, hold);
        }
        for (const auto& reply : c.replies) sim->queue(Route::CreditHold, reply);
        auto r = start_process(args()).finish(kGuard);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        const auto errors = error_lines(r.err);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        EXPECT_TRUE(errors[0].starts_with("error: Velmora Gateway hold failed: ")) << errors[0];
        EXPECT_NE(errors[0].find(message), std::string::npos) << errors[0];
        const std::string pending = "a credit hold for run " + run_id() + " may be pending at the gateway";
        const auto cancels = sim->requests(Route::CreditCancelHold);
        if (c.names_hold) {
            EXPECT_NE(errors[0].find("invalid LLM response: "), std::string::npos) << errors[0];
            EXPECT_EQ(errors[0].find(pending), std::string::npos) << errors[0];
            ASSERT_EQ(cancels.size(), 1u);
            EXPECT_EQ(key_of(cancels[0]), "cancel:" + run_id() + ":invalid-hold");
            EXPECT_EQ(cancels[0].json()["reason"], "failure");
            EXPECT_EQ(cancels[0].json()["hold_id"], hold);
            EXPECT_EQ(sim->hold(hold)->status, "cancelled");
        } else {
            EXPECT_NE(errors[0].find(pending), std::string::npos) << errors[0];
            EXPECT_TRUE(cancels.empty());
        }
        EXPECT_TRUE(sim->requests(Route::Transcriptions).empty()) << "the run went on";
        ASSERT_EQ(runs().size(), 1u);
        EXPECT_EQ(runs()[0]["status"], "failed");
    }
}

// Ctrl-C while the create is out and the create sent again answers with a hold it cannot read in
// full: the hold it names is cancelled. Without a hold id there is nothing to cancel: 131, and the
// line says a hold for the run may be pending.
TEST_F(HoldFaults, CtrlCCancelsTheHoldAnUnusableCreateReplyNames) {
    for (const bool names_hold : {true, false}) {
        SCOPED_TRACE(names_hold ? "names the hold" : "no hold id");
        sim = std::make_unique<testsupport::GatewaySim>();
        ASSERT_NO_FATAL_FAILURE(start_gateway(*sim));
        fs::remove_all(out_root());
        const std::string hold = sim->add_hold(20);
        const Json wire{{"id", hold}, {"status", "held"}, {"held_credits", 20}};
        sim->queue(Route::CreditHold, Reply::json(200, Json{{"hold", wire}}).until_released());
        Json unusable = wire;
        unusable["held_credits"] = "20";
        sim->queue(Route::CreditHold, names_hold ? Reply::json(200, Json{{"hold", unusable}}) : Reply::text(200, "<html>"));
        Child engine = start_process(args());
        ASSERT_TRUE(wait_for(Route::CreditHold));
        ::kill(engine.pid(), SIGINT);
        auto r = engine.finish(kGuard);
        EXPECT_EQ(r.code, names_hold ? 130 : 131) << r.out << r.err;
        const auto cancels = sim->requests(Route::CreditCancelHold);
        if (names_hold) {
            ASSERT_EQ(cancels.size(), 1u);
            EXPECT_EQ(cancels[0].json()["hold_id"], hold);
            EXPECT_EQ(key_of(cancels[0]), "cancel:" + run_id());
            EXPECT_EQ(cancels[0].json()["reason"], "user_cancel");
            EXPECT_EQ(sim->hold(hold)->status, "cancelled");
            EXPECT_TRUE(error_lines(r.err).empty()) << r.err;
        } else {
            EXPECT_TRUE(cancels.empty());
            const auto errors = error_lines(r.err);
            ASSERT_EQ(errors.size(), 1u) << r.err;
            EXPECT_NE(errors[0].find("a credit hold for run " + run_id() + " may be pending at the gateway"),
                      std::string::npos)
                << errors[0];
        }
        EXPECT_TRUE(runs().empty());
    }
}

// The first signal while the stand-in holds one request of the run. Before the run's end has begun
// it stops the run: nothing of the run goes on (no stage, request or child; no settlement, product
// or bookkeeping), the hold or job is cancelled once, and the exit code says whether that worked.
struct Interruption {
    const char* name;
    int first;   // the signal
    Route held;  // the run's request the stand-in holds when it comes
    // Queued after the held reply: the gateway's answers to the interrupt's requests.
    std::vector<std::pair<Route, Reply>> replies;
    int code = 130;
    std::size_t cancels = 1;  // requests of the cancellation, all with one key
    int second = 0;           // sent once the interrupt's first request has arrived
    bool release = true;      // the run's held request answered once the interrupt's has arrived
    bool claimed = false;
    bool pending = false;  // the one error line says a hold for the run may be pending
    const char* says = "";  // and for a hold with an id, also this
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class Interrupted : public HoldFaults, public ::testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, StopsTheRunAndCancelsOnce) {
    const Interruption& c = GetParam();
    const std::vector<std::string> claim = c.claimed ? claim_job() : std::vector<std::string>{};
    sim->queue(c.held, Reply::usual().until_released());
    for (const auto& [route, reply] : c.replies) sim->queue(route, reply);
    std::vector<std::string> words{"--product-output", "--output-root", out_root().string()};
    words.insert(words.end(), claim.begin(), claim.end());
    Child engine = start_process(words);
    ASSERT_TRUE(wait_for(c.held));
    const std::size_t before = sim->requests().size();
    ::kill(engine.pid(), c.first);

    // The interrupt's first request: the create sent again, or the cancellation.
    const Route cancel_route = c.claimed ? Route::VideoJobCancel : Route::CreditCancelHold;
    if (c.held == Route::CreditHold) {
        for (int i = 0; i < 2000 && sim->requests(Route::CreditHold).size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (c.cancels > 0) {
        ASSERT_TRUE(wait_for(cancel_route, std::chrono::seconds(30)));
    }
    if (c.second) {
        ::kill(engine.pid(), c.second);
        for (int i = 0; i < 2000 && still_pending(engine.pid(), c.second); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.release) sim->release_held();  // the run's own request answered: it must not go on
    auto r = engine.finish(kGuard);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;

    const std::string run = c.claimed ? std::string("job-9") : run_id();
    const auto all = sim->requests();
    std::size_t cancels = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
        const auto& req = all[i];
        if (req.route == Route::CreditHold) {
            EXPECT_EQ(key_of(req), "hold:" + run + ":0");
        } else if (req.route == cancel_route) {
            ++cancels;
            EXPECT_EQ(key_of(req), "cancel:" + run);
            if (!c.claimed) {
                EXPECT_EQ(req.json()["reason"], "user_cancel");
            }
        } else {
            ADD_FAILURE() << "the run went on after the signal: " << testsupport::route_name(req.route) << " " << req.target;
        }
    }
    EXPECT_EQ(cancels, c.cancels);
    // Every 131 says, once, what the gateway may still hold.
    const auto errors = error_lines(r.err);
    if (c.code == 130) {
        EXPECT_TRUE(errors.empty()) << r.err;
    } else if (c.pending) {
        ASSERT_EQ(errors.size(), 1u) << r.err;
        EXPECT_NE(errors[0].find("a credit hold for run " + run + " may be pending at the gateway"), std::string::npos)
            << errors[0];
    } else {
        ASSERT_EQ(errors.size(), 1u) << r.err;
        ASSERT_EQ(sim->holds().size(), 1u);
        const std::string hold = sim->holds()[0].id;
        const std::string line = errors[0];
        const std::string still = " may still be held at the gateway, whose clean-up releases it";
        if (c.claimed) {
            EXPECT_TRUE(line.starts_with("error: Ctrl-C could not cancel job job-9")) << line;
            EXPECT_TRUE(line.ends_with("; its credit hold " + hold + still)) << line;
        } else {
            EXPECT_TRUE(line.starts_with("error: Ctrl-C could not cancel credit hold " + hold)) << line;
            EXPECT_TRUE(line.ends_with("; it" + still)) << line;
        }
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
    }
    if (c.code == 130) {
        EXPECT_TRUE(held_holds().empty()) << "the hold stays frozen";
        if (c.claimed) {
            EXPECT_EQ(sim->job("job-9").value()["status"], "cancelled");
        }
    }

    EXPECT_TRUE(sim->requests(Route::CreditSettle).empty());
    EXPECT_TRUE(sim->requests(Route::VideoJobFinish).empty());
    EXPECT_FALSE(has_line_starting(lines_of(r.out), "process-native completed")) << r.out;
    EXPECT_FALSE(fs::exists(out_root() / "clip_output")) << "the product was published";
    EXPECT_TRUE(runs().empty());
    for (const auto& entry : fs::recursive_directory_iterator(out_root())) {
        EXPECT_NE(entry.path().filename(), "error.json") << entry.path();
        if (entry.path().filename() != "pipeline.log") continue;
        const std::string log = read_file(entry.path());
        EXPECT_EQ(log.find("process-native finished"), std::string::npos) << log;
        EXPECT_EQ(log.find("process-native failed"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    BeforeTheRunsEnd, Interrupted,
    ::testing::Values(
        // Ctrl-C in annotation while the gateway is slow to cancel or refuses at first: the run
        // must not deliver, settle or finish meanwhile.
        Interruption{"AnnotationCancelSlow", SIGINT, Route::Chat,
                     {{Route::CreditCancelHold, Reply::usual().after(std::chrono::seconds(3))}}},
        Interruption{"AnnotationCancelRefusedTwice", SIGINT, Route::Chat,
                     {{Route::CreditCancelHold, Reply::error(503, "BUSY", "busy")},
                      {Route::CreditCancelHold, Reply::error(503, "BUSY", "busy")}},
                     130, 3},
        Interruption{"ClaimedJobAnnotationCancelSlow", SIGINT, Route::Chat,
                     {{Route::VideoJobCancel, Reply::usual().after(std::chrono::seconds(3))}}, 130, 1, 0, true, true},
        Interruption{"ClaimedJobCancelRefusedTwice", SIGINT, Route::Chat,
                     {{Route::VideoJobCancel, Reply::error(503, "BUSY", "busy")},
                      {Route::VideoJobCancel, Reply::error(503, "BUSY", "busy")}},
                     130, 3, 0, true, true},
        // While the create is out: the create is sent again and what it finds cancelled; the
        // run's own create reply, answered while the cancellation is slow, leads nowhere.
        Interruption{"SigintDuringTheCreate", SIGINT, Route::CreditHold,
                     {{Route::CreditCancelHold, Reply::usual().after(std::chrono::seconds(3))}}},
        Interruption{"SigtermDuringTheCreate", SIGTERM, Route::CreditHold,
                     {{Route::CreditCancelHold, Reply::usual().after(std::chrono::seconds(3))}}},
        Interruption{"SighupDuringTheCreate", SIGHUP, Route::CreditHold,
                     {{Route::CreditCancelHold, Reply::usual().after(std::chrono::seconds(3))}}},
        // A further SIGHUP or SIGTERM while the cancellation is out is not a second Ctrl-C.
        Interruption{"SighupTwice", SIGHUP, Route::Chat, {{Route::CreditCancelHold, Reply::usual().until_released()}},
                     130, 1, SIGHUP},
        Interruption{"SigtermTwice", SIGTERM, Route::Chat, {{Route::CreditCancelHold, Reply::usual().until_released()}},
                     130, 1, SIGTERM},
        Interruption{"SighupThenSigint", SIGHUP, Route::Chat, {{Route::CreditCancelHold, Reply::usual().until_released()}},
                     131, 1, SIGINT},
        // A second Ctrl-C ends the engine at once, with the cancellation still out.
        Interruption{"SigintTwice", SIGINT, Route::Chat, {{Route::CreditCancelHold, Reply::usual().until_released()}},
                     131, 1, SIGINT},
        Interruption{"ClaimedJobSigintTwice", SIGINT, Route::Chat,
                     {{Route::VideoJobCancel, Reply::usual().until_released()}}, 131, 1, SIGINT, true, true},
        Interruption{"SigintTwiceDuringTheCreate", SIGINT, Route::CreditHold,
                     {{Route::CreditHold, Reply::usual().until_released()}}, 131, 0, SIGINT, true, false, true},
        // A cancellation that does not go through: refused, the gateway unavailable or the
        // connection closed on every repeat.
        Interruption{.name = "AnnotationCancelRefused",
                     .first = SIGINT,
                     .held = Route::Chat,
                     .replies = {{Route::CreditCancelHold, Reply::error(409, "HOLD_LOCKED", "hold is locked")}},
                     .code = 131,
                     .says = ": LLM HTTP 409: "},
        Interruption{.name = "ClaimedJobCancelRefused",
                     .first = SIGINT,
                     .held = Route::Chat,
                     .replies = {{Route::VideoJobCancel, Reply::error(409, "JOB_LOCKED", "job is locked")}},
                     .code = 131,
                     .claimed = true,
                     .says = "job is locked"},
        Interruption{.name = "AnnotationCancelUnavailable",
                     .first = SIGINT,
                     .held = Route::Chat,
                     .replies = {{Route::CreditCancelHold, Reply::error(503, "BUSY", "busy")},
                                 {Route::CreditCancelHold, Reply::error(503, "BUSY", "busy")},
                                 {Route::CreditCancelHold, Reply::error(503, "BUSY", "busy")},
                                 {Route::CreditCancelHold, Reply::error(503, "BUSY", "busy")}},
                     .code = 131,
                     .cancels = 4,
                     .says = "LLM HTTP 503: "},
        Interruption{.name = "AnnotationCancelConnectionClosed",
                     .first = SIGINT,
                     .held = Route::Chat,
                     .replies = {{Route::CreditCancelHold, Reply::dropped()},
                                 {Route::CreditCancelHold, Reply::dropped()},
                                 {Route::CreditCancelHold, Reply::dropped()},
                                 {Route::CreditCancelHold, Reply::dropped()}},
                     .code = 131,
                     .cancels = 4,
                     .says = "HTTP request failed: "},
        // One limit for the whole action, from the signal: a create held past it leaves no time
        // for a cancel; a create and a cancel each slower than half of it do not both fit.
        Interruption{"CreateHeldPastTheLimit", SIGINT, Route::CreditHold,
                     {{Route::CreditHold, Reply::usual().until_released()},
                      {Route::CreditHold, Reply::usual().until_released()},
                      {Route::CreditHold, Reply::usual().until_released()}},
                     131, 0, 0, false, false, true},
        Interruption{"CreateAndCancelShareTheLimit", SIGINT, Route::CreditHold,
                     {{Route::CreditHold, Reply::usual().after(std::chrono::seconds(8))},
                      {Route::CreditCancelHold, Reply::usual().after(std::chrono::seconds(8))}},
                     131, 1, 0, false}),
    [](const ::testing::TestParamInfo<Interruption>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::cli::testing
