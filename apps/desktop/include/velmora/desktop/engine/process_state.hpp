#pragma once
// The one task slot of the desktop: Idle, Reserved (waiting, no engine yet) or Running (the
// engine's child process attached). Shared by the command bodies, the job thread, the engine's
// output reader and the exit watcher.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/desktop/engine/active_task.hpp"
#include "velmora/desktop/engine/engine_launch.hpp"
#include "velmora/media/process.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kVideoNameUnusable = "无法识别所选视频，请重新选择";
inline constexpr std::string_view kTaskBusy = "已有任务正在处理";
inline constexpr std::string_view kTaskStateBroken = "任务状态异常";
inline constexpr std::string_view kTaskNotStarted = "任务尚未启动";
inline constexpr std::string_view kTaskStopFailed = "无法停止任务，请稍后重试";

// A new task for a video path: "session-{pid}-{n}", n from a process-wide counter that a refused
// name does not advance.
std::expected<ActiveTask, std::string> begin_task_session(std::string_view video_path);

struct AttachedEngine {
    bool cancel_requested = false;
    std::uint32_t pid = 0;
};

// What one look of the exit watcher found.
struct EngineEnd {
    enum class Kind { StillRunning, Exited, Unobserved } kind = Kind::StillRunning;
    std::optional<int> exit_code;  // none for a death by signal
    std::optional<int> signal;
    bool cancel_requested = false;
};

class ProcessState {
public:
    // `keep` stays with the task until it leaves the slot (the pending record's hold across
    // desktops), whichever way it leaves.
    std::expected<void, std::string> reserve(ActiveTask task, std::shared_ptr<void> keep = {});
    std::optional<ActiveTask> current_task();
    // Frees a Reserved slot holding this task; anything else is left as it is. True when this
    // call freed it: whoever frees a task is the one to tell the page how it ended.
    bool release(std::string_view task_id);
    // Reserved -> Running, only for the task the slot holds: an engine started for a task that has
    // ended meanwhile must never run in a newer task's slot. On failure the child is killed and
    // reaped at once: nothing else would ever watch it. `launch` names the engine's launch, whose
    // processes outside the engine's group a stop of the engine ends too.
    std::expected<AttachedEngine, std::string> attach_child(std::string_view task_id,
                                                            std::unique_ptr<media::Child> child,
                                                            std::optional<EngineLaunch> launch = std::nullopt);
    // The output reader's update: only the slot of this task changes.
    void update_progress(std::string_view task_id, const std::string& stage, std::uint8_t percent);
    // One look of the exit watcher (the broken mark is not consulted). An end that was seen, or
    // could not be, leaves the slot Idle.
    EngineEnd poll_engine_end();

    friend std::expected<void, std::string> terminate_engine(ProcessState& state, std::uint32_t pid);
    friend std::expected<void, std::string> cancel_engine(ProcessState& state);
    friend std::expected<void, std::string> end_engine_on_exit(ProcessState& state);

    // Every locked section runs through here: a section that throws marks the lock broken for
    // the rest of the process (std::mutex has no such mark of its own) and the exception goes on.
    template <class F>
    auto locked(F&& section) {
        std::lock_guard lock(mutex_);
        try {
            return section();
        } catch (...) {
            broken_ = true;
            throw;
        }
    }
    bool broken() {
        std::lock_guard lock(mutex_);
        return broken_;
    }

private:
    enum class Slot { Idle, Reserved, Running };
    void clear() {
        slot_ = Slot::Idle;
        task_.reset();
        child_.reset();
        launch_.reset();
        keep_.reset();
        cancel_requested_ = false;
    }

    std::mutex mutex_;
    bool broken_ = false;
    Slot slot_ = Slot::Idle;
    std::optional<ActiveTask> task_;
    std::unique_ptr<media::Child> child_;
    std::optional<EngineLaunch> launch_;
    std::shared_ptr<void> keep_;
    bool cancel_requested_ = false;
    bool leaving_ = false;  // the desktop is exiting: the run's end is not reported
};

// SIGKILL to the engine's process group when `pid` is still the running engine; never reaps
// (only the exit watcher does, so the id cannot be reused in between). Then, outside the lock,
// the rest of its launch (the tools it runs in groups of their own) is ended by the launch's
// marker; a failure of that is logged, the engine being stopped already.
std::expected<void, std::string> terminate_engine(ProcessState& state, std::uint32_t pid);
std::expected<void, std::string> cancel_engine(ProcessState& state);
// The desktop's orderly exit: the running engine's group (and the rest of its launch) is ended;
// the slot is left as it is, and the exit watcher no longer sees the end, so the gateway job is
// not failed and the pending record stays for the next start.
std::expected<void, std::string> end_engine_on_exit(ProcessState& state);

}  // namespace velmora::desktop
