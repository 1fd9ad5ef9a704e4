// The stand-in's desktop account routes: the ledgers follow the balance changes and holds, and a
// paid order adds its credits.
#include <gtest/gtest.h>

#include "velmora/llm/http.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::testsupport;
using core::Json;

namespace {

// Gives each test a running simulator and a client. get() and post() return the parsed body and
// leave the HTTP status in last_status, so a test must check the status before its next call
// overwrites it.
class DesktopRoutes : public ::testing::Test {
protected:
    // EXPECT rather than ASSERT, because ASSERT returns from the function and GoogleTest does not
    // allow that in a constructor.
    DesktopRoutes() { EXPECT_TRUE(sim.start()); }

    // Without a reply the status is 0 and the result null. A body that is not JSON gives a
    // discarded value instead of an exception. Pass false for bearer to call a route as a
    // signed-out user.
    Json get(const std::string& path, bool bearer = true) {
        llm::HeaderSet h;
        if (bearer) h.set("Authorization", "Bearer " + sim.token());
        auto r = client.get(sim.base_url() + path, h);
        EXPECT_TRUE(r);
        last_status = r ? r->status : 0;
        return r ? Json::parse(r->body, nullptr, false) : Json();
    }
    Json post(const std::string& path, const Json& body, bool bearer = true) {
        llm::HeaderSet h;
        if (bearer) h.set("Authorization", "Bearer " + sim.token());
        auto r = client.post(sim.base_url() + path, h, body.dump());
        EXPECT_TRUE(r);
        last_status = r ? r->status : 0;
        return r ? Json::parse(r->body, nullptr, false) : Json();
    }

    GatewaySim sim;
    llm::HttpClient client = llm::HttpClient::create(llm::HttpTimeouts::fixed(5, 10)).value();
    int last_status = 0;
};

// Follows one hold and one payment through both ledgers. The account starts with 1000 credits; the
// hold takes 30 and the order adds 100, which leaves 1070.
TEST_F(DesktopRoutes, LedgersFollowHoldsAndPayments) {
    const std::string hold = sim.add_hold(30, "run-1");
    Json order = post("/api/pay/wechat/create", Json{{"product_id", "min10"}});
    ASSERT_EQ(last_status, 200);
    const std::string id = order["order_id"];
    EXPECT_EQ(get("/api/pay/status/" + id)["status"], "pending");
    ASSERT_TRUE(sim.mark_order_paid(id));
    // Marking the same order a second time is refused, so its credits are added once.
    EXPECT_FALSE(sim.mark_order_paid(id));
    EXPECT_EQ(get("/api/pay/status/" + id)["status"], "paid");
    EXPECT_EQ(sim.credits(), 1000 - 30 + 100);

    const Json rows = get("/api/user/ledger?limit=1")["ledger"];
    ASSERT_EQ(rows.size(), 1u);  // newest first, cut to the limit
    EXPECT_EQ(rows[0]["delta"], 100);
    EXPECT_EQ(rows[0]["balance_after"], 1070);
    // Two rows: the hold that took credits and the payment that added them.
    EXPECT_EQ(get("/api/user/ledger?limit=20")["ledger"].size(), 2u);

    // This ledger lists holds rather than balance changes, so the payment is absent from it and
    // one entry remains.
    const Json entries = get("/api/user/credits/ledger?limit=200")["entries"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["detail"]["hold_id"], hold);
    EXPECT_EQ(entries[0]["detail"]["status"], "held");
    EXPECT_EQ(entries[0]["detail"]["frozen_credits"], 30);

    // Ten credits for each started minute: 61.5 seconds reach into the second minute, which makes
    // 20.
    EXPECT_EQ(post("/api/credits/estimate", Json{{"duration_seconds", 61.5}})["hold_credits"], 20);
    // A duration of zero is refused as invalid input instead of being priced at nothing.
    post("/api/credits/estimate", Json{{"duration_seconds", 0}});
    EXPECT_EQ(last_status, 422);
    get("/api/pay/status/nope");
    EXPECT_EQ(last_status, 404);
}

// The packages the page offers, at their prices; the stand-in's former ids are unknown.
TEST_F(DesktopRoutes, TopUpProductsAreThePagePackages) {
    // The sums for an unknown product are unused, because the loop goes on after the status check.
    // MIN10 shows that ids are matched with their case.
    struct Case {
        const char* product;
        int status;
        std::int64_t cny, credits;
    } cases[] = {
        {"min10", 200, 10, 100}, {"min100", 200, 100, 1000}, {"min300", 200, 300, 3000},
        {"credits_100", 404, 0, 0}, {"credits_500", 404, 0, 0}, {"MIN10", 404, 0, 0},
    };
    for (const Case& c : cases) {
        const Json order = post("/api/pay/wechat/create", Json{{"product_id", c.product}});
        ASSERT_EQ(last_status, c.status) << c.product;
        if (c.status != 200) continue;
        EXPECT_EQ(order["amount_cny"], c.cny) << c.product;
        EXPECT_EQ(order["credits"], c.credits) << c.product;
        // The order's own status route must report the same credits as the reply that created it.
        EXPECT_EQ(get("/api/pay/status/" + order["order_id"].get<std::string>())["credits"], c.credits) << c.product;
    }
}

// Every balance change carries the reason code and reference the ledger page labels.
TEST(DesktopLedger, ReasonsAndReferencesOfEachChange) {
    // Takes one account through the ways its balance can change, then compares the whole ledger
    // row by row. The steps have to stay in the order of the expected table below, since each row
    // also checks the running balance.
    GatewaySimOptions options;
    // With this option the opening credits appear in the ledger as a row of their own, so the
    // balances can be added up from zero.
    options.registration_grant = true;
    GatewaySim sim(options);
    ASSERT_TRUE(sim.start());
    llm::HttpClient client = llm::HttpClient::create(llm::HttpTimeouts::fixed(5, 10)).value();
    llm::HeaderSet h;
    h.set("Authorization", "Bearer " + sim.token());
    // Here each call must succeed, so a step that fails is reported with its path and body and not
    // just as a wrong ledger later on.
    auto post = [&](const std::string& path, const Json& body) {
        auto r = client.post(sim.base_url() + path, h, body.dump());
        EXPECT_TRUE(r && r->status == 200) << path << " " << (r ? r->body : r.error().text);
        return r ? Json::parse(r->body, nullptr, false) : Json();
    };

    // An engine hold settled, one cancelled; a queued job started, cancelled; another expired; a paid order.
    const std::string settled = post("/api/credits/hold", {{"idempotency_key", "h1"}, {"local_run_id", "run-1"},
                                                           {"metadata", {{"duration_seconds", 30}}}})["hold"]["id"];
    post("/api/credits/settle", {{"hold_id", settled}, {"idempotency_key", "s1"}});
    const std::string cancelled = post("/api/credits/hold", {{"idempotency_key", "h2"}, {"local_run_id", "run-2"},
                                                             {"metadata", {{"duration_seconds", 30}}}})["hold"]["id"];
    post("/api/credits/cancel-hold", {{"hold_id", cancelled}, {"idempotency_key", "c2"}});
    // Creates a job, moves it out of the queue by hand and starts it. The 20 credits are taken at
    // the start, not at the creation, which is why each job shows a single reserve row. End one
    // job before calling this again, because an account may have one active job at a time.
    auto start_job = [&](const std::string& op) {
        const std::string id = post("/api/video-jobs", {{"business_operation_id", op}, {"duration_seconds", 61},
                                                        {"expected_hold_credits", 20}})["job"]["job_id"];
        EXPECT_TRUE(sim.set_job_status(id, "starting"));
        post("/api/video-jobs/" + id + "/start", {{"business_operation_id", "start:" + op}});
        return id;
    };
    const std::string job1 = start_job("op-1");
    post("/api/video-jobs/" + job1 + "/cancel", {{"business_operation_id", "cancel:" + job1}});
    const std::string job2 = start_job("op-2");
    ASSERT_TRUE(sim.set_job_status(job2, "expired"));
    // A job that succeeds after three model calls under its hold spends three credits.
    const std::string job3 = start_job("op-3");
    // The job carries its hold id once it has started; the model calls below name that hold in a
    // header so that they count against it.
    const std::string hold3 = (*sim.job(job3))["hold_id"];
    // A copy, so that the hold header does not go out with the later requests that use h.
    llm::HeaderSet model = h;
    model.set("X-Velmora-Hold-Id", hold3);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(client.post(sim.base_url() + "/api/gateway/chat", model, R"({"model":"m","task":"x","user":""})")->status, 200);
    post("/api/video-jobs/" + job3 + "/finish", {{"business_operation_id", "finish:" + job3}, {"status", "succeeded"}});
    const std::string order = post("/api/pay/wechat/create", {{"product_id", "min100"}})["order_id"];
    ASSERT_TRUE(sim.mark_order_paid(order));

    // Type and id are Json so that a null can be expected where a change has no reference.
    struct Row {
        std::int64_t delta;
        const char* reason;
        Json type, id;
    };
    // Oldest first, in the order of the steps above. The job that spent three of its 20 credits
    // gets 17 back, and the paid order brings the final balance to 1997.
    const std::vector<Row> expected = {
        {1000, "registration_grant", nullptr, nullptr},
        {-10, "hold_reserve", "run", "run-1"},
        {10, "settle_refund", "run", "run-1"},  // no model call was made under it
        {-10, "hold_reserve", "run", "run-2"},
        {10, "cancel_refund", "run", "run-2"},
        {-20, "hold_reserve", "run", job1},
        {20, "cancel_refund", "run", job1},
        {-20, "hold_reserve", "run", job2},
        {20, "expired_refund", "run", job2},
        {-20, "hold_reserve", "run", job3},
        {17, "settle_refund", "run", job3},
        {1000, "payment_grant", "order", order},
    };
    auto r = client.get(sim.base_url() + "/api/user/ledger?limit=200", h);
    ASSERT_TRUE(r);
    const Json rows = Json::parse(r->body, nullptr, false)["ledger"];
    ASSERT_EQ(rows.size(), expected.size()) << rows.dump();
    std::int64_t balance = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Reads the reply from its end, so that i counts from the oldest row as it does in the
        // expected table.
        const Json& row = rows[expected.size() - 1 - i];  // newest first
        const Row& want = expected[i];
        // Summed from the expected changes, so balance_after is checked against the table and not
        // against the reply's own numbers: 1000, then 990, then 1000 again.
        balance += want.delta;
        EXPECT_EQ(row["delta"], want.delta) << i;
        EXPECT_EQ(row["reason"], want.reason) << i;
        EXPECT_EQ(row["reference_type"], want.type) << i;
        EXPECT_EQ(row["reference_id"], want.id) << i;
        EXPECT_EQ(row["balance_after"], balance) << i;
    }
    // The two holds ended in different ways, and their final status has to show it even though
    // both gave credits back.
    const std::string expired_hold = (*sim.job(job2))["hold_id"];
    EXPECT_EQ(sim.hold(expired_hold)->status, "expired");
    EXPECT_EQ(sim.hold(hold3)->status, "settled");
    EXPECT_EQ(sim.hold(hold3)->spent_credits, 3);
}

// Updates and the password reset answer without a token, while resending the activation mail needs
// one.
TEST_F(DesktopRoutes, UnsignedRoutesAndSettings) {
    sim.set_latest_update(Json{{"version", "0.5.0"}, {"build", 2}});
    EXPECT_EQ(get("/api/updates/latest", false)["version"], "0.5.0");
    post("/api/auth/password-reset/request", Json{{"email", "a@b.c"}}, false);
    EXPECT_EQ(last_status, 200);
    post("/api/auth/resend-activation", Json::object(), false);
    EXPECT_EQ(last_status, 401);
    // The member is absent until activation is required, rather than present and false.
    EXPECT_FALSE(get("/api/user/credits").contains("activation_required"));
    sim.set_activation_required(true);
    EXPECT_EQ(get("/api/user/credits")["activation_required"], true);

    // A refused connection must come back as a connect error, so that callers can tell it from an
    // HTTP error status.
    auto refused = client.get(GatewaySim::refused_url() + "/api/user/credits", {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_connect());
}

}  // namespace
