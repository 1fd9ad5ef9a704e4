#include "velmora/desktop/auth/activation.hpp"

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

class Activation : public AccountTest {};

TEST_F(Activation, ResendReadsOnlyTheTwoMembers) {
    // The fixture has cleared the token variable and no .env exists yet, so the call fails before
    // it reaches the network.
    EXPECT_EQ(resend_activation(settings).error(), "登录状态已失效，请重新登录");
    EXPECT_TRUE(sim.requests().empty());

    store_session();
    auto r = resend_activation(settings);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(core::to_json_compact(r->to_json()), R"({"activationEmailSent":true,"message":"激活邮件已发送"})");
    const auto req = sim.requests(Route::AuthResendActivation).at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(req.header("authorization"), "Bearer " + sim.token());
    EXPECT_EQ(req.header("x-velmora-client-version"), "0.4.26");

    struct Case {
        Reply reply;
        std::string result;  // the page JSON, or the error text
    } cases[] = {
        {Reply::json(200, Json{{"activation_email_sent", "true"}, {"message", 1}}),
         R"({"activationEmailSent":false,"message":""})"},
        {Reply::json(200, Json{{"activation_email_sent", true}, {"message", "  sent  "}}),
         R"({"activationEmailSent":true,"message":"  sent  "})"},
        {Reply::json(200, Json::array()), R"({"activationEmailSent":false,"message":""})"},
        {Reply::text(200, ""), "激活服务返回异常，请稍后重试"},
        {Reply::text(200, "sent"), "激活服务返回异常，请稍后重试"},
        {Reply::json(401, Json{{"detail", "x"}}), "登录已过期，请重新登录"},
        {Reply::json(503, Json{{"detail", "x"}}),
         R"({"code":"serverError","detail":"重新发送激活信失败，请稍后重试","retryAfterSeconds":null})"},
        {Reply::dropped(), "激活服务返回异常，请重试"},
    };
    // Wrong member types are not errors: the text "true" reads as false and the number 1 as an
    // empty message, and an empty array gives the same defaults. A 200 whose body is not JSON at
    // all is an error.
    for (auto& c : cases) {
        sim.queue(Route::AuthResendActivation, c.reply);
        const auto out = resend_activation(settings);
        EXPECT_EQ(out ? core::to_json_compact(out->to_json()) : out.error(), c.result);
    }
    // The body is empty, so the detail is the built-in rate-limit text, and the header value 120
    // comes through as retryAfterSeconds.
    Reply limited = Reply::text(429, "");
    limited.headers = {{"Retry-After", "120"}};
    sim.queue(Route::AuthResendActivation, limited);
    EXPECT_EQ(resend_activation(settings).error(),
              R"({"code":"rateLimited","detail":"尝试过于频繁，请稍后再试","retryAfterSeconds":120})");
    // The 401 above kept the session.
    EXPECT_EQ(core::env_raw("VELMORA_USER_TOKEN"), sim.token());
    EXPECT_NE(env_file().find("VELMORA_USER_TOKEN=" + sim.token()), std::string::npos);

    // The variable wins over the base stored in .env, so the file need not be rewritten.
    env.set("VELMORA_PROXY_URL", GatewaySim::refused_url());
    EXPECT_EQ(resend_activation(settings).error(), "无法连接激活服务，请检查网络");
}

TEST_F(Activation, PasswordResetTable) {
    env.set("VELMORA_PROXY_URL", sim.base_url());
    EXPECT_EQ(request_password_reset(settings, "   ").error(), "请输入邮箱");
    EXPECT_TRUE(sim.requests().empty());

    // The space and the line feed around the address are trimmed before it goes into the body. No
    // session is stored, so the request must work without a bearer token.
    const auto sent = request_password_reset(settings, " a@b.c\n");
    ASSERT_TRUE(sent) << sent.error();
    const auto req = sim.requests(Route::AuthPasswordReset).at(0);
    EXPECT_EQ(req.body, R"({"email":"a@b.c"})");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_FALSE(req.header("authorization"));

    struct Case {
        Reply reply;
        std::optional<std::string> error;
    } cases[] = {
        {Reply::text(204, ""), std::nullopt},
        {Reply::json(429, Json{{"detail", "slow"}}), "发送失败，请稍后重试"},
        {Reply::json(400, Json{{"detail", "bad"}}), "发送失败，请稍后重试"},
        {Reply::text(500, ""), "发送失败，请稍后重试"},
        {Reply::text(401, ""), "发送失败，请稍后重试"},
        {Reply::dropped(), "找回服务返回异常，请重试"},
    };
    // The "slow" and "bad" details are dropped: the refused statuses in this table share one text,
    // 401 included, and just the broken-off reply has its own.
    for (auto& c : cases) {
        sim.queue(Route::AuthPasswordReset, c.reply);
        const auto r = request_password_reset(settings, "a@b.c");
        // Success becomes nullopt, so one comparison covers both the 204 row and the failures.
        EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.error);
    }
    env.set("VELMORA_PROXY_URL", GatewaySim::refused_url());
    EXPECT_EQ(request_password_reset(settings, "a@b.c").error(), "无法连接登录服务，请检查网络");
}

}  // namespace
}  // namespace velmora::desktop
