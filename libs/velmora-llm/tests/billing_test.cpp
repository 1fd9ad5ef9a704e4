/*
 * Runs BillingClient against a simulated gateway and checks what it sends and how it reads the
 * replies. The fixture builds the client from a gateway LlmClient; tests then either queue a
 * scripted reply for a route or let the simulator answer from its own credit and hold state.
 * Requests are read back from the simulator in the order they arrived. The later tests cover a
 * whole hold from creation to cancellation, redaction of the token in error texts, and a cancel
 * sent from a copy while another request is waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim_fixture.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/billing.hpp"

using namespace velmora;
using namespace velmora::llm;
using namespace velmora::llm::test;
using testsupport::Reply;
using testsupport::Route;
using core::Json;

namespace {

// Fills the config directly, so a test can leave out the base or the token, or pass blanks.
// Without a token api_key becomes an empty string while user_token stays unset.
LlmClient gateway_record(std::optional<std::string> base, std::optional<std::string> token) {
    LlmClientConfig c;
    c.provider = LlmProvider::Gateway;
    c.proxy_url = std::move(base);
    c.user_token = token;
    c.api_key = token.value_or("");
    return LlmClient::create(c).value();
}

}  // namespace

class Billing : public SimTest {
protected:
    // The base is padded with blanks and slashes and the token with blanks, so each test that
    // starts here also depends on both being trimmed. The result has two layers: the outer one is
    // empty for a client that is not a gateway client, the inner one holds either the billing
    // client or an error.
    BillingClient billing() {
        auto b = BillingClient::from_llm_client(gateway_record("  " + sim.base_url() + "/// ", " " + sim.token() + " "));
        EXPECT_TRUE(b && *b);
        return std::move(**b);
    }
};

TEST_F(Billing, BuiltOnlyForAGatewayClientWithBaseAndToken) {
    EXPECT_EQ(billing().base_url(), sim.base_url());
    auto fake = llm_client_for_provider("fake", build_for("https://x", false));
    EXPECT_FALSE(BillingClient::from_llm_client(*fake).has_value());
    EXPECT_EQ(BillingClient::from_llm_client(gateway_record(std::nullopt, "t"))->error().display(),
              "missing environment variable VELMORA_PROXY_URL");
    // A value of blanks counts as missing and gives the same error as an absent one.
    EXPECT_EQ(BillingClient::from_llm_client(gateway_record("   ", "t"))->error().display(),
              "missing environment variable VELMORA_PROXY_URL");
    EXPECT_EQ(BillingClient::from_llm_client(gateway_record(sim.base_url(), "  "))->error().display(),
              "missing environment variable VELMORA_USER_TOKEN");
}

TEST_F(Billing, RequestBodiesAndHeaders) {
    // Set so that the header check at the end means something: these values exist in the
    // environment, yet billing requests must not carry them.
    env.set("VELMORA_CREDIT_HOLD_ID", "h-env").set("VELMORA_RUN_ID", "r-env");
    BillingClient b = billing();
    auto created = b.create_hold("r1", 3, 125.5);
    ASSERT_TRUE(created) << created.error().display();
    const std::string hold = created->hold.id;
    ASSERT_TRUE(b.cancel_hold(hold, "cancel:r1", true));
    ASSERT_TRUE(b.cancel_hold(hold, "cancel:r1", false));
    ASSERT_TRUE(b.settle_hold(hold, "settle:r1"));
    ASSERT_TRUE(b.settle_hold(hold, "settle:r1", Json{{"score", 0.9}}));
    // A scripted reply keeps this call independent of how the simulator works out a budget.
    sim.queue(Route::RecoveryBudget, Reply::text(200, R"({"max_recovery_shots":1})"));
    ASSERT_TRUE(b.recovery_budget(hold, 120, 8, 3));

    const auto reqs = sim.requests();
    // Stops the test on a wrong count, because the loop below indexes expected by request number.
    ASSERT_EQ(reqs.size(), 6u);
    // Bodies are compared as exact text, so key order and left-out fields count: settle without a
    // quality argument must not send the key at all. Run "r1" with number 3 gives the key
    // "hold:r1:3", the cancel flag chooses between "user_cancel" and "failure", and the arguments
    // 120, 8, 3 land in shots, scenes and script_segments.
    const std::pair<const char*, std::string> expected[] = {
        {"/api/credits/hold", R"({"idempotency_key":"hold:r1:3","local_run_id":"r1","metadata":{"duration_seconds":125.5}})"},
        {"/api/credits/cancel-hold", R"({"hold_id":")" + hold + R"(","idempotency_key":"cancel:r1","reason":"user_cancel"})"},
        {"/api/credits/cancel-hold", R"({"hold_id":")" + hold + R"(","idempotency_key":"cancel:r1","reason":"failure"})"},
        {"/api/credits/settle", R"({"hold_id":")" + hold + R"(","idempotency_key":"settle:r1"})"},
        {"/api/credits/settle", R"({"hold_id":")" + hold + R"(","idempotency_key":"settle:r1","quality":{"score":0.9}})"},
        {"/api/credits/recovery-budget",
         R"({"hold_id":")" + hold + R"(","plan":{"scenes":8,"script_segments":3,"shots":120}})"},
    };
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].method, "POST");
        EXPECT_EQ(reqs[i].target, expected[i].first);
        EXPECT_EQ(reqs[i].body, expected[i].second);
        EXPECT_EQ(reqs[i].header("content-type"), "application/json");
        EXPECT_EQ(reqs[i].header("authorization"), "Bearer " + sim.token());
        EXPECT_EQ(reqs[i].header("x-velmora-client-version"), "0.4.26");
        for (const char* absent : {"x-velmora-request-id", "x-velmora-hold-id", "x-velmora-run-id", "x-velmora-job-id"})
            EXPECT_FALSE(reqs[i].header(absent)) << absent;
    }
}

TEST_F(Billing, RepliesBecomeHoldOperations) {
    struct Case {
        Reply reply;
        std::int64_t held, spent, refunded;
        bool idempotent, is_final;
        std::string error;  // empty: success
        // The hold id that comes with the error: a hold the reply names, so the caller can cancel it.
        std::string named_id = "";
    };
    // Six ASCII characters and 400 three-byte ones make 406 characters. The error keeps 300 of
    // them, the tag and 294 repeats, so a cut made by bytes would show.
    std::string html = "<html>";
    for (int i = 0; i < 400; ++i) html += "付";
    // Credits at the top level win over those inside the hold: 10 is reported although the hold
    // says 12. A top-level null counts as absent. The status must be exactly "held" for an
    // operation to stay open, so " held" with a leading blank is final, and already_final closes
    // even a held one. Whole floats such as 40.0 are refused for integer fields.
    const std::vector<Case> cases = {
        {Reply::text(200, R"({"hold":{"id":"h1","status":"held","held_credits":40}})"), 40, 0, 0, false, false, ""},
        {Reply::text(200, R"({"hold":{"id":"h1","status":"settled","spent_credits":12,"refunded_credits":28},"idempotent":true})"),
         0, 12, 28, true, true, ""},
        {Reply::text(200, R"({"hold":{"id":"h1","status":"settled","spent_credits":12},"spent_credits":10,"refunded_credits":null})"),
         0, 10, 0, false, true, ""},
        {Reply::text(200, R"({"hold":{"id":"h1","status":"held"},"already_final":true,"extra":[1]})"), 0, 0, 0, false, true, ""},
        {Reply::text(200, "{\"hold\":{\"id\":\"h1\",\"status\":\" held\"}}  \n"), 0, 0, 0, false, true, ""},
        {Reply::text(200, R"({"hold":{"id":" ","status":"held"}})"), 0, 0, 0, false, false,
         "invalid LLM response: hold response missing id or status"},
        {Reply::text(200, R"({"hold":{"id":"h1","status":"held","held_credits":40.0}})"), 0, 0, 0, false, false,
         "invalid LLM response: invalid type: floating point `40.0`, expected i64", "h1"},
        {Reply::text(200, R"({"hold":{"id":"h7","status":"held","held_credits":"40"}})"), 0, 0, 0, false, false,
         "invalid LLM response: invalid type: string \"40\", expected i64", "h7"},
        {Reply::text(200, R"({"hold":{"id":"h7","status":"held","held_credits":40.5}})"), 0, 0, 0, false, false,
         "invalid LLM response: invalid type: floating point `40.5`, expected i64", "h7"},
        {Reply::text(200, R"({"hold":{"id":"h1","status":"held","held_credits":null}})"), 0, 0, 0, false, false,
         "invalid LLM response: invalid type: null, expected i64", "h1"},
        {Reply::text(200, R"({"hold":{"id":"h1"}})"), 0, 0, 0, false, false, "invalid LLM response: missing field `status`", "h1"},
        {Reply::text(200, R"({"hold":{"id":"h1","status":"  "}})"), 0, 0, 0, false, false,
         "invalid LLM response: hold response missing id or status", "h1"},
        {Reply::text(200, R"({"hold":{"id":7,"status":"held"}})"), 0, 0, 0, false, false,
         "invalid LLM response: invalid type: integer `7`, expected a string"},
        {Reply::text(200, R"({"hold":"h1"})"), 0, 0, 0, false, false,
         "invalid LLM response: invalid type: string \"h1\", expected struct CreditHold"},
        {Reply::text(200, R"({"hold":{"id":"h1","status":"held"},"idempotent":"yes"})"), 0, 0, 0, false, false,
         "invalid LLM response: invalid type: string \"yes\", expected a boolean", "h1"},
        {Reply::text(200, R"({"hold":{"id":"h1","status":"held"}} trailing)"), 0, 0, 0, false, false, "invalid LLM response: "},
        {Reply::text(402, html), 0, 0, 0, false, false, "LLM HTTP 402: " + core::truncate_chars(html, 300)},
        {Reply::text(428, "no"), 0, 0, 0, false, false, "Velmora Gateway 缺少有效冻结单，请升级客户端或检查登录状态"},
    };
    BillingClient b = billing();
    for (const auto& c : cases) {
        // All cases go through settle_hold for "h1", whatever id the reply names.
        sim.queue(Route::CreditSettle, c.reply);
        auto r = b.settle_hold("h1", "settle:r1");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.reply.body << ": " << r.error().display();
            EXPECT_EQ(r->hold.held_credits, c.held) << c.reply.body;
            EXPECT_EQ(r->spent_credits, c.spent) << c.reply.body;
            EXPECT_EQ(r->refunded_credits, c.refunded) << c.reply.body;
            EXPECT_EQ(r->idempotent, c.idempotent) << c.reply.body;
            EXPECT_EQ(r->is_final, c.is_final) << c.reply.body;
        } else {
            ASSERT_FALSE(r) << c.reply.body;
            // Only the start is compared, since reader messages go on to name the field.
            EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
            // The id must come from the reply, not from the request: replies naming "h7" yield
            // "h7" although "h1" was settled, and a blank or numeric id yields an empty string.
            EXPECT_EQ(r.error().hold_id, c.named_id) << c.reply.body;
        }
    }
}

TEST_F(Billing, RecoveryBudgetNeedsItsShotCount) {
    BillingClient b = billing();
    sim.queue(Route::RecoveryBudget, Reply::text(200, R"({"max_recovery_shots":12})"));
    auto ok = b.recovery_budget("h1", 1, 1, 1);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->max_recovery_shots, 12u);
    // Fields other than the shot count may be missing and then read as zero.
    EXPECT_EQ(ok->ratio, 0.0);
    EXPECT_EQ(ok->recovery_budget_cny, 0.0);
    // The ratio is written as an integer here and must still be accepted for a floating-point
    // field.
    sim.queue(Route::RecoveryBudget, Reply::text(200, R"({"ratio":1,"pay_cny":2.5,"max_recovery_shots":3})"));
    EXPECT_EQ(b.recovery_budget("h1", 1, 1, 1)->pay_cny, 2.5);
    const std::pair<const char*, const char*> bad[] = {
        {R"({"ratio":0.2})", "invalid LLM response: missing field `max_recovery_shots`"},
        {R"({"max_recovery_shots":-1})", "invalid LLM response: invalid value: integer `-1`, expected u64"},
        {R"({"max_recovery_shots":2,"ratio":"0.2"})", "invalid LLM response: invalid type: string \"0.2\", expected f64"},
        {R"({"max_recovery_shots":2,"max_recovery_shots":3})", "invalid LLM response: duplicate field `max_recovery_shots`"},
    };
    for (const auto& [body, error] : bad) {
        sim.queue(Route::RecoveryBudget, Reply::text(200, body));
        auto r = b.recovery_budget("h1", 1, 1, 1);
        ASSERT_FALSE(r) << body;
        EXPECT_TRUE(r.error().display().starts_with(error)) << r.error().display();
    }
    // The body is empty, so the status 428 alone has to select the MissingHold kind.
    sim.queue(Route::RecoveryBudget, Reply::text(428, ""));
    EXPECT_EQ(b.recovery_budget("h1", 1, 1, 1).error().kind, LlmError::Kind::MissingHold);
}

TEST_F(Billing, AHoldLifeAgainstTheStandIn) {
    BillingClient b = billing();
    sim.set_credits(100);
    auto held = b.create_hold("run-1", 0, 61);
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_FALSE(held->is_final);
    EXPECT_EQ(held->hold.held_credits, 20);
    // The same run and number produce the same idempotency key, so this must find the first hold
    // instead of taking another.
    EXPECT_TRUE(b.create_hold("run-1", 0, 61)->idempotent);
    auto budget = b.recovery_budget(held->hold.id, 40, 3, 1);
    ASSERT_TRUE(budget) << budget.error().display();
    EXPECT_EQ(budget->max_recovery_shots, 8u);
    auto cancelled = b.cancel_hold(held->hold.id, "cancel:run-1", true);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_final);
    EXPECT_EQ(cancelled->refunded_credits, 20);
    // Back at 100 also shows that the repeated create took nothing: a second 20 would have left 80
    // after one refund.
    EXPECT_EQ(sim.credits(), 100);
    // A cancelled hold no longer has a budget; the simulator answers with a conflict.
    auto gone = b.recovery_budget(held->hold.id, 40, 3, 1);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().display().starts_with("LLM HTTP 409: ")) << gone.error().display();
}

// The token "red" occurs inside the mark "[redacted]". Scanning the output again after a
// replacement would give "[[redacted]acted]", so each occurrence must be replaced in a single
// pass.
TEST_F(Billing, ATokenInsideTheRedactionMarkIsStillRedactedOnce) {
    env.set("VELMORA_TEST_REPEAT_WAIT_MS", "1");
    auto b = BillingClient::from_llm_client(gateway_record(sim.base_url(), "red"));
    ASSERT_TRUE(b && *b);
    // Four copies cover a first attempt and up to three repeats of the same settle.
    for (int i = 0; i < 4; ++i) sim.queue(Route::CreditSettle, Reply::text(500, "red alert, red"));
    EXPECT_EQ((*b)->settle_hold("h1", "settle:r1").error().display(), "LLM HTTP 500: [redacted] alert, [redacted]");
}

TEST_F(Billing, ACopyCancelsFromAnotherThreadDuringASlowRequest) {
    BillingClient b = billing();
    const std::string hold = sim.add_hold(10);
    sim.queue(Route::CreditSettle, Reply::text(200, R"({"hold":{"id":"h","status":"settled"}})").after(std::chrono::seconds(3)));
    std::atomic<bool> settle_returned{false};
    std::thread main_request([&] {
        (void)b.settle_hold(hold, "settle:r");
        settle_returned = true;
    });
    // Waits until the simulator has recorded the settle, for at most 500 times 10 ms, or 5
    // seconds. Without this the cancel might go out first and prove nothing about overlapping
    // requests.
    for (int i = 0; i < 500 && sim.requests(Route::CreditSettle).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const BillingClient copy = b;
    auto cancelled = copy.cancel_hold(hold, "cancel:r", true);
    // The settle reply is held back for 3 seconds. If copies shared a lock or a single busy
    // connection, the cancel would return only after it and the flag would be true.
    EXPECT_FALSE(settle_returned.load()) << "the cancel finished while the settle was still waiting";
    ASSERT_TRUE(cancelled) << cancelled.error().display();
    EXPECT_EQ(cancelled->hold.status, "cancelled");
    main_request.join();
}
