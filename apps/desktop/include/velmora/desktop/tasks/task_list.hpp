#pragma once
// The page's task list and task details: the running task and the finished runs of runs.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/desktop/engine/active_task.hpp"
#include "velmora/desktop/tasks/run_history.hpp"

namespace velmora::desktop {

inline constexpr std::size_t kTaskHistoryLimit = 500;

enum class TaskQueryState { Success, NotFound, Failed };
std::string_view task_query_state_name(TaskQueryState state);

struct TaskSummary {
    std::string task_id;
    std::optional<std::string> input_filename;
    std::string status;  // "processing", "success" or "failed"
    std::optional<std::string> finished_at;
    std::optional<std::string> output_directory;
    std::optional<std::string> error_summary;
    std::optional<std::string> current_stage;
    std::optional<std::uint8_t> progress_percent;

    bool operator==(const TaskSummary&) const = default;
};

struct TaskListReply {
    TaskQueryState state = TaskQueryState::Success;
    std::vector<TaskSummary> tasks;
};

struct TaskReply {
    TaskQueryState state = TaskQueryState::NotFound;
    std::optional<TaskSummary> task;
};

// Page form: all keys present, in order, null for what is absent.
core::OrderedJson to_json(const TaskSummary& summary);
core::OrderedJson to_json(const TaskListReply& reply);
core::OrderedJson to_json(const TaskReply& reply);

// After trimming: 1 to 128 ASCII letters, digits, "_" or "-".
bool is_valid_task_id(std::string_view id);

struct DeliveryRecord {
    std::string work_dir;
    std::string delivery_dir;
};

// index.json of a work root: run id → record.
struct DeliveryIndex {
    std::vector<std::pair<std::string, DeliveryRecord>> runs;
};

std::optional<DeliveryIndex> parse_delivery_index(std::string_view text);
std::optional<DeliveryRecord> find_delivery_record(const DeliveryIndex& index, std::string_view folder);

std::vector<TaskSummary> list_task_history(const std::vector<RunRecord>& records);
TaskSummary running_task_summary(const ActiveTask& task);

// `current` is the task the engine state holds, copied out by the caller.
TaskListReply list_user_tasks(const std::optional<ActiveTask>& current,
                              const fs::path& history = default_runs_path());
TaskReply get_user_task(std::string_view task_id, const std::optional<ActiveTask>& current,
                        const fs::path& history = default_runs_path());

}  // namespace velmora::desktop
