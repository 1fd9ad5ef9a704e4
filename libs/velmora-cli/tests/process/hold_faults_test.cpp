// Credit holds under network faults and Ctrl-C, as a user meets them: the built engine runs
// `process` against the gateway stand-in while one hold request fails, loses its reply or is
// interrupted. Whatever happens, no hold the gateway made stays "held" (only a cancellation the
// gateway never acts on can leave one), and the exit code and last lines say what happened.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
        Fault{"FailJobActedThenDropped", Route::VideoJobFinish, Reply::usual().dropped_after(), true, true}),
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
// time-out (240 s here): it ends with 131 once the cancellation's limit has passed, or at once on a
// second interrupt.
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
        EXPECT_EQ(held_holds().size(), 1u) << "the gateway never acted on the cancellation";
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

// A settlement whose outcome is still unknown 15 s after Ctrl-C: 131 and one line naming the hold.
TEST_F(HoldFaults, CtrlCWhileTheSettlementStaysUnknownEndsWith131) {
    // The gateway settles on the first request; every answer comes after the engine's time-out.
    for (int i = 0; i < 4; ++i) sim->queue(Route::CreditSettle, Reply::usual().after(kLate));
    Child engine = start_process(args());
    ASSERT_TRUE(wait_for(Route::CreditSettle));
    ::kill(engine.pid(), SIGINT);
    auto r = engine.finish(kGuard);
    ASSERT_EQ(r.code, 131) << r.out << r.err;
    const std::string hold = sim->requests(Route::CreditSettle).at(0).json()["hold_id"];
    const auto errors = error_lines(r.err);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_NE(errors[0].find(hold), std::string::npos) << errors[0];
    EXPECT_TRUE(sim->requests(Route::CreditCancelHold).empty());
    EXPECT_TRUE(held_holds().empty());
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

// A create reply no gateway sends: its hold is cancelled before the run fails.
TEST_F(HoldFaults, AnImplausibleHoldReplyCancelsThatHold) {
    struct Case {
        const char* what;
        Json held_credits;  // null: the key is left out
        std::string message;
    };
    const Case cases[] = {
        {"negative", Json(-99999999999LL), "reports negative held_credits -99999999999"},
        {"missing", Json(), "is held without held_credits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim = std::make_unique<testsupport::GatewaySim>();
        ASSERT_NO_FATAL_FAILURE(start_gateway(*sim));
        fs::remove_all(out_root());
        const std::string hold = sim->add_hold(20);
        Json reply{{"id", hold}, {"status", "held"}, {"spent_credits", 0}, {"refunded_credits", 0}};
        if (!c.held_credits.is_null()) reply["held_credits"] = c.held_credits;
        sim->queue(Route::CreditHold, Reply::json(200, Json{{"hold", reply}, {"idempotent", false}, {"already_final", false}}));
        auto r = start_process(args()).finish(kGuard);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("error: Velmora Gateway hold failed: invalid LLM response: credit hold " + hold + " " + c.message),
                  std::string::npos)
            << r.err;
        const auto cancels = sim->requests(Route::CreditCancelHold);
        ASSERT_EQ(cancels.size(), 1u);
        EXPECT_EQ(key_of(cancels[0]), "cancel:" + run_id() + ":invalid-hold");
        EXPECT_EQ(cancels[0].json()["reason"], "failure");
        EXPECT_EQ(cancels[0].json()["hold_id"], hold);
        EXPECT_TRUE(held_holds().empty());
        EXPECT_TRUE(sim->requests(Route::Transcriptions).empty()) << "the run went on";
    }
}

}  // namespace
}  // namespace velmora::cli::testing
