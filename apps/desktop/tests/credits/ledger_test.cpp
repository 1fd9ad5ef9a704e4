/*
 * Checks the credit history from the raw ledger reply to the state and rows given to the page. The
 * first test feeds single rows to the reader; the others call credit_transactions against the
 * simulated gateway, with or without a stored session. Whatever the outcome, the caller gets a
 * state, and rows come along with Success alone. A refused login also clears the stored session,
 * which is why the order of steps in the last test matters.
 */
#include "velmora/desktop/credits/ledger.hpp"

#include <gtest/gtest.h>

#include "auth/account_fixture.hpp"
#include "velmora/core/env.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using testing::AccountTest;
using testing::GatewaySim;
using testing::Reply;
using testing::Route;

// A row may be an object or an array of four to seven values in fixed order. The reference fields
// may be null or absent; created_at may be absent but not null. When a key is repeated, the last
// value wins. Amounts must be signed 64-bit integers, so 1.5 and 9223372036854775808, which is
// 2^63, are refused.
TEST(LedgerRow, ReadingRules) {
    struct Case {
        std::string row;
        std::string page;  // "" when refused
    } cases[] = {
        {R"({"id":"a","delta":-5,"balance_after":7,"reason":"hold","reference_type":"job","reference_id":"j1","created_at":"t","x":1})",
         R"({"id":"a","delta":-5,"balanceAfter":7,"reason":"hold","referenceType":"job","referenceId":"j1","createdAt":"t"})"},
        {R"({"id":"a","delta":1,"balance_after":2,"reason":"r"})",
         R"({"id":"a","delta":1,"balanceAfter":2,"reason":"r","referenceType":null,"referenceId":null,"createdAt":""})"},
        {R"({"id":"a","id":"b","delta":1,"balance_after":2,"reason":"r"})",
         R"({"id":"b","delta":1,"balanceAfter":2,"reason":"r","referenceType":null,"referenceId":null,"createdAt":""})"},
        {R"(["a",1,2,"r"])",
         R"({"id":"a","delta":1,"balanceAfter":2,"reason":"r","referenceType":null,"referenceId":null,"createdAt":""})"},
        {R"(["a",1,2,"r",null,"x","t"])",
         R"({"id":"a","delta":1,"balanceAfter":2,"reason":"r","referenceType":null,"referenceId":"x","createdAt":"t"})"},
        {R"(["a",1,2])", ""},
        {R"(["a",1,2,"r",null,null,"t",8])", ""},
        {R"({"id":"a","delta":1,"reason":"r"})", ""},
        {R"({"id":1,"delta":1,"balance_after":2,"reason":"r"})", ""},
        {R"({"id":"a","delta":1.5,"balance_after":2,"reason":"r"})", ""},
        {R"({"id":"a","delta":9223372036854775808,"balance_after":2,"reason":"r"})", ""},
        {R"({"id":"a","delta":1,"balance_after":2,"reason":"r","created_at":null})", ""},
        {R"({"id":"a","delta":1,"balance_after":2,"reason":"r","reference_type":3})", ""},
    };
    for (const auto& c : cases) {
        // Wraps the row in a whole reply, so that one refused row shows up as a refused reply.
        const auto rows = read_ledger_reply(R"({"ledger":[)" + c.row + "]}");
        if (c.page.empty()) {
            EXPECT_FALSE(rows) << c.row;
        } else {
            ASSERT_TRUE(rows) << c.row;
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(core::to_json_compact((*rows)[0].to_json()), c.page) << c.row;
        }
    }
    // An empty list is a valid history, while a missing `ledger` key or an object in its place is
    // an error.
    EXPECT_EQ(read_ledger_reply(R"({"ledger":[]})")->size(), 0u);
    EXPECT_FALSE(read_ledger_reply(R"({"entries":[]})"));
    EXPECT_FALSE(read_ledger_reply(R"({"ledger":{}})"));
}

class Ledger : public AccountTest {};

TEST_F(Ledger, RowsFromTheStandInAndTheLimitSent) {
    store_session();
    sim.add_hold(30, "run-1");
    auto r = credit_transactions(settings, 20);
    EXPECT_EQ(r.state, TransactionsState::Success);
    ASSERT_EQ(r.transactions.size(), 1u);
    EXPECT_EQ(r.transactions[0].delta, -30);
    // The hold of 30 is booked as -30, and 970 left means the simulated account started at 1000.
    EXPECT_EQ(r.transactions[0].balance_after, 970);
    const auto req = sim.requests(Route::UserLedger).at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("authorization"), "Bearer " + sim.token());
    EXPECT_EQ(req.header("x-velmora-client-version"), "0.4.26");

    // The limit is clamped to 1 through 200 before it is sent: 0 becomes 1, while 500 and 65535
    // become 200.
    for (auto [limit, sent] : {std::pair{0, "1"}, {20, "20"}, {200, "200"}, {500, "200"}, {65535, "200"}}) {
        // Without this, at(0) would keep returning the request of an earlier round.
        sim.clear_requests();
        (void)credit_transactions(settings, static_cast<std::uint16_t>(limit));
        EXPECT_EQ(sim.requests(Route::UserLedger).at(0).target, std::string("/api/user/ledger?limit=") + sent) << limit;
    }
}

TEST_F(Ledger, AllRowsPassedUncut) {
    store_session();
    Json rows = Json::array();
    // Builds 250 short array rows, more than the 200 asked for, to show that the reply is not cut
    // down to the limit.
    for (int i = 0; i < 250; ++i) rows.push_back(Json::array({"r" + std::to_string(i), 1, i, "topup"}));
    sim.queue(Route::UserLedger, Reply::json(200, Json{{"ledger", rows}}));
    const auto r = credit_transactions(settings, 200);
    EXPECT_EQ(r.state, TransactionsState::Success);
    EXPECT_EQ(r.transactions.size(), 250u);
    EXPECT_EQ(r.transactions.back().id, "r249");
}

TEST_F(Ledger, StatesByOutcome) {
    // Without a session the answer is expired at once, and the gateway is never asked.
    EXPECT_EQ(core::to_json_compact(credit_transactions(settings, 5).to_json()),
              R"({"state":"expired","transactions":[],"cleanupFailed":false})");
    EXPECT_TRUE(sim.requests().empty());

    store_session();
    // None of these outcomes says anything about the login, so they end as Failed and leave the
    // token alone. In the last one a row without balance_after spoils the whole reply, and the
    // good row is not passed on.
    struct Case {
        const char* name;
        Reply reply;
        TransactionsState state;
    } cases[] = {
        {"500", Reply::text(500, ""), TransactionsState::Failed},
        {"404", Reply::text(404, ""), TransactionsState::Failed},
        {"not json", Reply::text(200, "rows"), TransactionsState::Failed},
        {"dropped", Reply::dropped(), TransactionsState::Failed},
        {"a bad row among good ones",
         Reply::json(200, Json{{"ledger", {Json::array({"a", 1, 2, "r"}), Json{{"id", "b"}, {"delta", 1}, {"reason", "r"}}}}}),
         TransactionsState::Failed},
    };
    for (auto& c : cases) {
        sim.queue(Route::UserLedger, c.reply);
        const auto r = credit_transactions(settings, 5);
        EXPECT_EQ(r.state, c.state) << c.name;
        EXPECT_TRUE(r.transactions.empty()) << c.name;
    }
    EXPECT_EQ(core::env_raw("VELMORA_USER_TOKEN"), sim.token());  // nothing cleared so far

    sim.queue(Route::UserLedger, Reply::text(401, ""));
    auto r = credit_transactions(settings, 5);
    EXPECT_EQ(r.state, TransactionsState::Expired);
    EXPECT_FALSE(r.cleanup_failed);
    // Clearing keeps the key in the file with an empty value.
    EXPECT_NE(env_file().find("VELMORA_USER_TOKEN=\n"), std::string::npos);

    // With the data folder blocked the saved session cannot be cleared. The state is still
    // Expired, and cleanup_failed reports the rest.
    block_data_dir();
    // The 401 before this cleared the token; unless it is put back, the call would end before it
    // reached the queued 403.
    env.set("VELMORA_USER_TOKEN", sim.token());
    sim.queue(Route::UserLedger, Reply::text(403, ""));
    r = credit_transactions(settings, 5);
    EXPECT_EQ(r.state, TransactionsState::Expired);
    EXPECT_TRUE(r.cleanup_failed);

    // Restored again for the same reason. A refused connection counts as Offline, unlike the
    // dropped one above, which is Failed.
    env.set("VELMORA_USER_TOKEN", sim.token());
    env.set("VELMORA_PROXY_URL", GatewaySim::refused_url());
    EXPECT_EQ(credit_transactions(settings, 5).state, TransactionsState::Offline);
}

}  // namespace
}  // namespace velmora::desktop
