#pragma once
// One logical model call: attempts paced by the stage's throttle, failures sorted into fatal,
// rate limit or other, waits between attempts, and a fallback model once rate limits pile up.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/llm/client.hpp"
#include "velmora/llm/throttle.hpp"

namespace velmora::llm {

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<std::string> fallback_model;
    std::optional<std::string> task;
    std::uint64_t estimated_tokens = 0;
    std::uint32_t max_tokens = 0;
};

struct RetryPolicy {
    std::string label;             // names the service in the final failure text
    std::uint64_t attempts = 4;    // 0 counts as 1
    double base_delay_s = 30.0;
    double acquire_timeout_s = 1800.0;
    std::uint64_t downgrade_after = 2;  // 0 counts as 1
    bool allow_downgrade = true;
};

// The stages' policy for a provider: named after it; "gemini" never switches to the fallback model.
RetryPolicy provider_retry_policy(std::string_view provider);

struct LlmCallOutcome {
    ChatResponse response;
    std::string model;
    std::optional<std::string> downgraded_from;
    std::uint64_t rate_limit_hits = 0;
};

struct LlmCallError {
    enum class Kind { ThrottleFailed, Fatal, Exhausted };
    Kind kind = Kind::Exhausted;
    std::string message;     // ThrottleFailed: the throttle's text; Fatal: the attempt's error text
    std::string label;       // Exhausted
    std::string last_error;  // Exhausted
    std::uint64_t attempts = 0;

    std::string display() const;
};

using LlmCallResult = std::expected<LlmCallOutcome, LlmCallError>;

// For a caller that owns its throttle (or has none); acquisitions sleep in place.
LlmCallResult call_with_retry(const LlmClient& client, const ChatRequest& request, const RetryPolicy& policy,
                              Throttle* throttle);
// For worker threads sharing one throttle; its lock is never held across a sleep or a request.
LlmCallResult call_with_shared_throttle(const LlmClient& client, const ChatRequest& request, const RetryPolicy& policy,
                                        const std::shared_ptr<SharedThrottle>& throttle);

// Throttle::acquire's loop with the lock taken around each step only.
std::expected<void, std::string> acquire_shared(SharedThrottle& throttle, Seconds timeout,
                                                std::uint64_t estimated_tokens);
std::expected<SharedThrottle::Guard, std::string> lock_throttle(SharedThrottle& throttle);

}  // namespace velmora::llm
