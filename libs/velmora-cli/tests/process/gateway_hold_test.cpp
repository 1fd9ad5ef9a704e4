/*
 * Exercises the life of a credit hold against a simulated gateway: taking one or claiming a job's,
 * publishing its ids in environment variables, then settling, failing or dropping it. `SetUp`
 * starts the simulator, points the environment at it and builds the client from that. Tests queue
 * special replies for a route, call the function, and then compare three things: the returned
 * value or error text, the requests the simulator recorded with their idempotency keys, and the
 * environment. The environment is the shared state, and it must be back at the outer values once a
 * hold has ended or could not be had.
 */
#include "velmora/cli/process/gateway_hold.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "velmora/core/env.hpp"
#include "velmora/core/interrupt.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/testsupport/gateway_sim.hpp"
#include "velmora/testsupport/scoped_env.hpp"

namespace velmora::cli {
namespace {

using core::Json;
using testsupport::Reply;
using testsupport::Route;

// Each test gets its own simulator, environment and client, so queued replies and recorded
// requests do not carry over.
class GatewayHoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(core::start_interrupt_watch());  // arming needs the interrupt thread
        std::string why;
        ASSERT_TRUE(sim.start(&why)) << why;
        // Order matters: the simulator must be running before its address can be read, and
        // `gateway_client` takes no arguments, so address and token have to be in the environment
        // before it is called. The outer run id is set and the other ids are unset so that
        // restoring a value and restoring an absence are both tested.
        env.set("VELMORA_PROXY_URL", sim.base_url())
            .set("VELMORA_USER_TOKEN", sim.token())
            .set("VELMORA_RUN_ID", "outer-run")
            .unset("VELMORA_CREDIT_HOLD_ID")
            .unset("VELMORA_JOB_ID")
            .unset("VELMORA_JOB_CLAIM_ID")
            .set("VELMORA_TEST_REPEAT_WAIT_MS", "1");
        auto c = llm::gateway_client();
        ASSERT_TRUE(c) << c.error().display();
        // The client exists only after the environment is ready, hence an optional filled here
        // rather than a plain member.
        client.emplace(std::move(*c));
    }

    // Requests carry their key under one of two field names. `idempotency_key` wins when present;
    // a body with neither yields an empty string, which then fails the comparison.
    static std::string key_of(const testsupport::RecordedRequest& r) {
        const Json body = r.json();
        if (body.contains("idempotency_key")) return body["idempotency_key"].get<std::string>();
        return body.value("business_operation_id", "");
    }

    // The state from `SetUp`: the run id has its old value again, and the other three must be
    // unset.
    void expect_outer_env() {
        EXPECT_EQ(core::env_text("VELMORA_RUN_ID"), "outer-run");
        for (const char* name : {"VELMORA_CREDIT_HOLD_ID", "VELMORA_JOB_ID", "VELMORA_JOB_CLAIM_ID"})
            EXPECT_EQ(core::env_text(name), std::nullopt) << name;
    }

    testsupport::GatewaySim sim;
    testsupport::ScopedEnv env;
    // Declared last, so the client is destroyed before the environment is restored and before the
    // simulator goes.
    std::optional<llm::LlmClient> client;
};

TEST_F(GatewayHoldTest, HoldIsPublishedThenSettledAndTheVariablesRestored) {
    auto hold = acquire_gateway_hold(*client, "run-7", 90.0, std::nullopt);
    ASSERT_TRUE(hold) << hold.error().display();
    // Two levels are checked: the call did not fail, and it did deliver a hold.
    ASSERT_TRUE(*hold);
    // A reference, so that `finalized`, which settling sets on the hold itself, can be seen below.
    GatewayHold& h = **hold;
    EXPECT_EQ(h.available_before_hold, 1000);
    EXPECT_EQ(core::env_text("VELMORA_RUN_ID"), "run-7");
    EXPECT_EQ(core::env_text("VELMORA_CREDIT_HOLD_ID"), h.hold_id);
    EXPECT_EQ(sim.hold(h.hold_id)->status, "held");

    auto settled = settle_gateway_hold(h);
    ASSERT_TRUE(settled) << settled.error().display();
    EXPECT_TRUE(h.finalized);
    EXPECT_EQ(settled->hold.status, "settled");
    // Settling splits the whole hold into spent and refunded credits. For 90 seconds that is 20
    // credits, so the two parts must add up to 20.
    EXPECT_EQ(settled->spent + settled->refunded, sim.hold(h.hold_id)->held_credits);
    ASSERT_EQ(sim.requests(Route::CreditSettle).size(), 1u);
    // The key is built from the run id, so a repeated settle request is recognisable as the same
    // one.
    EXPECT_EQ(key_of(sim.requests(Route::CreditSettle)[0]), "settle:run-7");
    expect_outer_env();
}

TEST_F(GatewayHoldTest, FailingCancelsWithTheFailureReason) {
    auto hold = acquire_gateway_hold(*client, "run-8", 30.0, std::nullopt);
    ASSERT_TRUE(hold && *hold);
    // The text describes the failure for the caller; the request's `reason` is the fixed word
    // "failure".
    auto failed = fail_gateway_hold(**hold, "layer 1 broke");
    ASSERT_TRUE(failed);
    const auto cancels = sim.requests(Route::CreditCancelHold);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(key_of(cancels[0]), "cancel:run-8");
    EXPECT_EQ(cancels[0].json()["reason"], "failure");
    EXPECT_EQ(sim.hold((*hold)->hold_id)->status, "cancelled");
    expect_outer_env();
}

TEST_F(GatewayHoldTest, AHoldNotHeldIsCancelledAndTheNextAttemptTaken) {
    // One queued reply serves one request: the first create is answered "pending" and the second
    // gets the simulator's usual held hold.
    sim.queue(Route::CreditHold,
              Reply::json(200, Json{{"hold", Json{{"id", "h-pending"}, {"status", "pending"}, {"held_credits", 10},
                                                  {"spent_credits", 0}, {"refunded_credits", 0}}},
                                    {"idempotent", false}, {"already_final", false}}));
    auto hold = acquire_gateway_hold(*client, "run-9", 30.0, std::nullopt);
    ASSERT_TRUE(hold && *hold) << (hold ? "" : hold.error().display());
    EXPECT_NE((*hold)->hold_id, "h-pending");
    const auto creates = sim.requests(Route::CreditHold);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(key_of(creates[0]), "hold:run-9:0");
    // The number at the end counts attempts. A new attempt needs a new key, because the old one
    // stands for the hold that was just given up.
    EXPECT_EQ(key_of(creates[1]), "hold:run-9:1");
    const auto cancels = sim.requests(Route::CreditCancelHold);
    ASSERT_EQ(cancels.size(), 1u);
    // The cancellation carries the number of the attempt it undoes, so it cannot be mistaken for
    // the run's own final `cancel:run-9`.
    EXPECT_EQ(key_of(cancels[0]), "cancel:run-9:0");
    EXPECT_EQ(cancels[0].json()["hold_id"], "h-pending");
}

TEST_F(GatewayHoldTest, ThirtyTwoAttemptsWithoutAHeldHoldFail) {
    // Exactly as many pending replies as there are attempts, 0 to 31. A 33rd create would get a
    // usual, held reply and the call would succeed, so the test also pins the limit.
    for (int i = 0; i < 32; ++i)
        sim.queue(Route::CreditHold, Reply::json(200, Json{{"hold", Json{{"id", "p" + std::to_string(i)}, {"status", "pending"},
                                                                         {"held_credits", 1}, {"spent_credits", 0},
                                                                         {"refunded_credits", 0}}}}));
    auto hold = acquire_gateway_hold(*client, "run-x", 30.0, std::nullopt);
    ASSERT_FALSE(hold);
    EXPECT_EQ(hold.error().display(), "invalid LLM response: no active hold after 32 idempotent attempts");
    // Running out of attempts leaves no run or hold id behind.
    expect_outer_env();
}

TEST_F(GatewayHoldTest, ConfirmedCreditsMustMatchTheServer) {
    // `expected` is the amount the user confirmed; `cancel_fails` makes the clean-up request fail
    // as well.
    struct Case {
        std::int64_t expected;
        bool cancel_fails;
        std::string message;
    };
    // A 90-second video holds 2 started minutes at 10 credits.
    const std::vector<Case> cases = {
        {0, false, "invalid LLM response: confirmed hold credits must be positive"},
        {5, false, "invalid LLM response: server hold changed from confirmed 5 credits to 20 credits"},
        {5, true, "invalid LLM response: server hold changed from confirmed 5 credits to 20 credits; hold cancellation failed: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Requests are counted per case, so those of the case before have to go.
        sim.clear_requests();
        // Every try fails: the first and its three repeats.
        if (c.cancel_fails)
            for (int i = 0; i < 4; ++i) sim.queue(Route::CreditCancelHold, Reply::error(500, "BOOM", "down"));
        // Keys are derived from the run id, so a separate run per case keeps their keys apart.
        const std::string run = "run-m" + std::to_string(n++);
        auto hold = acquire_gateway_hold(*client, run, 90.0, c.expected);
        ASSERT_FALSE(hold);
        // Compared by prefix, because the third message goes on with the cancellation's own error.
        EXPECT_TRUE(hold.error().display().starts_with(c.message)) << hold.error().display();
        // A failed cancellation is repeated by the client, always with the same key.
        const auto cancels = sim.requests(Route::CreditCancelHold);
        // Even the confirmed amount 0 costs a cancellation: the check comes after the gateway has
        // made the hold, so a refusal has to give it back.
        ASSERT_EQ(cancels.size(), c.cancel_fails ? 4u : 1u);
        for (const auto& cancel : cancels) EXPECT_EQ(key_of(cancel), "cancel:" + run + ":estimate-mismatch");
        expect_outer_env();
    }
    // 90 seconds count as 2 started minutes, 2 x 10 = 20 credits, which equals the confirmed
    // figure.
    auto matching = acquire_gateway_hold(*client, "run-ok", 90.0, 20);
    EXPECT_TRUE(matching && *matching);
}

// A create reply whose credits make no sense is refused, and its hold cancelled first; "missing
// means 0" still holds for a hold that is not held.
TEST_F(GatewayHoldTest, ImplausibleHoldRepliesAreCancelledBeforeTheError) {
    // `held_credits` without a value leaves the field out of the reply, which is not the same as
    // sending 0.
    struct Case {
        std::string status;
        std::optional<std::int64_t> held_credits;
        bool cancel_fails;
        std::string message;  // empty: accepted
    };
    // A negative amount is refused whatever the status, while a missing one is refused only for a
    // hold reported as held. The {} in a message is filled with the hold's id further down.
    const std::vector<Case> cases = {
        {"held", -1, false, "invalid LLM response: credit hold {} reports negative held_credits -1"},
        {"pending", -5, false, "invalid LLM response: credit hold {} reports negative held_credits -5"},
        {"held", std::nullopt, true,
         "invalid LLM response: credit hold {} is held without held_credits; hold cancellation failed: LLM HTTP 500"},
        {"pending", std::nullopt, false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string run = "run-i" + std::to_string(n++);
        SCOPED_TRACE(run);
        sim.clear_requests();
        // The hold is really added to the simulator and the reply merely describes it badly, so
        // its status afterwards shows whether the cancellation arrived.
        const std::string made = sim.add_hold(10, run);
        Json hold{{"id", made}, {"status", c.status}};
        if (c.held_credits) hold["held_credits"] = *c.held_credits;
        sim.queue(Route::CreditHold, Reply::json(200, Json{{"hold", hold}}));
        if (c.cancel_fails)
            for (int i = 0; i < 4; ++i) sim.queue(Route::CreditCancelHold, Reply::error(500, "BOOM", "down"));
        auto acquired = acquire_gateway_hold(*client, run, 30.0, std::nullopt);
        const auto cancels = sim.requests(Route::CreditCancelHold);
        ASSERT_FALSE(cancels.empty());
        EXPECT_EQ(cancels[0].json()["hold_id"], made);
        EXPECT_EQ(cancels[0].json()["reason"], "failure");
        if (c.message.empty()) {
            ASSERT_TRUE(acquired && *acquired) << (acquired ? "" : acquired.error().display());
            // The missing amount was read as 0 and the hold passed over as merely pending, so the
            // key has the attempt number and a second create supplied the hold.
            EXPECT_EQ(key_of(cancels[0]), "cancel:" + run + ":0") << "an unused hold, not an invalid one";
            continue;
        }
        ASSERT_FALSE(acquired);
        EXPECT_TRUE(acquired.error().display().starts_with(fmt::format(fmt::runtime(c.message), made)))
            << acquired.error().display();
        for (const auto& cancel : cancels) EXPECT_EQ(key_of(cancel), "cancel:" + run + ":invalid-hold");
        // When all four tries to cancel fail, the hold stays held at the gateway, which is why the
        // error text mentions the failed cancellation.
        EXPECT_EQ(sim.hold(made)->status, c.cancel_fails ? "held" : "cancelled");
        EXPECT_EQ(sim.requests(Route::CreditHold).size(), 1u) << "no further attempt";
        expect_outer_env();
    }
}

TEST_F(GatewayHoldTest, DroppingAnOpenHoldRestoresWithoutARequest) {
    {
        auto hold = acquire_gateway_hold(*client, "run-d", 30.0, std::nullopt);
        ASSERT_TRUE(hold && *hold);
        // The moved-from object lives on until the end of the block. The check that follows proves
        // that moving does not restore the variables early.
        std::optional<GatewayHold> moved = std::move(**hold);
        EXPECT_EQ(core::env_text("VELMORA_RUN_ID"), "run-d");
        // Cleared just before the block ends, so whatever is recorded afterwards can come only
        // from the destructors.
        sim.clear_requests();
    }
    EXPECT_TRUE(sim.requests().empty());
    expect_outer_env();
}

TEST_F(GatewayHoldTest, ClaimedJobIsFinishedWithItsKey) {
    const std::string hold_id = sim.add_hold(100, "job-1");
    // The job must be running and name the same hold as the claim; `ClaimRefusals` covers what
    // happens otherwise.
    sim.put_job(Json{{"job_id", "job-1"}, {"status", "running"}, {"hold_id", hold_id}, {"hold_credits", 100}});
    auto claimed = claim_gateway_job(*client, "job-1", hold_id, "claim-1", 100);
    ASSERT_TRUE(claimed) << claimed.error().display();
    EXPECT_EQ(core::env_text("VELMORA_JOB_ID"), "job-1");
    EXPECT_EQ(core::env_text("VELMORA_JOB_CLAIM_ID"), "claim-1");
    // A claimed job has no run id of its own, so the job id takes its place.
    EXPECT_EQ(core::env_text("VELMORA_RUN_ID"), "job-1");
    EXPECT_EQ(core::env_text("VELMORA_CREDIT_HOLD_ID"), hold_id);
    // Here the figure is the 100 credits of the job's hold, not the balance of 1000 seen when a
    // new hold is taken.
    EXPECT_EQ(claimed->available_before_hold, 100);
    auto settled = settle_gateway_hold(*claimed);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->hold.status, "settled");
    // Settling a claimed hold goes through the job: one finish request, keyed by the job id, and
    // the hold is settled along with it.
    const auto finishes = sim.requests(Route::VideoJobFinish);
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(key_of(finishes[0]), "finish:job-1");
    expect_outer_env();
}

TEST_F(GatewayHoldTest, ClaimRefusals) {
    const std::string hold_id = sim.add_hold(100, "j");
    struct Case {
        Json job;
        std::optional<std::int64_t> expected;
        std::string message;  // empty: accepted
    };
    // The cases cover status, then hold id, where a missing id counts as a mismatch, then credits:
    // 90 confirmed against 100 on the job is refused.
    const std::vector<Case> cases = {
        {Json{{"job_id", "j"}, {"status", "queued"}, {"hold_id", hold_id}}, std::nullopt,
         "invalid LLM response: claimed Gateway job is not running: Queued"},
        {Json{{"job_id", "j"}, {"status", "running"}, {"hold_id", "other"}}, std::nullopt,
         "invalid LLM response: claimed Gateway job hold does not match"},
        {Json{{"job_id", "j"}, {"status", "running"}}, std::nullopt, "invalid LLM response: claimed Gateway job hold does not match"},
        {Json{{"job_id", "j"}, {"status", "running"}, {"hold_id", hold_id}, {"hold_credits", 100}}, 90,
         "invalid LLM response: server hold changed from confirmed 90 credits to 100 credits"},
        // Without hold_credits on the job there is nothing to compare.
        {Json{{"job_id", "j"}, {"status", "running"}, {"hold_id", hold_id}}, 90, ""},
    };
    for (const auto& c : cases) {
        // The same job id is used throughout, so this replaces the job of the case before.
        sim.put_job(c.job);
        auto claimed = claim_gateway_job(*client, "j", hold_id, "c", c.expected);
        if (c.message.empty()) {
            EXPECT_TRUE(claimed) << claimed.error().display();
        } else {
            ASSERT_FALSE(claimed);
            EXPECT_EQ(claimed.error().display(), c.message);
        }
    }
    // Checked after the loop, when the one accepted claim has gone out of scope and put the
    // variables back too.
    expect_outer_env();
    // Unlike `acquire_gateway_hold`, a refused claim does not cancel: the hold existed before the
    // call and is left as it was.
    EXPECT_TRUE(sim.requests(Route::CreditCancelHold).empty());
}

// The plain rule behind the mismatch errors, tested without a gateway: server credits first,
// confirmed credits second, and no value back when they agree or nothing was confirmed.
TEST(ConfirmedHoldCredits, Table) {
    EXPECT_EQ(check_confirmed_hold_credits(10, std::nullopt), std::nullopt);
    EXPECT_EQ(check_confirmed_hold_credits(10, 10), std::nullopt);
    // Positivity is checked before equality; otherwise -1 against 10 would be reported as a
    // changed hold.
    EXPECT_EQ(check_confirmed_hold_credits(10, -1), "confirmed hold credits must be positive");
    EXPECT_EQ(check_confirmed_hold_credits(10, 11), "server hold changed from confirmed 11 credits to 10 credits");
}

}  // namespace
}  // namespace velmora::cli
