// The queued job's calls when the gateway acts but its reply is lost on the way back: each call
// that carries an operation id is sent again with the same id and the task goes on as if nothing
// had happened, with one job and one hold at the gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "auth/account_fixture.hpp"
#include "engine/recording_sink.hpp"
#include "fake_engine/fake_engine_setup.hpp"
#include "velmora/core/json.hpp"
#include "velmora/desktop/jobs/job_driver.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::AccountTest;
using testing::eventually;
using testing::install_fake_engine;
using testing::Reply;
using testing::Route;

class LostReply : public AccountTest {
protected:
    LostReply() {
        store_session();
        fs::create_directories(app / "bin");
        testsupport::write_file(dir / "ep1.mp4", "not a video");
        set_scenario("products\nexit 0\n");
        JobSettings s = default_job_settings();
        s.data_dir = dir / "data";
        s.timings.exit_poll = std::chrono::milliseconds(20);
        s.timings.queue_poll = std::chrono::milliseconds(30);
        s.timings.heartbeat_wake = std::chrono::milliseconds(20);
        s.gateway = settings;
        s.own_program = app / "VelmoraApp";
        s.history = dir / "data" / "runs.json";
        ctx = TaskContext{sink, std::make_shared<ProcessState>(), std::make_shared<JobState>(s)};
    }

    void set_scenario(const std::string& steps) {
        install_fake_engine(app / "bin" / "velmora", dir / "scenario.txt", steps);
    }

    StartRequest request() const {
        StartRequest r;
        r.video_path = (dir / "ep1.mp4").string();
        r.output_root = (dir / "out").string();
        r.expected_hold_credits = 12;
        r.duration_seconds = 95.5;
        return r;
    }

    std::string first_job_id() {
        EXPECT_TRUE(sink->wait_count(1));
        const auto events = sink->snapshot();
        const auto* queued = events.empty() ? nullptr : std::get_if<TaskQueued>(&events.front());
        return queued ? queued->job_id : std::string();
    }

    // Every try of `route` was the same request.
    void expect_repeated(Route route, std::size_t at_least) {
        const auto tries = sim.requests(route);
        ASSERT_GE(tries.size(), at_least) << testsupport::route_name(route);
        for (const auto& t : tries) EXPECT_EQ(t.body, tries[0].body) << testsupport::route_name(route);
    }

    bool idle() { return !ctx.state->current_task(); }
    fs::path pending() const { return pending_job_path(dir / "data"); }

    fs::path app = dir / "app";
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    TaskContext ctx;
};

TEST_F(LostReply, CreateAndStartAreRepeatedWithTheSameId) {
    sim.queue(Route::VideoJobCreate, Reply::usual().dropped_after());
    sim.queue(Route::VideoJobStart, Reply::usual().dropped_after());
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string id = first_job_id();
    ASSERT_FALSE(id.empty());
    expect_repeated(Route::VideoJobCreate, 2);
    const std::string bo = sim.requests(Route::VideoJobCreate).at(0).json()["business_operation_id"];
    EXPECT_EQ(sim.job_for_operation(bo), id) << "the repeat answered the job made first";

    sim.set_job_status(id, "starting");
    EXPECT_TRUE(std::holds_alternative<TaskCompleted>(sink->wait_final().back()));
    // The lost start, its repeat, and the start of the running job.
    expect_repeated(Route::VideoJobStart, 3);
    EXPECT_EQ(sim.requests(Route::VideoJobStart).at(0).json()["business_operation_id"], "start:" + bo);
    EXPECT_EQ(sim.holds().size(), 1u) << "one hold for the one job";
    EXPECT_TRUE(eventually([&] { return idle() && !fs::exists(pending()); }));
}

TEST_F(LostReply, CancelAndFailAreRepeatedWithTheSameKey) {
    // A queued job cancelled by the user.
    sim.queue(Route::VideoJobCancel, Reply::usual().dropped_after());
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string queued = first_job_id();
    ASSERT_TRUE(cancel_processing(ctx));
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(sink->wait_final().back()));
    expect_repeated(Route::VideoJobCancel, 2);
    EXPECT_EQ(sim.requests(Route::VideoJobCancel).at(0).json()["business_operation_id"], "cancel:" + queued);
    EXPECT_EQ(sim.job(queued).value()["status"], "cancelled");
    EXPECT_TRUE(eventually([&] { return idle() && !fs::exists(pending()); }));
    // The driver's own turn sends the same cancel once more; the next task starts after it.
    ASSERT_TRUE(eventually([&] {
        const auto events = sink->snapshot();
        return std::count_if(events.begin(), events.end(),
                             [](const TaskEvent& e) { return std::holds_alternative<TaskCancelled>(e); }) >= 2;
    }));

    // An engine that ended badly: the desktop fails its job.
    sink = std::make_shared<RecordingSink>();
    ctx.sink = sink;
    set_scenario("exit 2\n");
    sim.queue(Route::VideoJobFinish, Reply::usual().dropped_after());
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string failed = first_job_id();
    sim.set_job_status(failed, "starting");
    EXPECT_TRUE(std::holds_alternative<TaskFailed>(sink->wait_final().back()));
    ASSERT_TRUE(eventually([&] { return sim.requests(Route::VideoJobFinish).size() >= 2; }));
    expect_repeated(Route::VideoJobFinish, 2);
    EXPECT_EQ(sim.requests(Route::VideoJobFinish).at(0).json()["business_operation_id"], "finish:desktop-exit:" + failed);
    const Json job = sim.job(failed).value();
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(sim.hold(job["hold_id"].get<std::string>()).value().status, "cancelled");
    EXPECT_TRUE(eventually([&] { return idle() && !fs::exists(pending()); })) << "the fail call was answered";
}

}  // namespace
}  // namespace velmora::desktop
