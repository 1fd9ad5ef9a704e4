/*
 * Tests the loop that retries one chat call: how many attempts it makes, how long it waits, which
 * model it asks for and when it gives up. Failures are queued on the sim, and the recorded
 * requests show the models, request ids and arrival times. The first tests pass a throttle by
 * pointer or none at all, while the threaded ones share a throttle behind a lock. Queued replies
 * go to whichever request comes next, so one left over would spoil the following case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "sim_fixture.hpp"
#include "velmora/llm/retry.hpp"

using namespace velmora;
using namespace velmora::llm;
using namespace velmora::llm::test;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::Route;
using core::Json;
using std::chrono::milliseconds;

namespace {

// Without a fallback the call has no model to switch to, whatever the policy allows.
// estimated_tokens is what the throttle's token budget is charged, and it shows up in an expected
// message further down.
ChatRequest request(std::optional<std::string> fallback = std::nullopt) {
    ChatRequest r;
    r.model = "primary";
    r.messages = {{"user", "hello"}};
    r.fallback_model = std::move(fallback);
    r.task = "annotate-shot";
    r.estimated_tokens = 100;
    r.max_tokens = 64;
    return r;
}

// Filled by position, so the order of the fields in RetryPolicy matters here. The name "gateway"
// comes back in the expected error texts, and a base delay of 0 keeps the table test free of waits
// of its own.
RetryPolicy policy(std::uint64_t attempts, double base_delay = 0.0, std::uint64_t downgrade_after = 2) {
    return RetryPolicy{"gateway", attempts, base_delay, 30.0, downgrade_after, true};
}

// Keeps the order of the requests, so the result can be compared with the expected sequence of
// attempts.
std::vector<std::string> models_sent(const std::vector<RecordedRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.json()["model"].get<std::string>());
    return out;
}

std::shared_ptr<SharedThrottle> shared(const char* provider, const char* preset) {
    return std::make_shared<SharedThrottle>(Throttle::create(provider, preset).value());
}

// The delay in the text is short because it pauses the throttle in the throttled runs, and several
// cases queue this reply twice.
const Reply kRateLimited = Reply::text(429, "rate limited, retry after 0.05");

}  // namespace

using Retry = SimTest;

TEST_F(Retry, AttemptsFallbackAndTheModelTable) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::optional<std::string> fallback;
        RetryPolicy policy;
        std::vector<std::string> models;  // of the attempts made
        std::optional<std::string> downgraded_from;
        // Compared only when the call succeeds; the 0 in the error rows is filler, even for
        // "exhausted", which does meet a 429.
        std::uint64_t hits;
        std::string error;  // empty: success
    };
    RetryPolicy no_downgrade = policy(3);
    no_downgrade.allow_downgrade = false;
    // After its listed replies a case gets the sim's normal answer, so a successful one makes one
    // attempt more than it has replies. With "threshold 2" the first two attempts get a 429 on
    // primary, the count reaches 2, and the third goes to fallback, with one of the four attempts
    // left over. When attempts run out, the error quotes the last failure: "exhausted" reports the
    // 429, not the 502 before it.
    const std::vector<Case> cases = {
        {"zero attempts is one", {Reply::text(500, "boom")}, std::nullopt, policy(0), {"primary"}, std::nullopt, 0,
         "LLM API (gateway) failed after 1 attempts: LLM HTTP 500: boom"},
        {"threshold 0 counts as 1", {kRateLimited}, "fallback", policy(3, 0, 0), {"primary", "fallback"}, "primary", 1, ""},
        {"threshold 2", {kRateLimited, kRateLimited}, "fallback", policy(4), {"primary", "primary", "fallback"}, "primary", 2, ""},
        {"no fallback", {kRateLimited, kRateLimited}, std::nullopt, policy(4), {"primary", "primary", "primary"}, std::nullopt, 2, ""},
        {"fallback equals primary", {kRateLimited, kRateLimited}, "primary", policy(4), {"primary", "primary", "primary"}, std::nullopt, 2, ""},
        {"downgrade off", {kRateLimited, kRateLimited}, "fallback", no_downgrade, {"primary", "primary", "primary"}, std::nullopt, 2, ""},
        {"exhausted", {Reply::text(502, "a"), kRateLimited}, std::nullopt, policy(2), {"primary", "primary"}, std::nullopt, 0,
         "LLM API (gateway) failed after 2 attempts: LLM HTTP 429: rate limited, retry after 0.05"},
        {"fatal stops at once", {Reply::text(401, "bad token"), Reply::text(500, "never")}, std::nullopt, policy(4), {"primary"}, std::nullopt, 0,
         "fatal LLM error: LLM HTTP 401: bad token"},
        {"missing hold is fatal", {Reply::text(428, "")}, std::nullopt, policy(4), {"primary"}, std::nullopt, 0,
         "fatal LLM error: Velmora Gateway 缺少有效冻结单，请升级客户端或检查登录状态"},
        {"billing wins over the rate limit", {Reply::text(429, "Billing quota")}, std::nullopt, policy(4), {"primary"}, std::nullopt, 0,
         "fatal LLM error: LLM HTTP 429: Billing quota"},
    };
    LlmClient c = client();
    for (const auto& tc : cases) {
        // Each case runs without and with a throttle and must make the same attempts and end the
        // same way.
        for (bool throttled : {false, true}) {
            sim.clear_requests();
            for (const auto& r : tc.replies) sim.queue(Route::Chat, r);
            // A new throttle for each run, so that a pause or a count from the previous case does
            // not carry over.
            auto th = Throttle::create("fake", "x").value();
            auto result = call_with_retry(c, request(tc.fallback), tc.policy, throttled ? &th : nullptr);
            const auto reqs = sim.requests(Route::Chat);
            EXPECT_EQ(models_sent(reqs), tc.models) << tc.name;
            std::set<std::string> ids;
            for (const auto& r : reqs) ids.insert(r.header("x-velmora-request-id").value_or(""));
            // A missing header would enter the set as an empty string, so a mix of requests with
            // and without an id fails as well.
            EXPECT_EQ(ids.size(), 1u) << tc.name << ": one request id per logical call";
            if (tc.error.empty()) {
                ASSERT_TRUE(result) << tc.name << ": " << result.error().display();
                EXPECT_EQ(result->model, tc.models.back()) << tc.name;
                EXPECT_EQ(result->downgraded_from, tc.downgraded_from) << tc.name;
                EXPECT_EQ(result->rate_limit_hits, tc.hits) << tc.name;
            } else {
                ASSERT_FALSE(result) << tc.name;
                EXPECT_EQ(result.error().display(), tc.error) << tc.name;
            }
            if (throttled) {
                // Whether the call succeeded or failed, each slot it took must have been given
                // back.
                EXPECT_EQ(th.in_flight(), 0u) << tc.name;
                EXPECT_EQ(th.requests_sent(), tc.models.size()) << tc.name;
            }
            // Drain replies a case left unused (the fatal one).
            while (sim.requests(Route::Chat).size() < tc.replies.size()) (void)c.chat(user_call("x", "drain"));
        }
    }
}

TEST_F(Retry, WaitsBetweenAttempts) {
    LlmClient c = client();
    // Without a throttle a rate limit waits (j + 1) × base; other failures base / 6.
    sim.queue(Route::Chat, kRateLimited);
    sim.queue(Route::Chat, kRateLimited);
    ASSERT_TRUE(call_with_retry(c, request(), policy(3, 0.2), nullptr));
    auto reqs = sim.requests(Route::Chat);
    ASSERT_EQ(reqs.size(), 3u);
    // With a base of 0.2 s the first wait is 1 × 0.2 and the second 2 × 0.2. Only lower bounds are
    // checked, since a slow machine can stretch the gaps.
    EXPECT_GE(reqs[1].received - reqs[0].received, milliseconds(200));
    EXPECT_GE(reqs[2].received - reqs[1].received, milliseconds(400));

    sim.clear_requests();
    sim.queue(Route::Chat, Reply::text(500, "x"));
    // Not a rate limit, so the wait is 0.6 / 6 = 0.1 s, the 100 ms checked below.
    ASSERT_TRUE(call_with_retry(c, request(), policy(2, 0.6), nullptr));
    reqs = sim.requests(Route::Chat);
    EXPECT_GE(reqs[1].received - reqs[0].received, milliseconds(100));

    // With a throttle the service's retry-after pauses the throttle instead.
    sim.clear_requests();
    sim.queue(Route::Chat, Reply::text(429, "please retry after 1"));
    auto th = Throttle::create("fake", "x").value();
    // A base of 600 s would keep the test waiting for ten minutes if it were used, so finishing at
    // all shows that the throttle's pause took its place.
    auto r = call_with_retry(c, request(), policy(2, 600), &th);
    ASSERT_TRUE(r) << r.error().display();
    reqs = sim.requests(Route::Chat);
    EXPECT_GE(reqs[1].received - reqs[0].received, milliseconds(1000));
    EXPECT_EQ(th.rate_limit_hits(), 1u);

    // A rate limit on the last attempt still pauses the throttle for the others.
    sim.queue(Route::Chat, Reply::text(429, "retry after 30"));
    // The same throttle as before, so its hit count goes from 1 to 2 although this call has no
    // attempt left to wait for.
    ASSERT_FALSE(call_with_retry(c, request(), policy(1), &th));
    EXPECT_EQ(th.rate_limit_hits(), 2u);
    ASSERT_TRUE(th.pause_until());
    // 20 s instead of the announced 30 leaves room for the time spent since the reply.
    EXPECT_GT(*th.pause_until(), std::chrono::steady_clock::now() + std::chrono::seconds(20));
}

TEST_F(Retry, ThrottleFailuresEndTheCall) {
    LlmClient c = client();
    // gemini "safe" earns one request a second; a 0.2 s acquisition can't wait for the second. The
    // throttle's clock only moves when it sleeps, so a slow machine can't refill the bucket meanwhile.
    sim.queue(Route::Chat, Reply::text(500, "x"));
    Instant fake_now = std::chrono::steady_clock::now();
    // Both functions refer to fake_now, which is declared before the throttle and so outlives it.
    // A sleep returns at once and just moves the clock forward.
    ThrottleClock frozen{[&] { return fake_now; },
                         [&](Seconds d) { fake_now += std::chrono::duration_cast<Instant::duration>(d); }};
    auto th = Throttle::create("gemini", "safe", "layer1/native", frozen).value();
    RetryPolicy p = policy(4);
    p.acquire_timeout_s = 0.2;
    // The first attempt spends the available request and gets the 500; the second cannot get a
    // slot within 0.2 s. That ends the call although the policy allows four attempts.
    auto r = call_with_retry(c, request(), p, &th);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LlmCallError::Kind::ThrottleFailed);
    // 0 of 2 in flight shows that the failed attempt returned its slot. 599900 is 600000 less the
    // 100 estimated tokens of request(), and the 0.2 s limit is printed as 0s.
    EXPECT_EQ(r.error().display(), "throttle failed: [layer1/native] 等待限流器超时 (0s)，当前在途 0/2, RPM令牌 0.0, TPM余量 599900");
    EXPECT_EQ(sim.requests(Route::Chat).size(), 1u);

    auto poisoned = shared("fake", "x");
    try {
        auto guard = poisoned->lock();
        // The exception destroys the guard while the lock is held, which is what marks the
        // throttle as poisoned, as when a worker dies in mid-use.
        throw std::runtime_error("worker died");
    } catch (const std::runtime_error&) {
    }
    auto p2 = call_with_shared_throttle(c, request(), policy(2), poisoned);
    ASSERT_FALSE(p2);
    EXPECT_EQ(p2.error().display(), "throttle failed: throttle lock poisoned");
    // Still the one request from the first half: the call on the poisoned throttle sent nothing.
    EXPECT_EQ(sim.requests(Route::Chat).size(), 1u);
}

TEST_F(Retry, EightWorkersShareOnePauseAndOneRequestIdPerCall) {
    LlmClient c = client();
    sim.queue(Route::Chat, Reply::text(429, "LLM rate limit, retry after 1"));
    auto throttle = shared("fake", "x");
    // The first worker meets the rate limit; the others come to the throttle while it is paused. (Had
    // they started together, a call granted just before the 429 could reach the stand-in at any time.)
    auto limited_seen = [&] {
        auto guard = throttle->lock();
        // lock() can come back without a guard, so that is tested before the throttle is read.
        return guard && (*guard)->rate_limit_hits() > 0;
    };
    // next hands out the 32 calls among the workers; whichever thread is free takes another one.
    std::atomic<int> next{0}, ok{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            // The test w > 0 lets worker 0 start at once. The others poll every 5 ms, for about 5
            // s at most, so a missing 429 cannot hang the test here.
            for (int i = 0; w > 0 && i < 1000 && !limited_seen(); ++i) std::this_thread::sleep_for(milliseconds(5));
            while (next.fetch_add(1) < 32) {
                if (call_with_shared_throttle(c, request(), policy(3, 600), throttle)) ++ok;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(ok.load(), 32);

    const auto reqs = sim.requests(Route::Chat);
    // 32 calls plus the one retry. The first entry is the limited request, since worker 0 alone
    // was sending until the 429 had been noted.
    ASSERT_EQ(reqs.size(), 33u);
    const RecordedRequest& limited = reqs[0];
    std::size_t same_id = 0, in_pause = 0;
    std::set<std::string> ids;
    for (const auto& r : reqs) {
        ids.insert(r.header("x-velmora-request-id").value_or(""));
        if (r.header("x-velmora-request-id") == limited.header("x-velmora-request-id")) ++same_id;
        if (&r != &limited && r.received - limited.received < milliseconds(1000)) ++in_pause;
    }
    EXPECT_EQ(same_id, 2u) << "the retry of the limited call carries its id";
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_EQ(in_pause, 0u) << "no worker sends while the throttle is paused";
    auto guard = throttle->lock();
    ASSERT_TRUE(guard);
    // One 429 must slow the throttle down once, however many workers were held up by it.
    EXPECT_EQ((*guard)->speed_reductions(), 1u);
    EXPECT_EQ((*guard)->rate_limit_hits(), 1u);
    EXPECT_EQ((*guard)->in_flight(), 0u);
}

TEST_F(Retry, AnUnauthorizedReplyStopsEveryWorker) {
    LlmClient c = client();
    // The 50 ms delay gives the other workers time to queue up at the throttle while the first
    // request is still open.
    sim.queue(Route::Chat, Reply::text(401, "token revoked").after(milliseconds(50)));
    auto throttle = std::make_shared<SharedThrottle>(Throttle::create("gemini", "safe", "layer1/native").value());
    // Each worker writes only to its own element, and the elements are read after the joins, so no
    // lock is needed.
    std::vector<std::string> errors(8);
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            auto r = call_with_shared_throttle(c, request(), policy(4), throttle);
            errors[w] = r ? "ok" : r.error().display();
        });
    }
    for (auto& w : workers) w.join();
    std::size_t fatal = 0, stopped = 0;
    for (const auto& e : errors) {
        if (e == "fatal LLM error: LLM HTTP 401: token revoked") ++fatal;
        // The workers that were held back get the reply that caused the stop, wrapped as a
        // throttle failure.
        if (e == "throttle failed: [layer1/native] 致命错误，已停止所有请求: LLM HTTP 401: token revoked") ++stopped;
    }
    EXPECT_EQ(fatal, 1u);
    EXPECT_EQ(stopped, 7u) << "the others never got past the throttle";
    EXPECT_EQ(sim.requests(Route::Chat).size(), 1u);
}

TEST_F(Retry, WorkersSwitchToTheFallbackAfterTheThreshold) {
    LlmClient c = client();
    for (int i = 0; i < 4; ++i) sim.queue(Route::Chat, kRateLimited);
    auto throttle = shared("fake", "x");
    std::vector<LlmCallResult> results(4);
    std::vector<std::thread> workers;
    // Four 429s are queued for four workers, but one worker may draw several. Five attempts
    // suffice even if one of them meets all four, and a threshold of 1 moves a worker to the
    // fallback after its first.
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] { results[w] = call_with_shared_throttle(c, request("fallback"), policy(5, 0, 1), throttle); });
    for (auto& w : workers) w.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().display();
        // A worker whose share of the 429s went to the others stays on primary, so the expected
        // model depends on its own hits.
        if (r->rate_limit_hits == 0) {
            EXPECT_EQ(r->model, "primary");
        } else {
            EXPECT_EQ(r->model, "fallback");
            EXPECT_EQ(r->downgraded_from, "primary");
        }
    }
}
