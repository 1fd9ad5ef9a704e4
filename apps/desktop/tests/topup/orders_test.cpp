/*
 * Tests the top-up flow against a simulated payment gateway: creating an order, reading its QR
 * link and polling its status. The two pure helpers, id encoding and link checking, are covered by
 * tables; the rest run on the account fixture, where store_session must come before a request can
 * be sent. Queued replies stand in for the gateway's normal answer, so each table row shows which
 * message a given reply leads to.
 */
#include "velmora/desktop/topup/orders.hpp"

#include <gtest/gtest.h>

#include "auth/account_fixture.hpp"
#include "velmora/core/env.hpp"
#include "velmora/desktop/auth/session_status.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using testing::AccountTest;
using testing::GatewaySim;
using testing::Reply;
using testing::Route;

// Every UTF-8 byte outside the set is escaped, so 订 becomes three escapes. Dots are included,
// which keeps ".." from acting as a path step, and the percent sign of "%41" is escaped again
// instead of being taken as an existing escape.
TEST(OrderId, EncodingKeepsOnlyLettersDigitsUnderscoreHyphen) {
    struct Case {
        std::string id, encoded;
    } cases[] = {
        {"Ab_9-z", "Ab_9-z"}, {"a.b", "a%2Eb"}, {"x/y", "x%2Fy"}, {"订", "%E8%AE%A2"},
        {"a b", "a%20b"},     {"~", "%7E"},     {"..", "%2E%2E"}, {"%41", "%2541"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_order_id(c.id), c.encoded) << c.id;
}

TEST(QrLink, HttpsOnlyAfterTrimming) {
    struct Case {
        std::string link;
        std::optional<std::string> accepted;
    } cases[] = {
        {"https://pay.example/qr/1", "https://pay.example/qr/1"},
        {"  https://x  ", "https://x"},
        {"https://", "https://"},
        {"http://pay.example/qr/1", std::nullopt},
        {"HTTPS://pay.example", std::nullopt},
        {"", std::nullopt},
        {"https:/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(accept_qr_link(c.link), c.accepted) << c.link;
}

class Topup : public AccountTest {
protected:
    Reply create_reply(Json qr) {
        Json body{{"order_id", "o1"}, {"status", "pending"}, {"amount_cny", 10}, {"credits", 100}, {"other", 1}};
        // A discarded value is the marker for leaving qr_code out altogether; null is a real value
        // and is sent as null, so the two cases stay distinct.
        if (!qr.is_discarded()) body["qr_code"] = std::move(qr);
        return Reply::json(200, body);
    }
};

TEST_F(Topup, OrderPaidEndToEnd) {
    store_session();
    // A blank product is refused locally even with a session stored, as the empty request list
    // shows.
    EXPECT_EQ(create_topup_order(settings, "   ").error(), "请选择充值套餐");
    EXPECT_TRUE(sim.requests().empty());

    const auto order = create_topup_order(settings, "  min10 ");
    ASSERT_TRUE(order) << order.error();
    EXPECT_EQ(core::to_json_compact(order->to_json()),
              R"({"orderId":")" + order->order_id + R"(","qrCode":"https://pay.velmora.invalid/qr/)" + order->order_id +
                  R"(","status":"pending","amountCny":10,"credits":100})");
    // The refused blank call sent nothing, so the first recorded request belongs to min10, and its
    // body shows the trimmed product id.
    const auto req = sim.requests(Route::PayCreate).at(0);
    EXPECT_EQ(req.body, R"({"product_id":"min10"})");
    EXPECT_EQ(req.header("authorization"), "Bearer " + sim.token());
    EXPECT_EQ(req.header("x-velmora-client-version"), "0.4.26");

    EXPECT_EQ(query_topup_status(settings, order->order_id)->status, "pending");
    ASSERT_TRUE(sim.mark_order_paid(order->order_id));
    // The padding is removed before the id is encoded; otherwise the spaces would become %20 and
    // name another order.
    const auto paid = query_topup_status(settings, " " + order->order_id + " ");
    ASSERT_TRUE(paid) << paid.error();
    EXPECT_EQ(core::to_json_compact(paid->to_json()),
              R"({"orderId":")" + order->order_id + R"(","status":"paid","amountCny":10,"credits":100})");
    EXPECT_EQ(sim.requests(Route::PayStatus).back().method, "GET");
    EXPECT_EQ(sim.credits(), 1100);

    EXPECT_EQ(query_topup_status(settings, "  ").error(), "订单号无效");
    // The id is well formed enough to be sent, so the message comes from the gateway not knowing
    // the order. The target checked below proves that the encoded form went into the path.
    EXPECT_EQ(query_topup_status(settings, "a.b").error(), "订单不存在或已失效");
    EXPECT_EQ(sim.requests(Route::PayStatus).back().target, "/api/pay/status/a%2Eb");
}

TEST_F(Topup, CreateReplies) {
    store_session();
    // A 2xx reply with a missing or unusable link has its own message, while a fractional or
    // textual amount, an empty body and a dropped connection all count as an abnormal reply. 401
    // and 403 share the login message.
    struct Case {
        const char* name;
        Reply reply;
        std::string result;  // the accepted link, or the error
    } cases[] = {
        {"qr null", create_reply(nullptr), "支付二维码无效，请重新生成"},
        {"qr missing", create_reply(Json(Json::value_t::discarded)), "支付二维码无效，请重新生成"},
        {"qr http", create_reply("http://pay.example/qr"), "支付二维码无效，请重新生成"},
        {"qr upper case", create_reply("HTTPS://pay.example/qr"), "支付二维码无效，请重新生成"},
        {"qr trimmed", create_reply("  https://x  "), "https://x"},
        {"qr bare scheme", create_reply("https://"), "https://"},
        {"fraction", Reply::json(200, Json{{"order_id", "o"}, {"qr_code", "https://x"}, {"status", "p"}, {"amount_cny", 10.5}, {"credits", 1}}),
         "支付服务返回异常，请稍后重试"},
        {"amount as text", Reply::json(200, Json{{"order_id", "o"}, {"qr_code", "https://x"}, {"status", "p"}, {"amount_cny", "10"}, {"credits", 1}}),
         "支付服务返回异常，请稍后重试"},
        {"empty 2xx", Reply::text(200, ""), "支付服务返回异常，请稍后重试"},
        {"dropped", Reply::dropped(), "支付服务返回异常，请稍后重试"},
        {"401", Reply::json(401, Json::object()), "登录已过期，请重新登录"},
        {"403", Reply::json(403, Json::object()), "登录已过期，请重新登录"},
        {"429", Reply::json(429, Json::object()), "支付二维码生成过于频繁，请稍后再试"},
        {"404", Reply::json(404, Json::object()), "暂时无法创建充值订单，请稍后重试"},
    };
    for (auto& c : cases) {
        // Queued just before the call, so each order request meets the reply of its own row.
        sim.queue(Route::PayCreate, c.reply);
        const auto r = create_topup_order(settings, "min10");
        // On success the trimmed link is compared, otherwise the error text, which lets one column
        // serve both outcomes.
        EXPECT_EQ(r ? r->qr_code : r.error(), c.result) << c.name;
    }
    // The 401s kept the session.
    EXPECT_TRUE(session_status(settings).authenticated);
    EXPECT_NE(env_file().find("VELMORA_USER_TOKEN=" + sim.token()), std::string::npos);

    // Comes last because later calls go to this address. A refused connection reads as a network
    // problem, unlike the dropped reply above.
    env.set("VELMORA_PROXY_URL", GatewaySim::refused_url());
    EXPECT_EQ(create_topup_order(settings, "min10").error(), "无法连接支付服务，请检查网络后重试");
    EXPECT_EQ(query_topup_status(settings, "o1").error(), "无法连接支付服务，请检查网络后重试");
}

TEST_F(Topup, StatusReplies) {
    // Asked before store_session: having no session gives a different message from a 401 sent by
    // the gateway.
    EXPECT_EQ(query_topup_status(settings, "o1").error(), "登录状态已失效，请重新登录");
    store_session();
    // Here 429 falls under the general status message, whereas order creation has a message of its
    // own for it, and 404 means the order is unknown.
    struct Case {
        const char* name;
        Reply reply;
        std::string error;
    } cases[] = {
        {"429", Reply::json(429, Json::object()), "暂时无法查询支付状态，请稍后重试"},
        {"401", Reply::json(401, Json::object()), "登录已过期，请重新登录"},
        {"404", Reply::json(404, Json::object()), "订单不存在或已失效"},
        {"500", Reply::text(500, ""), "暂时无法查询支付状态，请稍后重试"},
        {"missing credits", Reply::json(200, Json{{"order_id", "o1"}, {"status", "paid"}, {"amount_cny", 10}}),
         "支付服务返回异常，请稍后重试"},
    };
    for (auto& c : cases) {
        sim.queue(Route::PayStatus, c.reply);
        EXPECT_EQ(query_topup_status(settings, "o1").error(), c.error) << c.name;
    }
    // The 401 above changed only the message; the token is still in the environment, so the user
    // is not signed out by a status query.
    EXPECT_EQ(core::env_raw("VELMORA_USER_TOKEN"), sim.token());
}

}  // namespace
}  // namespace velmora::desktop
