/*
 * Drives the throttle and the error text classifiers with no real waiting. Each throttle made
 * through make() reads and sleeps on a FakeTime, so a test moves time by hand, by step() followed
 * by advance(), or lets the blocking acquire() move it through the clock's sleep. Grants stay in
 * flight until release() is called, so the order of grants, releases and time steps decides every
 * expected number. The last test needs no clock: it feeds error texts to the classifiers and
 * compares the verdicts.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "velmora/llm/throttle.hpp"
#include "velmora/testsupport/scoped_env.hpp"

using namespace velmora;
using namespace velmora::llm;
using testsupport::ScopedEnv;

namespace {

// A clock that only moves when the throttle sleeps or the test advances it.
struct FakeTime {
    Instant now = Instant{} + std::chrono::hours(1);
    void advance(double s) { now += std::chrono::duration_cast<Instant::duration>(Seconds(s)); }
    // Both callbacks capture this and share one time, so the FakeTime must stay in place for as
    // long as a throttle uses its clock.
    ThrottleClock clock() {
        return ThrottleClock{[this] { return now; }, [this](Seconds d) { advance(d.count()); }};
    }
};

Throttle make(const char* provider, const char* preset, FakeTime& t, std::optional<std::string> label = std::nullopt) {
    auto th = Throttle::create(provider, preset, std::move(label), t.clock());
    EXPECT_TRUE(th) << (th ? "" : th.error());
    return std::move(*th);
}

// One attempt that never sleeps. The deadline is taken from the current fake time on each call, so
// it is always an hour off and a refusal shows up as a wait hint, not a timeout.
TryAcquireResult step(Throttle& th, FakeTime& t, std::uint64_t tokens = 0) {
    return th.try_acquire(t.now, t.now + std::chrono::hours(1), Seconds(3600), tokens);
}

// Gives -1 for a grant or an error, which no expected wait equals, so a comparison with a hint
// also proves that the result was a wait.
double hint(const TryAcquireResult& r) {
    const auto* w = std::get_if<WaitHint>(&r);
    return w ? w->seconds : -1.0;
}

bool granted(const TryAcquireResult& r) { return std::holds_alternative<Granted>(r); }

}  // namespace

TEST(ThrottlePresets, LookupAndConstruction) {
    ScopedEnv env;
    // Cleared so that a value inherited from the shell cannot change the results.
    env.unset("PELLIX_THROTTLE_REDUCTION_COOLDOWN_SEC");
    FakeTime t;
    struct Case {
        const char* provider;
        const char* preset;
        const char* label;
        std::string stats;  // compact
    };
    // "Safe" and "whatever" are accepted by create and kept as typed in the label. "Safe" gets the
    // 60 RPM, burst 1 and two in flight of "safe". The bucket starts full, so rpm_tokens_remaining
    // equals burst, and a provider without a token limit shows 0.0 for both tpm fields.
    const Case cases[] = {
        {"gemini", "Safe", "gemini/Safe",
         R"({"avg_wait_s":0.0,"burst":1,"estimated_input_tokens":0,"fatal_errors":0,"in_flight":0,"max_in_flight":2,"rate_limit_hits":0,"requests_completed":0,"requests_sent":0,"rpm":60.0,"rpm_tokens_remaining":1.0,"speed_reductions":0,"total_wait_time_s":0.0,"tpm":600000.0,"tpm_tokens_remaining":600000.0})"},
        {"gemini", "normal", "gemini/normal",
         R"({"avg_wait_s":0.0,"burst":2,"estimated_input_tokens":0,"fatal_errors":0,"in_flight":0,"max_in_flight":6,"rate_limit_hits":0,"requests_completed":0,"requests_sent":0,"rpm":120.0,"rpm_tokens_remaining":2.0,"speed_reductions":0,"total_wait_time_s":0.0,"tpm":1200000.0,"tpm_tokens_remaining":1200000.0})"},
        {"openai", "fast", "openai/fast",
         R"({"avg_wait_s":0.0,"burst":3,"estimated_input_tokens":0,"fatal_errors":0,"in_flight":0,"max_in_flight":5,"rate_limit_hits":0,"requests_completed":0,"requests_sent":0,"rpm":120.0,"rpm_tokens_remaining":3.0,"speed_reductions":0,"total_wait_time_s":0.0,"tpm":0.0,"tpm_tokens_remaining":0.0})"},
        {"fake", "whatever", "fake/whatever",
         R"({"avg_wait_s":0.0,"burst":1000,"estimated_input_tokens":0,"fatal_errors":0,"in_flight":0,"max_in_flight":1000,"rate_limit_hits":0,"requests_completed":0,"requests_sent":0,"rpm":60000.0,"rpm_tokens_remaining":1000.0,"speed_reductions":0,"total_wait_time_s":0.0,"tpm":0.0,"tpm_tokens_remaining":0.0})"},
    };
    for (const auto& c : cases) {
        Throttle th = make(c.provider, c.preset, t);
        EXPECT_EQ(th.label(), c.label);
        EXPECT_EQ(core::to_json_compact(th.stats_json()), c.stats) << c.label;
    }
    EXPECT_EQ(make("deepseek", "safe", t, "layer1/native").label(), "layer1/native");
    EXPECT_EQ(throttle_preset("gemini", "tier2_fast")->max_in_flight, 40u);
    // The direct lookup is exact, unlike create, which took the same name above.
    EXPECT_FALSE(throttle_preset("gemini", "Safe"));
    // Only the preset name is forgiven: an unknown provider, or a known one in another letter
    // case, fails even with "safe".
    for (const auto& [provider, preset] : {std::pair{"gateway", "safe"}, std::pair{"Gemini", "safe"}}) {
        auto th = Throttle::create(provider, preset);
        ASSERT_FALSE(th);
        EXPECT_EQ(th.error(), "safe preset must exist for supported providers");
    }
}

TEST(Throttle, BucketAndInFlightCap) {
    FakeTime t;
    Throttle th = make("gemini", "safe", t);  // 60 RPM, burst 1, 2 in flight
    EXPECT_TRUE(granted(step(th, t)));
    // One of two slots is taken, so the empty bucket is what blocks: 60 RPM gives one token a
    // second.
    EXPECT_DOUBLE_EQ(hint(step(th, t)), 1.0);
    t.advance(0.5);
    EXPECT_DOUBLE_EQ(hint(step(th, t)), 1.0) << "half a token is not enough";
    t.advance(0.5);
    EXPECT_TRUE(granted(step(th, t)));
    t.advance(1.0);
    // The in-flight cap has a shorter hint of its own, since a release can come at any time. The
    // refused attempt leaves the token in the bucket, so the grant after release() needs no time
    // step.
    EXPECT_DOUBLE_EQ(hint(step(th, t)), 0.25) << "a token is there, but two are in flight";
    th.release();
    EXPECT_TRUE(granted(step(th, t)));
    EXPECT_EQ(th.requests_sent(), 3u);

    // Three grants and one release leave two in flight. Four more releases stop the count at 0
    // instead of wrapping, while requests_completed counts all five calls.
    th.release();
    th.release();
    th.release();
    th.release();
    EXPECT_EQ(th.in_flight(), 0u);
    EXPECT_EQ(th.stats_json()["requests_completed"], 5);

    // The blocking form sleeps the hint away, in steps of at most a second.
    const Instant before = t.now;
    // The last grant emptied the bucket, so this call sleeps one fake second for the next token.
    EXPECT_TRUE(th.acquire(Seconds(10), 0));
    EXPECT_DOUBLE_EQ(Seconds(t.now - before).count(), 1.0);
}

TEST(Throttle, TokenBudget) {
    FakeTime t;
    // Per second that is 400 budget tokens and half a request token.
    Throttle th = make("openai", "safe", t);  // 24000 TPM, 30 RPM, burst 1
    // An estimate above the whole minute's budget is charged at the budget rather than never passing.
    EXPECT_TRUE(granted(step(th, t, 30000)));
    EXPECT_DOUBLE_EQ(th.tpm_budget(), 0.0);
    // The total counts what was charged, 24000, not the 30000 asked for.
    EXPECT_EQ(th.estimated_input_tokens(), 24000u);
    th.release();
    t.advance(2.0);  // one request token and 800 budget tokens back
    EXPECT_DOUBLE_EQ(hint(step(th, t, 2000)), 1.0) << "(2000 - 800) / 400 = 3 s, capped at 1";
    t.advance(3.0);
    // Five seconds at 400 give exactly 2000, and a budget equal to the estimate is enough.
    EXPECT_TRUE(granted(step(th, t, 2000)));
    EXPECT_EQ(th.estimated_input_tokens(), 26000u);
    th.release();
    t.advance(2.0);
    EXPECT_TRUE(granted(step(th, t, 0))) << "an estimate of 0 skips the budget";
    EXPECT_EQ(th.estimated_input_tokens(), 26000u);

    // This preset has no token limit, so the estimate is neither checked nor counted.
    Throttle unlimited = make("openai", "normal", t);
    EXPECT_TRUE(granted(step(unlimited, t, 1'000'000)));
    EXPECT_EQ(unlimited.estimated_input_tokens(), 0u);
}

TEST(Throttle, TimeoutMessageAndWaitTime) {
    FakeTime t;
    Throttle th = make("openai", "safe", t);
    ASSERT_TRUE(th.acquire(Seconds(60), 1000));
    ASSERT_TRUE(th.acquire(Seconds(60), 1000)) << "waits two seconds for the next request token";
    // Both slots are taken and nothing is released, so this can only time out. The budget goes
    // 24000 - 1000 + 800 - 1000 = 22800, and the last refill, 2.75 s in, adds 1100 to make 23900.
    auto third = th.acquire(Seconds(3), 1000);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, ThrottleError::Kind::Timeout);
    EXPECT_EQ(third.error().display(), "[openai/safe] 等待限流器超时 (3s)，当前在途 2/2, RPM令牌 1.0, TPM余量 23900") << "refilled up to the last step before the deadline";
    // The 2 s of the second call and the 3 s of the failed one both count, averaged over the two
    // requests sent.
    EXPECT_EQ(th.stats_json()["total_wait_time_s"], 5.0);
    EXPECT_EQ(th.stats_json()["avg_wait_s"], 2.5);
}

TEST(Throttle, RateLimitHalvesOncePerCooldownAndPausesOnlyLonger) {
    ScopedEnv env;
    env.unset("PELLIX_THROTTLE_REDUCTION_COOLDOWN_SEC");
    FakeTime t;
    Throttle th = make("openai", "safe", t);
    // Without a retry time the pause is 10 s. The limits halve to 15 RPM and 12000 TPM, and a
    // quarter of the full 24000 budget is 6000.
    th.on_rate_limit(std::nullopt);
    EXPECT_DOUBLE_EQ(th.rpm_tokens(), 0.0);
    EXPECT_DOUBLE_EQ(th.tpm_budget(), 6000.0) << "cut to a quarter, then within the halved limit";
    EXPECT_EQ(th.pause_until(), t.now + std::chrono::seconds(10));
    t.advance(1.0);
    // One second later the cooldown still runs, so the hit is counted but the rate is not halved
    // again. The pause asked for would end at 4 s, before the 10 s already set.
    th.on_rate_limit(3.0);
    EXPECT_EQ(th.speed_reductions(), 1u);
    EXPECT_EQ(th.rate_limit_hits(), 2u);
    EXPECT_DOUBLE_EQ(th.rpm(), 15.0);
    EXPECT_EQ(th.pause_until(), t.now + std::chrono::seconds(9)) << "a shorter pause does not move the end";
    EXPECT_DOUBLE_EQ(hint(step(th, t)), 9.0) << "the pause hint is not capped";
    th.on_rate_limit(30.0);
    EXPECT_EQ(th.pause_until(), t.now + std::chrono::seconds(30));
    // Zero and negative retry times count as not given and get the default pause.
    for (double v : {0.0, -4.0}) {
        Throttle fresh = make("openai", "safe", t);
        fresh.on_rate_limit(v);
        EXPECT_EQ(fresh.pause_until(), t.now + std::chrono::seconds(10)) << v;
    }
    // The pause is limited to a day, which also keeps values that no clock duration can hold out
    // of the conversion.
    for (double huge : {1e300, std::numeric_limits<double>::infinity()}) {
        Throttle fresh = make("openai", "safe", t);
        fresh.on_rate_limit(huge);
        EXPECT_EQ(fresh.pause_until(), t.now + std::chrono::hours(24)) << huge;
    }

    // With no cooldown every hit reduces the limits.
    env.set("PELLIX_THROTTLE_REDUCTION_COOLDOWN_SEC", "0");
    Throttle halving = make("openai", "safe", t);
    // Halving stops at floors of 5 RPM and 5000 TPM: 7.5 would go to 3.75 and 6000 to 3000.
    const double rpms[] = {15, 7.5, 5, 5};
    const double tpms[] = {12000, 6000, 5000, 5000};
    for (int i = 0; i < 4; ++i) {
        halving.on_rate_limit(1.0);
        EXPECT_DOUBLE_EQ(halving.rpm(), rpms[i]);
        EXPECT_DOUBLE_EQ(*halving.tpm(), tpms[i]);
    }
    // A hit at the floor still counts as a reduction, although the last one changes neither limit.
    EXPECT_EQ(halving.speed_reductions(), 4u);
    EXPECT_EQ(halving.stats_json()["rpm"], 5.0);
}

TEST(Throttle, FatalErrorStopsEveryAcquisition) {
    FakeTime t;
    Throttle th = make("fake", "x", t, "layer2/script");
    th.record_fatal("LLM HTTP 401: no");
    th.record_fatal("later");
    // The bucket is full, so only the recorded error can refuse this. The first message is kept,
    // while the counter takes both.
    auto r = th.acquire(Seconds(60), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ThrottleError::Kind::Fatal);
    EXPECT_EQ(r.error().display(), "[layer2/script] 致命错误，已停止所有请求: LLM HTTP 401: no");
    EXPECT_EQ(th.stats_json()["fatal_errors"], 2);
}

TEST(Throttle, SharedLockPoisonedByAnUnwindingHolder) {
    SharedThrottle shared(Throttle::create("fake", "x").value());
    {
        auto guard = shared.lock();
        ASSERT_TRUE(guard);
        (*guard)->release();
    }
    EXPECT_FALSE(shared.poisoned());
    try {
        // Declared inside the try block, so the guard is destroyed while the exception unwinds.
        // That is what poisons the lock; the guard dropped at a normal block end above did not.
        auto guard = shared.lock();
        (*guard)->release();
        throw std::runtime_error("worker crashed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(shared.poisoned());
    EXPECT_EQ(shared.lock().error(), "throttle lock poisoned");
}

TEST(ErrorClassification, FatalRateLimitAndRetryAfter) {
    // The status alone does not decide: a 429 that speaks of billing is fatal, a 429 that says to
    // slow down is not.
    const std::pair<const char*, bool> fatal[] = {
        {"LLM HTTP 500: upstream 4031 busy", true},
        {"LLM HTTP 429: Billing quota", true},
        {"Velmora Gateway 缺少有效冻结单，请升级客户端或检查登录状态", true},
        {"Gateway job HTTP 409 HOLD_NOT_ACTIVE: gone", true},
        {"The model `x` does not exist or you Does Not Have Access", true},
        {"LLM HTTP 429: slow down", false},
        {"HTTP request failed: timeout: Timeout was reached", false},
    };
    for (const auto& [text, want] : fatal) EXPECT_EQ(is_fatal_llm_error(text), want) << text;

    EXPECT_TRUE(is_rate_limit_error("LLM HTTP 429: x"));
    EXPECT_TRUE(is_rate_limit_error("RESOURCE_EXHAUSTED"));
    EXPECT_TRUE(is_rate_limit_error("Rate Limit reached"));
    EXPECT_TRUE(is_rate_limit_error("anything", "RateLimitError"));
    // The message is matched in any letter case, but the error type in the second argument only as
    // "RateLimitError".
    EXPECT_FALSE(is_rate_limit_error("LLM HTTP 500: x", "ratelimiterror"));

    // The number has to follow "retry after" or "retry-after", in any letter case. "1.2.3" is
    // refused as a whole, not read as 1.2, while the closing dot of "7." does no harm.
    const std::pair<const char*, std::optional<double>> retry[] = {
        {"Rate limit reached. Please retry after 20s.", 20.0},
        {"Retry-After: 1.5", 1.5},
        {"please retry in 20s", std::nullopt},
        {"retry after .5s", 5.0},
        {"retry after 1.2.3", std::nullopt},
        {"after 5s, retry", std::nullopt},
        {"retry after soon", std::nullopt},
        {"RETRY AFTER 7.", 7.0},
    };
    for (const auto& [text, want] : retry) EXPECT_EQ(parse_retry_after(text), want) << text;
}
