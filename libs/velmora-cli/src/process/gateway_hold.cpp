#include "velmora/cli/process/gateway_hold.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "velmora/core/env.hpp"
#include "velmora/core/interrupt.hpp"
#include "velmora/llm/gateway.hpp"

namespace velmora::cli {

using llm::LlmError;

namespace {

// The interrupt action this file armed last, and the hold it cancels (none while a hold is being
// created or settled).
struct ArmedTarget {
    std::mutex lock;
    std::optional<std::string> hold_id;
    std::uint64_t token = 0;
};

ArmedTarget& armed() {
    static ArmedTarget* a = new ArmedTarget;  // the interrupt thread may still read it at exit
    return *a;
}

llm::LlmResult<std::uint64_t> arm_action(core::InterruptAction action, std::optional<std::string> hold_id,
                                         const std::string& failure_line) {
    if (auto ready = core::interrupt_watch_status(); !ready)
        return std::unexpected(LlmError::invalid_response(
            fmt::format("unable to install Ctrl-C hold cancellation: {}", ready.error().display())));
    auto& a = armed();
    std::lock_guard guard(a.lock);
    a.token = core::set_interrupt_action(std::move(action), failure_line);
    a.hold_id = std::move(hold_id);
    return a.token;
}

// Removes the action only while it is still the one armed with `token`.
void disarm_token(std::uint64_t token) {
    auto& a = armed();
    std::lock_guard guard(a.lock);
    if (a.token != token) return;
    core::clear_interrupt_action(token);
    a.hold_id.reset();
}

// What is left of the interrupt's time for one operation, its repeats included.
std::chrono::milliseconds time_left(core::InterruptDeadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

// The gateway settled (charged) the hold before Ctrl-C's cancellation reached it: no cancellation.
bool settled_before_cancel(const std::string& hold_id) {
    core::set_interrupt_exit_line(fmt::format("error: credit hold {} was already settled; Ctrl-C could not cancel it", hold_id));
    return false;
}

// What is left of a hold that Ctrl-C could not cancel, or whose settlement it did not see end.
constexpr std::string_view kMayStillBeHeld = "may still be held at the gateway, whose clean-up releases it";

// The line of an exit 131 while Ctrl-C cancels the hold or job, `why` following what it could not
// cancel: empty, " within 15 s" or ": " and the request's error.
std::string uncancelled_line(const std::string& hold_id, const std::string& job_id, std::string_view why) {
    if (!job_id.empty())
        return fmt::format("error: Ctrl-C could not cancel job {}{}; its credit hold {} {}", job_id, why, hold_id,
                           kMayStillBeHeld);
    return fmt::format("error: Ctrl-C could not cancel credit hold {}{}; it {}", hold_id, why, kMayStillBeHeld);
}

// Every way Ctrl-C's cancellation can end without one (a second Ctrl-C, the deadline) has its line
// ready before the request goes out.
void prepare_uncancelled_lines(const std::string& hold_id, const std::string& job_id) {
    core::set_interrupt_failure_line(uncancelled_line(hold_id, job_id, ""));
    core::set_interrupt_deadline_line(
        uncancelled_line(hold_id, job_id, fmt::format(" within {} s", core::kInterruptLimit.count())));
}

bool cancel_failed(const std::string& hold_id, const std::string& job_id, const LlmError& e) {
    core::set_interrupt_exit_line(uncancelled_line(hold_id, job_id, ": " + e.display()));
    return false;
}

// Ctrl-C's cancellation of a hold: true once nothing of it stays held.
bool cancel_hold_for_ctrl_c(const llm::BillingClient& billing, const std::string& hold_id, const std::string& key) {
    prepare_uncancelled_lines(hold_id, "");
    auto done = billing.cancel_hold(hold_id, key, true);
    if (!done) return cancel_failed(hold_id, "", done.error());
    if (done->hold.status == "settled") return settled_before_cancel(hold_id);
    return true;
}

bool cancel_job_for_ctrl_c(const llm::VideoJobClient& jobs, const std::string& job_id, const std::string& hold_id,
                           const std::string& key) {
    prepare_uncancelled_lines(hold_id, job_id);
    auto done = jobs.cancel_job(job_id, key);
    if (!done) return cancel_failed(hold_id, job_id, done.error());
    if (done->status == llm::VideoJobStatus::Succeeded) return settled_before_cancel(hold_id);
    return true;
}

std::string pending_hold_note(const std::string& run_id) {
    return fmt::format("a credit hold for run {} may be pending at the gateway, whose clean-up releases it", run_id);
}

// A create that failed without a hold id may still have made a hold: its reply was lost or
// unreadable, or the gateway failed or was too busy to answer. Any other 4xx refusal made none.
bool hold_may_be_pending(const LlmError& e) {
    switch (e.kind) {
        case LlmError::Kind::Http: return true;
        case LlmError::Kind::Status:
        case LlmError::Kind::GatewayJob: return llm::is_repeatable(e, true);
        case LlmError::Kind::InvalidResponse: return e.hold_id.empty();
        default: return false;
    }
}

// While a create request is out the hold is unknown: Ctrl-C sends the same request again (its key
// finds the hold the gateway made, or makes it) and cancels what it gets, a reply it cannot use but
// that names the hold included.
llm::LlmResult<std::uint64_t> arm_ctrl_c_hold_create(const llm::BillingClient& billing, const std::string& run_id,
                                                     std::uint32_t attempt, double duration_seconds) {
    auto action = [billing, run_id, attempt, duration_seconds](core::InterruptDeadline deadline) -> bool {
        const std::string key = fmt::format("cancel:{}", run_id);
        core::set_interrupt_deadline_line(fmt::format(
            "error: Ctrl-C could not cancel the credit hold being created within {} s; {}", core::kInterruptLimit.count(),
            pending_hold_note(run_id)));
        auto made = billing.with_limit(time_left(deadline)).create_hold(run_id, attempt, duration_seconds);
        std::string hold_id;
        if (made) {
            hold_id = made->hold.id;
        } else if (!made.error().hold_id.empty()) {
            hold_id = made.error().hold_id;
        } else {
            LlmError e = made.error();
            if (hold_may_be_pending(e)) e.note = pending_hold_note(run_id);
            core::set_interrupt_exit_line(
                fmt::format("error: Ctrl-C could not cancel the credit hold being created: {}", e.display()));
            return false;
        }
        // The hold has a name now: its cancellation's lines replace those about one that may be pending.
        return cancel_hold_for_ctrl_c(billing.with_limit(time_left(deadline)), hold_id, key);
    };
    return arm_action(std::move(action), std::nullopt,
                      fmt::format("error: Ctrl-C could not cancel the credit hold being created; {}", pending_hold_note(run_id)));
}

// A hold reply no gateway sends: "missing means 0" is no answer for a hold that holds credits.
std::optional<std::string> implausible_hold(const llm::CreditHold& hold) {
    if (hold.held_credits < 0)
        return fmt::format("credit hold {} reports negative held_credits {}", hold.id, hold.held_credits);
    if (hold.status == "held" && hold.held_credits_missing)
        return fmt::format("credit hold {} is held without held_credits", hold.id);
    return std::nullopt;
}

// Cancels a new hold the run will not use and fails with `message` (and the cancellation's error).
LlmError refuse_hold(const llm::BillingClient& billing, const std::string& hold_id, const std::string& key,
                     const std::string& message) {
    auto cancelled = billing.cancel_hold(hold_id, key, false);
    if (!cancelled)
        return LlmError::invalid_response(
            fmt::format("{}; hold cancellation failed: {}", message, cancelled.error().display()));
    return LlmError::invalid_response(message);
}

HoldOutcome outcome_of(const llm::HoldOperation& op) {
    return HoldOutcome{op.hold, op.spent_credits, op.refunded_credits, op.idempotent, op.is_final};
}

HoldOutcome local_outcome(const std::string& hold_id, std::string status) {
    HoldOutcome out;
    out.hold.id = hold_id;
    out.hold.status = std::move(status);
    out.is_final = true;
    return out;
}

void set_env_var(const char* name, const std::string& value) { core::env_set(name, value); }

// The four variables as they were, and Ctrl-C no longer aimed at this hold.
void close_hold(GatewayHold& hold) {
    disarm_ctrl_c_hold_cancel(hold.hold_id);
    restore_run_env(hold.saved);
    hold.active = false;
}

}  // namespace

SavedRunEnv save_run_env() {
    SavedRunEnv saved;
    for (std::size_t i = 0; i < kRunEnvNames.size(); ++i) saved[i] = core::env_raw(kRunEnvNames[i]);
    return saved;
}

void restore_run_env(const SavedRunEnv& saved) {
    for (std::size_t i = 0; i < kRunEnvNames.size(); ++i) {
        if (saved[i]) core::env_set(kRunEnvNames[i], *saved[i]);
        else core::env_unset(kRunEnvNames[i]);
    }
}

GatewayHold::GatewayHold(GatewayHold&& other) noexcept
    : local_run_id(std::move(other.local_run_id)),
      hold_id(std::move(other.hold_id)),
      billing(std::move(other.billing)),
      jobs(std::move(other.jobs)),
      job_id(std::move(other.job_id)),
      available_before_hold(other.available_before_hold),
      saved(std::move(other.saved)),
      finalized(other.finalized),
      active(std::exchange(other.active, false)) {}

GatewayHold& GatewayHold::operator=(GatewayHold&& other) noexcept {
    if (this != &other) {
        release();
        local_run_id = std::move(other.local_run_id);
        hold_id = std::move(other.hold_id);
        billing = std::move(other.billing);
        jobs = std::move(other.jobs);
        job_id = std::move(other.job_id);
        available_before_hold = other.available_before_hold;
        saved = std::move(other.saved);
        finalized = other.finalized;
        active = std::exchange(other.active, false);
    }
    return *this;
}

GatewayHold::~GatewayHold() { release(); }

void GatewayHold::release() noexcept {
    if (!active || finalized) return;
    close_hold(*this);
}

std::optional<std::string> check_confirmed_hold_credits(std::int64_t server_credits,
                                                        std::optional<std::int64_t> expected) {
    if (!expected) return std::nullopt;
    if (*expected < 1) return std::string("confirmed hold credits must be positive");
    if (*expected != server_credits)
        return fmt::format("server hold changed from confirmed {} credits to {} credits", *expected, server_credits);
    return std::nullopt;
}

llm::LlmResult<void> arm_ctrl_c_hold_cancel(CtrlCHoldTarget target) {
    const std::string hold_id = target.hold_id;
    const std::string job_id = target.jobs ? target.job_id : std::string();
    auto action = [target = std::move(target)](core::InterruptDeadline deadline) -> bool {
        if (target.jobs)
            return cancel_job_for_ctrl_c(target.jobs->with_limit(time_left(deadline)), target.job_id, target.hold_id,
                                         target.key);
        if (target.billing)
            return cancel_hold_for_ctrl_c(target.billing->with_limit(time_left(deadline)), target.hold_id, target.key);
        return true;
    };
    auto armed_now = arm_action(std::move(action), hold_id, uncancelled_line(hold_id, job_id, ""));
    if (!armed_now) return std::unexpected(armed_now.error());
    return {};
}

void disarm_ctrl_c_hold_cancel(const std::string& hold_id) {
    auto& a = armed();
    std::lock_guard guard(a.lock);
    if (!a.hold_id || *a.hold_id != hold_id) return;
    core::clear_interrupt_action(a.token);
    a.hold_id.reset();
}

struct RunHandOver::State {
    std::mutex lock;
    std::condition_variable changed;
    bool known = false;
    bool hold_closed = false;
};

RunHandOver::RunHandOver() : state_(std::make_shared<State>()) {}

RunHandOver::~RunHandOver() {
    if (token_) core::clear_interrupt_action(token_);
}

void RunHandOver::take(const std::optional<GatewayHold>& hold) {
    if (token_) return;
    std::optional<std::string> hold_id;
    if (hold && hold->active && !hold->finalized) hold_id = hold->hold_id;
    if (!hold_id) outcome_known();
    auto action = [state = state_, hold_id](core::InterruptDeadline) -> bool {
        if (hold_id)
            core::set_interrupt_deadline_line(fmt::format("error: settlement of credit hold {} still unconfirmed {} s after Ctrl-C; it {}",
                                                          *hold_id, core::kInterruptLimit.count(), kMayStillBeHeld));
        std::unique_lock lock(state->lock);
        state->changed.wait(lock, [&] { return state->known; });
        // A second Ctrl-C no longer leaves a hold behind once it was settled or cancelled.
        if (state->hold_closed) core::set_interrupt_failure_line("");
        // The run goes on to its last line and ends with its own status.
        core::release_interrupt_watchdog();
        for (;;) state->changed.wait(lock);
    };
    std::string failure_line;
    if (hold_id)
        failure_line = fmt::format("error: Ctrl-C ended the run before the settlement of credit hold {} was confirmed; it {}",
                                   *hold_id, kMayStillBeHeld);
    token_ = core::hand_over_run(std::move(action), failure_line);
    // The interrupt came first: it cancels the hold and ends the process; this run ends nothing.
    if (!token_) core::interrupt_gate();
}

void RunHandOver::outcome_known(bool hold_closed) {
    {
        std::lock_guard guard(state_->lock);
        state_->known = true;
        state_->hold_closed = hold_closed;
    }
    state_->changed.notify_all();
}

llm::LlmResult<std::optional<GatewayHold>> acquire_gateway_hold(const llm::LlmClient& client, const std::string& run_id,
                                                                double duration_seconds,
                                                                std::optional<std::int64_t> expected_credits) {
    auto built = llm::BillingClient::from_llm_client(client);
    if (!built) return std::optional<GatewayHold>{};
    if (!*built) return std::unexpected(built->error());
    const llm::BillingClient billing = std::move(**built);

    auto credits = llm::fetch_user_credits(client);
    if (!credits) return std::unexpected(credits.error());

    // From the first create request on, Ctrl-C must find the hold the gateway may have made. A
    // held hold's own cancellation replaces this action; any other way out removes it.
    struct CreatingArmed {
        std::uint64_t token = 0;
        ~CreatingArmed() {
            if (token) disarm_token(token);
        }
    } creating;
    std::optional<llm::HoldOperation> held;
    for (std::uint32_t attempt = 0; attempt < kHoldCreateAttempts && !held; ++attempt) {
        auto armed_now = arm_ctrl_c_hold_create(billing, run_id, attempt, duration_seconds);
        if (!armed_now) return std::unexpected(armed_now.error());
        creating.token = *armed_now;
        auto op = billing.create_hold(run_id, attempt, duration_seconds);
        if (!op) {
            LlmError e = op.error();
            if (!e.hold_id.empty())
                return std::unexpected(refuse_hold(billing, e.hold_id, fmt::format("cancel:{}:invalid-hold", run_id), e.text));
            if (hold_may_be_pending(e)) e.note = pending_hold_note(run_id);
            return std::unexpected(std::move(e));
        }
        if (auto implausible = implausible_hold(op->hold))
            return std::unexpected(
                refuse_hold(billing, op->hold.id, fmt::format("cancel:{}:invalid-hold", run_id), *implausible));
        if (op->hold.status == "held") {
            held = std::move(*op);
        } else if (!op->hold.id.empty()) {
            // A hold we will not use would keep its credits until the gateway's clean-up.
            (void)billing.cancel_hold(op->hold.id, fmt::format("cancel:{}:{}", run_id, attempt), false);
        }
    }
    if (!held)
        return std::unexpected(LlmError::invalid_response(
            fmt::format("no active hold after {} idempotent attempts", kHoldCreateAttempts)));

    if (auto mismatch = check_confirmed_hold_credits(held->hold.held_credits, expected_credits))
        return std::unexpected(
            refuse_hold(billing, held->hold.id, fmt::format("cancel:{}:estimate-mismatch", run_id), *mismatch));

    GatewayHold hold;
    hold.local_run_id = run_id;
    hold.hold_id = held->hold.id;
    hold.billing = billing;
    hold.available_before_hold = credits->credits;
    hold.saved = save_run_env();
    set_env_var("VELMORA_RUN_ID", run_id);
    set_env_var("VELMORA_CREDIT_HOLD_ID", hold.hold_id);
    const std::string cancel_key = fmt::format("cancel:{}", run_id);
    if (auto ok = arm_ctrl_c_hold_cancel(CtrlCHoldTarget{billing, hold.hold_id, cancel_key, std::nullopt, ""}); !ok) {
        // Nothing would ever release these credits before the gateway's clean-up.
        (void)billing.cancel_hold(hold.hold_id, cancel_key, false);
        restore_run_env(hold.saved);
        return std::unexpected(ok.error());
    }
    hold.active = true;
    return std::optional<GatewayHold>(std::move(hold));
}

llm::LlmResult<GatewayHold> claim_gateway_job(const llm::LlmClient& client, const std::string& job_id,
                                              const std::string& hold_id, const std::string& claim_id,
                                              std::optional<std::int64_t> expected_credits) {
    auto jobs = llm::VideoJobClient::create(client);
    if (!jobs) return std::unexpected(jobs.error());
    auto job = jobs->get_job(job_id);
    if (!job) return std::unexpected(job.error());
    if (job->status != llm::VideoJobStatus::Running)
        return std::unexpected(LlmError::invalid_response(
            fmt::format("claimed Gateway job is not running: {}", llm::video_job_status_display(job->status))));
    if (!job->hold_id || *job->hold_id != hold_id)
        return std::unexpected(LlmError::invalid_response("claimed Gateway job hold does not match"));
    if (job->hold_credits)
        if (auto mismatch = check_confirmed_hold_credits(*job->hold_credits, expected_credits))
            return std::unexpected(LlmError::invalid_response(*mismatch));

    GatewayHold hold;
    hold.local_run_id = job_id;
    hold.hold_id = hold_id;
    hold.jobs = *jobs;
    hold.job_id = job_id;
    hold.available_before_hold = expected_credits.value_or(0);
    hold.saved = save_run_env();
    set_env_var("VELMORA_JOB_ID", job_id);
    set_env_var("VELMORA_JOB_CLAIM_ID", claim_id);
    set_env_var("VELMORA_RUN_ID", job_id);
    set_env_var("VELMORA_CREDIT_HOLD_ID", hold_id);
    const std::string cancel_key = fmt::format("cancel:{}", job_id);
    if (auto ok = arm_ctrl_c_hold_cancel(CtrlCHoldTarget{std::nullopt, hold_id, cancel_key, *jobs, job_id}); !ok) {
        restore_run_env(hold.saved);
        return std::unexpected(ok.error());
    }
    hold.active = true;
    return hold;
}

llm::LlmResult<HoldOutcome> settle_gateway_hold(GatewayHold& hold, const std::optional<core::Json>& quality) {
    HoldOutcome outcome;
    if (hold.jobs) {
        auto done = hold.jobs->finish_job(hold.job_id, fmt::format("finish:{}", hold.local_run_id));
        if (!done) return std::unexpected(done.error());
        outcome = local_outcome(hold.hold_id, "settled");
    } else if (hold.billing) {
        auto done = hold.billing->settle_hold(hold.hold_id, fmt::format("settle:{}", hold.local_run_id), quality);
        if (!done) return std::unexpected(done.error());
        outcome = outcome_of(*done);
    }
    hold.finalized = true;
    close_hold(hold);
    return outcome;
}

llm::LlmResult<HoldOutcome> fail_gateway_hold(GatewayHold& hold, const std::string& error_text) {
    HoldOutcome outcome;
    if (hold.jobs) {
        auto done = hold.jobs->fail_job(hold.job_id, fmt::format("finish:{}", hold.local_run_id),
                                        std::string("PIPELINE_FAILED"), error_text);
        if (!done) return std::unexpected(done.error());
        outcome = local_outcome(hold.hold_id, "cancelled");
    } else if (hold.billing) {
        auto done = hold.billing->cancel_hold(hold.hold_id, fmt::format("cancel:{}", hold.local_run_id), false);
        if (!done) return std::unexpected(done.error());
        outcome = outcome_of(*done);
    }
    hold.finalized = true;
    close_hold(hold);
    return outcome;
}

}  // namespace velmora::cli
