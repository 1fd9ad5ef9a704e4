#pragma once
// The events of the one task on the page's channel "velmora://task".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kTaskEventChannel = "velmora://task";

struct TaskQueued {
    std::string job_id;
    std::uint32_t queue_position = 0;
    std::uint64_t estimated_wait_seconds = 0;
};
struct TaskQueueConfirming {
    std::string job_id;
};
struct TaskProgress {
    std::string stage;
    std::uint8_t percent = 0;
    std::string message;
};
struct TaskCompleted {
    std::string output_dir;
    std::vector<std::string> files;
};
struct TaskFailed {
    std::string message;
    std::string diagnostic;
    std::optional<std::string> error_code;
    std::optional<std::string> failure_stage;
    std::optional<std::string> credit_message;
};
struct TaskCancelled {};

using TaskEvent = std::variant<TaskQueued, TaskQueueConfirming, TaskProgress, TaskCompleted, TaskFailed, TaskCancelled>;

// `type` first, then the variant's fields in order; absent optionals left out.
core::OrderedJson task_event_json(const TaskEvent& event);

// Where events leave the library. The shell's sink hands them to the window thread; emit may be
// called from any thread and must not throw.
class TaskEventSink {
public:
    virtual ~TaskEventSink() = default;
    virtual void emit(const TaskEvent& event) = 0;
};

// Sends through the sink with every diagnostic redacted; any failure is dropped.
void emit_task_event(TaskEventSink* sink, const TaskEvent& event) noexcept;

}  // namespace velmora::desktop
