// A task's ends as the user meets them through the task host (the desktop's task side without a
// window) and the loopback gateway: a cancel while the start call is out, a driver error followed
// by a cancel, and a failed run whose history is locked by another writer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/task_host_fixture.hpp"
#include "velmora/runtime/run_history.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::eventually;
using testing::Reply;
using testing::Route;
using testsupport::RecordedRequest;

class TaskHost : public testing::TaskHostTest {
protected:
    TaskHost() : TaskHostTest(testing::spoken_clip_options()) {}

    // Ends the host and the account's active job, so the next case starts afresh.
    void end_case(const std::vector<std::string>& jobs) {
        if (host) kill_host();
        for (const auto& id : jobs) {
            const auto job = id.empty() ? std::nullopt : sim.job(id);
            const std::string status = job ? (*job)["status"].get<std::string>() : "";
            if (status == "queued" || status == "starting" || status == "running") sim.set_job_status(id, "cancelled");
        }
        fs::remove(pending_job_path(dir / "data"));
        sim.clear_requests();
    }

    std::vector<RecordedRequest> requests_for(Route route, const std::string& job_id) {
        std::vector<RecordedRequest> out;
        for (auto& r : sim.requests(route))
            if (r.segments.size() > 2 && r.segments[2] == job_id) out.push_back(std::move(r));
        return out;
    }
};

TEST_F(TaskHost, ACancelWhileTheStartCallIsOutNeverLaunchesTheJob) {
    const fs::path clip = use_real_engine();
    struct Case {
        const char* name;
        bool next_task_during_the_start;  // else once the held start has been answered
    } cases[] = {
        {"the next task after the answer", false},
        {"the next task while the answer is held", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cancelled_root = dir / c.name / "cancelled";
        const fs::path next_root = dir / c.name / "next";
        launch();
        const std::string cancelled = start_queued(start_line(clip, cancelled_root, 10, 6.0));
        ASSERT_FALSE(cancelled.empty());
        // The queue lets the job run; the gateway starts it (and makes its hold) at once, but its
        // answer is held back while the user cancels.
        sim.queue(Route::VideoJobStart, Reply::usual().until_released());
        sim.set_job_status(cancelled, "running");
        ASSERT_TRUE(eventually([&] { return !requests_for(Route::VideoJobStart, cancelled).empty(); }));
        send("cancel");
        ASSERT_TRUE(wait_reply("cancelled"));
        ASSERT_TRUE(wait_event("cancelled"));
        ASSERT_EQ(sim.job(cancelled).value()["status"], "cancelled");

        const std::string next_line = start_line(clip, next_root, 10, 6.0);
        std::string next;
        if (c.next_task_during_the_start) {
            next = start_queued(next_line, cancelled);
            ASSERT_FALSE(next.empty());
        }
        sim.release_held();
        // The driver ends the job once more, with the same key, and tells the page nothing.
        ASSERT_TRUE(eventually([&] { return requests_for(Route::VideoJobCancel, cancelled).size() == 2; }));
        for (const auto& r : requests_for(Route::VideoJobCancel, cancelled))
            EXPECT_EQ(r.json()["business_operation_id"], "cancel:" + cancelled);
        if (!c.next_task_during_the_start) {
            next = start_queued(next_line, cancelled);
            ASSERT_FALSE(next.empty());
        }

        sim.set_job_status(next, "starting");
        // A whole run of the real engine on a loaded machine: a long bound, never a timing check.
        const auto final_event = wait_final(60000, 1);
        ASSERT_TRUE(final_event);
        ASSERT_EQ((*final_event)["type"], "completed") << final_event->dump();
        EXPECT_EQ(event_story(), (std::vector<std::string>{"queued", "cancelled", "queued", "progress", "completed"}));
        EXPECT_FALSE(fs::exists(cancelled_root / ".velmora-work")) << "no engine ran for the cancelled job";
        EXPECT_TRUE(fs::is_regular_file(next_root / "clip_output" / "clip+拉片.md"));
        const Json job = sim.job(cancelled).value();
        EXPECT_EQ(job["status"], "cancelled");
        EXPECT_EQ(sim.hold(job["hold_id"].get<std::string>()).value().status, "cancelled") << "its hold refunded";
        EXPECT_TRUE(requests_for(Route::VideoJobFinish, cancelled).empty());
        EXPECT_TRUE(requests_for(Route::VideoJobHeartbeat, cancelled).empty());
        EXPECT_EQ(sim.job(next).value()["status"], "succeeded");
        EXPECT_TRUE(eventually([&] { return !record(); })) << "the next task's end clears its own record";
        end_case({cancelled, next});
    }
}

TEST_F(TaskHost, ADriverErrorLeavesNoJobForALaterCancel) {
    struct Case {
        const char* name;
        std::function<void(const std::string& job)> provoke;
        std::optional<std::string> code;
    } cases[] = {
        {"login expired while queued",
         [&](const std::string&) { sim.queue(Route::VideoJobGet, Reply::text(401, "unauthorized")); }, "AUTH_EXPIRED"},
        {"start refused",
         [&](const std::string& job) {
             sim.queue(Route::VideoJobStart, Reply::error(409, "JOB_NOT_STARTABLE", "no"));
             sim.set_job_status(job, "starting");
         },
         "JOB_NOT_STARTABLE"},
        {"running without a hold",
         [&](const std::string& job) {
             sim.queue(Route::VideoJobStart, Reply::json(200, Json{{"job", {{"job_id", job}, {"status", "running"}}}}));
             sim.set_job_status(job, "running");
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_scenario("pid\nproducts\nexit 0\n");
        const std::string job = start_until_queued();
        ASSERT_FALSE(job.empty());
        c.provoke(job);
        const auto failed = wait_event("failed");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->contains("errorCode") ? std::optional<std::string>((*failed)["errorCode"]) : std::nullopt, c.code);

        send("cancel");
        const auto refused = wait_reply("refused");
        ASSERT_TRUE(refused) << "nothing is running";
        EXPECT_EQ((*refused)["error"], "任务尚未启动");
        EXPECT_EQ(count_of("cancelled"), 0u);
        EXPECT_TRUE(requests_for(Route::VideoJobCancel, job).empty()) << "the ended task's job is not cancelled again";
        EXPECT_FALSE(fs::exists(dir / "out" / "engine.pid"));
        const auto kept = record();
        ASSERT_TRUE(kept) << "the record stays for the next start";
        EXPECT_EQ(kept->job_id, job);
        end_case({job});
    }
}

TEST_F(TaskHost, AFailedRunIsRecordedOnlyUnderTheHistoryLock) {
    const fs::path history = dir / "data" / "runs.json";
    struct Case {
        const char* name;
        std::function<std::unique_ptr<runtime::HistoryLock>()> block;
        bool recorded;
    } cases[] = {
        {"lock free", [] { return nullptr; }, true},
        // Another process (this test) holds it for longer than both of the desktop's tries.
        {"held by another process", [&] { return std::make_unique<runtime::HistoryLock>(history); }, false},
        {"lock file not openable",
         [&] {
             fs::create_directories(runtime::history_lock_path(history));
             return nullptr;
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run_id = "r" + std::to_string(++n);
        const std::string before = R"([{"run_id": "engine-1", "status": "success", "output_dir": "/elsewhere"}])";
        testsupport::write_file(history, before);
        fs::remove_all(runtime::history_lock_path(history));
        const auto holder = c.block();
        if (holder) {
            ASSERT_TRUE(holder->held());
        }
        // The engine dies without a report of its own: the desktop writes the fallback one.
        set_scenario("workdir " + run_id + "\nexit 3\n");
        const std::string job = start_until_queued();
        ASSERT_FALSE(job.empty());
        sim.set_job_status(job, "starting");
        const auto failed = wait_event("failed");
        ASSERT_TRUE(failed);
        const fs::path work = dir / "out" / ".velmora-work" / "runs" / run_id / "ep1_output";
        EXPECT_TRUE(fs::is_regular_file(work / "error.json"));
        if (c.recorded) {
            EXPECT_EQ((*failed)["errorCode"], "ENGINE_EXITED");
            const Json runs = core::parse_json(testsupport::read_file(history)).value();
            ASSERT_EQ(runs.size(), 2u);
            EXPECT_EQ(runs[0]["run_id"], run_id);
            EXPECT_EQ(runs[1]["run_id"], "engine-1");
        } else {
            EXPECT_FALSE(failed->contains("errorCode")) << "not recorded: no report to show";
            EXPECT_EQ(testsupport::read_file(history), before) << "never rewritten without the lock";
        }
        end_case({job});
    }
}

}  // namespace
}  // namespace velmora::desktop
