#pragma once
// The desktop's queued-job side in this process against the loopback gateway stand-in, with the
// fake engine playing a scenario and every event the page would get recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "auth/account_fixture.hpp"
#include "engine/recording_sink.hpp"
#include "fake_engine/fake_engine_setup.hpp"
#include "velmora/desktop/jobs/job_driver.hpp"
#include "velmora/desktop/jobs/pending_job.hpp"

namespace velmora::desktop::testing {

class JobFlowTest : public AccountTest {
protected:
    JobFlowTest() {
        store_session();
        std::filesystem::create_directories(app / "bin");
        testsupport::write_file(dir / "ep1.mp4", "not a video");
        set_scenario("products\nexit 0\n");
        reset();
    }

    void set_scenario(const std::string& steps) { install_fake_engine(app / "bin" / "velmora", dir / "scenario.txt", steps); }

    JobSettings job_settings() {
        JobSettings s = default_job_settings();
        s.data_dir = dir / "data";
        s.timings.exit_poll = std::chrono::milliseconds(20);
        s.timings.queue_poll = std::chrono::milliseconds(30);
        s.timings.heartbeat_wake = std::chrono::milliseconds(20);
        s.gateway = settings;
        s.own_program = app / "VelmoraApp";
        s.history = dir / "data" / "runs.json";
        return s;
    }

    // Every thread of the last desktop has ended by the end of the test: one still out would speak
    // to the stand-in or touch the data folder while they are taken down.
    void TearDown() override { retire(); }

    // A fresh desktop: new slot, job state and sink, once the last one is gone (see `retire`).
    void reset(const std::function<void(JobSettings&)>& adjust = {}) {
        retire();
        JobSettings s = job_settings();
        if (adjust) adjust(s);
        sink = std::make_shared<RecordingSink>();
        ctx = TaskContext{sink, std::make_shared<ProcessState>(), std::make_shared<JobState>(s)};
    }

    // Drops this desktop and waits until every thread of it has ended: its job driver (a cancelled
    // task's driver goes on to repeat its cancel, and may clear a record with the same operation id),
    // an engine's exit watcher and readers. Each holds the desktop's state; only the threads hold it
    // once it is dropped here. Generous: a small, busy machine may be slow to schedule them.
    void retire() {
        if (!ctx.jobs && !ctx.state) return;
        const std::weak_ptr<JobState> jobs = ctx.jobs;
        const std::weak_ptr<ProcessState> state = ctx.state;
        ctx = TaskContext{};
        EXPECT_TRUE(eventually([&] { return jobs.expired() && state.expired(); }, 12000))
            << "a thread of the last desktop is still running after two minutes";
    }

    StartRequest request() const {
        StartRequest r;
        r.video_path = (dir / "ep1.mp4").string();
        r.output_root = (dir / "out").string();
        r.expected_hold_credits = 12;
        r.duration_seconds = 95.5;
        return r;
    }

    std::filesystem::path pending() const { return pending_job_path(dir / "data"); }
    // A record of job `job_id` as an earlier desktop left it, for the request's video.
    PendingJobRecord left_record(const std::string& job_id, const std::string& business_operation_id) const {
        PendingJobRecord r;
        r.job_id = job_id;
        r.business_operation_id = business_operation_id;
        r.video_path = request().video_path;
        r.output_root = request().output_root;
        r.duration_seconds = 1;
        r.expected_hold_credits = 1;
        return r;
    }
    std::optional<PendingJobRecord> record() { return load_pending_job_locked(pending()).value_or(std::nullopt); }
    bool idle() { return !ctx.state->current_task(); }

    // The job id of the task's first event, which is its queued one.
    std::string first_job_id() {
        EXPECT_TRUE(sink->wait_count(1));
        const auto events = sink->snapshot();
        const auto* queued = events.empty() ? nullptr : std::get_if<TaskQueued>(&events.front());
        return queued ? queued->job_id : std::string();
    }

    std::filesystem::path app = dir / "app";
    std::shared_ptr<RecordingSink> sink;
    TaskContext ctx;
};

}  // namespace velmora::desktop::testing
