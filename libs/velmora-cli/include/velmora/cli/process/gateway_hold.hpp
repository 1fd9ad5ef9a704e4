#pragma once
// The credit hold of a `process` run: a hold of its own or a claimed gateway job, published in the
// run variables for the stages' gateway requests, settled or cancelled at the end, and cancelled
// by Ctrl-C until the run's end begins (from its first create request on, before its id is known).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/llm/billing.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/error.hpp"
#include "velmora/llm/video_jobs.hpp"

namespace velmora::cli {

inline constexpr std::uint32_t kHoldCreateAttempts = 32;

// VELMORA_RUN_ID, VELMORA_CREDIT_HOLD_ID, VELMORA_JOB_ID, VELMORA_JOB_CLAIM_ID, in that order.
inline constexpr std::array<const char*, 4> kRunEnvNames = {"VELMORA_RUN_ID", "VELMORA_CREDIT_HOLD_ID",
                                                            "VELMORA_JOB_ID", "VELMORA_JOB_CLAIM_ID"};
using SavedRunEnv = std::array<std::optional<std::string>, 4>;

SavedRunEnv save_run_env();
void restore_run_env(const SavedRunEnv& saved);

struct HoldOutcome {
    llm::CreditHold hold;
    std::int64_t spent = 0;
    std::int64_t refunded = 0;
    bool idempotent = false;
    bool is_final = false;
};

// Owned by the run; dropping one that was neither settled nor failed disarms Ctrl-C and restores
// the run variables without a gateway request.
class GatewayHold {
public:
    GatewayHold() = default;
    GatewayHold(GatewayHold&& other) noexcept;
    GatewayHold& operator=(GatewayHold&& other) noexcept;
    GatewayHold(const GatewayHold&) = delete;
    GatewayHold& operator=(const GatewayHold&) = delete;
    ~GatewayHold();

    std::string local_run_id;
    std::string hold_id;
    std::optional<llm::BillingClient> billing;  // a hold of its own
    std::optional<llm::VideoJobClient> jobs;    // a claimed job
    std::string job_id;
    std::int64_t available_before_hold = 0;
    SavedRunEnv saved;
    bool finalized = false;
    // Set once the run variables and Ctrl-C belong to this hold; cleared when moved from.
    bool active = false;

private:
    void release() noexcept;
};

// The amount the user confirmed against the server's; the message when they disagree.
std::optional<std::string> check_confirmed_hold_credits(std::int64_t server_credits,
                                                        std::optional<std::int64_t> expected);

// Nothing (no error) when the client is not the gateway client. A create reply that names a hold
// but is otherwise unusable (unreadable fields, negative held_credits, a held hold without them) is
// refused after that hold is cancelled; a create whose hold id never arrived says that a hold for
// the run may be pending at the gateway.
llm::LlmResult<std::optional<GatewayHold>> acquire_gateway_hold(const llm::LlmClient& client, const std::string& run_id,
                                                                double duration_seconds,
                                                                std::optional<std::int64_t> expected_credits);
llm::LlmResult<GatewayHold> claim_gateway_job(const llm::LlmClient& client, const std::string& job_id,
                                              const std::string& hold_id, const std::string& claim_id,
                                              std::optional<std::int64_t> expected_credits);
llm::LlmResult<HoldOutcome> settle_gateway_hold(GatewayHold& hold, const std::optional<core::Json>& quality = std::nullopt);
llm::LlmResult<HoldOutcome> fail_gateway_hold(GatewayHold& hold, const std::string& error_text);

// What Ctrl-C cancels while a run holds credits.
struct CtrlCHoldTarget {
    std::optional<llm::BillingClient> billing;
    std::string hold_id;
    std::string key;  // "cancel:{run}"
    std::optional<llm::VideoJobClient> jobs;
    std::string job_id;
};

// Fails when the interrupt thread is not running ("unable to install Ctrl-C hold cancellation: {}").
// A cancellation that finds the hold settled counts as failed (exit 131, an "error:" line). Its
// requests, repeats included, end by the interrupt's deadline. Every other exit 131 while it is
// armed (the cancellation refused or failed, the deadline, a second Ctrl-C) writes one "error:"
// line naming the hold, and the job, that may still be held until the gateway's clean-up.
llm::LlmResult<void> arm_ctrl_c_hold_cancel(CtrlCHoldTarget target);
void disarm_ctrl_c_hold_cancel(const std::string& hold_id);

// The hand-over of the run to its end: publication of the product, the settlement, or the
// bookkeeping of a failed run. From then on Ctrl-C lets the run end as it would have: it waits until
// the interrupt's deadline for the outcome of the hold's settle, finish or fail request (none:
// exit 131 and an "error:" line naming the hold), then for the run to end by itself. Before it,
// Ctrl-C stops the run. Destroying it leaves no interrupt action.
class RunHandOver {
public:
    RunHandOver();
    ~RunHandOver();
    RunHandOver(const RunHandOver&) = delete;
    RunHandOver& operator=(const RunHandOver&) = delete;

    // Takes the hand-over for the run's hold (none: nothing to wait for); later calls do nothing.
    // When an interrupt has stopped the run first this never returns: the interrupt ends the process.
    void take(const std::optional<GatewayHold>& hold);
    // The settle, finish or fail request has answered (`hold_closed`), or failed for good.
    void outcome_known(bool hold_closed = true);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::uint64_t token_ = 0;
};

}  // namespace velmora::cli
