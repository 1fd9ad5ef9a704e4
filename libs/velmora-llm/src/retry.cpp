/*
 * Makes one logical LLM call out of up to policy.attempts tries. Each try takes a slot from the
 * throttle, if there is one, sends the chat and gives the slot back before an error is judged. A
 * fatal error ends the call at once, while a rate limit or other error leads to the next try until
 * none is left. A Pacer hides whether the throttle is used directly or behind a lock, so
 * logical_call has a single path for both.
 */
#include "velmora/llm/retry.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "velmora/llm/http.hpp"

namespace velmora::llm {
namespace {

// How a logical call reaches its throttle: none, owned, or shared behind a lock.
struct Pacer {
    // The two entry points at the end set at most one of these. With neither set, the call runs
    // unpaced.
    Throttle* owned = nullptr;
    SharedThrottle* shared = nullptr;

    bool present() const { return owned || shared; }

    std::expected<void, std::string> acquire(Seconds timeout, std::uint64_t estimated) const {
        if (owned) {
            auto ok = owned->acquire(timeout, estimated);
            if (!ok) return std::unexpected(ok.error().message);
            return {};
        }
        return acquire_shared(*shared, timeout, estimated);
    }

    // Runs `step` on the throttle: directly, or under the shared lock.
    template <class F>
    std::expected<void, std::string> with(F&& step) const {
        if (owned) {
            step(*owned);
            return {};
        }
        auto guard = lock_throttle(*shared);
        if (!guard) return std::unexpected(guard.error());
        step(**guard);
        return {};
    }
};

void sleep_seconds(double seconds) {
    if (seconds > 0.0) std::this_thread::sleep_for(clamp_seconds(seconds));
}

LlmCallError throttle_failed(std::string message) {
    LlmCallError e;
    e.kind = LlmCallError::Kind::ThrottleFailed;
    e.message = std::move(message);
    return e;
}

LlmCallResult logical_call(const LlmClient& client, const ChatRequest& request, const RetryPolicy& policy,
                           const Pacer& pacer) {
    // One id is shared by all tries of this call.
    const std::string request_id = new_request_id();
    const std::uint64_t n = std::max<std::uint64_t>(policy.attempts, 1);
    const std::uint64_t threshold = std::max<std::uint64_t>(policy.downgrade_after, 1);
    // A sixth of the base delay, held between 0 and 30 s: a base of 6 gives 1 s, a base of 300
    // gives 30 s rather than 50.
    const double other_delay = std::min(30.0, std::max(0.0, policy.base_delay_s / 6.0));
    const Seconds acquire_timeout(std::max(policy.acquire_timeout_s, 0.001));
    const std::string& fallback = request.fallback_model ? *request.fallback_model : request.model;
    std::uint64_t hits = 0;
    std::string last_error;

    for (std::uint64_t j = 0; j < n; ++j) {
        const bool more = j + 1 < n;
        // hits is not reset between tries, so with a threshold of 2 the second rate limit moves
        // the remaining tries to the fallback model.
        const bool downgrade = policy.allow_downgrade && hits >= threshold && fallback != request.model;
        const std::string& model = downgrade ? fallback : request.model;
        if (pacer.present()) {
            if (auto ok = pacer.acquire(acquire_timeout, request.estimated_tokens); !ok)
                return std::unexpected(throttle_failed(ok.error()));
        }
        const ChatCall call{model, request.messages, request.task, request.max_tokens};
        auto reply = client.chat(call, request_id);
        if (pacer.present()) {
            // Released on success and failure alike, and before any wait below, so a finished try
            // doesn't hold a slot while this call sleeps.
            if (auto ok = pacer.with([](Throttle& t) { t.release(); }); !ok)
                return std::unexpected(throttle_failed(ok.error()));
        }
        if (reply) {
            LlmCallOutcome outcome{std::move(*reply), model, std::nullopt, hits};
            if (downgrade) outcome.downgraded_from = request.model;
            return outcome;
        }
        const std::string text = reply.error().display();
        last_error = text;
        // Tested before the rate limit: a text with both 429 and quota_exceeded is fatal and not
        // tried again. Recording it makes later acquisitions on the same throttle fail too.
        if (is_fatal_llm_error(text)) {
            if (pacer.present()) {
                if (auto ok = pacer.with([&](Throttle& t) { t.record_fatal(text); }); !ok)
                    return std::unexpected(throttle_failed(ok.error()));
            }
            LlmCallError e;
            e.kind = LlmCallError::Kind::Fatal;
            e.message = text;
            return std::unexpected(std::move(e));
        }
        if (is_rate_limit_error(text)) {
            ++hits;
            // Reported after the last try as well, since the pause also holds back other calls
            // that use this throttle.
            if (pacer.present()) {
                // The pause makes the next acquisition wait; no sleep of our own.
                const auto retry_after = parse_retry_after(text);
                if (auto ok = pacer.with([&](Throttle& t) { t.on_rate_limit(retry_after); }); !ok)
                    return std::unexpected(throttle_failed(ok.error()));
            } else if (more) {
                // The wait grows with the try number: a base of 6 sleeps 6 s after the first try
                // and 12 s after the second.
                sleep_seconds(double(j + 1) * policy.base_delay_s);
            }
            continue;
        }
        if (more && other_delay > 0.0) sleep_seconds(other_delay);
    }
    LlmCallError e;
    e.kind = LlmCallError::Kind::Exhausted;
    e.label = policy.label;
    e.last_error = std::move(last_error);
    e.attempts = n;
    return std::unexpected(std::move(e));
}

}  // namespace

std::string LlmCallError::display() const {
    switch (kind) {
        case Kind::ThrottleFailed: return fmt::format("throttle failed: {}", message);
        case Kind::Fatal: return fmt::format("fatal LLM error: {}", message);
        case Kind::Exhausted: return fmt::format("LLM API ({}) failed after {} attempts: {}", label, attempts, last_error);
    }
    return message;
}

std::expected<SharedThrottle::Guard, std::string> lock_throttle(SharedThrottle& throttle) { return throttle.lock(); }

// Polls try_acquire instead of using the throttle's blocking acquire. A thread that slept with the
// lock held would keep the others from calling release(), and so from freeing the slot it waits
// for.
std::expected<void, std::string> acquire_shared(SharedThrottle& throttle, Seconds timeout,
                                                std::uint64_t estimated_tokens) {
    std::optional<ThrottleClock> clock;
    Instant start, deadline;
    for (;;) {
        TryAcquireResult step;
        {
            auto guard = lock_throttle(throttle);
            if (!guard) return std::unexpected(guard.error());
            // Set on the first pass under the lock, so the time spent waiting for that first lock
            // isn't charged to the timeout. The clock is kept because it is used after the guard
            // is gone.
            if (!clock) {
                clock = (*guard)->clock();
                start = clock->now();
                deadline = start + std::chrono::duration_cast<Instant::duration>(clamp_seconds(timeout.count()));
            }
            step = (*guard)->try_acquire(start, deadline, timeout, estimated_tokens);
        }
        if (std::holds_alternative<Granted>(step)) return {};
        if (auto* e = std::get_if<ThrottleError>(&step)) return std::unexpected(e->message);
        // Sleeps for the hint, 1 s or the time left, whichever is least: a 0.25 s hint with 0.1 s
        // left sleeps 0.1 s. At the deadline the next try_acquire returns the timeout error.
        const Instant now = clock->now();
        if (now < deadline)
            clock->sleep_for(Seconds(std::min({std::get<WaitHint>(step).seconds, 1.0, Seconds(deadline - now).count()})));
    }
}

RetryPolicy provider_retry_policy(std::string_view provider) {
    RetryPolicy policy;
    policy.label = std::string(provider);
    policy.allow_downgrade = provider != "gemini";
    return policy;
}

LlmCallResult call_with_retry(const LlmClient& client, const ChatRequest& request, const RetryPolicy& policy,
                              Throttle* throttle) {
    return logical_call(client, request, policy, Pacer{throttle, nullptr});
}

// Only the raw pointer goes into the Pacer, so the caller's shared_ptr must keep the throttle
// alive until the call returns. A null one means no pacing.
LlmCallResult call_with_shared_throttle(const LlmClient& client, const ChatRequest& request, const RetryPolicy& policy,
                                        const std::shared_ptr<SharedThrottle>& throttle) {
    return logical_call(client, request, policy, Pacer{nullptr, throttle.get()});
}

}  // namespace velmora::llm
