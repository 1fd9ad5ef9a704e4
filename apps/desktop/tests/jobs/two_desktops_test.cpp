// Two desktops on one data folder, as the desktop is not single-instance: two task hosts (the
// desktop's task side without a window) beside each other, with the real engine, against the
// loopback gateway stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/task_host_fixture.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::eventually;
using testing::process_gone;
using testing::Reply;
using testing::Route;

class TwoDesktops : public testing::TaskHostTest {
protected:
    TwoDesktops() : TaskHostTest(testing::spoken_clip_options()) {}
    ~TwoDesktops() override {
        if (other) other->kill_and_reap();
    }

    void send_other(const std::string& line) {
        std::ofstream out(other_commands, std::ios::app);
        out << line << '\n';
    }
    std::optional<Json> other_reply(const std::string& reply) {
        std::optional<Json> found;
        eventually([&] {
            for (const auto& e : events_in(other_events))
                if (e.value("reply", "") == reply) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }

    fs::path other_commands = dir / "other-commands.txt";
    fs::path other_events = dir / "other-events.jsonl";
    std::unique_ptr<media::Child> other;
};

TEST_F(TwoDesktops, TheSecondLeavesTheFirstOnesTaskAloneUntilTheFirstIsGone) {
    const fs::path clip = use_real_engine();
    const std::string roster = R"({"characters":[{"name":"林夏"}]})";
    struct Case {
        const char* name;
        bool engine_running;  // else the job waits in the queue
        bool first_killed;    // else the first desktop runs its task to the end
    } cases[] = {
        {"queued", false, false},
        {"engine running", true, false},
        {"engine running, the first desktop killed", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        const std::int64_t credits_before = sim.credits();
        const std::size_t holds_before = sim.holds().size();
        // The engine is held in its first transcription, after it has claimed the job.
        if (c.engine_running) sim.queue(Route::Transcriptions, Reply::usual().until_released());
        launch();
        const std::string id = start_queued(start_line(clip, root, 10, 6.0));
        ASSERT_FALSE(id.empty());
        const std::string bo = record().value().business_operation_id;
        pid_t engine = 0;
        if (c.engine_running) {
            sim.set_job_status(id, "starting");
            ASSERT_TRUE(eventually([&] { return !sim.requests(Route::Transcriptions).empty(); }, 30000))
                << "the engine never reached its transcription";
            ASSERT_TRUE(eventually([&] { return record() && record()->engine_pid; }));
            engine = static_cast<pid_t>(*record()->engine_pid);
        }
        const std::string held = testsupport::read_file(pending_job_path(dir / "data"));

        // Another desktop starts on the same data folder, and the user starts a task in it.
        other = launch_host(other_commands, other_events);
        ASSERT_TRUE(other);
        const auto resumed = other_reply("resumed");
        ASSERT_TRUE(resumed);
        EXPECT_EQ((*resumed)["task"], false) << "the first desktop's job stays with it";
        send_other("start " + core::to_json_compact(Json{{"videoPath", clip.string()},
                                                         {"outputRoot", (root / "other").string()},
                                                         {"expectedHoldCredits", 10},
                                                         {"durationSeconds", 6.0},
                                                         {"charactersJson", roster}}));
        const auto refused = other_reply("refused");
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["error"], "已有任务正在处理");
        // Its cancel finds nothing of its own to stop, and leaves the first one's record unmarked.
        send_other("cancel");
        ASSERT_TRUE(eventually([&] {
            std::size_t refusals = 0;
            for (const auto& e : events_in(other_events)) refusals += e.value("reply", "") == "refused";
            return refusals == 2;
        }));
        EXPECT_EQ(events_in(other_events).back()["error"], "任务尚未启动");
        EXPECT_EQ(testsupport::read_file(pending_job_path(dir / "data")), held) << "the record unchanged";
        EXPECT_FALSE(fs::exists(dir / "data" / "roster")) << "no roster saved";
        EXPECT_EQ(sim.requests(Route::VideoJobCreate).size(), 1u) << "no job created for the refused start";
        EXPECT_TRUE(sim.requests(Route::VideoJobCancel).empty()) << "the first desktop's job is not cancelled";
        for (const auto& e : events_in(other_events)) EXPECT_FALSE(e.contains("type")) << e.dump();
        if (engine > 0) {
            EXPECT_FALSE(process_gone(engine));
        }

        if (c.first_killed) {
            kill_host();
            ASSERT_FALSE(process_gone(engine)) << "the engine outlives a crashed desktop";
            // A desktop started after the first is gone takes the job up, the second one still open.
            launch();
            const auto taken = wait_reply("resumed");
            ASSERT_TRUE(taken);
            EXPECT_EQ((*taken)["task"], true);
        } else if (c.engine_running) {
            sim.release_held();
        } else {
            sim.set_job_status(id, "starting");
        }
        // A whole run of the real engine on a loaded machine: a long bound, never a timing check.
        const auto final_event = wait_final(60000);
        ASSERT_TRUE(final_event) << "no final event";
        ASSERT_EQ((*final_event)["type"], "completed") << final_event->dump();
        if (engine > 0) {
            EXPECT_TRUE(process_gone(engine));
        }

        // Charged once: one engine claimed and finished the job, its one hold settled.
        const auto finishes = sim.requests(Route::VideoJobFinish);
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(finishes[0].json()["status"], "succeeded");
        const Json job = sim.job(id).value();
        EXPECT_EQ(job["status"], "succeeded");
        const auto hold = sim.hold(job["hold_id"].get<std::string>()).value();
        EXPECT_EQ(hold.status, "settled");
        EXPECT_GT(hold.spent_credits, 0);
        EXPECT_EQ(sim.holds().size(), holds_before + 1);
        EXPECT_EQ(sim.credits(), credits_before - hold.spent_credits);
        for (const auto& s : sim.requests(Route::VideoJobStart)) EXPECT_EQ(s.json()["business_operation_id"], "start:" + bo);
        EXPECT_EQ(sim.requests(Route::VideoJobCreate).size(), 1u);
        for (const auto& e : events_in(other_events)) EXPECT_FALSE(e.contains("type")) << e.dump();
        EXPECT_TRUE(eventually([&] { return !record(); }));

        kill_host();
        other->kill_and_reap();
        other.reset();
        sim.release_held();
        sim.clear_requests();
    }
}

}  // namespace
}  // namespace velmora::desktop
