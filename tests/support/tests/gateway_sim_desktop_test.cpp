// The stand-in's desktop account routes: the ledgers follow the balance changes and holds, and a
// paid order adds its credits.
#include <gtest/gtest.h>

#include "velmora/llm/http.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::testsupport;
using core::Json;

namespace {

class DesktopRoutes : public ::testing::Test {
protected:
    DesktopRoutes() { EXPECT_TRUE(sim.start()); }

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

TEST_F(DesktopRoutes, LedgersFollowHoldsAndPayments) {
    const std::string hold = sim.add_hold(30, "run-1");
    Json order = post("/api/pay/wechat/create", Json{{"product_id", "credits_100"}});
    ASSERT_EQ(last_status, 200);
    const std::string id = order["order_id"];
    EXPECT_EQ(get("/api/pay/status/" + id)["status"], "pending");
    ASSERT_TRUE(sim.mark_order_paid(id));
    EXPECT_FALSE(sim.mark_order_paid(id));
    EXPECT_EQ(get("/api/pay/status/" + id)["status"], "paid");
    EXPECT_EQ(sim.credits(), 1000 - 30 + 100);

    const Json rows = get("/api/user/ledger?limit=1")["ledger"];
    ASSERT_EQ(rows.size(), 1u);  // newest first, cut to the limit
    EXPECT_EQ(rows[0]["delta"], 100);
    EXPECT_EQ(rows[0]["balance_after"], 1070);
    EXPECT_EQ(get("/api/user/ledger?limit=20")["ledger"].size(), 2u);

    const Json entries = get("/api/user/credits/ledger?limit=200")["entries"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["detail"]["hold_id"], hold);
    EXPECT_EQ(entries[0]["detail"]["status"], "held");
    EXPECT_EQ(entries[0]["detail"]["frozen_credits"], 30);

    EXPECT_EQ(post("/api/credits/estimate", Json{{"duration_seconds", 61.5}})["hold_credits"], 20);
    post("/api/credits/estimate", Json{{"duration_seconds", 0}});
    EXPECT_EQ(last_status, 422);
    get("/api/pay/status/nope");
    EXPECT_EQ(last_status, 404);
}

TEST_F(DesktopRoutes, UnsignedRoutesAndSettings) {
    sim.set_latest_update(Json{{"version", "0.5.0"}, {"build", 2}});
    EXPECT_EQ(get("/api/updates/latest", false)["version"], "0.5.0");
    post("/api/auth/password-reset/request", Json{{"email", "a@b.c"}}, false);
    EXPECT_EQ(last_status, 200);
    post("/api/auth/resend-activation", Json::object(), false);
    EXPECT_EQ(last_status, 401);
    EXPECT_FALSE(get("/api/user/credits").contains("activation_required"));
    sim.set_activation_required(true);
    EXPECT_EQ(get("/api/user/credits")["activation_required"], true);

    auto refused = client.get(GatewaySim::refused_url() + "/api/user/credits", {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_connect());
}

}  // namespace
