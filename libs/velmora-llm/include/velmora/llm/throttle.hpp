#pragma once
// Pacing of one stage's model requests: a request bucket, an optional token budget and a cap on
// requests in flight, halved after a rate-limit reply and stopped for good by a fatal error.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/core/json.hpp"

namespace velmora::llm {

struct ThrottlePreset {
    std::optional<double> tpm;
    double rpm = 0.0;
    std::uint32_t burst = 0;
    std::uint32_t max_in_flight = 0;
    std::string_view description;
};

// Exact, case-sensitive lookup; the fake provider matches every preset name.
std::optional<ThrottlePreset> throttle_preset(std::string_view provider, std::string_view preset);

struct ThrottleError {
    enum class Kind { Timeout, Fatal };
    Kind kind = Kind::Timeout;
    std::string message;

    const std::string& display() const { return message; }
};

using Instant = std::chrono::steady_clock::time_point;
using Seconds = std::chrono::duration<double>;

// The throttle's view of time; tests replace both with a clock they move themselves.
struct ThrottleClock {
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(Seconds)> sleep;  // empty: the calling thread sleeps

    void sleep_for(Seconds d) const;
};

struct Granted {};
struct WaitHint {
    double seconds = 0.0;
};
using TryAcquireResult = std::variant<Granted, WaitHint, ThrottleError>;

// Plain data with no lock of its own: one owner, or many threads through `SharedThrottle`.
class Throttle {
public:
    static std::expected<Throttle, std::string> create(std::string_view provider, std::string_view preset,
                                                       std::optional<std::string> label = std::nullopt,
                                                       ThrottleClock clock = {});

    TryAcquireResult try_acquire(Instant start, Instant deadline, Seconds timeout, std::uint64_t estimated_tokens);
    // Repeats try_acquire, sleeping at most one second at a time.
    std::expected<void, ThrottleError> acquire(Seconds timeout, std::uint64_t estimated_tokens);
    void release();
    void record_fatal(const std::string& error);
    void on_rate_limit(std::optional<double> retry_after_s);
    core::Json stats_json() const;

    const std::string& label() const { return label_; }
    const ThrottleClock& clock() const { return clock_; }
    std::optional<double> tpm() const { return tpm_; }
    double rpm() const { return rpm_; }
    double rpm_tokens() const { return rpm_tokens_; }
    double tpm_budget() const { return tpm_budget_; }
    std::uint32_t in_flight() const { return in_flight_; }
    std::optional<Instant> pause_until() const { return pause_until_; }
    const std::optional<std::string>& fatal_error() const { return fatal_error_; }
    std::uint64_t requests_sent() const { return requests_sent_; }
    std::uint64_t rate_limit_hits() const { return rate_limit_hits_; }
    std::uint64_t speed_reductions() const { return speed_reductions_; }
    std::uint64_t estimated_input_tokens() const { return estimated_input_tokens_; }

private:
    Throttle() = default;

    std::string label_;
    std::optional<double> tpm_;
    double rpm_ = 0.001;
    double interval_s_ = 60'000.0;
    std::uint32_t burst_ = 0;
    std::uint32_t max_in_flight_ = 0;
    double rpm_tokens_ = 0.0;
    double tpm_budget_ = 0.0;
    std::uint32_t in_flight_ = 0;
    Instant last_refill_;
    Instant last_tpm_refill_;
    std::optional<Instant> pause_until_;
    std::optional<Instant> last_reduction_;
    double reduction_cooldown_s_ = 20.0;
    std::optional<std::string> fatal_error_;
    std::uint64_t requests_sent_ = 0;
    std::uint64_t requests_completed_ = 0;
    std::uint64_t estimated_input_tokens_ = 0;
    std::uint64_t rate_limit_hits_ = 0;
    std::uint64_t fatal_errors_ = 0;
    std::uint64_t speed_reductions_ = 0;
    double total_wait_time_s_ = 0.0;
    ThrottleClock clock_;
};

// One throttle shared by the worker threads of a stage. A holder that leaves by an exception
// marks it poisoned, and every later lock fails, as a crashed worker would leave it.
class SharedThrottle {
public:
    explicit SharedThrottle(Throttle throttle) : throttle_(std::move(throttle)) {}

    class Guard {
    public:
        Guard(Guard&&) = default;
        ~Guard();
        Throttle& operator*() { return owner_->throttle_; }
        Throttle* operator->() { return &owner_->throttle_; }

    private:
        friend class SharedThrottle;
        Guard(SharedThrottle* owner, std::unique_lock<std::mutex> lock);
        SharedThrottle* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // "throttle lock poisoned" once a holder has unwound.
    std::expected<Guard, std::string> lock();
    bool poisoned() const;

private:
    mutable std::mutex mu_;
    Throttle throttle_;
    bool poisoned_ = false;
};

inline constexpr std::string_view kThrottlePoisoned = "throttle lock poisoned";

// Substring tests on the fully lower-cased error text.
bool is_fatal_llm_error(std::string_view text);
bool is_rate_limit_error(std::string_view text, std::optional<std::string_view> type_name = std::nullopt);
// The number after the first "retry" … "after" in the text, in seconds.
std::optional<double> parse_retry_after(std::string_view text);

}  // namespace velmora::llm
