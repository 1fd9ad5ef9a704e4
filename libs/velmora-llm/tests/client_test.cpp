/*
 * Checks how an LlmClient is chosen and configured, what it sends and how replies turn into
 * results or errors. The first tests build clients from a build configuration and environment
 * variables, then header, body and reply functions are called directly without a server. The
 * GatewayChat tests send real requests to the simulated gateway, with replies queued per route and
 * requests read back afterwards. Many cases depend on when the environment is read: the token and
 * address when the client is built, the run headers at each request.
 */
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "sim_fixture.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/client.hpp"

using namespace velmora;
using namespace velmora::llm;
using namespace velmora::llm::test;
using testsupport::Reply;
using testsupport::Route;
using testsupport::ScopedEnv;
using core::Json;

namespace {

// The trailing slash matters: the expected proxy_url has none, so the build's own endpoint must be
// normalised as well.
const core::BuildConfig kRelease = build_for("https://gw.example.com/");
// With the second argument false the provider name decides which client is built; the third is the
// development flag, which the proxy test below varies.
const core::BuildConfig kOpen = build_for("https://gw.example.com", false, false);

// Accepts lower-case hex only, with version digit 4 and a variant digit from 8 to b. regex_match
// has to cover the whole string, so extra text around an id fails.
bool is_uuid_v4(const std::string& s) {
    static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(s, re);
}

}  // namespace

TEST(ClientBuilder, GatewayOnlyReleaseAlwaysBuildsTheGatewayClient) {
    ScopedEnv env;
    env.set("VELMORA_USER_TOKEN", "  tok-1  ").set("VELMORA_PROXY_URL", "https://elsewhere.example.com");
    // Unknown and empty names are included because a gateway-only build must not even reject them;
    // the name has no influence.
    for (const char* name : {"openai", "fake", "gemini", "no-such-provider", ""}) {
        auto c = llm_client_for_provider(name, kRelease);
        ASSERT_TRUE(c) << name << ": " << c.error().display();
        EXPECT_EQ(c->provider(), LlmProvider::Gateway) << name;
        EXPECT_EQ(c->proxy_url(), "https://gw.example.com") << "a release build ignores VELMORA_PROXY_URL";
        // The compatible API lives under /v1 of the same endpoint, so base_url is derived from
        // proxy_url.
        EXPECT_EQ(c->base_url(), "https://gw.example.com/v1");
        EXPECT_EQ(c->user_token(), "tok-1");
        EXPECT_EQ(c->config().api_key, "tok-1");
    }
    // Blank text is treated as a missing token, not sent as an empty one.
    for (const char* blank : {"   ", "\t\n", ""}) {
        env.set("VELMORA_USER_TOKEN", blank);
        auto c = llm_client_for_provider("openai", kRelease);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().display(), "missing environment variable VELMORA_USER_TOKEN");
    }
    // A variable that is set but empty and one that is not set are different states to the
    // process, so both are tried.
    env.unset("VELMORA_USER_TOKEN");
    EXPECT_EQ(llm_client_for_provider("gateway", kRelease).error().display(),
              "missing environment variable VELMORA_USER_TOKEN");
}

TEST(ClientBuilder, OpenBuildPicksTheKindByName) {
    ScopedEnv env;
    // The DeepSeek key is removed explicitly, so a key present on the machine running the tests
    // cannot turn the expected error into a success.
    env.set("VELMORA_USER_TOKEN", "tok").set("OPENAI_API_KEY", " sk-1 ").unset("DEEPSEEK_API_KEY");
    struct Case {
        const char* name;
        std::optional<LlmProvider> kind;
        const char* error;
    };
    // " OpenAI " shows that names are trimmed and compared without regard to case. The last two
    // rows separate a known provider without its key from a name that is not known at all.
    const Case cases[] = {
        {"fake", LlmProvider::Fake, ""},
        {" OpenAI ", LlmProvider::OpenAi, ""},
        {"gateway", LlmProvider::Gateway, ""},
        {"deepseek", std::nullopt, "missing environment variable DEEPSEEK_API_KEY"},
        {"claude", std::nullopt, "unknown LLM provider: claude"},
    };
    for (const auto& c : cases) {
        auto client = llm_client_for_provider(c.name, kOpen);
        if (c.kind) {
            ASSERT_TRUE(client) << c.name << ": " << client.error().display();
            EXPECT_EQ(client->provider(), *c.kind) << c.name;
        } else {
            ASSERT_FALSE(client) << c.name;
            EXPECT_EQ(client.error().display(), c.error);
        }
    }
    EXPECT_EQ(llm_client_for_provider("openai", kOpen)->config().api_key, "sk-1");
    EXPECT_EQ(llm_client_for_provider("openai", kOpen)->base_url(), "https://api.openai.com/v1");
}

TEST(ClientBuilder, DevelopmentBuildHonoursProxyUrlAndRefusesPlainHttpOffLoopback) {
    ScopedEnv env;
    env.set("VELMORA_USER_TOKEN", "tok");
    struct Case {
        bool dev;
        const char* proxy;
        const char* base;  // nullptr: refused
    };
    // Blanks and trailing slashes are dropped, and a blank variable falls back to the built-in
    // endpoint. Outside a development build the variable is ignored, even for loopback. Plain http
    // is accepted only for a loopback host, compared as a whole: "127.0.0.1.example.com" begins
    // like one but is an ordinary DNS name. Being on loopback does not help another scheme, so ftp
    // is refused.
    const Case cases[] = {
        {true, "  http://127.0.0.1:8080/// ", "http://127.0.0.1:8080"},
        {true, "http://localhost:9", "http://localhost:9"},
        {true, "http://[::1]:9", "http://[::1]:9"},
        {true, "https://staging.example.com/", "https://staging.example.com"},
        {true, "   ", "https://gw.example.com"},
        {false, "http://127.0.0.1:8080", "https://gw.example.com"},
        {true, "http://staging.example.com", nullptr},
        {true, "http://127.0.0.1.example.com", nullptr},
        {true, "ftp://127.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        env.set("VELMORA_PROXY_URL", c.proxy);
        auto client = gateway_client(build_for("https://gw.example.com", true, c.dev));
        if (c.base) {
            ASSERT_TRUE(client) << c.proxy << ": " << client.error().display();
            EXPECT_EQ(client->proxy_url(), c.base);
        } else {
            ASSERT_FALSE(client) << c.proxy;
            EXPECT_TRUE(client.error().display().starts_with("HTTP request failed: client set-up failed: "))
                << client.error().display();
        }
    }
    // With the variable gone the built-in address is used, and it has to pass the same plain-http
    // rule.
    env.unset("VELMORA_PROXY_URL");
    EXPECT_FALSE(gateway_client(build_for("http://gw.example.com")).has_value()) << "the built-in endpoint too";
}

TEST(ClientBuilder, TimeLimitsFromTheEnvironment) {
    ScopedEnv env;
    env.set("VELMORA_USER_TOKEN", "tok");
    using std::chrono::milliseconds;
    struct Case {
        const char* variable;
        const char* value;
        milliseconds connect, total;
    };
    // In these rows total equals the largest limit in force. A read limit of 600 raises it from
    // 240 000 to 600 000 ms, while nan drops the read limit so far that the 10 000 ms of connect
    // remain. Negative and nan values become 1 ms, and huge or infinite ones stop at 86 400 000
    // ms, one day. The leading blank in " 600" makes the text invalid, so the default stays.
    const Case cases[] = {
        {"PELLIX_LLM_READ_TIMEOUT_S", "600", milliseconds(10'000), milliseconds(600'000)},
        {"PELLIX_LLM_READ_TIMEOUT_S", " 600", milliseconds(10'000), milliseconds(240'000)},
        {"PELLIX_LLM_CONNECT_TIMEOUT_S", "-5", milliseconds(1), milliseconds(240'000)},
        {"PELLIX_LLM_CONNECT_TIMEOUT_S", "nan", milliseconds(1), milliseconds(240'000)},
        {"PELLIX_LLM_READ_TIMEOUT_S", "nan", milliseconds(10'000), milliseconds(10'000)},
        {"PELLIX_LLM_WRITE_TIMEOUT_S", "1e3", milliseconds(10'000), milliseconds(1'000'000)},
        {"PELLIX_LLM_POOL_TIMEOUT_S", "inf", milliseconds(10'000), milliseconds(86'400'000)},
        {"PELLIX_LLM_CONNECT_TIMEOUT_S", "1e300", milliseconds(86'400'000), milliseconds(86'400'000)},
    };
    for (const auto& c : cases) {
        // A new scope for each row keeps the variables apart. The connect limit nan from the
        // fourth row, if left in place, would make the fifth row see 1 ms instead of 10 000.
        ScopedEnv one;
        one.set(c.variable, c.value);
        auto client = llm_client_for_provider("gateway", kRelease);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->http().timeouts().connect, c.connect) << c.variable << "=" << c.value;
        EXPECT_EQ(client->http().timeouts().total, c.total) << c.variable << "=" << c.value;
    }
}

TEST(RequestHeaders, GatewayHeadersAndTheirValidity) {
    ScopedEnv env;
    // The four run variables cover the four outcomes: run id unset, hold id padded and to be
    // trimmed, job id blank, and below a claim id with a line break, which no header value may
    // contain.
    env.unset("VELMORA_RUN_ID").set("VELMORA_CREDIT_HOLD_ID", " hold-7 ").set("VELMORA_JOB_ID", "   ");
    env.set("VELMORA_JOB_CLAIM_ID", "claim\n1");

    // Without the gateway flag the request id is dropped although it is passed in, and the run
    // variables are not consulted.
    const HeaderSet plain = build_request_headers("sk-1", false, "ignored");
    EXPECT_EQ(plain.entries().size(), 2u);
    EXPECT_EQ(plain.get("content-type"), "application/json");
    // Lookup ignores case, as HTTP header names do.
    EXPECT_EQ(plain.get("AUTHORIZATION"), "Bearer sk-1");

    const HeaderSet gw = build_request_headers("tok", true, "req-1");
    std::vector<std::string> names;
    for (const auto& [n, v] : gw.entries()) names.push_back(n);
    // Compares names with their spelling and order. The missing run, job and claim entries matter
    // as much as those present: unset, blank or invalid values leave the header out and do not
    // fail the request.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Authorization", "X-Velmora-Client-Version",
                                               "X-Velmora-Request-Id", "X-Velmora-Hold-Id"}));
    EXPECT_EQ(gw.get("x-velmora-client-version"), "0.4.26");
    EXPECT_EQ(gw.get("x-velmora-request-id"), "req-1");
    EXPECT_EQ(gw.get("x-velmora-hold-id"), "hold-7");

    // A line break in the token removes just the Authorization header; the rest of the set is
    // still built.
    const HeaderSet bad_key = build_request_headers("tok\nen", true, std::nullopt);
    EXPECT_FALSE(bad_key.contains("authorization"));
    EXPECT_TRUE(bad_key.contains("x-velmora-client-version"));
    // With no id given, one is generated on each call; the comparison further down shows that two
    // calls differ.
    const auto fresh = bad_key.get("x-velmora-request-id");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(is_uuid_v4(*fresh)) << *fresh;
    EXPECT_NE(fresh, build_request_headers("t", true, std::nullopt).get("x-velmora-request-id"));
    // A tab is legal inside a header value, while the DEL character is not, so the check cannot
    // simply refuse all control characters.
    EXPECT_TRUE(build_request_headers("tab\tok", false, std::nullopt).contains("authorization"));
    EXPECT_FALSE(build_request_headers("del\x7f", false, std::nullopt).contains("authorization"));
}

TEST(ChatBody, GatewaySendsOnlyTheLastUserTurn) {
    // Content that is a list of parts instead of a string, as used for a message with an image.
    const Json parts = Json::array({Json{{"type", "text"}, {"text", "look"}},
                                    Json{{"type", "image_url"}, {"image_url", Json{{"url", "data:x"}}}}});
    struct Case {
        std::vector<ChatMessage> messages;
        std::optional<std::string> task;
        Json expected;
    };
    // Only the last message whose role is exactly "user" is sent; system, assistant and "User"
    // turns are passed over. String content goes under "user" and any other JSON, null included,
    // under "user_content". With no user turn "user" is an empty string, and a missing task
    // becomes "chat".
    const std::vector<Case> cases = {
        {{{"system", "s"}, {"user", "first"}, {"assistant", "a"}, {"user", "second"}},
         "annotate-shot",
         Json{{"task", "annotate-shot"}, {"model", "m"}, {"max_tokens", 9}, {"user", "second"}}},
        {{{"user", parts}}, "name-characters",
         Json{{"task", "name-characters"}, {"model", "m"}, {"max_tokens", 9}, {"user_content", parts}}},
        {{{"system", "only"}}, std::nullopt, Json{{"task", "chat"}, {"model", "m"}, {"max_tokens", 9}, {"user", ""}}},
        {{{"User", "not exactly user"}, {"user", nullptr}}, "t",
         Json{{"task", "t"}, {"model", "m"}, {"max_tokens", 9}, {"user_content", nullptr}}},
    };
    for (const auto& c : cases) {
        ChatCall call{"m", c.messages, c.task, 9};
        EXPECT_EQ(gateway_chat_body(call), c.expected) << c.expected.dump();
    }
    // The OpenAI form keeps the full conversation and has no task key. Comparing text also fixes
    // the sorted key order.
    ChatCall call{"m", {{"system", "s"}, {"user", "u"}}, std::nullopt, 5};
    EXPECT_EQ(core::to_json_compact(openai_chat_body(call)),
              R"({"max_tokens":5,"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],"model":"m"})");
}

TEST(ChatReply, ParsingTable) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string content, model;
        TokenUsage usage;
        std::string error;  // empty: success
    };
    // Each character takes three bytes in UTF-8, which makes a cut by characters differ from a cut
    // by bytes.
    const std::string cjk_1000 = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "错";
        return s;
    }();
    // Successful replies are read leniently. A missing or mistyped content gives an empty string,
    // and a missing or mistyped model gives the name that was asked for. Token counts that are
    // negative or fractional become 0. The total is taken as reported and not recomputed: 3 and 4
    // stay beside 99, and 12 alone leaves a total of 0.
    const std::vector<Case> cases = {
        {200, R"({"choices":[{"message":{"content":"hi"}}],"model":"served","usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":99}})",
         "hi", "served", {3, 4, 99}, ""},
        {200, R"({"choices":[],"usage":{"prompt_tokens":12}})", "", "asked", {12, 0, 0}, ""},
        {200, R"({"choices":[{"message":{"content":["x"]}}],"model":5,"usage":{"prompt_tokens":-1,"completion_tokens":3.5,"total_tokens":7}})",
         "", "asked", {0, 0, 7}, ""},
        {204, R"([])", "", "asked", {}, ""},
        {200, "not json", "", "", {}, "invalid LLM response: "},
        {428, "no hold", "", "", {}, "Velmora Gateway 缺少有效冻结单，请升级客户端或检查登录状态"},
        {500, cjk_1000, "", "", {}, "LLM HTTP 500: " + core::truncate_chars(cjk_1000, 300)},
        {404, "", "", "", {}, "LLM HTTP 404: "},
    };
    for (const auto& c : cases) {
        auto r = parse_chat_response(c.status, c.body, "asked");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().display();
            EXPECT_EQ(r->content, c.content);
            EXPECT_EQ(r->model, c.model);
            EXPECT_EQ(r->usage, c.usage) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            // For unreadable JSON under status 200 only the prefix is fixed, so the text must
            // start with it and go on with some detail. The status test keeps the 404 row out of
            // this branch: its expected text also ends in ": ", but there the empty body makes
            // that the complete message.
            if (c.error.ends_with(": ") && c.status == 200) {
                EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
                EXPECT_GT(r.error().display().size(), c.error.size());
            } else {
                EXPECT_EQ(r.error().display(), c.error);
            }
        }
    }
    // The stored body is shortened too, not just the displayed text: 300 characters of three bytes
    // each are 900 bytes.
    auto long_body = parse_chat_response(500, cjk_1000, "m");
    EXPECT_EQ(core::char_count(long_body.error().body), 300u);
    EXPECT_EQ(long_body.error().body.size(), 900u);
}

TEST(FakeClient, AnswersWithoutNetwork) {
    ScopedEnv env;
    // Needs the open build, since the gateway-only one would return a gateway client for this
    // name.
    auto client = llm_client_for_provider("fake", kOpen);
    ASSERT_TRUE(client);
    auto r = client->chat(user_call("generate-analysis", "x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, "# 叙事节奏分析\n\nFake provider smoke analysis.");
    EXPECT_EQ(r->raw["provider"], "fake");
}

using GatewayChat = SimTest;

TEST_F(GatewayChat, PostsTheCompactSortedBodyAndTheRunHeadersOfTheMoment) {
    LlmClient c = client();
    // Set after the client exists, so the headers can appear only if they are read when the
    // request is made.
    env.set("VELMORA_JOB_ID", "job-1").set("VELMORA_RUN_ID", " run-9 ");
    auto first = c.chat(user_call("annotate-shot", "看这里"), "req-fixed");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->content, "[]");
    EXPECT_EQ(first->model, "gpt-test");

    // The hold is taken after the client was built; the next request carries it.
    env.set("VELMORA_CREDIT_HOLD_ID", "hold-3").unset("VELMORA_RUN_ID").set("VELMORA_JOB_CLAIM_ID", "claim-2");
    // No request id is passed this time, so the client has to generate one.
    ASSERT_TRUE(c.chat(user_call("annotate-shot", "again")));

    const auto reqs = sim.requests(Route::Chat);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/gateway/chat");
    // Keys are sorted, no white space is added, and the Chinese text goes out as UTF-8 and not as
    // escapes.
    EXPECT_EQ(reqs[0].body, R"({"max_tokens":256,"model":"gpt-test","task":"annotate-shot","user":"看这里"})");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + sim.token());
    EXPECT_EQ(reqs[0].header("x-velmora-client-version"), "0.4.26");
    EXPECT_EQ(reqs[0].header("x-velmora-request-id"), "req-fixed");
    EXPECT_EQ(reqs[0].header("x-velmora-job-id"), "job-1");
    EXPECT_EQ(reqs[0].header("x-velmora-run-id"), "run-9");
    // The hold and claim ids were not yet set when the first request went out.
    EXPECT_FALSE(reqs[0].header("x-velmora-hold-id"));
    EXPECT_FALSE(reqs[0].header("x-velmora-job-claim-id"));

    EXPECT_EQ(reqs[1].header("x-velmora-hold-id"), "hold-3");
    EXPECT_EQ(reqs[1].header("x-velmora-job-claim-id"), "claim-2");
    // The run id was removed between the calls; a client that cached it would still send it here.
    EXPECT_FALSE(reqs[1].header("x-velmora-run-id"));
    EXPECT_TRUE(is_uuid_v4(reqs[1].header("x-velmora-request-id").value_or("")));
}

// Without a task the request uses the OpenAI-compatible route and carries the whole conversation,
// system message included, but it still has the gateway's own headers.
TEST_F(GatewayChat, CallWithoutTaskGoesToTheCompatibleRouteWithGatewayHeaders) {
    auto r = client().chat(user_call("", "hello"));
    ASSERT_TRUE(r) << r.error().display();
    const auto reqs = sim.requests(Route::ChatCompletions);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].body,
              R"({"max_tokens":256,"messages":[{"content":"be brief","role":"system"},{"content":"hello","role":"user"}],"model":"gpt-test"})");
    EXPECT_TRUE(reqs[0].header("x-velmora-request-id"));
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + sim.token());
}

// Six replies are queued and six calls made, matched by order. A chat call that repeated itself
// after a 5xx would consume the next reply and shift the remaining cases.
TEST_F(GatewayChat, RepliesBecomeTheFixedErrorTexts) {
    LlmClient c = client();
    std::string cjk;
    for (int i = 0; i < 1000; ++i) cjk += "慢";
    sim.queue(Route::Chat, Reply::text(428, "hold missing"));
    sim.queue(Route::Chat, Reply::text(500, cjk));
    sim.queue(Route::Chat, Reply::text(200, "<html>ok</html>"));
    sim.queue(Route::Chat, Reply::text(502, "upstream said Bearer " + sim.token()));
    // Echoed as ASCII-escaped JSON, and as a query string.
    std::string escaped, encoded;
    for (const unsigned char ch : sim.token()) {
        escaped += fmt::format("\\u{:04X}", ch);
        encoded += fmt::format("%{:02x}", ch);
    }
    // The JSON around the token must survive, so only the escaped value is replaced by the mark.
    sim.queue(Route::Chat, Reply::text(502, R"({"echo":{"token":")" + escaped + R"("}})"));
    sim.queue(Route::Chat, Reply::text(502, "GET /x?token=" + encoded));
    const std::string expected[] = {
        "Velmora Gateway 缺少有效冻结单，请升级客户端或检查登录状态",
        "LLM HTTP 500: " + core::truncate_chars(cjk, 300),
        "invalid LLM response: ",
        "LLM HTTP 502: upstream said Bearer [redacted]",
        R"(LLM HTTP 502: {"echo":{"token":"[redacted]"}})",
        "LLM HTTP 502: GET /x?token=[redacted]",
    };
    for (const auto& want : expected) {
        auto r = c.chat(user_call("annotate-shot", "x"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().display().starts_with(want)) << r.error().display();
        // The prefix comparison would miss a token further along in the text, so the whole message
        // is searched as well.
        EXPECT_EQ(r.error().display().find(sim.token()), std::string::npos);
    }
}

TEST_F(GatewayChat, ATokenInsideTheRedactionMarkIsStillRedactedOnce) {
    // Must be set before client() runs, because the token is fixed when the client is built. "red"
    // is also part of the mark itself, so text already replaced must not be searched again.
    env.set("VELMORA_USER_TOKEN", "red");
    sim.queue(Route::Chat, Reply::text(500, "red alert, red"));
    EXPECT_EQ(client().chat(user_call("annotate-shot", "x")).error().display(), "LLM HTTP 500: [redacted] alert, [redacted]");
}

TEST_F(GatewayChat, UnauthenticatedRequestIsRefused) {
    // No reply is queued, so the simulator checks the token itself; its refusal has to arrive as a
    // Status error with the code preserved.
    env.set("VELMORA_USER_TOKEN", "wrong-token");
    auto r = client().chat(user_call("annotate-shot", "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LlmError::Kind::Status);
    EXPECT_EQ(r.error().status, 401);
}

TEST_F(GatewayChat, TransportFailuresKeepTheirKind) {
    {
        // All four limits are lowered because the total follows the largest: with connect left at
        // its default of 10 seconds the request would outlast the 3-second delay and succeed. The
        // inner block ends the short limits before the next cases build their clients.
        ScopedEnv slow;
        for (const char* v : {"PELLIX_LLM_CONNECT_TIMEOUT_S", "PELLIX_LLM_READ_TIMEOUT_S", "PELLIX_LLM_WRITE_TIMEOUT_S",
                              "PELLIX_LLM_POOL_TIMEOUT_S"})
            slow.set(v, "1");
        sim.queue(Route::Chat, Reply::json(200, Json::object()).after(std::chrono::seconds(3)));
        auto r = client().chat(user_call("annotate-shot", "x"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().transport.is_timeout()) << r.error().display();
        EXPECT_TRUE(r.error().display().starts_with("HTTP request failed: timeout")) << r.error().display();
    }
    // The connection is accepted and then broken off, which must be reported as a broken body and
    // not as a failed connection.
    sim.queue(Route::Chat, Reply::dropped());
    auto dropped = client().chat(user_call("annotate-shot", "x"));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, LlmError::Kind::Http);
    EXPECT_EQ(dropped.error().transport.kind, TransportKind::BrokenBody) << dropped.error().display();

    // Built while the simulator is still running, so the failure comes from the call alone.
    LlmClient c = client();
    sim.stop();
    auto closed = c.chat(user_call("annotate-shot", "x"));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().transport.is_connect()) << closed.error().display();
    EXPECT_TRUE(closed.error().display().starts_with("HTTP request failed: connection failed")) << closed.error().display();
}

TEST_F(GatewayChat, LoopbackIsReachedDirectlyWhateverTheProxyVariables) {
    // Nothing is expected to listen on port 9, so a client that obeyed one of these variables
    // would fail. Both spellings are set because HTTP libraries differ in which they read.
    env.set("http_proxy", "http://127.0.0.1:9").set("HTTP_PROXY", "http://127.0.0.1:9").set("ALL_PROXY", "http://127.0.0.1:9");
    auto r = client().chat(user_call("annotate-shot", "x"));
    EXPECT_TRUE(r) << r.error().display();
}

// An incomplete gateway record can be created; the missing part is reported when a task call is
// made. The first call has a token but no base, the second a base but no token, and each error
// names the variable that would supply the absent value.
TEST(GatewayClientRecord, NeedsItsBaseAndTokenForTaskCalls) {
    LlmClientConfig config;
    config.provider = LlmProvider::Gateway;
    config.user_token = "tok";
    auto no_base = LlmClient::create(config);
    ASSERT_TRUE(no_base);
    EXPECT_EQ(no_base->chat(user_call("annotate-shot", "x")).error().display(),
              "missing environment variable VELMORA_PROXY_URL");
    config.proxy_url = "https://gw.example.com";
    config.user_token.reset();
    EXPECT_EQ(LlmClient::create(config)->chat(user_call("annotate-shot", "x")).error().display(),
              "missing environment variable VELMORA_USER_TOKEN");
}
