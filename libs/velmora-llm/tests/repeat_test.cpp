#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "velmora/llm/billing.hpp"
#include "velmora/llm/repeat.hpp"
#include "velmora/llm/video_jobs.hpp"

using namespace velmora;
using namespace velmora::llm;
using namespace velmora::llm::test;
using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::Route;
using core::Json;

namespace {

LlmError transport(TransportKind kind) { return LlmError::http({kind, "x"}); }

}  // namespace

TEST(RepeatRule, WhatIsRepeated) {
    const std::pair<LlmError, bool> cases[] = {
        {transport(TransportKind::Timeout), true},
        {transport(TransportKind::Connect), true},
        {transport(TransportKind::Other), true},
        {transport(TransportKind::BrokenBody), true},
        {LlmError::status_error(500, ""), true},
        {LlmError::status_error(503, ""), true},
        {LlmError::gateway_job(502, "BAD_GATEWAY", ""), true},
        {LlmError::status_error(404, ""), false},
        {LlmError::status_error(499, ""), false},
        {LlmError::gateway_job(409, "JOB_NOT_RUNNING", ""), false},
        {LlmError::gateway_job(402, "INSUFFICIENT_BALANCE", ""), false},
        {LlmError::missing_hold(), false},
        {LlmError::invalid_response("bad body"), false},
    };
    for (const auto& [error, repeated] : cases) EXPECT_EQ(is_repeatable(error), repeated) << error.display();
}

class Repeats : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        env.set("VELMORA_TEST_REPEAT_WAIT_MS", "1");
    }
    LlmClient gateway() {
        LlmClientConfig c;
        c.provider = LlmProvider::Gateway;
        c.proxy_url = sim.base_url();
        c.user_token = sim.token();
        c.api_key = sim.token();
        // Every try ends within 3 s: a reply later than that is lost.
        c.connect_timeout_s = c.read_timeout_s = c.write_timeout_s = c.pool_timeout_s = 3;
        return LlmClient::create(c).value();
    }
    BillingClient billing() { return std::move(**BillingClient::from_llm_client(gateway())); }
    VideoJobClient jobs() { return VideoJobClient::create(gateway()).value(); }

    static std::string key_of(const RecordedRequest& r) {
        const Json body = r.json();
        if (body.contains("idempotency_key")) return body["idempotency_key"].get<std::string>();
        return body.value("business_operation_id", "");
    }
};

TEST_F(Repeats, TheWaitsAreOneTwoAndFourSecondsUnlessATestShortensThem) {
    env.unset("VELMORA_TEST_REPEAT_WAIT_MS");
    const std::vector<std::chrono::milliseconds> real = {1s, 2s, 4s};
    EXPECT_EQ(RepeatRule{}.waits, real);
    EXPECT_EQ(RepeatRule::from_env().waits, real);
    EXPECT_EQ(billing().repeat_rule().waits, real);
    EXPECT_EQ(jobs().repeat_rule().waits, real);
    EXPECT_FALSE(billing().repeat_rule().limit);
    EXPECT_EQ(billing().with_limit(15s).repeat_rule().limit, 15s);
    for (const char* bad : {"", "x", "-5", "10ms", "999999"}) {
        env.set("VELMORA_TEST_REPEAT_WAIT_MS", bad);
        EXPECT_EQ(RepeatRule::from_env().waits, real) << bad;
    }
    env.set("VELMORA_TEST_REPEAT_WAIT_MS", "10");
    EXPECT_EQ(RepeatRule::from_env().waits, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms}));

    // One failure with the real waits: the repeat comes after the first one.
    env.unset("VELMORA_TEST_REPEAT_WAIT_MS");
    const std::string hold = sim.add_hold(10);
    sim.queue(Route::CreditSettle, Reply::error(500, "DOWN", "down"));
    auto settled = billing().settle_hold(hold, "settle:r");
    ASSERT_TRUE(settled) << settled.error().display();
    EXPECT_EQ(sim.requests(Route::CreditSettle).size(), 2u);
}

// A hold operation whose first try fails is sent again with the same key; the stand-in's ledger
// shows the one hold in its final state.
TEST_F(Repeats, HoldOperationsAreRepeatedWithTheSameKey) {
    struct Case {
        const char* what;
        Reply reply;
    };
    const Case faults[] = {
        {"acted, then the connection closed", Reply::usual().dropped_after()},
        {"acted, answered after the time-out", Reply::usual().after(10s)},
        {"connection closed before acting", Reply::dropped()},
        {"500", Reply::error(500, "DOWN", "down")},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        const BillingClient b = billing();
        const std::string run = "run-" + std::to_string(sim.holds().size());
        sim.clear_requests();
        sim.queue(Route::CreditHold, f.reply);
        auto created = b.create_hold(run, 0, 30);
        ASSERT_TRUE(created) << created.error().display();
        sim.queue(Route::CreditSettle, f.reply);
        auto settled = b.settle_hold(created->hold.id, "settle:" + run);
        ASSERT_TRUE(settled) << settled.error().display();
        EXPECT_EQ(settled->hold.status, "settled");
        sim.queue(Route::CreditCancelHold, f.reply);
        EXPECT_TRUE(b.cancel_hold(created->hold.id, "cancel:" + run, false));
        for (const Route route : {Route::CreditHold, Route::CreditSettle, Route::CreditCancelHold}) {
            const auto tries = sim.requests(route);
            ASSERT_EQ(tries.size(), 2u) << testsupport::route_name(route);
            EXPECT_EQ(tries[1].body, tries[0].body);
        }
        EXPECT_EQ(key_of(sim.requests(Route::CreditHold)[1]), "hold:" + run + ":0");
        EXPECT_EQ(sim.hold(created->hold.id)->status, "settled");
    }
    std::size_t runs = 0;
    for (const auto& h : sim.holds()) runs += h.local_run_id.starts_with("run-");
    EXPECT_EQ(runs, std::size(faults)) << "a repeated create made a second hold";
}

TEST_F(Repeats, ThreeRepeatsAtMostAndNoneForARefusal) {
    const BillingClient b = billing();
    for (int i = 0; i < 4; ++i) sim.queue(Route::CreditSettle, Reply::error(503, "BUSY", "busy"));
    auto settled = b.settle_hold("h1", "settle:r");
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().status, 503);
    EXPECT_EQ(sim.requests(Route::CreditSettle).size(), 4u);

    sim.clear_requests();
    sim.set_credits(5);
    auto refused = b.create_hold("poor", 0, 600);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 402);
    sim.queue(Route::CreditCancelHold, Reply::text(428, "no hold"));
    EXPECT_FALSE(b.cancel_hold("h1", "cancel:r", false));
    EXPECT_EQ(sim.requests().size(), 2u) << "a 4xx is the gateway's answer";

    // The recovery budget carries no key and is asked once.
    sim.clear_requests();
    sim.queue(Route::RecoveryBudget, Reply::error(500, "DOWN", "down"));
    EXPECT_FALSE(b.recovery_budget("h1", 10, 1, 1));
    EXPECT_EQ(sim.requests().size(), 1u);
}

TEST_F(Repeats, ALimitEndsTheOperationRepeatsIncluded) {
    // Without the limit this would wait the client's 3 s per try, four times.
    sim.queue(Route::CreditCancelHold, Reply::dropped().after(60s));
    auto cancelled = billing().with_limit(1500ms).cancel_hold("h1", "cancel:r", true);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, LlmError::Kind::Http);
    EXPECT_TRUE(cancelled.error().transport.is_timeout()) << cancelled.error().display();
    EXPECT_EQ(sim.requests(Route::CreditCancelHold).size(), 1u) << "no time was left for a repeat";
}

TEST_F(Repeats, JobCallsWithAnOperationIdAreRepeatedReadsAndHeartbeatsAreNot) {
    const VideoJobClient c = jobs();
    const CreateVideoJobRequest create{"op-1", 95.5, 12, "linux", "0.4.26"};
    sim.queue(Route::VideoJobCreate, Reply::usual().dropped_after());
    auto created = c.create_job(create);
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_EQ(sim.requests(Route::VideoJobCreate).size(), 2u);
    EXPECT_EQ(sim.job_for_operation("op-1"), created->job_id) << "the repeat answered the job made first";

    sim.set_job_status(created->job_id, "starting");
    sim.queue(Route::VideoJobStart, Reply::usual().dropped_after());
    auto started = c.start_job(created->job_id, "start:op-1");
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->status, VideoJobStatus::Running);
    sim.queue(Route::VideoJobFinish, Reply::error(500, "DOWN", "down"));
    EXPECT_TRUE(c.fail_job(created->job_id, "finish:x", std::string("CODE"), std::string("boom")));
    sim.put_job(Json{{"job_id", "j2"}, {"status", "running"}});
    sim.queue(Route::VideoJobFinish, Reply::dropped());
    EXPECT_TRUE(c.finish_job("j2", "finish:j2"));
    sim.put_job(Json{{"job_id", "j3"}, {"status", "queued"}});
    sim.queue(Route::VideoJobCancel, Reply::usual().dropped_after());
    EXPECT_TRUE(c.cancel_job("j3", "cancel:j3"));
    for (const Route route : {Route::VideoJobStart, Route::VideoJobFinish, Route::VideoJobCancel}) {
        const auto tries = sim.requests(route);
        ASSERT_GE(tries.size(), 2u) << testsupport::route_name(route);
        EXPECT_EQ(tries[1].body, tries[0].body) << testsupport::route_name(route);
    }

    sim.clear_requests();
    sim.queue(Route::VideoJobGet, Reply::error(500, "DOWN", "down"));
    EXPECT_FALSE(c.get_job("j3"));
    sim.put_job(Json{{"job_id", "j4"}, {"status", "running"}});
    sim.queue(Route::VideoJobHeartbeat, Reply::dropped());
    EXPECT_FALSE(c.send_heartbeat("j4", "start:op"));
    EXPECT_EQ(sim.requests().size(), 2u);
}
