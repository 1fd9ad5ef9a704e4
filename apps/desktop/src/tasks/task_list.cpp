/*
 * Answers which tasks exist and what became of them, by joining the run history with the task now
 * running, if there is one. Each history record is checked and reduced to a summary, and for a
 * successful run this can mean reading a delivery index from disk to find the product folder. The
 * running task goes first and replaces a history entry with the same id. The single-task query
 * searches that same list, so a finished task past the history limit is not found.
 */
#include "velmora/desktop/tasks/task_list.hpp"

#include <algorithm>

#include "path_text.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/desktop/contracts/failure_message.hpp"

namespace velmora::desktop {

using core::Json;
using core::OrderedJson;

namespace {

constexpr std::size_t kMaxTaskIdChars = 128;
constexpr std::size_t kMaxFilenameBytes = 255;
constexpr std::string_view kWorkRootName = ".velmora-work";

// An absent value is written as an explicit null, so the key is present in the reply either way.
template <class T>
OrderedJson or_null(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Turning backslashes into slashes lets a Windows path work on every platform: "C:\clips\a.mp4"
// gives "a.mp4". A name that ends in a slash leaves nothing and gives no filename.
std::optional<std::string> input_filename_of(std::string_view video_name) {
    std::string name(core::trim_unicode(video_name));
    std::replace(name.begin(), name.end(), '\\', '/');
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    // The second trim is needed because cutting the folder part can expose new spaces, as in
    // "clips/ a.mp4".
    const auto trimmed = core::trim_unicode(name);
    // The limit counts bytes, not characters: 85 characters of three UTF-8 bytes each make 255 and
    // just fit. A longer name is left out whole, not shortened.
    if (trimmed.empty() || trimmed.size() > kMaxFilenameBytes) return std::nullopt;
    return std::string(trimmed);
}

// The run folder itself or its nearest ancestor named ".velmora-work".
std::optional<fs::path> work_root_of(const fs::path& run_folder) {
    std::optional<fs::path> found;
    fs::path prefix;
    for (const auto& part : run_folder) {
        prefix /= part;
        // Later matches overwrite earlier ones, so the deepest folder wins:
        // "/a/.velmora-work/b/.velmora-work/r" gives "/a/.velmora-work/b/.velmora-work".
        if (part == kWorkRootName) found = prefix;
    }
    return found;
}

// A run folder outside any work root is itself the product folder. Inside a work root the product
// lies elsewhere, and index.json at the root tells where. If the index cannot be read, has no
// entry for the run or names no absolute folder, the result is empty; the work folder is not
// offered in its place.
std::optional<std::string> product_folder_of(const RunRecord& record) {
    const std::string run_text(core::trim_unicode(record.output_dir));
    const fs::path run_folder(run_text);
    if (run_text.empty() || !run_folder.is_absolute()) return std::nullopt;
    const auto root = work_root_of(run_folder);
    if (!root) return run_text;
    auto text = core::read_text_file(*root / "index.json");
    if (!text) return std::nullopt;
    const auto index = parse_delivery_index(*text);
    if (!index) return std::nullopt;
    const auto entry = find_delivery_record(*index, run_text);
    if (!entry) return std::nullopt;
    const std::string delivery(core::trim_unicode(entry->delivery_dir));
    if (delivery.empty() || !fs::path(delivery).is_absolute()) return std::nullopt;
    return delivery;
}

// Gives nothing for a record with an invalid id or with a status other than "failed" or "success",
// and such a record disappears from the list. An unusable filename, folder or finish time merely
// leaves its own field empty.
std::optional<TaskSummary> summary_of(const RunRecord& record) {
    TaskSummary s;
    s.task_id = std::string(core::trim_unicode(record.run_id));
    if (!is_valid_task_id(s.task_id)) return std::nullopt;
    s.status = std::string(core::trim_unicode(record.status));
    if (s.status != "failed" && s.status != "success") return std::nullopt;
    s.input_filename = input_filename_of(record.video_name);
    if (s.status == "failed") {
        const std::string error = record.error.value_or("");
        // A blank error leaves the summary empty, and any other text goes through
        // failure_user_message before it is stored.
        if (!core::is_blank(error)) s.error_summary = failure_user_message(error, FailureCreditState::NotStated);
    } else {
        s.output_directory = product_folder_of(record);
    }
    if (const auto finished = core::trim_unicode(record.finished_at); !finished.empty())
        s.finished_at = std::string(finished);
    return s;
}

// False means the key is there with a value that is not a string, and null is such a value. When
// the key is absent, out keeps what the caller put in it.
bool is_text_or_absent(const Json& obj, const char* key, std::string& out) {
    const auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::string_view task_query_state_name(TaskQueryState state) {
    switch (state) {
        case TaskQueryState::Success: return "success";
        case TaskQueryState::NotFound: return "notFound";
        case TaskQueryState::Failed: return "failed";
    }
    return "failed";
}

OrderedJson to_json(const TaskSummary& s) {
    OrderedJson j = OrderedJson::object();
    j["taskId"] = s.task_id;
    j["inputFilename"] = or_null(s.input_filename);
    j["status"] = s.status;
    j["finishedAt"] = or_null(s.finished_at);
    j["outputDirectory"] = or_null(s.output_directory);
    j["errorSummary"] = or_null(s.error_summary);
    j["currentStage"] = or_null(s.current_stage);
    j["progressPercent"] = s.progress_percent ? OrderedJson(static_cast<int>(*s.progress_percent)) : OrderedJson(nullptr);
    return j;
}

OrderedJson to_json(const TaskListReply& reply) {
    OrderedJson j = OrderedJson::object();
    j["state"] = task_query_state_name(reply.state);
    j["tasks"] = OrderedJson::array();
    for (const auto& t : reply.tasks) j["tasks"].push_back(to_json(t));
    return j;
}

OrderedJson to_json(const TaskReply& reply) {
    OrderedJson j = OrderedJson::object();
    j["state"] = task_query_state_name(reply.state);
    j["task"] = reply.task ? to_json(*reply.task) : OrderedJson(nullptr);
    return j;
}

// Trims for itself, so " run-1 " is valid; a caller that compares ids must trim its own copy
// first, as get_user_task does. The allowed characters leave out slashes, dots and anything beyond
// ASCII.
bool is_valid_task_id(std::string_view id) {
    const auto t = core::trim_unicode(id);
    if (t.empty() || t.size() > kMaxTaskIdChars) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// One malformed entry rejects the whole index, while an object without "runs" is a valid empty
// index. Duplicate keys are refused, so one run id cannot carry two conflicting folders.
std::optional<DeliveryIndex> parse_delivery_index(std::string_view text) {
    core::JsonReadOptions opts;
    opts.reject_duplicate_keys = true;
    auto doc = core::parse_json(text, opts);
    if (!doc || !doc->is_object()) return std::nullopt;
    DeliveryIndex index;
    const auto runs = doc->find("runs");
    if (runs == doc->end()) return index;
    if (!runs->is_object()) return std::nullopt;
    for (const auto& [id, entry] : runs->items()) {
        if (!entry.is_object()) return std::nullopt;
        DeliveryRecord record;
        if (!is_text_or_absent(entry, "work_dir", record.work_dir) ||
            !is_text_or_absent(entry, "delivery_dir", record.delivery_dir))
            return std::nullopt;
        index.runs.emplace_back(id, std::move(record));
    }
    return index;
}

// Looks up by work folder, not by run id, and the first match wins. The record is returned as a
// copy, so it may outlive the index.
std::optional<DeliveryRecord> find_delivery_record(const DeliveryIndex& index, std::string_view folder) {
    for (const auto& [id, record] : index.runs)
        if (detail::same_path_text(core::trim_unicode(record.work_dir), folder)) return record;
    return std::nullopt;
}

std::vector<TaskSummary> list_task_history(const std::vector<RunRecord>& records) {
    std::vector<TaskSummary> out;
    for (const auto& record : records) {
        // The limit counts summaries kept, not records read, so skipped records take no place.
        if (out.size() >= kTaskHistoryLimit) break;
        if (auto summary = summary_of(record)) out.push_back(std::move(*summary));
    }
    return out;
}

TaskSummary running_task_summary(const ActiveTask& task) {
    TaskSummary s;
    s.task_id = task.task_id;
    s.input_filename = task.input_filename;
    s.status = "processing";
    s.current_stage = task.stage;
    s.progress_percent = task.percent;
    return s;
}

// The running task comes on top of the history limit, so the list can hold kTaskHistoryLimit + 1
// entries.
TaskListReply list_user_tasks(const std::optional<ActiveTask>& current, const fs::path& history) {
    const auto records = read_run_records(history);
    if (!records) return {TaskQueryState::Failed, {}};
    TaskListReply reply{TaskQueryState::Success, list_task_history(*records)};
    if (current) {
        // The old entry must go before the running one is inserted, since erasing by this id
        // afterwards would remove both.
        std::erase_if(reply.tasks, [&](const TaskSummary& t) { return t.task_id == current->task_id; });
        reply.tasks.insert(reply.tasks.begin(), running_task_summary(*current));
    }
    return reply;
}

// Uses the full list so that both queries give the same summary for a task. An invalid id is
// answered as NotFound without reading the history.
TaskReply get_user_task(std::string_view task_id, const std::optional<ActiveTask>& current, const fs::path& history) {
    const auto id = core::trim_unicode(task_id);
    if (!is_valid_task_id(id)) return {TaskQueryState::NotFound, std::nullopt};
    auto list = list_user_tasks(current, history);
    if (list.state != TaskQueryState::Success) return {TaskQueryState::Failed, std::nullopt};
    for (auto& t : list.tasks)
        if (t.task_id == id) return {TaskQueryState::Success, std::move(t)};
    return {TaskQueryState::NotFound, std::nullopt};
}

}  // namespace velmora::desktop
