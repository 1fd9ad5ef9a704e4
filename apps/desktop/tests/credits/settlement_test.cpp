/*
 * Checks how the credit ledger is turned into a sentence about what a run cost. settlement_message
 * searches a reply for the run's ids, candidate_ids cleans those ids, and fetch_run_ledger joins
 * both with a request to the simulated gateway. Every doubt, from a missing id to a broken reply,
 * ends in the same unconfirmed outcome. Unlike the transaction list, this query leaves the stored
 * session in place even after a 401.
 */
#include "velmora/desktop/credits/settlement.hpp"

#include <gtest/gtest.h>

#include "auth/account_fixture.hpp"
#include "velmora/core/env.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using testing::AccountTest;
using testing::Reply;
using testing::Route;
using testing::GatewaySim;

const std::string kUnconfirmed = "暂时无法确认积分结果，请联网后到积分页核对。";

// The ids, status and amounts are read from `detail`, so each case describes its fields there.
Json entry(Json detail) { return Json{{"id", "e"}, {"detail", std::move(detail)}}; }

TEST(SettlementMessage, FirstMatchingEntryDecides) {
    // An entry matches when its hold_id or its local_run_id equals one of these.
    const std::vector<std::string> ids = {"hold_1", "run-7"};
    const Json held12 = entry(Json{{"hold_id", "hold_1"}, {"status", "held"}, {"frozen_credits", 12}});
    // The flag in the outcome is true for the cancelled run with 0 spent and 30 refunded, and
    // false in the other cases, including 0/0 and 5/25. The first matching entry is final: with an
    // unknown status it gives the unconfirmed text even though a readable held entry follows.
    // Amounts must be integers from 0 to 2^63-1, so 12.0, -1 and 9223372036854775808 are not
    // accepted, and a settled entry needs both its amounts.
    struct Case {
        const char* name;
        Json reply;
        SettlementOutcome outcome;
    } cases[] = {
        {"held", Json{{"entries", {held12}}}, {"积分尚未结算：仍冻结 12 积分，请稍后到积分页确认。", false}},
        {"cancelled 0/30",
         Json{{"entries",
               {entry(Json{{"local_run_id", "run-7"}, {"status", "cancelled"}, {"spent_credits", 0}, {"refunded_credits", 30}})}}},
         {"积分已结算：已扣 0 积分，已退 30 积分。", true}},
        {"expired 0/0",
         Json{{"entries", {entry(Json{{"hold_id", "hold_1"}, {"status", "expired"}, {"spent_credits", 0}, {"refunded_credits", 0}})}}},
         {"积分已结算：已扣 0 积分，已退 0 积分。", false}},
        {"settled 5/25",
         Json{{"entries", {entry(Json{{"hold_id", "hold_1"}, {"status", "settled"}, {"spent_credits", 5}, {"refunded_credits", 25}})}}},
         {"积分已结算：已扣 5 积分，已退 25 积分。", false}},
        {"settled without refunded", Json{{"entries", {entry(Json{{"hold_id", "hold_1"}, {"status", "settled"}, {"spent_credits", 5}})}}},
         {kUnconfirmed, false}},
        {"first match wins",
         Json{{"entries",
               {entry(Json{{"hold_id", "other"}, {"status", "held"}, {"frozen_credits", 1}}), Json{{"detail", "not an object"}},
                held12, entry(Json{{"hold_id", "hold_1"}, {"status", "settled"}, {"spent_credits", 1}, {"refunded_credits", 1}})}}},
         {"积分尚未结算：仍冻结 12 积分，请稍后到积分页确认。", false}},
        {"matching entry with unknown status stops the walk",
         Json{{"entries", {entry(Json{{"hold_id", "hold_1"}, {"status", "pending"}}), held12}}}, {kUnconfirmed, false}},
        {"fraction", Json{{"entries", {entry(Json{{"hold_id", "hold_1"}, {"status", "held"}, {"frozen_credits", 12.0}})}}},
         {kUnconfirmed, false}},
        {"negative", Json{{"entries", {entry(Json{{"hold_id", "hold_1"}, {"status", "held"}, {"frozen_credits", -1}})}}},
         {kUnconfirmed, false}},
        {"above 2^63-1",
         Json{{"entries", {entry(Json{{"hold_id", "hold_1"}, {"status", "held"}, {"frozen_credits", 9223372036854775808ull}})}}},
         {kUnconfirmed, false}},
        {"id of another type", Json{{"entries", {entry(Json{{"hold_id", 1}, {"status", "held"}, {"frozen_credits", 1}})}}},
         {kUnconfirmed, false}},
        {"no entries list", Json{{"ledger", Json::array()}}, {kUnconfirmed, false}},
        {"no match", Json{{"entries", Json::array()}}, {kUnconfirmed, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(settlement_message(c.reply, ids), c.outcome) << c.name;
}

TEST(SettlementIds, TrimmedBlankDropped) {
    // Line breaks are trimmed like spaces, blank ids disappear, and the order of the rest is kept.
    EXPECT_EQ(candidate_ids({std::string(" h "), std::string("   "), std::string("run\n")}),
              (std::vector<std::string>{"h", "run"}));
    EXPECT_TRUE(candidate_ids({}).empty());
}

class RunLedger : public AccountTest {};

TEST_F(RunLedger, AsksTheLedgerWithTheSessionAndReadsTheHold) {
    store_session();
    const std::string hold = sim.add_hold(12, "run-1");
    // Any of the three ids may be absent. The hold id is padded with spaces, so a match here also
    // proves that it was trimmed before the search.
    const auto outcome = fetch_run_ledger(settings, {" " + hold + " ", std::string("job-1"), std::nullopt});
    EXPECT_EQ(outcome.message, "积分尚未结算：仍冻结 12 积分，请稍后到积分页确认。");
    const auto reqs = sim.requests(Route::UserCreditsLedger);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/user/credits/ledger?limit=200");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + sim.token());
    EXPECT_EQ(reqs[0].header("x-velmora-client-version"), "0.4.26");
}

TEST_F(RunLedger, NoIdsOrNoSessionMeansNoRequest) {
    // No session is stored in this test. The first call has no usable id and the second has one
    // but no login, and neither may reach the gateway.
    EXPECT_EQ(fetch_run_ledger(settings, {std::string("  "), std::nullopt, std::nullopt}), settlement_unconfirmed());
    EXPECT_EQ(fetch_run_ledger(settings, {std::string("hold_1"), std::nullopt, std::nullopt}), settlement_unconfirmed());
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(RunLedger, RefusalsAndBrokenRepliesAreUnconfirmedAndClearNothing) {
    store_session();
    // The three replies are used up in this order, one for each call in the loop below.
    sim.queue(Route::UserCreditsLedger, Reply::json(401, Json{{"detail", "expired"}}));
    sim.queue(Route::UserCreditsLedger, Reply::text(200, "not json"));
    sim.queue(Route::UserCreditsLedger, Reply::dropped());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fetch_run_ledger(settings, {std::string("hold_1"), std::nullopt, std::nullopt}), settlement_unconfirmed());
    // The token must survive the 401 both in the environment and in the saved file, so a failed
    // settlement query does not sign the user out.
    EXPECT_EQ(core::env_raw("VELMORA_USER_TOKEN"), sim.token());
    EXPECT_NE(env_file().find("VELMORA_USER_TOKEN=" + sim.token()), std::string::npos);

    // A gateway that cannot be reached gives the same outcome as one that answers badly.
    env.set("VELMORA_PROXY_URL", GatewaySim::refused_url());
    EXPECT_EQ(fetch_run_ledger(settings, {std::string("hold_1"), std::nullopt, std::nullopt}), settlement_unconfirmed());
}

}  // namespace
}  // namespace velmora::desktop
