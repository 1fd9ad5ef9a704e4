/*
 * Drives the desktop's job flow against a simulated gateway, with the fake engine as the launched
 * process, and checks the page's events, the gateway's requests and the pending record on disk
 * against each other. Most tests queue canned replies in sim, call start_processing, move the job
 * on with set_job_status and wait on sink for the final event. The driver works on after the start
 * returns, so its results are awaited, and a reply must be queued before the request that is to
 * get it. The last tests check the failure texts and the heartbeat without a start.
 */
#include "velmora/desktop/jobs/job_driver.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "jobs/job_flow_fixture.hpp"
#include "velmora/core/json.hpp"
#include "velmora/desktop/engine/engine_launch.hpp"
#include "velmora/desktop/engine/left_engine.hpp"
#include "velmora/media/process.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using llm::VideoJob;
using llm::VideoJobStatus;
using testing::eventually;
using testing::Reply;
using testing::Route;

// Copies the events of one variant in the order they came, so a test can count one kind whatever
// arrived in between.
template <class T>
std::vector<T> of_type(const std::vector<TaskEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
        if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
}

// Empty on purpose: it gives these tests their suite name and Heartbeat below a base to extend.
class JobFlow : public testing::JobFlowTest {};

TEST_F(JobFlow, QueuedStartingRunningCompleted) {
    const Json queued{{"job_id", "J1"}, {"status", "queued"}, {"queue_position", 3}, {"estimated_wait_seconds", 40}};
    // J1 goes into the gateway's own store as well as into the create's reply, so that later polls
    // and set_job_status work on the same job the driver was told of.
    sim.put_job(queued);
    sim.queue(Route::VideoJobCreate, Reply::json(200, Json{{"job", queued}}));
    ASSERT_TRUE(start_processing(ctx, request()));
    ASSERT_TRUE(sink->wait_count(1));
    const auto first = std::get<TaskQueued>(sink->snapshot().front());
    EXPECT_EQ(first.job_id, "J1");
    EXPECT_EQ(first.queue_position, 3u);
    EXPECT_EQ(first.estimated_wait_seconds, 40u);
    // The job id is on disk while the job is still queued; a later desktop can take the job up or
    // cancel it only through this record.
    const auto stored = record();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->job_id, "J1");
    // Read now because the record is gone once the run has ended, and the request checks at the
    // end still need the id.
    const std::string bo = stored->business_operation_id;

    sim.set_job_status("J1", "starting");
    const auto events = sink->wait_final();
    ASSERT_TRUE(std::holds_alternative<TaskCompleted>(events.back()));
    // The final event can reach the page a moment before the slot is free, so idle is awaited and
    // not read once.
    EXPECT_TRUE(eventually([&] { return idle(); }));
    EXPECT_FALSE(fs::exists(pending()));

    const auto creates = sim.requests(Route::VideoJobCreate);
    ASSERT_EQ(creates.size(), 1u);
    // Compared as text, so the key order and the form of 95.5 count. The operation id is the one
    // the record held, and the client version travels in the body, not in a header.
    EXPECT_EQ(creates[0].body, R"({"business_operation_id":")" + bo +
                                   R"(","duration_seconds":95.5,"expected_hold_credits":12,"client_platform":"linux","client_version":"0.4.26"})");
    EXPECT_FALSE(creates[0].header("x-velmora-client-version"));
    EXPECT_EQ(creates[0].header("authorization"), "Bearer " + sim.token());
    const auto starts = sim.requests(Route::VideoJobStart);
    ASSERT_EQ(starts.size(), 2u) << "one start for starting, one more for running";
    // Both starts carry one key made from the create's operation id, so the second is a repeat of
    // the same operation and not a new one.
    for (const auto& s : starts) EXPECT_EQ(s.json()["business_operation_id"], "start:" + bo);
    EXPECT_TRUE(sim.requests(Route::VideoJobHeartbeat).empty()) << "the first heartbeat waits a whole interval";
}

// The wait ends on the third failed poll in a row: the first two each show queueConfirming and the
// third gives TaskFailed, so three failures mean confirming = 2. A 404 or a plain 401 counts as a
// clear answer and ends the wait on the first poll with no confirming at all.
TEST_F(JobFlow, QueueWaitEnds) {
    struct Case {
        const char* name;
        std::vector<Reply> polls;
        std::size_t confirming;
        std::optional<std::string> code;
        std::string message;
        // True for the plain 401 alone; after three failed polls or a 404 the record is dropped.
        bool record_kept;
        std::function<void(JobSettings&)> adjust;
    };
    std::vector<Case> cases;
    cases.push_back({"three failed polls", {Reply::text(500, "oops"), Reply::text(500, "oops"), Reply::text(500, "oops")},
                     2, "QUEUE_STATUS_UNKNOWN", "无法确认服务端任务状态，请检查网络后重试。", false, {}});
    cases.push_back({"plain 401", {Reply::text(401, "unauthorized")}, 0, "AUTH_EXPIRED", "登录状态已失效，请重新登录。", true, {}});
    // An error code in the body turns the 401 from a refused session into one more failed poll.
    // With the two 500s after it that makes three, so the end is the same as in the first case and
    // the login text must not appear.
    cases.push_back({"401 with an error body is a failed poll",
                     {Reply::error(401, "X", "y"), Reply::text(500, ""), Reply::text(500, "")}, 2, "QUEUE_STATUS_UNKNOWN",
                     "无法确认服务端任务状态，请检查网络后重试。", false, {}});
    cases.push_back({"404", {Reply::error(404, "JOB_NOT_FOUND", "gone")}, 0, "JOB_NOT_FOUND", "服务端无此任务，请重新发起。", false, {}});
    // A poll held past the client's time-out counts as failed.
    const Reply held = Reply::json(200, Json{{"job", {{"job_id", "h"}, {"status", "queued"}}}}).after(std::chrono::seconds(5));
    cases.push_back({"polls held past the time-out", {held, held, held}, 2, "QUEUE_STATUS_UNKNOWN",
                     "无法确认服务端任务状态，请检查网络后重试。", false,
                     [](JobSettings& s) {
                         // All four limits go down to 1 s, so the 5 s hold outlasts whichever of
                         // them applies to the poll.
                         s.timings.job_connect_s = s.timings.job_read_s = s.timings.job_write_s = s.timings.job_pool_s = 1.0;
                     }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.adjust);
        // The plain 401 case leaves its record behind, and a start that finds a recorded job
        // cancels that job before its own create.
        fs::remove(pending());
        // Queued before the start, since the driver begins to poll by itself as soon as the job is
        // created.
        for (const auto& p : c.polls) sim.queue(Route::VideoJobGet, p);
        ASSERT_TRUE(start_processing(ctx, request()));
        const auto events = sink->wait_final();
        const std::string id = of_type<TaskQueued>(events).at(0).job_id;
        EXPECT_EQ(of_type<TaskQueued>(events).at(0).queue_position, 1u);
        EXPECT_EQ(of_type<TaskQueueConfirming>(events).size(), c.confirming);
        const auto failed = of_type<TaskFailed>(events);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].message, c.message);
        EXPECT_EQ(failed[0].error_code, c.code);
        EXPECT_EQ(fs::exists(pending()), c.record_kept);
        EXPECT_TRUE(eventually([&] { return idle(); }));
        sim.set_job_status(id, "cancelled");  // the account's one active job goes for the next case
    }

    // A good poll between failed ones starts the count again.
    reset([](JobSettings& s) { s.timings.queue_poll = std::chrono::milliseconds(500); });
    fs::remove(pending());
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string id = first_job_id();
    // Two failures, a good answer, two failures: four confirmings, but never three failures in a
    // row. If the good poll did not clear the count, the next failure would be the third,
    // TaskFailed would come and the fourth confirming never would. The half second between polls
    // leaves time to queue all five replies.
    for (int i = 0; i < 2; ++i) sim.queue(Route::VideoJobGet, Reply::text(500, ""));
    // The good answer is the job as it stands now, still queued, so it changes nothing except the
    // count of failures.
    sim.queue(Route::VideoJobGet, Reply::json(200, Json{{"job", sim.job(id).value()}}));
    for (int i = 0; i < 2; ++i) sim.queue(Route::VideoJobGet, Reply::text(500, ""));
    ASSERT_TRUE(eventually([&] { return of_type<TaskQueueConfirming>(sink->snapshot()).size() >= 4; }));
    ASSERT_TRUE(cancel_processing(ctx));
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(sink->wait_final().back()));
}

// Three ends without an engine run: a create answered with a job that is already over, a create
// that is refused or lost, and a running job with no hold. The first clears the record, while a
// refused or lost create keeps it.
TEST_F(JobFlow, EndsBeforeLaunch) {
    // The job ended well before launch: the page leaves its queue view.
    sim.queue(Route::VideoJobCreate, Reply::json(200, Json{{"job", {{"job_id", "S"}, {"status", "succeeded"}}}}));
    ASSERT_TRUE(start_processing(ctx, request()));
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(sink->wait_final().back()));
    EXPECT_TRUE(eventually([&] { return idle(); }));
    EXPECT_FALSE(fs::exists(pending()));

    struct Refused {
        Reply reply;
        std::string message;
        // Empty when there was no answer to take a code from, as with the dropped reply.
        std::optional<std::string> code;
        int tries = 1;  // replies queued: a lost reply is repeated three times before the driver hears of it
    } refused[] = {
        {Reply::error(429, "QUEUE_FULL", "full"), "当前任务队列已满，请稍后再试。", "QUEUE_FULL"},
        {Reply::error(409, "JOB_ALREADY_ACTIVE", "busy"), "当前账户已有任务正在排队或处理中，请等待完成后再试。",
         "JOB_ALREADY_ACTIVE"},
        {Reply::error(422, "VIDEO_TOO_LONG", "最长 120 分钟"), "视频时长超过限制：最长 120 分钟", "VIDEO_TOO_LONG"},
        {Reply::error(402, "INSUFFICIENT_BALANCE", "no"), "积分不足，任务未开始且不会扣费，请充值后重试。",
         "INSUFFICIENT_BALANCE"},
        {Reply::dropped(), "无法连接任务服务，请检查网络后重试。", std::nullopt, 4},
        // Running without a hold: the driver's own error.
    };
    for (auto& r : refused) {
        SCOPED_TRACE(r.message);
        // The record file outlives a reset, so from the second case on the start meets the record
        // that the refused start before it left.
        reset();
        // A lost create is sent four times in all, once and then three repeats, so four drops are
        // needed. With fewer, a repeat would get the usual answer and the job would be made
        // instead of failing.
        for (int i = 0; i < r.tries; ++i) sim.queue(Route::VideoJobCreate, r.reply);
        ASSERT_TRUE(start_processing(ctx, request()));
        const auto failed = of_type<TaskFailed>(sink->wait_final());
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].message, r.message);
        EXPECT_EQ(failed[0].error_code, r.code);
        EXPECT_FALSE(failed[0].credit_message);
        EXPECT_TRUE(eventually([&] { return idle(); }));
        EXPECT_TRUE(fs::exists(pending())) << "a driver error leaves the record";
    }

    reset();
    // The last refusal left its record on disk; this case is to begin without one.
    fs::remove(pending());
    sim.queue(Route::VideoJobCreate, Reply::json(200, Json{{"job", {{"job_id", "R"}, {"status", "running"}}}}));
    // Create and start both answer running without a hold_id, so neither reply gives the driver
    // the hold it needs for a running job.
    sim.queue(Route::VideoJobStart, Reply::json(200, Json{{"job", {{"job_id", "R"}, {"status", "running"}}}}));
    ASSERT_TRUE(start_processing(ctx, request()));
    const auto no_hold = of_type<TaskFailed>(sink->wait_final());
    ASSERT_EQ(no_hold.size(), 1u);
    EXPECT_EQ(no_hold[0].message, "无法确认排队任务，请稍后重试。");
    // The page's message is the general one; only the diagnostic names the missing hold as the
    // cause.
    EXPECT_NE(no_hold[0].diagnostic.find("运行任务缺少冻结单"), std::string::npos) << no_hold[0].diagnostic;
}

TEST_F(JobFlow, NoEngineAfterLaunchFailsTheJob) {
    // The start still succeeds without the program, because its absence shows only at launch. By
    // then the gateway has been told of the start, so the driver has to end the job there as well
    // as tell the page.
    fs::remove(app / "bin" / "velmora");
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string id = first_job_id();
    sim.set_job_status(id, "starting");
    const auto failed = of_type<TaskFailed>(sink->wait_final());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, "无法确认排队任务，请稍后重试。");
    const auto finishes = sim.requests(Route::VideoJobFinish);
    ASSERT_EQ(finishes.size(), 1u);
    // The desktop's own finish is keyed by the job id, unlike the start, whose key is built from
    // the operation id. The prefix keeps it apart from a finish sent by the engine.
    EXPECT_EQ(finishes[0].json()["business_operation_id"], "finish:desktop-exit:" + id);
    EXPECT_EQ(finishes[0].json()["failure_code"], "CLIENT_PROCESS_EXITED");
    EXPECT_EQ(sim.job(id).value()["status"], "failed");
    EXPECT_FALSE(fs::exists(pending())) << "the job's fail call succeeded";
    EXPECT_TRUE(eventually([&] { return idle(); }));
}

// Four moments: nothing started, queued, queued with the cancel refused, and launched. In the
// second the cancel call itself ends the job, in the third the driver does so later, and in the
// fourth the engine must be stopped as well.
TEST_F(JobFlow, CancelInEachStage) {
    EXPECT_EQ(cancel_processing(ctx).error(), "任务尚未启动");

    // Queued: cancelled at once.
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string queued_id = first_job_id();
    // Waits until the record holds the job id, so that the cancel finds a known job. Without an id
    // yet, it would take the path that the tests of a cancel during a create cover.
    ASSERT_TRUE(eventually([&] { return record() && record()->job_id; }));
    ASSERT_TRUE(cancel_processing(ctx));
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(sink->wait_final().back()));
    EXPECT_EQ(sim.job(queued_id).value()["status"], "cancelled");
    EXPECT_EQ(sim.requests(Route::VideoJobCancel).at(0).json()["business_operation_id"], "cancel:" + queued_id);
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_TRUE(eventually([&] { return idle(); }));
    // The driver sends the same cancel once more on its next turn, answered alike, and tells the
    // page nothing more.
    ASSERT_TRUE(eventually([&] { return sim.requests(Route::VideoJobCancel).size() >= 2; }));
    EXPECT_EQ(sim.requests(Route::VideoJobCancel).at(1).json()["business_operation_id"], "cancel:" + queued_id);
    // Two cancel requests but one event: the driver's repeat must stay silent, or the page would
    // be told twice.
    EXPECT_EQ(of_type<TaskCancelled>(sink->snapshot()).size(), 1u);

    // Cancel refused (a 4xx is not repeated): the record stays marked and the driver's own cancel ends the job.
    reset();
    sim.clear_requests();
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string second = first_job_id();
    // One canned refusal, used up by the call inside cancel_processing; the driver's own cancel
    // then gets the gateway's usual answer.
    sim.queue(Route::VideoJobCancel, Reply::error(429, "TOO_MANY_REQUESTS", "slow down"));
    const auto refused = cancel_processing(ctx);
    // The caller gets an error although the cancel still goes through: the mark in the record
    // makes the driver repeat it, and the page hears of the end from there.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("取消排队任务失败: ")) << refused.error();
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(sink->wait_final().back()));
    EXPECT_EQ(sim.job(second).value()["status"], "cancelled");
    EXPECT_FALSE(fs::exists(pending()));

    // Launched: the gateway cancel with its own key, the engine's group killed, "cancelled" from the run end.
    reset();
    // The check below reads the first cancel request by its index, so those of the earlier parts
    // must be gone.
    sim.clear_requests();
    // Keeps the engine alive for up to 60 s, so the run ends here because of the cancel and not by
    // itself.
    set_scenario("hang\n");
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string launched = first_job_id();
    sim.set_job_status(launched, "starting");
    // Progress is the sign that the job has left the queue. A cancel sent before it could still
    // take the queued path, with the key "cancel:" and not "cancel:desktop:".
    ASSERT_TRUE(eventually([&] { return !of_type<TaskProgress>(sink->snapshot()).empty(); }));
    ASSERT_TRUE(cancel_processing(ctx));
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(sink->wait_final().back()));
    EXPECT_EQ(sim.requests(Route::VideoJobCancel).at(0).json()["business_operation_id"], "cancel:desktop:" + launched);
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(JobFlow, TheDriverOfACancelledTaskLeavesTheNextTaskAlone) {
    // The cancelled task's driver is still out on its next look at the queued job when the user
    // starts another task. Whatever that look answers, the driver only repeats its cancel: events
    // name no task, so anything it told the page now would land on the next task's.
    const struct {
        const char* name;
        Reply look;
    } cases[] = {
        {"the job as the gateway has it now", Reply::usual()},
        {"a failed look", Reply::text(500, "down")},
        {"the job unknown", Reply::error(404, "JOB_NOT_FOUND", "no such job")},
        {"the session refused", Reply::text(401, "unauthorized")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        sim.clear_requests();
        // The reply is held until release_held, which keeps the first driver waiting on its poll
        // through the cancel and the start of the next task. The copy is needed because the cases
        // are const.
        sim.queue(Route::VideoJobGet, Reply(c.look).until_released());
        ASSERT_TRUE(start_processing(ctx, request()));
        const std::string cancelled = first_job_id();
        ASSERT_FALSE(cancelled.empty());
        // The look must be on its way before the cancel; otherwise the driver could notice the
        // cancel first and never use the held reply.
        ASSERT_TRUE(eventually([&] { return sim.requests(Route::VideoJobGet).size() == 1; }));
        ASSERT_TRUE(cancel_processing(ctx));
        ASSERT_EQ(of_type<TaskCancelled>(sink->snapshot()).size(), 1u);
        ASSERT_TRUE(eventually([&] { return idle(); }));

        // The next task, on the same page.
        const std::size_t before = sink->count();
        // Both tasks write to one sink and most events name no job, so the position in the list is
        // what tells them apart: everything from index before on belongs to the next task.
        auto since = [&] {
            auto all = sink->snapshot();
            return std::vector<TaskEvent>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        };
        ASSERT_TRUE(start_processing(ctx, request()));
        ASSERT_TRUE(eventually([&] { return !of_type<TaskQueued>(since()).empty(); }));
        const std::string next = of_type<TaskQueued>(since()).front().job_id;
        ASSERT_NE(next, cancelled);

        sim.release_held();
        ASSERT_TRUE(eventually([&] { return sim.requests(Route::VideoJobCancel).size() == 2; }))
            << "the driver's own cancel";
        // One cancel came from cancel_processing and one from the driver. Both must name the
        // cancelled job; one naming the next job would end a task the user has just started.
        for (const auto& r : sim.requests(Route::VideoJobCancel))
            EXPECT_EQ(r.json()["business_operation_id"], "cancel:" + cancelled);

        // The next task's job is still tracked as its own: it launches and runs to its end.
        sim.set_job_status(next, "starting");
        ASSERT_TRUE(eventually([&] { return !of_type<TaskCompleted>(since()).empty(); }));
        for (const auto& e : since()) {
            EXPECT_FALSE(std::holds_alternative<TaskCancelled>(e));
            EXPECT_FALSE(std::holds_alternative<TaskFailed>(e));
            EXPECT_FALSE(std::holds_alternative<TaskQueueConfirming>(e));
            // The queue view may be refreshed several times, but each time it must show the next
            // task's job.
            if (const auto* q = std::get_if<TaskQueued>(&e)) {
                EXPECT_EQ(q->job_id, next);
            }
        }
        // Still two after the whole next run: the old driver stopped after its one repeat, and
        // nobody cancelled the next job.
        EXPECT_EQ(sim.requests(Route::VideoJobCancel).size(), 2u);
        EXPECT_TRUE(eventually([&] { return idle() && !fs::exists(pending()); }));
        sim.set_job_status(next, "succeeded");  // as the real engine ends it
    }
}

TEST_F(JobFlow, CancelDuringAFailedCreateLearnsTheJobAndCancelsIt) {
    // The 400 ms before the drop leave room for the cancel to arrive while the create is still
    // out. At that time the desktop holds a reserved slot and no job id.
    sim.queue(Route::VideoJobCreate, Reply::dropped().after(std::chrono::milliseconds(400)));
    ASSERT_TRUE(start_processing(ctx, request()));
    ASSERT_TRUE(cancel_processing(ctx)) << "reserved, nothing tracked yet";
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(sink->wait_final().back()));
    const auto creates = sim.requests(Route::VideoJobCreate);
    ASSERT_EQ(creates.size(), 2u) << "the create is repeated once";
    // The same body means the same operation id, so the repeat asks about the job of the first
    // create and does not ask for another one. Its answer gives the driver the id it needs for the
    // cancel.
    EXPECT_EQ(creates[0].body, creates[1].body);
    const auto cancels = sim.requests(Route::VideoJobCancel);
    ASSERT_EQ(cancels.size(), 1u);
    // No event names this job, so its id is taken from the path of the cancel request.
    EXPECT_EQ(sim.job(cancels[0].segments[2]).value()["status"], "cancelled");
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(JobFlow, AnOlderTaskEndingLateLeavesTheNewRecord) {
    set_scenario("exit 2\n");
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string first = first_job_id();
    const std::string first_bo = record().value().business_operation_id;
    // The first task's fail call is held back while the next task starts.
    Json failed = sim.job(first).value();
    failed["status"] = "failed";
    // The finish is answered 1.5 s late, so the first driver is still waiting for it while the
    // second task starts and writes its record.
    sim.queue(Route::VideoJobFinish, Reply::json(200, Json{{"job", failed}}).after(std::chrono::milliseconds(1500)));
    sim.set_job_status(first, "starting");
    // The slot must come free while the finish is still out, or the next start below would be
    // refused.
    ASSERT_TRUE(eventually([&] { return !sim.requests(Route::VideoJobStart).empty() && idle(); }));
    ASSERT_TRUE(eventually([&] { return sim.requests(Route::VideoJobFinish).size() == 1; }));
    // The finish gets a canned reply, so the stored job is ended by hand here; an account may have
    // only one active job, and the next create needs the place.
    sim.set_job_status(first, "failed");

    // The same desktop (slot and job state) with a fresh event log.
    auto first_sink = sink;
    sink = std::make_shared<RecordingSink>();
    ctx.sink = sink;
    set_scenario("products\nexit 0\n");
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string second = first_job_id();
    EXPECT_NE(second, first);
    // Each task keeps the sink it was started with, so the late failure goes to the first log and
    // not to the one now in ctx.
    EXPECT_TRUE(std::holds_alternative<TaskFailed>(first_sink->wait_final().back()));
    const auto kept = record();
    ASSERT_TRUE(kept) << "the older task's end must not delete the new record";
    // The operation id is what tells the two records apart. A task may clear only the record that
    // carries its own id, since both tasks use the same file.
    EXPECT_NE(kept->business_operation_id, first_bo);
    EXPECT_EQ(kept->job_id, second);
    sim.set_job_status(second, "starting");
    EXPECT_TRUE(std::holds_alternative<TaskCompleted>(sink->wait_final().back()));
    EXPECT_TRUE(eventually([&] { return !fs::exists(pending()); }));
}

TEST_F(JobFlow, AFailedRunWhoseEngineEndedItsJobFirstStillClearsTheRecord) {
    // Only the end of the run may clear the record here, not a heartbeat read of the ended job.
    reset([](JobSettings& s) { s.timings.heartbeat_wake = std::chrono::minutes(10); });
    // The engine ends its own job through the gateway and then exits with 2, so the desktop finds
    // a failed run whose job is already over.
    set_scenario("gateway-fail " + sim.base_url() + " " + sim.token() + "\nexit 2\n");
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string id = first_job_id();
    sim.set_job_status(id, "starting");
    EXPECT_TRUE(std::holds_alternative<TaskFailed>(sink->wait_final().back()));
    const auto finishes = sim.requests(Route::VideoJobFinish);
    // The engine's finish comes first and the desktop's second, under a different key. The later
    // one changes nothing: the failure code stays PIPELINE_FAILED and does not become
    // CLIENT_PROCESS_EXITED.
    ASSERT_EQ(finishes.size(), 2u);
    EXPECT_EQ(finishes[0].json()["business_operation_id"], "finish:fake-engine-run");
    EXPECT_EQ(finishes[1].json()["business_operation_id"], "finish:desktop-exit:" + id);
    const Json job = sim.job(id).value();
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["failure_code"], "PIPELINE_FAILED") << "the engine's own end stands";
    EXPECT_EQ(sim.hold(job["hold_id"].get<std::string>()).value().status, "cancelled") << "the hold refunded once";
    EXPECT_TRUE(eventually([&] { return !fs::exists(pending()); })) << "the desktop's finish was answered with the job";
    EXPECT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(JobFlow, CancelDuringADelayedCreateCancelsTheJobOnceItIsKnown) {
    // The gateway makes the job at once but answers late.
    sim.queue(Route::VideoJobCreate, Reply::usual().after(std::chrono::seconds(3)));
    ASSERT_TRUE(start_processing(ctx, request()));
    // Once the request has arrived there are about 3 s in which the job exists at the gateway but
    // the desktop has no id for it. The cancel must fall into that gap.
    ASSERT_TRUE(eventually([&] { return !sim.requests(Route::VideoJobCreate).empty(); }));
    const std::string bo = sim.requests(Route::VideoJobCreate).at(0).json()["business_operation_id"];
    ASSERT_TRUE(cancel_processing(ctx)) << "reserved, nothing tracked yet";
    const auto events = sink->wait_final();
    ASSERT_EQ(events.size(), 1u) << "no queue view for a job cancelled as soon as it is known";
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(events.back()));
    // With no queued event to read an id from, the job is looked up by the operation id the create
    // carried.
    const auto id = sim.job_for_operation(bo);
    ASSERT_TRUE(id);
    EXPECT_EQ(sim.job(*id).value()["status"], "cancelled");
    EXPECT_EQ(sim.requests(Route::VideoJobCreate).size(), 1u) << "a create that answered is not repeated";
    const auto cancels = sim.requests(Route::VideoJobCancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].json()["business_operation_id"], "cancel:" + *id);
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_TRUE(eventually([&] { return idle(); }));

    // Nothing of that cancel stays behind: the next task runs to its end.
    sink = std::make_shared<RecordingSink>();
    // A fresh log, so the wait below cannot be satisfied by the cancelled event of the first task.
    ctx.sink = sink;
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string next = first_job_id();
    sim.set_job_status(next, "starting");
    EXPECT_TRUE(std::holds_alternative<TaskCompleted>(sink->wait_final().back()));
}

TEST_F(JobFlow, LeftOverJobIsCancelledBeforeTheNewCreate) {
    sim.put_job(Json{{"job_id", "old"}, {"status", "queued"}});
    // The job exists at the gateway and is named in the record, as if an earlier desktop had gone
    // while it was queued.
    ASSERT_TRUE(save_pending_job_locked(pending(), left_record("old", "left-over")));
    ASSERT_TRUE(start_processing(ctx, request()));
    const std::string id = first_job_id();
    EXPECT_NE(id, "old");
    // The list is taken over all routes because the order matters: the old job has to be cancelled
    // before the create, as the account may have only one active job.
    const auto all = sim.requests();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].route, Route::VideoJobCancel);
    EXPECT_EQ(all[0].json()["business_operation_id"], "cancel:old");
    EXPECT_EQ(all[1].route, Route::VideoJobCreate);
    sim.set_job_status(id, "starting");
    EXPECT_TRUE(std::holds_alternative<TaskCompleted>(sink->wait_final().back()));
}

TEST_F(JobFlow, ALeftLaunchCountsAsEndedOnlyWhenItsProcessesAreGone) {
    // pidfd_open answers every process of the left launch with one refusal: only "no such
    // process" says it has ended; a kernel without the call, a sandbox's filter or a full
    // descriptor table say nothing of whether the engine still runs on the job.
    set_scenario("pid\nproducts\nexit 0\n");
    struct Case {
        const char* name;
        bool replaced;  // a new start replaces the record; else the record is resumed
        int refusal;
    } cases[] = {
        {"resumed, ended", false, ESRCH},   {"resumed, no such call", false, ENOSYS},
        {"resumed, filtered", false, EPERM}, {"resumed, no free descriptor", false, EMFILE},
        {"replaced, ended", true, ESRCH},   {"replaced, no such call", true, ENOSYS},
        {"replaced, filtered", true, EPERM}, {"replaced, no free descriptor", true, EMFILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A desktop of its own for each case, once the last case's is gone: its driver, still
        // repeating its cancel, would reach the stand-in during this case, and a resumed case's
        // driver clears the record by its operation id, which every case's record shares.
        const int refusal = c.refusal;
        // The replaced call returns the error number negated, so ESRCH comes back as -ESRCH. No
        // real process is opened in this test; the engine started below keeps running in every
        // case, whatever the driver is told.
        reset([refusal](JobSettings& s) { s.pidfd_open = [refusal](pid_t) { return -refusal; }; });
        // A desktop that has ended left an engine of job "old" running, marked with its launch.
        auto desktop = media::spawn_child({"sleep", "30"}, {});
        // A sleeping process plays the desktop that owned the launch, so the record gets a real
        // process id and start time.
        ASSERT_TRUE(desktop);
        const PendingJobRecord left = [&] {
            PendingJobRecord r = left_record("old", "left-over");
            r.launch_id = new_uuid_v4();
            r.owner_pid = static_cast<std::uint32_t>(desktop->pid());
            r.owner_start_ticks = process_start_ticks(desktop->pid()).value_or(0);
            return r;
        }();
        // Killed only after its start time was read for the record. The owner has to be gone, or
        // the record would belong to a desktop that is still running.
        desktop->kill_and_reap();
        const fs::path left_root = dir / "left" / c.name;
        fs::create_directories(left_root);
        testsupport::write_file(left_root / "scenario.txt", "pid\nhang\n");
        media::SpawnOptions marked;
        // The launch id in the environment ties the running engine to the record; the same value
        // is stored in left.launch_id.
        marked.env_overrides.emplace_back(std::string(kLaunchMarkerVariable), *left.launch_id);
        auto engine = media::spawn_child({VELMORA_FAKE_ENGINE_PATH, (left_root / "scenario.txt").string(), "process",
                                          request().video_path, "--output-root", left_root.string(), "--product-output",
                                          "--gateway-job-id", "old"},
                                         marked);
        ASSERT_TRUE(engine);
        // The pid file shows that the engine program itself is running with the marker in its
        // environment, so the driver's search cannot come too early to find it.
        ASSERT_GT(testing::wait_pid_file(left_root / "engine.pid"), 0);
        ASSERT_TRUE(save_pending_job_locked(pending(), left));
        sim.put_job(Json{{"job_id", "old"}, {"status", "queued"}});
        sim.clear_requests();
        // A pid file from an earlier case would look like a new engine in the check further down.
        fs::remove(dir / "out" / "engine.pid");

        if (c.replaced) {
            ASSERT_TRUE(start_processing(ctx, request()));
        } else {
            resume_pending_job(ctx);
        }
        if (c.refusal == ESRCH) {
            const std::string id = first_job_id();
            // A resumed record goes on with job "old", while a new start must have made another
            // job, so the id equals "old" exactly when replaced is false.
            EXPECT_EQ(id == "old", !c.replaced) << id;
            ASSERT_TRUE(cancel_processing(ctx));
            EXPECT_TRUE(std::holds_alternative<TaskCancelled>(sink->wait_final().back()));
        } else {
            const auto events = sink->wait_final();
            // One event and no queue view: the driver gives up before it looks at the job.
            ASSERT_EQ(events.size(), 1u);
            const auto* failed = std::get_if<TaskFailed>(&events.back());
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->message, "无法确认排队任务，请稍后重试。");
            EXPECT_NE(failed->diagnostic.find(std::strerror(c.refusal)), std::string::npos) << failed->diagnostic;
            EXPECT_TRUE(sim.requests().empty()) << "nothing sent: no job looked at, cancelled, created or started";
            // The whole record is compared, launch id and owner included, because the next start
            // needs them to ask again whether the engine has ended.
            EXPECT_EQ(record(), left) << "the record names the left launch for the next start";
            EXPECT_FALSE(fs::exists(dir / "out" / "engine.pid")) << "no new engine";
            EXPECT_TRUE(eventually([&] { return idle(); }));
        }
        // Holds for the ESRCH cases too: there the driver was only told that the process is gone,
        // and it must not kill anything on that account. The test ends the engine itself.
        EXPECT_FALSE(testing::process_gone(engine->pid())) << "nothing here ended it";
        engine->kill_and_reap();
        fs::remove(pending());
    }
}

TEST_F(JobFlow, ResumeTakesUpTheRecordedJob) {
    // The record a desktop that is gone left of its queued job.
    const std::string id = "left";
    const std::string bo = "bo-left";
    sim.put_job(Json{{"job_id", id}, {"status", "queued"}});
    ASSERT_TRUE(save_pending_job_locked(pending(), left_record(id, bo)));
    resume_pending_job(ctx);
    ASSERT_TRUE(sink->wait_count(1));
    EXPECT_EQ(std::get<TaskQueued>(sink->snapshot().front()).job_id, id);
    sim.set_job_status(id, "starting");
    EXPECT_TRUE(std::holds_alternative<TaskCompleted>(sink->wait_final().back()));
    EXPECT_TRUE(sim.requests(Route::VideoJobCreate).empty()) << "no new create";
    const auto starts = sim.requests(Route::VideoJobStart);
    ASSERT_FALSE(starts.empty());
    // The start key is built from the operation id in the record, not from a new one, so a resumed
    // job continues the operation that the earlier desktop began.
    for (const auto& s : starts) EXPECT_EQ(s.json()["business_operation_id"], "start:" + bo);
    EXPECT_TRUE(eventually([&] { return !fs::exists(pending()); }));

    // A record marked cancelled is cancelled at once.
    sim.put_job(Json{{"job_id", "marked"}, {"status", "queued"}});
    PendingJobRecord marked = left_record("marked", "bo-marked");
    // The mark means that a cancel was asked for and not yet confirmed, so resuming must finish
    // the cancel and not track the job again.
    marked.cancel_requested = true;
    ASSERT_TRUE(save_pending_job_locked(pending(), marked));
    reset();
    resume_pending_job(ctx);
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(sink->wait_final().back()));
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_EQ(sim.job("marked").value()["status"], "cancelled");
}

// The failure code picks the text, but the status counts too: QUEUE_TIMEOUT reads differently for
// Failed and for Expired. An unknown code such as ODD falls back to the gateway's own message.
// Without such a message the diagnostic is built from the job id and status, as in "Gateway job j
// ended as Failed".
TEST(GatewayTexts, FinalStatusesAndStartFailures) {
    struct Case {
        VideoJobStatus status;
        std::optional<std::string> code, failure;
        std::string message, diagnostic;
    } cases[] = {
        {VideoJobStatus::Failed, "HOLD_FUSE_TRIPPED", std::nullopt, "本次任务的模型成本已达上限，任务已取消，积分已全额退回。",
         "Gateway job j ended as Failed"},
        {VideoJobStatus::Failed, "QUEUE_TIMEOUT", std::nullopt, "任务未能开始，请稍后重试。", "Gateway job j ended as Failed"},
        {VideoJobStatus::Expired, "QUEUE_TIMEOUT", "late", "排队等待时间过长，任务已自动退出队列，请稍后重试。", "late"},
        {VideoJobStatus::Expired, "LEASE_EXPIRED", std::nullopt, "任务租约已过期，处理已安全停止，请重新发起任务。",
         "Gateway job j ended as Expired"},
        {VideoJobStatus::Failed, "ODD", "原因", "原因", "原因"},
    };
    for (const auto& c : cases) {
        VideoJob job;
        job.job_id = "j";
        job.status = c.status;
        job.failure_code = c.code;
        job.failure_message = c.failure;
        const auto event = gateway_failure_message(job);
        ASSERT_TRUE(event && std::holds_alternative<TaskFailed>(*event));
        const auto& f = std::get<TaskFailed>(*event);
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.diagnostic, c.diagnostic);
        EXPECT_EQ(f.error_code, c.code);
    }
    VideoJob job;
    job.status = VideoJobStatus::Cancelled;
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(gateway_failure_message(job).value()));
    // No event for a job that is still going on, nor for one that succeeded: completion is
    // reported from the engine's run, not from the job's status.
    for (auto s : {VideoJobStatus::Queued, VideoJobStatus::Starting, VideoJobStatus::Running, VideoJobStatus::Succeeded}) {
        job.status = s;
        EXPECT_FALSE(gateway_failure_message(job));
    }
    // A bare 403 reads as a lost login and a bare 500 as a general failure.
    EXPECT_EQ(gateway_start_failure(llm::LlmError::status_error(403, "no")), "登录状态已失效，请重新登录。");
    EXPECT_EQ(gateway_start_failure(llm::LlmError::status_error(500, "no")), "无法确认排队任务，请稍后重试。");
    // A gateway code wins over the HTTP status: this 401 carries QUEUE_FULL and must give the text
    // for a full queue, not the one for a lost login.
    EXPECT_EQ(gateway_start_failure(llm::LlmError::gateway_job(401, "QUEUE_FULL", "m")), "当前任务队列已满，请稍后再试。");
    // Only scheme and host are left; the port 8443 and the path /base/ are dropped. Text that is
    // no URL gives "unknown" and no error.
    EXPECT_EQ(queue_origin("https://gw.example.test:8443/base/"), "https://gw.example.test");
    EXPECT_EQ(queue_origin("not a url"), "unknown");
}

// Runs the heartbeat directly, without start_processing or an engine, so a test decides itself
// when it is spawned, armed and finished.
class Heartbeat : public JobFlow {
protected:
    std::shared_ptr<const llm::VideoJobClient> client() {
        auto session = load_gateway_session(settings.build);
        EXPECT_TRUE(session) << session.error();
        return std::make_shared<const llm::VideoJobClient>(make_job_client(*session, EngineTimings{}).value());
    }
    // Stores the job in the gateway and returns the same job as the driver would hold it. Both
    // sides must agree on the hold id, since a running job without a hold is an error to the
    // driver.
    VideoJob running(const std::string& id) {
        sim.put_job(Json{{"job_id", id}, {"status", "running"}, {"hold_id", "h-" + id}});
        VideoJob job;
        job.job_id = id;
        job.status = VideoJobStatus::Running;
        job.hold_id = "h-" + id;
        return job;
    }
};

TEST_F(Heartbeat, BeatsAfterTheIntervalAndStopsOn410) {
    reset([](JobSettings& s) { s.timings.heartbeat_every = std::chrono::milliseconds(200); });
    // Spawning only prepares the heartbeat; it sends nothing until arm_heartbeat names its job.
    ASSERT_TRUE(spawn_heartbeat(*ctx.jobs, running("H"), "bo", client(), "start:bo", "t"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(sim.requests(Route::VideoJobGet).empty()) << "nothing before begin";
    arm_heartbeat(*ctx.jobs, "H");
    ASSERT_TRUE(eventually([&] { return !sim.requests(Route::VideoJobGet).empty(); }));
    // Queued only after a first read was seen, so the heartbeat is known to be working before the
    // 410 stops it.
    sim.queue(Route::VideoJobHeartbeat, Reply::error(410, "JOB_GONE", "gone"));
    ASSERT_TRUE(eventually([&] { return !sim.requests(Route::VideoJobHeartbeat).empty(); }));
    const auto gets = [&] { return sim.requests(Route::VideoJobGet).size(); };
    // The first pause lets a turn already under way come to its end. The count is then watched for
    // another 200 ms, one full interval, in which a living heartbeat would read the job again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto after = gets();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gets(), after) << "a 410 ends the heartbeat";
    EXPECT_EQ(sim.job("H").value()["status"], "running") << "and nothing else";
    // Finished sends no finish request, and after it even Exited sends none, because the job has
    // been finalized already. Exited on its own would fail the job, as the next test shows.
    EXPECT_TRUE(finish_gateway_job(*ctx.jobs, "H", FinalizeMode::Finished));
    EXPECT_TRUE(finish_gateway_job(*ctx.jobs, "H", FinalizeMode::Exited)) << "a second finalize does nothing";
    EXPECT_TRUE(sim.requests(Route::VideoJobFinish).empty());
}

TEST_F(Heartbeat, TerminalStatusClearsTheRecordAndACrashIsReported) {
    // The operation id "bo" matches the one given to spawn_heartbeat below; the record is cleared
    // only by its own operation.
    PendingJobRecord r;
    r.job_id = "T";
    r.business_operation_id = "bo";
    r.video_path = "/v.mp4";
    r.output_root = "/o";
    r.duration_seconds = 1;
    r.expected_hold_credits = 1;
    ASSERT_TRUE(save_pending_job_locked(pending(), r));
    ASSERT_TRUE(spawn_heartbeat(*ctx.jobs, running("T"), "bo", client(), "start:bo", "t"));
    arm_heartbeat(*ctx.jobs, "T");
    // Set after arming, so it is a heartbeat's read that finds the job ended and clears the
    // record; no run ends here and no finish is called.
    sim.set_job_status("T", "succeeded");
    EXPECT_TRUE(eventually([&] { return !fs::exists(pending()); }));

    // The probe throws inside the heartbeat, which stands for a crash of its thread.
    reset([](JobSettings& s) { s.heartbeat_probe = [] { throw std::runtime_error("probe"); }; });
    ASSERT_TRUE(spawn_heartbeat(*ctx.jobs, running("X"), "bo2", client(), "start:bo2", "t"));
    // The crash comes back as an error from the finish, but only after the gateway was told, so
    // the job does not stay running because of a fault in the desktop.
    EXPECT_EQ(finish_gateway_job(*ctx.jobs, "X", FinalizeMode::Exited).error(), "心跳线程未能确定性退出");
    EXPECT_EQ(sim.job("X").value()["status"], "failed") << "the gateway call is made first";
}

}  // namespace
}  // namespace velmora::desktop
