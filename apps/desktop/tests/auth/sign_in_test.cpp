#include "velmora/desktop/auth/sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "auth/account_fixture.hpp"
#include "velmora/core/env.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using testing::AccountTest;
using testing::GatewaySim;
using testing::Reply;
using testing::Route;

// Reading is lenient about shape: unknown members are ignored, the last of two equal keys wins,
// and an array of one or two items is read by position as token and credits. It is strict about
// credits, which must be a whole number, so 12.5, "5" and 1e2 each fail the reply.
TEST(LoginReply, ReadingRules) {
    // A row without a token expects a failure with the given error. With a token, the error is
    // unused.
    struct Case {
        std::string body;
        std::optional<std::string> token;
        std::optional<std::int64_t> credits;
        std::string error;
    } cases[] = {
        {R"({"token":"t","credits":5,"extra":1})", "t", 5, ""},
        {R"({"token":"a","token":"b"})", "b", std::nullopt, ""},
        {R"({"token":"t","credits":null})", "t", std::nullopt, ""},
        {R"(["t"])", "t", std::nullopt, ""},
        {R"(["t",-3])", "t", -3, ""},
        {R"(["t",1,2])", std::nullopt, std::nullopt, "登录服务返回异常，请稍后重试"},
        {R"({"token":"t","credits":12.5})", std::nullopt, std::nullopt, "登录服务返回异常，请稍后重试"},
        {R"({"token":"t","credits":"5"})", std::nullopt, std::nullopt, "登录服务返回异常，请稍后重试"},
        {R"({"token":"t","credits":1e2})", std::nullopt, std::nullopt, "登录服务返回异常，请稍后重试"},
        {R"({"token":5})", std::nullopt, std::nullopt, "登录服务返回异常，请稍后重试"},
        {R"({"token":"t"} x)", std::nullopt, std::nullopt, "登录服务返回异常，请稍后重试"},
        {R"({"token":"t","detail":"  账号未激活 "})", std::nullopt, std::nullopt, "账号未激活"},
        {R"({"token":"t","detail":"   "})", "t", std::nullopt, ""},
        {R"({"token":"t","detail":3,"error":"hidden"})", "t", std::nullopt, ""},
        {R"({"token":"t","error":"被封禁"})", std::nullopt, std::nullopt, "被封禁"},
        {R"({"token":"   "})", std::nullopt, std::nullopt, "登录服务未返回有效凭证"},
        {"{\"token\":\"ab\\ncd\"}", std::nullopt, std::nullopt, "登录服务未返回有效凭证"},
        {"{\"token\":\"ab\\tcd\"}", "ab\tcd", std::nullopt, ""},
    };
    // A message in the body beats a valid token, so a 2xx reply can still refuse the login. A
    // "detail" that is blank or not text is no message, and it also keeps "error" from being
    // looked at, so the token is accepted. Within a token a tab is allowed but a line feed is not,
    // since it would break the one-line .env entry.
    for (const auto& c : cases) {
        const auto r = parse_login_reply(c.body);
        if (c.token) {
            ASSERT_TRUE(r) << c.body << " → " << r.error();
            EXPECT_EQ(r->token, *c.token) << c.body;
            EXPECT_EQ(r->credits, c.credits) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), c.error) << c.body;
        }
    }
}

TEST(RegisterReply, StrictReading) {
    // Blank space after the value is allowed, but other text after it is not, as the next rows
    // show.
    EXPECT_EQ(parse_register_reply(R"({"token":"t","credits":3} )" "\n")->credits, 3);
    EXPECT_EQ(parse_register_reply(R"(["t"])")->token, "t");
    // The repeated key is refused here although the login parser takes the last one, and 2.0 is
    // not accepted as a whole number.
    for (const char* body : {R"({"token":"a","token":"b"})", R"({"token":"t"} trailing)", R"({"token":"t","credits":2.0})", ""})
        EXPECT_EQ(parse_register_reply(body).error(), "注册服务返回异常，请稍后重试") << body;
    EXPECT_EQ(parse_register_reply(R"({"token":" "})").error(), "注册服务未返回有效凭证");
    // A registration reply is not searched for a message.
    EXPECT_EQ(parse_register_reply(R"({"token":"t","detail":"hi"})")->token, "t");
}

TEST(InviteCode, ErrorsAndNormalising) {
    // These five texts are passed on as they are, not wrapped in the JSON payload.
    for (const char* text : {"缺少邀请码", "邀请码无效", "邀请码已用完", "邀请码已禁用", "邀请码已过期"})
        EXPECT_EQ(invite_code_error(Json{{"detail", text}}.dump()), text);
    // The match is exact: a full stop at the end makes it an ordinary message, which goes out in
    // the payload form.
    EXPECT_EQ(invite_code_error(R"({"detail":"邀请码已过期。"})"),
              R"({"code":"serverError","detail":"邀请码已过期。","retryAfterSeconds":null})");
    EXPECT_EQ(invite_code_error(""), "邀请码无效、缺失或已用完");
    // Only ASCII letters are raised, so "z" becomes "Z" while "ç" and the Chinese character stay
    // as they are.
    EXPECT_EQ(normalise_invite_code("  ab-12ç订z \n"), "AB-12ç订Z");
}

class SignIn : public AccountTest {
protected:
    SignIn() { env.set("VELMORA_PROXY_URL", sim.base_url() + "//"); }
};

TEST_F(SignIn, LoginStoresTheSessionAndFetchesTheBalance) {
    // A mark left by an earlier account. A login says nothing about an invitation, so the mark
    // must be emptied and not inherited.
    write_env("# engine\nVELMORA_INVITATION_USER=true\n");
    sim.queue(Route::AuthLogin, Reply::json(200, Json{{"token", sim.token()}, {"credits", 7}}));
    // The login reply says 7 and the balance request 9. Seeing 9 in the result proves that the
    // second request was made and that its answer wins.
    sim.set_credits(9);
    // The address is trimmed, but the password goes out unchanged: three spaces are a valid
    // password.
    const auto s = login(settings, "  a@b.c  ", "   ");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->to_json_text(),
              R"({"authenticated":true,"credits":9,"heldCredits":0,"pendingHolds":0,"creditsStale":false,"cleanupFailed":false,"email":"a@b.c","invitationUser":null,"reason":"authenticated"})");
    const auto req = sim.requests(Route::AuthLogin).at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/auth/login");
    EXPECT_EQ(req.body, R"({"email":"a@b.c","password":"   "})");
    EXPECT_EQ(req.header("x-velmora-client-version"), "0.4.26");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_FALSE(req.header("authorization"));
    EXPECT_EQ(sim.requests(Route::UserCredits).at(0).header("authorization"), "Bearer " + sim.token());
    // The invitation line keeps its place and loses its value. The other four are appended in
    // saving order, with the base free of its slashes and the credits already updated from 7 to 9.
    EXPECT_EQ(env_file(), "# engine\nVELMORA_INVITATION_USER=\nVELMORA_PROXY_URL=" + sim.base_url() +
                              "\nVELMORA_USER_TOKEN=" + sim.token() +
                              "\nVELMORA_CREDITS=9\nVELMORA_ACCOUNT_EMAIL=a@b.c\n");
    EXPECT_FALSE(core::env_raw("VELMORA_INVITATION_USER"));
}

// Each row must fail with its own text and store nothing. A 401 hides the gateway's detail, other
// refused statuses give the JSON payload, and a 2xx reply can still fail on its message, its
// credits or its token.
TEST_F(SignIn, LoginRefusals) {
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: the input check refuses
        std::string email;
        std::string password;
        std::string error;
    } cases[] = {
        {"blank e-mail", std::nullopt, "  ", "pw", "请输入邮箱和密码"},
        {"line feed", std::nullopt, "a@b.c\n", "pw", "请输入邮箱和密码"},
        {"empty password", std::nullopt, "a@b.c", "", "请输入邮箱和密码"},
        {"401", Reply::json(401, Json{{"detail", "whatever"}}), "a@b.c", "pw", "邮箱或密码错误"},
        {"409 no message", Reply::text(409, ""), "a@b.c", "pw",
         R"({"code":"serverError","detail":"登录失败，请稍后重试","retryAfterSeconds":null})"},
        {"503", Reply::json(503, Json{{"detail", "维护"}}), "a@b.c", "pw",
         R"({"code":"serverError","detail":"登录失败，请稍后重试","retryAfterSeconds":null})"},
        {"2xx detail", Reply::json(200, Json{{"token", "t"}, {"detail", " 请先激活 "}}), "a@b.c", "pw", "请先激活"},
        {"12.5", Reply::json(200, Json{{"token", "t"}, {"credits", 12.5}}), "a@b.c", "pw", "登录服务返回异常，请稍后重试"},
        {"blank token", Reply::json(200, Json{{"token", " "}}), "a@b.c", "pw", "登录服务未返回有效凭证"},
        {"token with a line feed", Reply::json(200, Json{{"token", "a\nb"}}), "a@b.c", "pw", "登录服务未返回有效凭证"},
        {"dropped body", Reply::dropped(), "a@b.c", "pw", "登录服务返回异常，请重试"},
    };
    // The request list is emptied first so that the count below belongs to this row alone.
    for (auto& c : cases) {
        sim.clear_requests();
        if (c.reply) sim.queue(Route::AuthLogin, *c.reply);
        const auto r = login(settings, c.email, c.password);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // Rows with no reply are refused by the input check, so nothing may have been sent. The
        // others must send exactly one request, which also shows that no balance is asked for
        // after a failed login.
        EXPECT_EQ(sim.requests().size(), c.reply ? 1u : 0u) << c.name;
        EXPECT_EQ(env_file(), "") << c.name;  // nothing stored
    }

    Reply limited = Reply::text(429, "");
    limited.headers = {{"Retry-After", "60"}};
    sim.queue(Route::AuthLogin, limited);
    EXPECT_EQ(login(settings, "a@b.c", "pw").error(),
              R"({"code":"rateLimited","detail":"尝试过于频繁，请稍后再试","retryAfterSeconds":60})");

    env.set("VELMORA_PROXY_URL", GatewaySim::refused_url());
    EXPECT_EQ(login(settings, "a@b.c", "pw").error(), "无法连接登录服务，请检查网络");
    // Plain http to a host that is not loopback is refused by the client and shows up as a
    // connection failure.
    env.set("VELMORA_PROXY_URL", "http://gw.example");
    EXPECT_EQ(login(settings, "a@b.c", "pw").error(), "无法连接登录服务，请检查网络");
}

TEST_F(SignIn, LoginWithTheBalanceOfflineStaysSignedIn) {
    sim.queue(Route::AuthLogin, Reply::json(200, Json{{"token", sim.token()}, {"credits", 7}}));
    // Held for 5 s, well past the 1.5 s limit set below, so the balance request times out after
    // the login itself has worked.
    sim.queue(Route::UserCredits, Reply::json(200, Json{{"credits", 1}}).after(std::chrono::seconds(5)));
    settings.timeout_scale = 0.05;  // the 30 s client: 1.5 s
    const auto s = login(settings, "a@b.c", "pw");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->reason, SessionReason::Offline);
    EXPECT_TRUE(s->authenticated);
    // The 7 came with the login reply and was stored before the balance was asked for, so it
    // serves as the fallback and is marked stale.
    EXPECT_EQ(s->credits, 7);
    EXPECT_TRUE(s->credits_stale);
    EXPECT_EQ(core::env_raw("VELMORA_USER_TOKEN"), sim.token());
}

TEST_F(SignIn, LoginSaveFailure) {
    // Reading the token works but storing it does not, so the login as a whole must fail.
    block_data_dir();
    sim.queue(Route::AuthLogin, Reply::json(200, Json{{"token", sim.token()}}));
    EXPECT_EQ(login(settings, "a@b.c", "pw").error(), "无法保存登录状态，请检查用户目录权限");
    // The save comes before the balance request, and its failure ends the call there.
    EXPECT_TRUE(sim.requests(Route::UserCredits).empty());
}

TEST_F(SignIn, RegisterSendsTheCodeAndMarksTheInvitation) {
    sim.queue(Route::AuthRegister, Reply::json(200, Json{{"token", sim.token()}, {"credits", 3}}));
    // The line feed after the address is trimmed here, whereas login refuses an address that has
    // one. The code is trimmed and raised to capitals before it is sent.
    const auto s = register_account(settings, " new@b.c\n", "pw", "  abc-9 ");
    ASSERT_TRUE(s) << s.error();
    // The mark is set by registering itself; nothing in the queued reply mentions it.
    EXPECT_EQ(s->invitation_user, true);
    EXPECT_EQ(s->email, "new@b.c");
    const auto req = sim.requests(Route::AuthRegister).at(0);
    EXPECT_EQ(req.body, R"({"email":"new@b.c","password":"pw","invite_code":"ABC-9"})");
    EXPECT_FALSE(req.header("authorization"));
    EXPECT_NE(env_file().find("VELMORA_INVITATION_USER=true\n"), std::string::npos);
    EXPECT_EQ(core::env_raw("VELMORA_INVITATION_USER"), "true");
}

// A 400 is read as a problem with the invitation code: a known text is passed on bare, another
// message is wrapped, and an empty body gives the general code text. A 409 ignores the detail. A
// 401 has no text of its own here, unlike in login.
TEST_F(SignIn, RegisterRefusals) {
    struct Case {
        const char* name;
        Reply reply;
        std::string error;
    } cases[] = {
        {"400 known text", Reply::json(400, Json{{"detail", "邀请码已过期"}}), "邀请码已过期"},
        {"400 other text", Reply::json(400, Json{{"detail", "邮箱格式不对"}}),
         R"({"code":"serverError","detail":"邮箱格式不对","retryAfterSeconds":null})"},
        {"400 no message", Reply::text(400, ""), "邀请码无效、缺失或已用完"},
        {"409", Reply::json(409, Json{{"detail", "x"}}), "该邮箱已注册，请直接登录"},
        {"401", Reply::text(401, ""), R"({"code":"serverError","detail":"注册失败，请稍后重试","retryAfterSeconds":null})"},
        {"trailing text", Reply::text(200, R"({"token":"t"} more)"), "注册服务返回异常，请稍后重试"},
        {"blank token", Reply::json(200, Json{{"token", ""}}), "注册服务未返回有效凭证"},
        {"dropped", Reply::dropped(), "注册服务返回异常，请重试"},
    };
    for (auto& c : cases) {
        sim.queue(Route::AuthRegister, c.reply);
        EXPECT_EQ(register_account(settings, "a@b.c", "pw", "").error(), c.error) << c.name;
    }
    // An empty code is still sent as an empty member, not left out of the body.
    EXPECT_EQ(sim.requests(Route::AuthRegister).back().json()["invite_code"], "");
    EXPECT_EQ(env_file(), "");
    // The input check applies to registering too, whatever the code is.
    EXPECT_EQ(register_account(settings, "a@b.c", "", "X").error(), "请输入邮箱和密码");
}

// Covers two calls that overlap: the refusal of the old token arrives after a login has stored a
// new one, and must not wipe it.
TEST_F(SignIn, AStatusRefusedDuringALoginKeepsTheNewSession) {
    // An old session whose balance request is held back, then refused.
    write_env("VELMORA_PROXY_URL=" + sim.base_url() + "\nVELMORA_USER_TOKEN=old-token\n");
    // Held for 1.5 s so that the login below can finish before the refusal arrives.
    sim.queue(Route::UserCredits, Reply::json(401, Json::object()).after(std::chrono::milliseconds(1500)));
    settings.timeout_scale = 1.0;
    // The async policy forces a thread of its own. A deferred call would not start until get(),
    // and the two calls would never overlap. The lambda reads the settings by reference, so they
    // must not be changed while it runs. If an assertion returns early, the future's destructor
    // waits for the call, so the fixture outlives it.
    auto status = std::async(std::launch::async, [&] { return session_status(settings); });
    // Wait (bounded) until the stand-in has the held request.
    for (int i = 0; i < 200 && sim.requests(Route::UserCredits).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above lasts at most about 2 s (200 rounds of 10 ms). The held 401 must have been
    // taken by the old session before the login starts, or the login's own balance request could
    // receive it instead.
    ASSERT_EQ(sim.requests(Route::UserCredits).size(), 1u);
    sim.queue(Route::AuthLogin, Reply::json(200, Json{{"token", sim.token()}, {"credits", 4}}));
    const auto signed_in = login(settings, "a@b.c", "pw");
    ASSERT_TRUE(signed_in) << signed_in.error();
    // The old call still reports its own token as expired. What must survive is the stored
    // session, in the environment and in the file, because the refused token is no longer the
    // current one.
    EXPECT_EQ(status.get().reason, SessionReason::Expired);
    EXPECT_EQ(core::env_raw("VELMORA_USER_TOKEN"), sim.token());
    EXPECT_NE(env_file().find("VELMORA_USER_TOKEN=" + sim.token() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::desktop
