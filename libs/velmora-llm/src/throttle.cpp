/*
 * Limits how fast and how many LLM requests go out. One budget of requests and one of estimated
 * tokens refill with time, and a cap holds the number in flight; try_acquire checks them and
 * grants, fails or says how long to wait, and acquire loops on it. Each grant needs a matching
 * release(). on_rate_limit cuts the rates and sets a pause, record_fatal stops further grants, and
 * SharedThrottle puts a lock around a throttle used by several threads. The text checks at the end
 * sort error messages into fatal and rate-limited.
 */
#include "velmora/llm/throttle.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "velmora/core/env.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/text_case.hpp"

namespace velmora::llm {
namespace {

constexpr double kOneDayS = 86'400.0;

struct PresetRow {
    std::string_view provider, preset;
    ThrottlePreset values;
};

// Without a token rate, try_acquire skips the token budget and only requests and slots count.
constexpr std::optional<double> kNoTpm = std::nullopt;

// The numbers are tokens per minute, requests per minute, burst and the in-flight cap. Each
// provider needs a safe row, because create falls back to it when the preset is unknown.
const std::array<PresetRow, 12> kPresets = {{
    {"gemini", "safe", {600000.0, 60, 1, 2, "恢复后安全模式：2 并发，慢速发送"}},
    {"gemini", "normal", {1200000.0, 120, 2, 6, "稳定模式：6 并发，中速发送"}},
    {"gemini", "fast", {1600000.0, 200, 3, 10, "快速模式：10 并发，仅在确认无 429/403 后使用"}},
    {"gemini", "tier2_safe", {2000000.0, 300, 6, 12, "Gemini Tier 2 安全模式：12 并发，适合首次满片验证"}},
    {"gemini", "tier2_normal", {3000000.0, 600, 12, 24, "Gemini Tier 2 稳定模式：24 并发，推荐生产默认"}},
    {"gemini", "tier2_fast", {3600000.0, 1000, 20, 40, "Gemini Tier 2 压测模式：40 并发，仅在无 429 后使用"}},
    {"openai", "safe", {24000.0, 30, 1, 2, "OpenAI 安全模式：按 30k TPM 账号预留余量"}},
    {"openai", "normal", {kNoTpm, 60, 2, 3, "OpenAI 常规模式（Tier 3+）"}},
    {"openai", "fast", {kNoTpm, 120, 3, 5, "OpenAI 快速模式（需 Tier 2+）"}},
    {"deepseek", "safe", {24000.0, 30, 1, 2, "DeepSeek 安全模式：对齐 Python OPENAI_PRESETS（保守）"}},
    {"deepseek", "normal", {kNoTpm, 60, 2, 3, "DeepSeek 常规模式：对齐 Python OPENAI_PRESETS"}},
    {"deepseek", "fast", {kNoTpm, 120, 3, 5, "DeepSeek 快速模式：对齐 Python OPENAI_PRESETS"}},
}};

const ThrottlePreset kFakePreset{kNoTpm, 60000, 1000, 1000, "Fake provider local smoke-test preset"};

double seconds_between(Instant from, Instant to) { return Seconds(to - from).count(); }

// A pause or deadline never lies more than a day ahead, so huge or infinite values can't overflow.
Instant later_by(Instant t, double seconds) {
    // Written as a negated test so that a NaN, too, gives back t unchanged.
    if (!(seconds > 0.0)) return t;
    return t + std::chrono::duration_cast<Instant::duration>(Seconds(std::min(seconds, kOneDayS)));
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

void ThrottleClock::sleep_for(Seconds d) const {
    if (d.count() <= 0.0) return;
    // A sleep function set on the clock takes the place of the real thread sleep.
    if (sleep) sleep(d);
    else std::this_thread::sleep_for(d);
}

std::optional<ThrottlePreset> throttle_preset(std::string_view provider, std::string_view preset) {
    if (provider == "fake") return kFakePreset;
    for (const auto& row : kPresets)
        if (row.provider == provider && row.preset == preset) return row.values;
    return std::nullopt;
}

std::expected<Throttle, std::string> Throttle::create(std::string_view provider, std::string_view preset,
                                                      std::optional<std::string> label, ThrottleClock clock) {
    auto row = throttle_preset(provider, preset);
    if (!row) row = throttle_preset(provider, "safe");
    if (!row) return std::unexpected(std::string("safe preset must exist for supported providers"));
    Throttle t;
    t.clock_ = std::move(clock);
    t.label_ = label ? std::move(*label) : fmt::format("{}/{}", provider, preset);
    t.reduction_cooldown_s_ = core::env_f64_or("PELLIX_THROTTLE_REDUCTION_COOLDOWN_SEC", 20.0);
    if (row->tpm && *row->tpm > 0.0) t.tpm_ = row->tpm;
    // The floor keeps the division below away from zero. A rate of 30 per minute gives an interval
    // of 2 s.
    t.rpm_ = std::max(row->rpm, 0.001);
    t.interval_s_ = 60.0 / t.rpm_;
    t.burst_ = row->burst;
    t.max_in_flight_ = row->max_in_flight;
    // Both budgets start full, so the first requests, up to the burst, need not wait for a refill.
    t.rpm_tokens_ = row->burst;
    t.tpm_budget_ = t.tpm_.value_or(0.0);
    t.last_refill_ = t.last_tpm_refill_ = t.clock_.now();
    return t;
}

// One step that never sleeps. The deadline is tested first, so a call whose deadline equals its
// start times out even when slots are free; a fatal error and a pause come next, and only then are
// the budgets refilled and spent. Nothing is locked here, so threads that share a throttle must
// hold its SharedThrottle guard.
TryAcquireResult Throttle::try_acquire(Instant start, Instant deadline, Seconds timeout,
                                       std::uint64_t estimated_tokens) {
    const Instant now = clock_.now();
    if (now >= deadline) {
        total_wait_time_s_ += seconds_between(start, now);
        return ThrottleError{ThrottleError::Kind::Timeout,
                             fmt::format("[{}] 等待限流器超时 ({}s)，当前在途 {}/{}, RPM令牌 {}, TPM余量 {}", label_,
                                         core::format_fixed(timeout.count(), 0), in_flight_, max_in_flight_,
                                         core::format_fixed(rpm_tokens_, 1), core::format_fixed(tpm_budget_, 0))};
    }
    if (fatal_error_)
        return ThrottleError{ThrottleError::Kind::Fatal,
                             fmt::format("[{}] 致命错误，已停止所有请求: {}", label_, *fatal_error_)};
    // Returning before the refill leaves last_refill_ as it was, so paused time still counts
    // afterwards: 10 s at an interval of 2 s would add 5 tokens, cut to burst_.
    if (pause_until_ && now < *pause_until_) return WaitHint{seconds_between(now, *pause_until_)};

    if (const double elapsed = seconds_between(last_refill_, now); elapsed > 0.0) {
        rpm_tokens_ = std::min(rpm_tokens_ + elapsed / interval_s_, static_cast<double>(burst_));
        last_refill_ = now;
    }
    if (tpm_) {
        if (const double elapsed = seconds_between(last_tpm_refill_, now); elapsed > 0.0) {
            // At 24000 tokens per minute half a second adds 200, and the budget stops at one full
            // minute's worth.
            tpm_budget_ = std::min(*tpm_, tpm_budget_ + *tpm_ / 60.0 * elapsed);
            last_tpm_refill_ = now;
        }
    }
    // An estimate above a whole minute's budget is charged at that budget, or it could never pass.
    const double charge = tpm_ ? std::min(static_cast<double>(estimated_tokens), *tpm_) : 0.0;
    const bool tokens_ok = estimated_tokens == 0 || !tpm_ || tpm_budget_ >= charge;
    if (rpm_tokens_ >= 1.0 && tokens_ok && in_flight_ < max_in_flight_) {
        rpm_tokens_ -= 1.0;
        if (estimated_tokens > 0 && tpm_) {
            tpm_budget_ -= charge;
            // Counts the charge, not the raw estimate, and only when there is a token rate.
            estimated_input_tokens_ += static_cast<std::uint64_t>(charge);
        }
        ++in_flight_;
        ++requests_sent_;
        total_wait_time_s_ += seconds_between(start, now);
        return Granted{};
    }
    // The longest wait among the reasons for refusal wins, within 0.05 to 1 s. Being 200 tokens
    // short at 24000 per minute needs 200 / 400 = 0.5 s; being 2000 short needs 5 s and is cut to
    // 1, after which the caller asks again.
    double wait = std::max(rpm_tokens_ < 1.0 ? interval_s_ : 0.05, 0.05);
    if (in_flight_ >= max_in_flight_) wait = std::max(wait, 0.25);
    if (tpm_ && estimated_tokens > 0 && charge > tpm_budget_) wait = std::max(wait, (charge - tpm_budget_) / (*tpm_ / 60.0));
    return WaitHint{std::min(1.0, wait)};
}

std::expected<void, ThrottleError> Throttle::acquire(Seconds timeout, std::uint64_t estimated_tokens) {
    const Instant start = clock_.now();
    const Instant deadline = later_by(start, timeout.count());
    for (;;) {
        auto step = try_acquire(start, deadline, timeout, estimated_tokens);
        if (std::holds_alternative<Granted>(step)) return {};
        if (auto* e = std::get_if<ThrottleError>(&step)) return std::unexpected(std::move(*e));
        const Instant now = clock_.now();
        if (now < deadline)
            clock_.sleep_for(Seconds(std::min({std::get<WaitHint>(step).seconds, 1.0, seconds_between(now, deadline)})));
    }
}

void Throttle::release() {
    // An extra release leaves the count at zero instead of taking it below.
    if (in_flight_ > 0) --in_flight_;
    ++requests_completed_;
}

void Throttle::record_fatal(const std::string& error) {
    ++fatal_errors_;
    // The first error stays as the text that later callers see; further ones only raise the
    // counter.
    if (!fatal_error_) fatal_error_ = error;
}

// Each hit drains the budgets, but the rates are halved at most once per cooldown, so a volley of
// 429s from parallel requests slows things down once. Repeated cuts take 60 requests per minute to
// 30, 15 and 7.5, then stop at 5.
void Throttle::on_rate_limit(std::optional<double> retry_after_s) {
    const Instant now = clock_.now();
    rpm_tokens_ = 0.0;
    if (tpm_) tpm_budget_ = std::min(tpm_budget_, 0.25 * *tpm_);
    if (!last_reduction_ || seconds_between(*last_reduction_, now) >= reduction_cooldown_s_) {
        rpm_ = std::max(rpm_ * 0.5, 5.0);
        interval_s_ = 60.0 / rpm_;
        if (tpm_) {
            tpm_ = std::max(*tpm_ * 0.5, 5000.0);
            tpm_budget_ = std::min(tpm_budget_, *tpm_);
        }
        ++speed_reductions_;
        last_reduction_ = now;
    }
    const double pause = retry_after_s && *retry_after_s > 0.0 ? *retry_after_s : 10.0;
    const Instant until = later_by(now, pause);
    // A pause is only ever lengthened: a new 10 s hint doesn't shorten a pause with 30 s still to
    // run.
    if (!pause_until_ || until > *pause_until_) pause_until_ = until;
    ++rate_limit_hits_;
}

// The two remaining budgets are as of the last refill, since nothing is refilled here. The total
// wait includes waits that ended in a timeout.
core::Json Throttle::stats_json() const {
    using core::round_half_away;
    return core::Json{
        {"rpm", round_half_away(rpm_, 2)},
        {"tpm", round_half_away(tpm_.value_or(0.0), 0)},
        {"burst", burst_},
        {"max_in_flight", max_in_flight_},
        {"requests_sent", requests_sent_},
        {"requests_completed", requests_completed_},
        {"estimated_input_tokens", estimated_input_tokens_},
        {"rate_limit_hits", rate_limit_hits_},
        {"fatal_errors", fatal_errors_},
        {"speed_reductions", speed_reductions_},
        {"total_wait_time_s", round_half_away(total_wait_time_s_, 3)},
        {"avg_wait_s", requests_sent_ ? round_half_away(total_wait_time_s_ / double(requests_sent_), 3) : 0.0},
        {"rpm_tokens_remaining", round_half_away(rpm_tokens_, 2)},
        {"tpm_tokens_remaining", round_half_away(tpm_budget_, 0)},
        {"in_flight", in_flight_},
    };
}

SharedThrottle::Guard::Guard(SharedThrottle* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

// More uncaught exceptions than at construction mean the guard is ending through stack unwinding,
// perhaps with the throttle half updated, so it is marked poisoned. Comparing counts lets a guard
// made during an earlier unwinding end normally. The flag is written under the lock, because lock_
// is destroyed only after this body.
SharedThrottle::Guard::~Guard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
}

std::expected<SharedThrottle::Guard, std::string> SharedThrottle::lock() {
    std::unique_lock lock(mu_);
    // Once poisoned, the throttle is refused to each later caller, and the mutex is freed on
    // return.
    if (poisoned_) return std::unexpected(std::string(kThrottlePoisoned));
    return Guard(this, std::move(lock));
}

bool SharedThrottle::poisoned() const {
    std::lock_guard lock(mu_);
    return poisoned_;
}

bool is_fatal_llm_error(std::string_view text) {
    // The text is lowered before the search, so each needle must be in lower case to match.
    const std::string t = core::to_lower_unicode(text);
    return contains_any(t, {"consumer_suspended", "permission_denied", "403", "401", "缺少有效冻结单", "unauthorized",
                            "account_suspended", "billing", "quota_exceeded", "model_not_found", "does not have access",
                            "must be verified", "hold_fuse_tripped", "hold_not_active"});
}

bool is_rate_limit_error(std::string_view text, std::optional<std::string_view> type_name) {
    if (type_name == "RateLimitError") return true;
    const std::string t = core::to_lower_unicode(text);
    return contains_any(t, {"429", "rate_limit", "rate limit", "resource_exhausted"});
}

// Takes the first number that follows "retry" and then "after": "Retry-After: 12.5 s" gives 12.5.
// If one of these parts is absent there is no value, and on_rate_limit falls back to 10 s.
std::optional<double> parse_retry_after(std::string_view text) {
    const std::string t = core::to_lower_unicode(text);
    const auto retry = t.find("retry");
    if (retry == std::string::npos) return std::nullopt;
    const auto after = t.find("after", retry);
    if (after == std::string::npos) return std::nullopt;
    const auto digit = t.find_first_of("0123456789", after + 5);
    if (digit == std::string::npos) return std::nullopt;
    const auto end = t.find_first_not_of("0123456789.", digit);
    return core::parse_f64_strict(std::string_view(t).substr(digit, end == std::string::npos ? end : end - digit));
}

}  // namespace velmora::llm
