/*
 * Turns task events into JSON and hands events to the sink. task_event_json picks the ToJson
 * overload for the event held, and the "type" key it writes tells the reader which other keys to
 * expect. emit_task_event passes events on unconverted, after redacting a failure's diagnostic,
 * and lets no exception out.
 */
#include "velmora/desktop/engine/task_event.hpp"

#include "velmora/runtime/redact.hpp"

namespace velmora::desktop {
namespace {

using core::OrderedJson;

// std::visit needs a matching overload for each event type, so a new type without one does not
// compile.
struct ToJson {
    OrderedJson operator()(const TaskQueued& e) const {
        OrderedJson j{{"type", "queued"}};
        j["jobId"] = e.job_id;
        j["queuePosition"] = e.queue_position;
        j["estimatedWaitSeconds"] = e.estimated_wait_seconds;
        return j;
    }
    OrderedJson operator()(const TaskQueueConfirming& e) const {
        OrderedJson j{{"type", "queueConfirming"}};
        j["jobId"] = e.job_id;
        return j;
    }
    OrderedJson operator()(const TaskProgress& e) const {
        OrderedJson j{{"type", "progress"}};
        j["stage"] = e.stage;
        j["percent"] = e.percent;
        j["message"] = e.message;
        return j;
    }
    OrderedJson operator()(const TaskCompleted& e) const {
        OrderedJson j{{"type", "completed"}};
        j["outputDir"] = e.output_dir;
        j["files"] = e.files;
        return j;
    }
    OrderedJson operator()(const TaskFailed& e) const {
        OrderedJson j{{"type", "failed"}};
        j["message"] = e.message;
        j["diagnostic"] = e.diagnostic;
        // Empty optionals leave their key out instead of writing null.
        if (e.error_code) j["errorCode"] = *e.error_code;
        if (e.failure_stage) j["failureStage"] = *e.failure_stage;
        if (e.credit_message) j["creditMessage"] = *e.credit_message;
        return j;
    }
    OrderedJson operator()(const TaskCancelled&) const { return OrderedJson{{"type", "cancelled"}}; }
};

}  // namespace

OrderedJson task_event_json(const TaskEvent& event) { return std::visit(ToJson{}, event); }

// A null sink or one that throws drops the event, and the caller gets no sign of it.
void emit_task_event(TaskEventSink* sink, const TaskEvent& event) noexcept {
    if (!sink) return;
    try {
        // The page shows the diagnostic for a support screenshot; the engine's tail or a gateway
        // error can hold the session token or a provider key.
        if (const auto* failed = std::get_if<TaskFailed>(&event)) {
            // The event is const and still belongs to the caller, so the redaction works on a
            // copy.
            TaskFailed clean = *failed;
            clean.diagnostic = runtime::redact_secrets(clean.diagnostic);
            sink->emit(TaskEvent{std::move(clean)});
        } else {
            sink->emit(event);
        }
    } catch (...) {
    }
}

}  // namespace velmora::desktop
