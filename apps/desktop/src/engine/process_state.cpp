/*
 * Tracks the single engine task the desktop may have at a time, as a slot that goes from Idle to
 * Reserved to Running and back. begin_task_session makes the task, reserve claims the slot,
 * attach_child hands over the started engine, and poll_engine_end frees the slot once the engine
 * has ended; release gives it back if no engine was attached. State is read and changed inside
 * locked(), while the slow sweep of leftover processes runs outside it. Because the lock is
 * dropped between steps, the methods check the task id or pid again before acting.
 */
#include "velmora/desktop/engine/process_state.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "velmora/core/unicode.hpp"
#include "fmt/format.h"

namespace velmora::desktop {
namespace {

// Atomic, so tasks begun at the same time on different threads get different numbers.
std::atomic<std::uint64_t> g_task_counter{1};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::expected<ActiveTask, std::string> begin_task_session(std::string_view video_path) {
    std::string path(core::trim_unicode(video_path));
    // Backslashes become slashes so that Windows paths split too: "C:\clips\a.mp4" gives "a.mp4".
    // A path ending in a slash leaves an empty name, which is refused below.
    for (char& c : path)
        if (c == '\\') c = '/';
    const auto slash = path.rfind('/');
    const std::string_view name =
        core::trim_unicode(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1));
    // The limit counts bytes, not characters, so names in multi-byte scripts reach it sooner.
    if (name.empty() || name.size() > 255) return fail(kVideoNameUnusable);
    const auto n = g_task_counter.fetch_add(1);
    ActiveTask task;
    // The pid keeps ids of desktops running side by side apart, and the counter those within one
    // process.
    task.task_id = fmt::format("session-{}-{}", ::getpid(), n);
    task.input_filename = std::string(name);
    return task;
}

std::expected<void, std::string> ProcessState::reserve(ActiveTask task, std::shared_ptr<void> keep) {
    return locked([&]() -> std::expected<void, std::string> {
        if (broken_) return fail(kTaskStateBroken);
        if (slot_ != Slot::Idle) return fail(kTaskBusy);
        slot_ = Slot::Reserved;
        task_ = std::move(task);
        keep_ = std::move(keep);
        // Cleared for each new task, so a cancel meant for the previous one can't stop this one.
        cancel_requested_ = false;
        return {};
    });
}

std::optional<ActiveTask> ProcessState::current_task() {
    return locked([&]() -> std::optional<ActiveTask> {
        if (broken_ || slot_ == Slot::Idle) return std::nullopt;
        return task_;
    });
}

// Gives back a slot that is still Reserved. A Running slot is refused, since its engine has to be
// reaped through poll_engine_end, and the id check stops a late caller from freeing another task's
// slot.
bool ProcessState::release(std::string_view task_id) {
    return locked([&] {
        if (broken_ || slot_ != Slot::Reserved || !task_ || task_->task_id != task_id) return false;
        clear();
        return true;
    });
}

std::expected<AttachedEngine, std::string> ProcessState::attach_child(std::string_view task_id,
                                                                      std::unique_ptr<media::Child> child,
                                                                      std::optional<EngineLaunch> launch) {
    if (!child) return fail(kTaskStateBroken);
    // Read before the child is moved into the state below, as the pointer is empty afterwards.
    const auto pid = static_cast<std::uint32_t>(child->pid());
    auto result = locked([&]() -> std::expected<AttachedEngine, std::string> {
        if (broken_ || slot_ != Slot::Reserved || !task_ || task_->task_id != task_id) return fail(kTaskStateBroken);
        slot_ = Slot::Running;
        child_ = std::move(child);
        launch_ = std::move(launch);
        // Tells the caller whether a cancel came in while the slot was only Reserved.
        // cancel_engine could just set the flag then, so stopping the engine falls to whoever
        // attached it.
        return AttachedEngine{cancel_requested_, pid};
    });
    // Outside the lock: a refused child is killed and reaped by its destructor.
    child.reset();
    return result;
}

void ProcessState::update_progress(std::string_view task_id, const std::string& stage, std::uint8_t percent) {
    locked([&] {
        // Progress from an engine whose task is already over is dropped instead of overwriting the
        // next task's.
        if (broken_ || slot_ == Slot::Idle || !task_ || task_->task_id != task_id) return;
        task_->stage = stage;
        task_->percent = percent;
    });
}

EngineEnd ProcessState::poll_engine_end() {
    // Reaping happens under the lock, so a terminate can never signal a reused id.
    return locked([&]() -> EngineEnd {
        EngineEnd end;
        // Once end_engine_on_exit has set leaving_, the child is neither reaped nor cleared here,
        // so terminate_engine still finds it under the same pid.
        if (leaving_ && slot_ == Slot::Running) return end;
        if (slot_ != Slot::Running || !child_) {
            clear();
            end.kind = EngineEnd::Kind::Unobserved;
            return end;
        }
        auto status = child_->try_wait();
        if (!status) {
            // If the engine's status can't be read, it is killed and reaped before the slot is
            // freed, so a new task doesn't start beside it.
            child_->kill_and_reap();
            clear();
            end.kind = EngineEnd::Kind::Unobserved;
            return end;
        }
        if (!status->exited) return end;
        end.kind = EngineEnd::Kind::Exited;
        end.signal = status->signal;
        // The exit code is set only for a normal exit; after a signal, signal holds the cause.
        if (!status->signal) end.exit_code = status->code;
        // Copied before clear() gives up the task's state.
        end.cancel_requested = cancel_requested_;
        clear();
        return end;
    });
}

std::expected<void, std::string> terminate_engine(ProcessState& state, std::uint32_t pid) {
    std::optional<EngineLaunch> launch;
    auto ended = state.locked([&]() -> std::expected<void, std::string> {
        if (state.broken_) return fail(kTaskStateBroken);
        if (state.slot_ != ProcessState::Slot::Running || !state.child_) return {};
        // The caller took the pid under an earlier lock. If that engine has ended since and
        // another took the slot, the pids differ and the new engine is left alone; this counts as
        // success.
        if (static_cast<std::uint32_t>(state.child_->pid()) != pid) return {};
        if (const int err = state.child_->kill_group(); err != 0) {
            fmt::print(stderr, "[billing] engine-terminate failed pid={} error={}\n", pid, std::strerror(err));
            return fail(kTaskStopFailed);
        }
        fmt::print(stderr, "[billing] engine-terminate ok pid={}\n", pid);
        // Copied under the lock so the sweep, which may wait for processes to exit, can run
        // without blocking other users of the state.
        launch = state.launch_;
        return {};
    });
    // The engine's ffmpeg and ffprobe lead groups of their own and would run on unread: they go
    // by the launch's marker, as a restart after a crash finds them.
    if (ended && launch) {
        LaunchEndOptions own;
        // Without this the sweep would return OwnerAlive and end nothing, because the desktop that
        // owns the launch is this running process.
        own.own = true;
        // A failed sweep is logged but doesn't change the result, which reflects the kill of the
        // engine's own group.
        if (auto swept = end_engine_launch(*launch, own); !swept)
            fmt::print(stderr, "[billing] engine-launch sweep failed pid={} launch_id={} error={}\n", pid,
                       launch->launch_id, swept.error());
        else if (*swept == LaunchEnd::Ended)
            fmt::print(stderr, "[billing] engine-launch swept pid={} launch_id={}\n", pid, launch->launch_id);
    }
    return ended;
}

std::expected<void, std::string> cancel_engine(ProcessState& state) {
    auto running = state.locked([&]() -> std::expected<std::optional<std::uint32_t>, std::string> {
        if (state.broken_) return fail(kTaskStateBroken);
        if (state.slot_ == ProcessState::Slot::Idle) return fail(kTaskNotStarted);
        state.cancel_requested_ = true;
        // No engine exists yet, so setting the flag is all there is to do; attach_child reports it
        // later.
        if (state.slot_ == ProcessState::Slot::Reserved) return std::nullopt;
        return static_cast<std::uint32_t>(state.child_->pid());
    });
    if (!running) return std::unexpected(running.error());
    if (!*running) return {};
    return terminate_engine(state, **running);
}

// Unlike cancel_engine, an idle or merely reserved slot is a success here, and the end isn't
// marked as requested by a cancel.
std::expected<void, std::string> end_engine_on_exit(ProcessState& state) {
    auto running = state.locked([&]() -> std::expected<std::optional<std::uint32_t>, std::string> {
        if (state.broken_) return fail(kTaskStateBroken);
        if (state.slot_ != ProcessState::Slot::Running || !state.child_) return std::nullopt;
        state.leaving_ = true;
        return static_cast<std::uint32_t>(state.child_->pid());
    });
    if (!running) return std::unexpected(running.error());
    if (!*running) return {};
    return terminate_engine(state, **running);
}

}  // namespace velmora::desktop
