/*
 * Checks the helpers that the account calls are built on, first as plain functions and then over a
 * real connection. The table tests cover reading an error body, reading a retry delay, building
 * the error payload from the two, and working out the base address and headers. The transport test
 * then uses one client for a refused plain-http address, a 429, a dropped reply, a refused
 * connection and a late reply, because callers choose their texts by the kind of failure.
 */
#include "velmora/desktop/auth/gateway_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/account_fixture.hpp"

namespace velmora::desktop {
namespace {

using testing::AccountTest;
using testing::kBuiltIn;
using testing::GatewaySim;
using testing::Reply;
using testing::Route;
using testsupport::ScopedEnv;

// A "detail" member that is present but is a number, null, an object or blank gives no text, and
// in the first two cases "error" is not tried instead. The limit counts characters, not bytes: 199
// letters plus two Chinese characters keep the first of them whole, which makes 200 characters but
// 202 bytes in UTF-8.
TEST(GatewayErrorDetail, TakesTrimmedDetailElseErrorUpTo200Characters) {
    const std::string long_detail(250, 'x');
    struct Case {
        std::string body;
        std::optional<std::string> detail;
    } cases[] = {
        {R"({"detail":"  额度不足  "})", "额度不足"},
        {R"({"error":"bad request"})", "bad request"},
        {R"({"detail":12,"error":"ignored"})", std::nullopt},
        {R"({"detail":null,"error":"ignored"})", std::nullopt},
        {R"({"detail":{"code":"X"}})", std::nullopt},
        {R"({"detail":"   "})", std::nullopt},
        {"plain text", std::nullopt},
        {"", std::nullopt},
        {R"(["detail"])", std::nullopt},
        {"  {\"detail\":\"ok\"}\n", "ok"},
        {"{\"detail\":\"" + long_detail + "\"}", std::string(200, 'x')},
        {R"({"detail":")" + std::string(199, 'a') + "订单" + R"("})", std::string(199, 'a') + "订"},
    };
    for (const auto& c : cases) EXPECT_EQ(gateway_error_detail(c.body), c.detail) << c.body;
}

// Spaces at the ends and a leading plus are accepted. The largest 64-bit value is still read, and
// one more gives nothing rather than wrapping round to 0. Signs below zero, fractions, HTTP dates,
// control characters and non-ASCII digits give nothing too.
TEST(RetryAfter, WholeSecondsOnly) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> seconds;
    } cases[] = {
        {"120", 120},
        {" 120 ", 120},
        {"+7", 7},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
        {"12\x01", std::nullopt},
        {"١٢", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.seconds) << c.value;
}

// The status decides what survives. A 429 keeps both the gateway's detail and the delay. A 503
// drops both, so its 30 becomes null and the caller's fallback text is used. The 404 and 418 rows
// keep the detail but still lose the delay, as the 9 shows.
TEST(GatewayAuthError, PayloadByStatus) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<std::uint64_t> retry;
        std::string payload;
    } cases[] = {
        {429, "", 60, R"({"code":"rateLimited","detail":"尝试过于频繁，请稍后再试","retryAfterSeconds":60})"},
        {429, "", std::nullopt, R"({"code":"rateLimited","detail":"尝试过于频繁，请稍后再试","retryAfterSeconds":null})"},
        {429, R"({"detail":"慢一点"})", 5, R"({"code":"rateLimited","detail":"慢一点","retryAfterSeconds":5})"},
        {503, R"({"detail":"维护中"})", 30, R"({"code":"serverError","detail":"登录失败，请稍后重试","retryAfterSeconds":null})"},
        {404, R"({"detail":"没有这个账号"})", std::nullopt,
         R"({"code":"serverError","detail":"没有这个账号","retryAfterSeconds":null})"},
        {404, "", std::nullopt, R"({"code":"serverError","detail":"登录失败，请稍后重试","retryAfterSeconds":null})"},
        {418, R"({"detail":"say \"hi\""})", 9, R"({"code":"serverError","detail":"say \"hi\"","retryAfterSeconds":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gateway_auth_error(c.status, c.body, c.retry, "登录失败，请稍后重试"), c.payload) << c.status << c.body;
}

// The two functions differ in how much they clean up. gateway_base_url returns a usable value
// untouched, spaces and slashes included, while session_base_url trims it and drops the slashes at
// the end.
TEST(GatewayBase, SetValueBlankAndSessionForm) {
    core::BuildConfig build;
    build.gateway_endpoint = kBuiltIn;
    build.dev_build = false;  // the desktop honours the variable in every build
    // "/" is the telling row: it is not blank, so the plain form keeps it, but the session form
    // strips it to nothing and falls back to the built-in address. The last row is not valid UTF-8
    // and counts as unset in both.
    struct Case {
        std::optional<std::string> value;
        std::string base;     // gateway_base_url
        std::string session;  // session_base_url
    } cases[] = {
        {std::nullopt, kBuiltIn, kBuiltIn},
        {"   ", kBuiltIn, kBuiltIn},
        {"/", "/", kBuiltIn},
        {"https://gw.example/", "https://gw.example/", "https://gw.example"},
        {" https://gw.example/api// ", " https://gw.example/api// ", "https://gw.example/api"},
        {std::string("\xff\xfe"), kBuiltIn, kBuiltIn},
    };
    // This test does not use the account fixture, so each row sets the variable for itself.
    for (const auto& c : cases) {
        ScopedEnv env("VELMORA_PROXY_URL", c.value);
        EXPECT_EQ(gateway_base_url(build), c.base) << c.value.value_or("<unset>");
        EXPECT_EQ(session_base_url(build), c.session) << c.value.value_or("<unset>");
    }
    // However many slashes end the base, exactly one joins it to the path.
    EXPECT_EQ(gateway_url("https://gw.example//", "/api/user/credits"), "https://gw.example/api/user/credits");
    EXPECT_EQ(gateway_url("https://gw.example/", "/api/user/credits"), "https://gw.example/api/user/credits");
}

// Entries are compared by position, so a change in the header order fails here as well.
TEST(GatewayHeaders, ClientVersionThenBearer) {
    const auto h = gateway_headers(std::string("tok"));
    ASSERT_EQ(h.entries().size(), 2u);
    EXPECT_EQ(h.entries()[0], (std::pair<std::string, std::string>{"x-velmora-client-version", "0.4.26"}));
    EXPECT_EQ(h.entries()[1], (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
    EXPECT_EQ(gateway_headers(std::nullopt).entries().size(), 1u);
    // A line feed in the token would end the header line early, so the whole Authorization header
    // is left out instead of being sent in part.
    EXPECT_FALSE(gateway_headers(std::string("a\nX-Injected: 1")).contains("Authorization"));
}

class GatewayTransport : public AccountTest {};

TEST_F(GatewayTransport, PlainHttpOnlyToLoopbackAndReplyHeadersKept) {
    settings.timeout_scale = 0.05;  // the delayed reply must outlast the client
    auto client = gateway_client(settings, kStatusTimeoutS);
    ASSERT_TRUE(client);
    // Plain http to a host that is not loopback is reported as a connection failure, so callers
    // show the same text as for an unreachable gateway.
    auto refused = gateway_get(*client, "http://gw.example/api/user/credits", gateway_headers(std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_connect());

    Reply limited = Reply::json(429, core::Json::object());
    // The same header arrives twice in different case. The lookup ignores case, takes the first
    // one and trims it, so the result is 60 and not 99.
    limited.headers = {{"Retry-After", " 60 "}, {"retry-after", "99"}};
    sim.queue(Route::AuthLogin, std::move(limited));
    // The base ends in two slashes here, and the recorded target below must still start with just
    // one.
    auto reply = gateway_post(*client, gateway_url(sim.base_url() + "//", "/api/auth/login"),
                              gateway_headers(std::nullopt), "{}");
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, 429);
    EXPECT_EQ(retry_after_seconds(*reply), 60u);
    ASSERT_EQ(sim.requests(Route::AuthLogin).size(), 1u);
    EXPECT_EQ(sim.requests(Route::AuthLogin)[0].target, "/api/auth/login");

    // The connection was made but the reply broke off, which must be told apart from the refused
    // connection that follows.
    sim.queue(Route::AuthLogin, Reply::dropped());
    auto broken = gateway_post(*client, gateway_url(sim.base_url(), "/api/auth/login"), gateway_headers(std::nullopt), "{}");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is_broken_body()) << broken.error().text;

    auto offline = gateway_get(*client, GatewaySim::refused_url() + "/api/user/credits", gateway_headers(std::nullopt));
    ASSERT_FALSE(offline);
    EXPECT_TRUE(offline.error().is_connect()) << offline.error().text;

    sim.queue(Route::UserCredits, Reply::json(200, core::Json::object()).after(std::chrono::seconds(3)));
    auto slow = gateway_get(*client, gateway_url(sim.base_url(), "/api/user/credits"), gateway_headers(sim.token()));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().is_timeout()) << slow.error().text;
}

}  // namespace
}  // namespace velmora::desktop
