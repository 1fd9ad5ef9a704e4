/*
 * Checks how task sessions are named and how ProcessState guards its single task slot. A task
 * moves from begin_task_session to reserve, then attach_child hands over the running engine, and
 * poll_engine_end reports its end and empties the slot. Cancelling and terminating act on whatever
 * the slot holds at that moment. The engines here are plain `sleep` processes, so kills, signals
 * and reaping are real.
 */
#include "velmora/desktop/engine/process_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "fmt/format.h"

namespace velmora::desktop {
namespace {

ActiveTask task_for(const std::string& path) { return begin_task_session(path).value(); }

std::unique_ptr<media::Child> sleeper() {
    auto child = media::spawn_child({"sleep", "30"}, {});
    EXPECT_TRUE(child);
    return std::make_unique<media::Child>(std::move(*child));
}

// Signal 0 only probes. A killed process that nobody has reaped still answers it, so a false
// result here means killed and reaped.
bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

TEST(TaskSession, NamesAndNumbers) {
    const auto a = begin_task_session(" C:\\videos\\ep1.mp4 ");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->input_filename, "ep1.mp4");
    EXPECT_EQ(a->stage, "准备素材");
    EXPECT_EQ(a->percent, 2);
    EXPECT_EQ(begin_task_session("/videos/ep1.mp4 ")->input_filename, "ep1.mp4");
    // A path ending in a slash has no file name, blanks trim to nothing, and 256 bytes is one over
    // the limit.
    for (const std::string& bad : std::vector<std::string>{"/videos/", "  ", std::string(256, 'a')})
        EXPECT_EQ(begin_task_session(bad).error(), "无法识别所选视频，请重新选择");
    // The limit counts bytes, not characters: 85 characters of 3 bytes make 255, and the added "a"
    // makes 256.
    std::string cjk;
    for (int i = 0; i < 85; ++i) cjk += "视";
    EXPECT_FALSE(begin_task_session(cjk + "a"));
    EXPECT_EQ(begin_task_session(std::string(255, 'a'))->input_filename.size(), 255u);
    // Failed begins used no number: ids run on one by one.
    const auto b = begin_task_session("x.mp4");
    const auto prefix = fmt::format("session-{}-", ::getpid());
    ASSERT_TRUE(a->task_id.starts_with(prefix));
    const auto n = std::stoull(a->task_id.substr(prefix.size()));
    EXPECT_EQ(b->task_id, prefix + std::to_string(n + 3));  // a, the two accepted ones
}

TEST(ProcessStateScenario, ReserveReleaseCancelAttach) {
    ProcessState state;
    const auto first = task_for("a.mp4");
    const auto second = task_for("b.mp4");
    EXPECT_EQ(state.current_task(), std::nullopt);
    EXPECT_EQ(cancel_engine(state).error(), "任务尚未启动");
    ASSERT_TRUE(state.reserve(first));
    EXPECT_EQ(state.reserve(second).error(), "已有任务正在处理");
    EXPECT_EQ(state.current_task(), first);
    EXPECT_FALSE(state.release(second.task_id));  // another task's id changes nothing
    EXPECT_EQ(state.current_task(), first);
    ASSERT_TRUE(cancel_engine(state));  // reserved: only the flag
    // An engine started for another task never takes this task's slot.
    auto stray = sleeper();
    // The id is read before the move, as the Child belongs to attach_child afterwards.
    const auto stray_pid = static_cast<std::uint32_t>(stray->pid());
    EXPECT_EQ(state.attach_child(second.task_id, std::move(stray)).error(), "任务状态异常");
    EXPECT_FALSE(alive(stray_pid));
    EXPECT_EQ(state.current_task(), first);
    auto child = sleeper();
    const auto attached = state.attach_child(first.task_id, std::move(child));
    ASSERT_TRUE(attached);
    // The cancel made while the slot was only reserved comes back with the attach, so whoever
    // started the engine learns that it has to end it.
    EXPECT_TRUE(attached->cancel_requested);
    EXPECT_FALSE(state.release(first.task_id));  // a running engine is never released
    EXPECT_EQ(state.current_task(), first);
    // A second engine is refused and never left running.
    auto extra = sleeper();
    const auto extra_pid = static_cast<std::uint32_t>(extra->pid());
    EXPECT_EQ(state.attach_child(first.task_id, std::move(extra)).error(), "任务状态异常");
    EXPECT_FALSE(alive(extra_pid));
    // A stale pid leaves the running engine alone.
    ASSERT_TRUE(terminate_engine(state, attached->pid + 100000));
    EXPECT_EQ(state.poll_engine_end().kind, EngineEnd::Kind::StillRunning);
    ASSERT_TRUE(terminate_engine(state, attached->pid));
    EngineEnd end;
    // The kill takes effect asynchronously, so the end is polled for, up to 500 times 10 ms, about
    // 5 s.
    for (int i = 0; i < 500 && end.kind == EngineEnd::Kind::StillRunning; ++i) {
        end = state.poll_engine_end();
        if (end.kind == EngineEnd::Kind::StillRunning) ::usleep(10000);
    }
    EXPECT_EQ(end.kind, EngineEnd::Kind::Exited);
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_EQ(end.exit_code, std::nullopt);
    EXPECT_TRUE(end.cancel_requested);
    // The poll that saw the exit has emptied the slot itself; no release is needed before the next
    // reserve.
    EXPECT_EQ(state.current_task(), std::nullopt);
    EXPECT_TRUE(state.reserve(second));
}

TEST(ProcessStateScenario, ProgressOnlyForItsOwnTask) {
    ProcessState state;
    const auto task = task_for("a.mp4");
    ASSERT_TRUE(state.reserve(task));
    // An id that doesn't hold the slot is ignored, so the percent stays at its starting 2.
    state.update_progress("session-0-0", "理解画面", 50);
    EXPECT_EQ(state.current_task()->percent, 2);
    state.update_progress(task.task_id, "理解画面", 50);
    EXPECT_EQ(state.current_task()->stage, "理解画面");
    EXPECT_EQ(state.current_task()->percent, 50);
}

TEST(ProcessStateScenario, ASectionThatThrowsBreaksTheLockForGood) {
    ProcessState state;
    const auto task = task_for("a.mp4");
    ASSERT_TRUE(state.reserve(task));
    // The exception still reaches the caller, but the state is marked broken on its way out. From
    // then on calls that can fail answer with one error, and the reserved task is no longer shown.
    EXPECT_THROW(state.locked([]() -> int { throw std::runtime_error("fault"); }), std::runtime_error);
    EXPECT_TRUE(state.broken());
    EXPECT_EQ(state.reserve(task_for("b.mp4")).error(), "任务状态异常");
    EXPECT_EQ(state.current_task(), std::nullopt);
    EXPECT_EQ(cancel_engine(state).error(), "任务状态异常");
    EXPECT_EQ(terminate_engine(state, 1).error(), "任务状态异常");
    EXPECT_EQ(state.attach_child(task.task_id, sleeper()).error(), "任务状态异常");
}

}  // namespace
}  // namespace velmora::desktop
