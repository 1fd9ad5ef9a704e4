/*
 * Decides whether a failed call is tried again and how long to wait first. A RepeatRun fixes its
 * deadline when it is built, client() hands out an HttpClient whose timeouts fit the time left,
 * and again() judges the error, sleeps and counts the repeat.
 */
#include "velmora/llm/repeat.hpp"

#include <algorithm>
#include <thread>

#include "velmora/core/build_config.hpp"

namespace velmora::llm {

RepeatRule RepeatRule::from_env() {
    RepeatRule rule;
    const auto first = core::dev_build_test_wait("VELMORA_TEST_REPEAT_WAIT_MS");
    if (!first) return rule;
    // Each wait doubles the one before: a first wait of 5 gives 5, 10, 20 ms and so on.
    for (std::size_t i = 0; i < rule.waits.size(); ++i) rule.waits[i] = std::chrono::milliseconds(first->count() << i);
    return rule;
}

bool is_repeatable(const LlmError& error, bool busy_repeated) {
    switch (error.kind) {
        case LlmError::Kind::Http: return !error.transport.unmendable;
        case LlmError::Kind::Status:
        case LlmError::Kind::GatewayJob:
            return (error.status >= 500 && error.status <= 599) ||
                   (busy_repeated && (error.status == 429 || error.status == 408));
        default: return false;
    }
}

RepeatRun::RepeatRun(const RepeatRule& rule, const HttpClient& http) : rule_(rule), http_(http) {
    if (rule.limit) deadline_ = std::chrono::steady_clock::now() + *rule.limit;
}

HttpClient RepeatRun::client() const {
    if (!deadline_) return http_;
    // Once the deadline has passed this still yields 1 ms, never zero or less.
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   *deadline_ - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(1));
    HttpTimeouts t = http_.timeouts();
    t.connect = std::min(t.connect, left);
    t.total = std::min(t.total, left);
    return http_.with_timeouts(t);
}

bool RepeatRun::again(const LlmError& error) {
    // repeats_ is also the index of the next wait, so the number of waits caps the number of
    // repeats.
    if (!is_repeatable(error, rule_.busy_repeated) || repeats_ >= rule_.waits.size()) return false;
    const auto wait = rule_.waits[repeats_];
    // A try that could not start before the limit would only delay the answer.
    if (deadline_ && std::chrono::steady_clock::now() + wait >= *deadline_) return false;
    std::this_thread::sleep_for(wait);
    ++repeats_;
    return true;
}

}  // namespace velmora::llm
