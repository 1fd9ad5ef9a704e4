#pragma once
// Credit holds on the gateway: create, cancel and settle a hold, and ask for the recovery budget.
// Stateless and blocking; a copy may cancel from another thread while a request is under way.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "velmora/core/json.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/repeat.hpp"

namespace velmora::llm {

struct CreditHold {
    std::string id;
    std::string status;  // "held": reserved and usable
    std::int64_t held_credits = 0;
    std::int64_t spent_credits = 0;
    std::int64_t refunded_credits = 0;
    bool held_credits_missing = false;  // absent from the reply (read as 0)
};

struct HoldOperationWire {
    CreditHold hold;
    bool idempotent = false;
    bool already_final = false;
    std::optional<std::int64_t> spent_credits;
    std::optional<std::int64_t> refunded_credits;
};

struct RecoveryBudget {
    double ratio = 0.0;
    double pay_cny = 0.0;
    double spent_cny = 0.0;
    double remaining_estimate_cny = 0.0;
    double recovery_budget_cny = 0.0;
    double recovery_unit_cny = 0.0;
    std::uint64_t max_recovery_shots = 0;
};

struct HoldOperation {
    CreditHold hold;
    std::int64_t spent_credits = 0;
    std::int64_t refunded_credits = 0;
    bool idempotent = false;
    bool is_final = false;  // "already_final", or a status other than exactly "held"
};

// The wire records as the gateway sends them; the message is the JSON reader's.
std::expected<CreditHold, std::string> credit_hold_from_json(const core::Json& value);
std::expected<HoldOperationWire, std::string> hold_operation_wire_from_json(const core::Json& value);
std::expected<RecoveryBudget, std::string> recovery_budget_from_json(const core::Json& value);

// Create, cancel and settle carry an idempotency key and are repeated by the repeat rule, a busy
// gateway's 429 and 408 included; the recovery budget is asked once.
class BillingClient {
public:
    // Nothing for a client that is not a gateway client.
    static std::optional<LlmResult<BillingClient>> from_llm_client(const LlmClient& client);

    // The same client with every operation, its repeats included, ending within `limit`.
    BillingClient with_limit(std::chrono::milliseconds limit) const;
    const RepeatRule& repeat_rule() const { return repeat_; }

    LlmResult<HoldOperation> create_hold(const std::string& run_id, std::uint32_t attempt, double duration_seconds) const;
    LlmResult<HoldOperation> cancel_hold(const std::string& hold_id, const std::string& idempotency_key,
                                         bool user_cancel) const;
    LlmResult<HoldOperation> settle_hold(const std::string& hold_id, const std::string& idempotency_key,
                                         const std::optional<core::Json>& quality = std::nullopt) const;
    LlmResult<RecoveryBudget> recovery_budget(const std::string& hold_id, std::uint64_t shots, std::uint64_t scenes,
                                              std::uint64_t script_segments) const;
    LlmResult<HoldOperation> post_hold_operation(const std::string& path, const core::Json& body) const;

    // Content-Type, Authorization (when valid), the client version; no run or request ids.
    HeaderSet billing_headers() const;
    const std::string& base_url() const { return base_url_; }

private:
    BillingClient(std::string base, std::string token, HttpClient http)
        : base_url_(std::move(base)), user_token_(std::move(token)), http_(std::move(http)),
          repeat_(busy_rule()) {}
    static RepeatRule busy_rule() {
        RepeatRule rule = RepeatRule::from_env();
        rule.busy_repeated = true;
        return rule;
    }
    LlmResult<HttpResponse> post(const HttpClient& http, const std::string& path, const core::Json& body) const;
    LlmError redact(LlmError e) const;

    std::string base_url_;
    std::string user_token_;
    HttpClient http_;
    RepeatRule repeat_;
};

}  // namespace velmora::llm
