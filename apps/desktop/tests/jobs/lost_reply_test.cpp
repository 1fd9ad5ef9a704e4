// The queued job's calls when the gateway acts but its reply is lost on the way back: each call
// that carries an operation id is sent again with the same id and the task goes on as if nothing
// had happened, with one job and one hold at the gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "jobs/job_flow_fixture.hpp"
#include "velmora/core/json.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::eventually;
using testing::Reply;
using testing::Route;

class LostReply : public testing::JobFlowTest {
protected:
    // Every try of `route` was the same request.
    void expect_repeated(Route route, std::size_t at_least) {
        const auto tries = sim.requests(route);
        ASSERT_GE(tries.size(), at_least) << testsupport::route_name(route);
        for (const auto& t : tries) EXPECT_EQ(t.body, tries[0].body) << testsupport::route_name(route);
    }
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
    EXPECT_EQ(sim.requests(Route::VideoJobCancel).at(0).json()["business_operation_id"], "cancel:" + queued);
    EXPECT_EQ(sim.job(queued).value()["status"], "cancelled");
    EXPECT_TRUE(eventually([&] { return idle() && !fs::exists(pending()); }));
    // The lost cancel, its repeat, and the driver's own turn with the same key; the page heard of
    // the cancel once. The next task starts after it.
    ASSERT_TRUE(eventually([&] { return sim.requests(Route::VideoJobCancel).size() >= 3; }));
    expect_repeated(Route::VideoJobCancel, 3);
    const auto events = sink->snapshot();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const TaskEvent& e) { return std::holds_alternative<TaskCancelled>(e); }),
              1);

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
