#pragma once
// The end of an engine run: the exit watcher's parts that callers and tests reach directly.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "velmora/desktop/auth/gateway_request.hpp"
#include "velmora/desktop/engine/task_event.hpp"
#include "velmora/runtime/run_history.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kNoCompleteResults = "处理完成，但没有找到完整的成果文件";
inline constexpr std::string_view kCancelCreditsPending = "任务已停止，但积分释放结果待确认，请联网后重新打开应用检查积分";
inline constexpr std::string_view kCreditReleasePending = "积分释放结果待确认，请联网后重新打开应用检查积分";
inline constexpr std::string_view kEndUnobserved = "无法确认任务状态，请重新打开应用检查积分";

// A reader thread's end, kept apart from the thread so a late reader can be left behind.
struct ReaderDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;

    void signal(bool ended_ok);
};

struct ReaderThread {
    std::thread thread;
    std::shared_ptr<ReaderDone> done;
};

// True when the reader signalled before the deadline and ended normally (it is then joined);
// otherwise the thread is detached and never joined.
bool join_reader_until(ReaderThread& reader, std::chrono::steady_clock::time_point deadline);

// <root>/<stem>_output; the stem "视频" when the video's has none or is not UTF-8.
std::filesystem::path product_folder(const std::filesystem::path& video, const std::filesystem::path& output_root);

struct FinishedEngineRun {
    std::filesystem::path history;  // runs.json
    std::filesystem::path video;
    std::filesystem::path output_root;
    double started_at = 0.0;
    std::string diagnostic;
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::optional<std::string> message;
    std::optional<std::string> hold_id;
    std::optional<std::string> job_id;
    std::optional<std::string> work_dir_line;
    std::chrono::milliseconds history_lock_wait = runtime::kHistoryLockWait;
};

// The "failed" event of a run: its report (the engine's, else a fallback one recorded now), the
// credit check on this thread, and the user's message.
void finish_engine_run(TaskEventSink* sink, const GatewaySettings& gateway, const FinishedEngineRun& run);

}  // namespace velmora::desktop
