#include "velmora/desktop/engine/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "auth/account_fixture.hpp"
#include "engine/recording_sink.hpp"
#include "fake_engine/fake_engine_setup.hpp"
#include "velmora/core/io.hpp"
#include "velmora/desktop/credits/settlement.hpp"
#include "velmora/desktop/engine/run_end.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::AccountTest;
using testing::install_fake_engine;
using testing::process_gone;
using testing::wait_pid_file;
using testing::Reply;
using testing::Route;

// Leaves out the events that carry no percent and keeps the order of the rest, so a step backwards
// would show.
std::vector<int> percents(const std::vector<TaskEvent>& events) {
    std::vector<int> out;
    for (const auto& e : events)
        if (const auto* p = std::get_if<TaskProgress>(&e)) out.push_back(p->percent);
    return out;
}

// Sets up a run that would be accepted as it is, with a stored session, a video, an engine and a
// default scenario, so that each test changes only what it is about. The sink and state are shared
// pointers because the run works on them from outside the test's thread.
class EngineRun : public AccountTest {
protected:
    EngineRun() {
        store_session();
        fs::create_directories(app / "bin");
        // Plain text is enough: the checks before the start look at the path and its type, not at
        // the content, and the fake engine doesn't decode it.
        testsupport::write_file(dir / "ep1.mp4", "not a video");
        // canonical throws for a missing path, so the file has to be written first.
        video = fs::canonical(dir / "ep1.mp4");
        set_scenario("exit 0\n");
    }

    void set_scenario(const std::string& steps) {
        install_fake_engine(app / "bin" / "velmora", dir / "scenario.txt", steps);
    }

    EngineRunRequest request(const ActiveTask& task) {
        EngineRunRequest r;
        r.sink = sink;
        r.state = state;
        r.video_path = video.string();
        r.output_root = root.string();
        r.expected_hold_credits = 30;
        r.task_id = task.task_id;
        r.own_program = app / "VelmoraApp";
        r.timings.exit_poll = std::chrono::milliseconds(20);
        r.gateway = settings;
        r.history = history;
        return r;
    }

    ActiveTask reserve() {
        auto task = begin_task_session(video.string()).value();
        EXPECT_TRUE(state->reserve(task));
        return task;
    }

    // Reserves, starts the scenario and waits for the final event.
    std::vector<TaskEvent> run(const std::string& steps, const std::function<void(EngineRunRequest&)>& adjust = {}) {
        // The scenario is installed before the spawn because the engine begins to play it at once.
        set_scenario(steps);
        const auto task = reserve();
        auto r = request(task);
        // Runs after the defaults are filled in, so a test can override each of them.
        if (adjust) adjust(r);
        const auto started = spawn_engine(r);
        EXPECT_TRUE(started) << started.error();
        // Without an engine no final event would come, and the wait would last its full 90 s.
        if (!started) return {};
        return sink->wait_final();
    }

    Json history_json() { return core::parse_json(testsupport::read_file(history)).value(); }

    fs::path app = dir / "app";
    fs::path root = dir / "out";
    fs::path history = dir / "data" / "runs.json";
    fs::path video;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<ProcessState> state = std::make_shared<ProcessState>();
};

TEST_F(EngineRun, CompletedWithBothFilesAndMonotonePercent) {
    std::vector<FinalizeMode> modes;
    // A value that the run's few events can't reach, so a finalize that is never called fails the
    // comparison below.
    std::size_t events_at_finalize = 99;
    bool idle_at_finalize = false;
    const auto events = run(
        "workdir r1\nout audio ready\nout [layer1/annotate] batch 5/10\nout script written\n"
        "out [layer1/annotate] batch 9/10\nproducts\nexit 0\n",
        [&](EngineRunRequest& r) {
            r.finalize = [&](FinalizeMode m) -> std::expected<void, std::string> {
                modes.push_back(m);
                events_at_finalize = sink->count();
                // Recorded inside the callback, as only there can it be seen that the slot is
                // already free while finalize runs.
                idle_at_finalize = !state->current_task();
                return {};
            };
        });
    // 2 is the start, 12 the audio line, 50 batch 5/10 and 78 the script line. Batch 9/10 arrives
    // late and would step back, so the percent is held at 78, while the stage still follows that
    // line.
    EXPECT_EQ(percents(events), (std::vector<int>{2, 12, 50, 78, 78}));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::get<TaskProgress>(events[events.size() - 2]).stage, "理解画面");
    const auto& done = std::get<TaskCompleted>(events.back());
    EXPECT_EQ(done.output_dir, (root / "ep1_output").string());
    EXPECT_EQ(done.files, (std::vector<std::string>{"ep1+分镜表.csv", "ep1+拉片.md"}));
    EXPECT_EQ(modes, std::vector<FinalizeMode>{FinalizeMode::Finished});
    // Five progress events and one final event make six; finalize sees five, so the final event
    // waits for it.
    EXPECT_EQ(events_at_finalize, events.size() - 1);
    EXPECT_TRUE(idle_at_finalize);
    EXPECT_FALSE(fs::exists(history));  // a completed run is the engine's to record
}

TEST_F(EngineRun, ExitZeroWithoutExactlyTwoFilesFails) {
    for (const char* products : {"products ep1+拉片.md", "products ep1+拉片.md ep1+分镜表.csv x+拉片.md"}) {
        // Products of the round before would otherwise add to the files found in this one: one
        // file is too few here, three are too many.
        fs::remove_all(root);
        sink->events.clear();
        const auto events = run(std::string("out audio ready\n") + products + "\nexit 0\n");
        const auto& failed = std::get<TaskFailed>(events.back());
        EXPECT_EQ(failed.message, "处理完成，但没有找到完整的成果文件") << products;
        EXPECT_NE(failed.diagnostic.find("audio ready\n"), std::string::npos);
        // The engine left no report, so the key is missing from the JSON altogether rather than
        // empty.
        EXPECT_EQ(core::to_json_compact(task_event_json(failed)).find("errorCode"), std::string::npos);
        EXPECT_FALSE(failed.credit_message);
    }
}

TEST_F(EngineRun, EngineReportAndLedgerReachTheFailedEvent) {
    const std::string hold = sim.add_hold(12, "r2");
    // These ids are what makes the desktop ask the ledger how the credits of a failed run ended.
    auto with_ids = [&](EngineRunRequest& r) { r.gateway_ids = GatewayEngineIds{"job-1", hold, "claim-1"}; };
    auto events = run("workdir r2\nreport OPENAI_AUTH layer1 unauthorized 401\nexit 2\n", with_ids);
    auto failed = std::get<TaskFailed>(events.back());
    EXPECT_EQ(failed.error_code, "OPENAI_AUTH");
    EXPECT_EQ(failed.failure_stage, "layer1");
    EXPECT_EQ(failed.message, "登录已过期，请重新登录");
    // The ledger was reached and shows the hold of 12 still open, so the amount can be named.
    EXPECT_EQ(failed.credit_message, "积分尚未结算：仍冻结 12 积分，请稍后到积分页确认。");
    ASSERT_EQ(sim.requests(Route::UserCreditsLedger).size(), 1u);

    sink->events.clear();
    // The queued 500 answers the next ledger request. An unreachable ledger gives the unconfirmed
    // wording, never a guess at the amount.
    sim.queue(Route::UserCreditsLedger, Reply::text(500, "down"));
    events = run("workdir r3\nreport UNKNOWN layer2 boom\nexit 2\n", with_ids);
    failed = std::get<TaskFailed>(events.back());
    EXPECT_EQ(failed.error_code, "UNKNOWN");
    EXPECT_EQ(failed.credit_message, std::string(kSettlementUnconfirmed));
    EXPECT_TRUE(failed.message.starts_with("这一次没跑完，中途停下了。积分结果暂时确认不了")) << failed.message;
}

TEST_F(EngineRun, KilledFromOutsideGetsTheFallbackReportInItsOwnWorkFolder) {
    // The steps play in order, so once the pid file exists the burst has been written and the
    // work-folder line lies behind 20000 bytes of output.
    set_scenario("workdir r4\nburst 20000\npid\nhang\n");
    const auto task = reserve();
    ASSERT_TRUE(spawn_engine(request(task)));
    const pid_t pid = wait_pid_file(root / "engine.pid");
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    const auto events = sink->wait_final();
    const auto& failed = std::get<TaskFailed>(events.back());
    EXPECT_EQ(failed.error_code, "ENGINE_EXITED");
    EXPECT_EQ(failed.failure_stage, "process");
    // The work-folder line left the 16000-byte tail, yet the record names that folder.
    EXPECT_EQ(failed.diagnostic.find("process-native work_dir: "), std::string::npos);
    // A process ended by a signal has no exit code, so returncode is null and the signal, 9 for
    // SIGKILL, is recorded in its place.
    const Json record = history_json()[0];
    EXPECT_EQ(record["run_id"], "r4");
    EXPECT_TRUE(record["returncode"].is_null());
    EXPECT_EQ(record["exit_signal"], 9);
    const fs::path work = root / ".velmora-work" / "runs" / "r4" / "ep1_output";
    EXPECT_EQ(record["output_dir"], work.string());
    // The killed engine couldn't write a report, so the desktop leaves one in the work folder of
    // that run, with the same exit facts as the history record.
    const Json report = core::parse_json(testsupport::read_file(work / "error.json")).value();
    EXPECT_EQ(report["signal"], 9);
    EXPECT_TRUE(report["exit_code"].is_null());
}

TEST_F(EngineRun, CancelWhileRunningKillsTheGroup) {
    // Both cases stop the engine in the same way and differ only in whether finalize succeeds,
    // which decides between a cancelled and a failed event.
    struct Case {
        const char* name;
        std::function<std::expected<void, std::string>(FinalizeMode)> finalize;
    } cases[] = {
        {"settled", [](FinalizeMode) -> std::expected<void, std::string> { return {}; }},
        {"error", [](FinalizeMode) -> std::expected<void, std::string> { return std::unexpected("boom"); }},
    };
    for (const auto& c : cases) {
        // Pid files of the round before would be read as this round's, and a left-over final event
        // would end wait_final at once.
        fs::remove_all(root);
        {
            std::lock_guard lock(sink->mutex);
            sink->events.clear();
        }
        std::vector<FinalizeMode> modes;
        set_scenario("child\npid\nhang\n");
        const auto task = reserve();
        auto r = request(task);
        r.finalize = [&](FinalizeMode m) {
            modes.push_back(m);
            return c.finalize(m);
        };
        ASSERT_TRUE(spawn_engine(r));
        // Both pid files are awaited before the cancel, so there is certainly a child for the
        // group kill to reach.
        const pid_t child = wait_pid_file(root / "child.pid");
        ASSERT_GT(wait_pid_file(root / "engine.pid"), 0);
        ASSERT_TRUE(cancel_engine(*state));
        const auto events = sink->wait_final();
        EXPECT_EQ(modes, std::vector<FinalizeMode>{FinalizeMode::Cancelled}) << c.name;
        // The child belongs to the engine and can't be waited for from here, so its end is polled
        // for up to 5 s.
        for (int i = 0; i < 500 && !process_gone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(process_gone(child)) << c.name;
        if (std::string(c.name) == "settled") {
            EXPECT_TRUE(std::holds_alternative<TaskCancelled>(events.back()));
        } else {
            const auto& failed = std::get<TaskFailed>(events.back());
            // The engine did stop, but with finalize refused nobody knows whether the credits were
            // released, so the user is told that instead of a plain cancel.
            EXPECT_EQ(failed.message, "任务已停止，但积分释放结果待确认，请联网后重新打开应用检查积分");
            EXPECT_EQ(failed.credit_message, "积分释放结果待确认，请联网后重新打开应用检查积分");
            EXPECT_NE(failed.diagnostic.find("billing finalization failed: boom"), std::string::npos);
            EXPECT_FALSE(failed.error_code);
        }
    }
    EXPECT_FALSE(fs::exists(history));  // a cancelled run gets no record
}

TEST_F(EngineRun, ThrowingFinalizeStillReportsTheRun) {
    const auto events = run("out audio ready\nexit 3\n", [](EngineRunRequest& r) {
        // The exception must not end the thread that reports the run: it becomes a line in the
        // diagnostic, and the history record and final event still follow.
        r.finalize = [](FinalizeMode) -> std::expected<void, std::string> { throw std::runtime_error("x"); };
    });
    const auto& failed = std::get<TaskFailed>(events.back());
    EXPECT_NE(failed.diagnostic.find("billing finalization panicked"), std::string::npos);
    EXPECT_EQ(failed.error_code, "ENGINE_EXITED");
    EXPECT_TRUE(failed.credit_message);
    EXPECT_EQ(history_json()[0]["returncode"], 3);
}

TEST_F(EngineRun, ChildHoldingThePipesDoesNotHoldTheReport) {
    // The child inherits the engine's output pipes, so they stay open after the engine exits and
    // the readers see no end of file. The 300 ms deadline makes the run report without them.
    const auto events = run("child\nout audio ready\nexit 1\n",
                            [](EngineRunRequest& r) { r.timings.reader_deadline = std::chrono::milliseconds(300); });
    const auto& failed = std::get<TaskFailed>(events.back());
    EXPECT_NE(failed.diagnostic.find("stdout reader did not close after engine exit\n"), std::string::npos);
    EXPECT_NE(failed.diagnostic.find("stderr reader did not close after engine exit\n"), std::string::npos);
    ::kill(wait_pid_file(root / "child.pid"), SIGKILL);
}

TEST_F(EngineRun, CancelWhileReservedStartsThenEndsTheEngine) {
    set_scenario("hang\n");
    const auto task = reserve();
    // With no engine attached yet the cancel is only a flag. The spawn is still accepted, and the
    // engine is ended once it is attached.
    ASSERT_TRUE(cancel_engine(*state));
    int calls = 0;
    auto r = request(task);
    r.finalize = [&](FinalizeMode m) -> std::expected<void, std::string> {
        ++calls;
        EXPECT_EQ(m, FinalizeMode::Cancelled);
        return {};
    };
    ASSERT_TRUE(spawn_engine(r));
    const auto events = sink->wait_final();
    // Only the starting progress and the cancelled event: the hanging engine printed nothing in
    // between.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<TaskProgress>(events[0]).percent, 2);
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(events[1]));
    EXPECT_EQ(calls, 1);
}

TEST_F(EngineRun, NextTaskReservesWhileTheLedgerIsHeldBack) {
    // The ledger answer is held for 20 s, which leaves time to look at the state while the failed
    // run is still waiting for it.
    sim.queue(Route::UserCreditsLedger, Reply::json(200, Json{{"entries", Json::array()}}).after(std::chrono::seconds(20)));
    set_scenario("exit 1\n");
    const auto task = reserve();
    auto r = request(task);
    r.gateway_ids = GatewayEngineIds{"job-1", "hold-1", "claim-1"};
    ASSERT_TRUE(spawn_engine(r));
    // Seeing the request proves that the run has reached the ledger step; up to 3000 times 20 ms,
    // 60 s, is allowed for that.
    for (int i = 0; i < 3000 && sim.requests(Route::UserCreditsLedger).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(sim.requests(Route::UserCreditsLedger).empty());
    // The slot is already free although the first run has no final event yet, so a slow gateway
    // doesn't block the next task.
    EXPECT_TRUE(state->reserve(begin_task_session(video.string()).value()));
    EXPECT_FALSE(sink->has_final());
    sim.stop();  // cuts the held reply short
    sink->wait_final();
}

TEST_F(EngineRun, RefusalsLeaveTheSlotReserved) {
    fs::create_directories(dir / "folder.mp4");
    testsupport::write_file(dir / "file-root", "x");
    struct Case {
        const char* name;
        std::function<void(EngineRunRequest&)> adjust;
        // The first path doesn't exist either, yet the type error is given, so the type is checked
        // before the file. The third root lies below a regular file, where no directory can be
        // made.
        const char* error;
    } cases[] = {
        {"type", [&](EngineRunRequest& r) { r.video_path = (dir / "a.m4v").string(); }, "请选择 MP4、MOV 或 MKV 视频文件"},
        {"folder", [&](EngineRunRequest& r) { r.video_path = (dir / "folder.mp4").string(); }, "找不到所选视频，请重新选择"},
        {"root", [&](EngineRunRequest& r) { r.output_root = (dir / "file-root" / "out").string(); },
         "无法创建保存目录，请选择其他位置"},
        {"engine", [&](EngineRunRequest& r) { r.own_program = dir / "elsewhere" / "VelmoraApp"; },
         "处理引擎缺失，请重新安装 Velmora"},
    };
    // One reservation serves all the cases, which works only because a refused spawn keeps the
    // slot as it was.
    const auto task = reserve();
    for (const auto& c : cases) {
        auto r = request(task);
        c.adjust(r);
        const auto got = spawn_engine(r);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error);
        EXPECT_EQ(state->current_task(), task);
    }
    EXPECT_TRUE(sink->events.empty());
}

TEST_F(EngineRun, OutputLinesAsStoredAndRedacted) {
    const auto events = run(
        "raw crlf\\r\\r\\n\nout \nout \\xff\\xfe\nerr on stderr\n"
        "out VELMORA_USER_TOKEN=tok-very-secret-42\nout key sk-proj-abcdefghijklmnopqrstuvwxyz0123\nexit 1\n");
    const auto& failed = std::get<TaskFailed>(events.back());
    // The two streams are read by two threads: the stderr line may land anywhere among the stdout lines.
    std::string stdout_lines = failed.diagnostic;
    const auto err_at = stdout_lines.find("on stderr\n");
    ASSERT_NE(err_at, std::string::npos) << failed.diagnostic;
    stdout_lines.erase(err_at, std::string_view("on stderr\n").size());
    // Both carriage returns before the line feed are dropped, the empty line is kept, and the
    // bytes FF and FE each become one replacement character, EF BF BD.
    EXPECT_NE(stdout_lines.find("crlf\n\n\xEF\xBF\xBD\xEF\xBF\xBD\n"), std::string::npos) << failed.diagnostic;
    // Neither the value after the variable name nor the key with the sk- prefix may reach the
    // diagnostic, which the user gets to see.
    EXPECT_EQ(failed.diagnostic.find("tok-very-secret-42"), std::string::npos);
    EXPECT_EQ(failed.diagnostic.find("sk-proj-abcdefghijklmnopqrstuvwxyz0123"), std::string::npos);
    EXPECT_EQ(percents(events), std::vector<int>{2});  // a broken line marks no stage
}

TEST_F(EngineRun, AGatewayJobIsTheEnginesRunId) {
    // The desktop's own value, which a run without a usable job id leaves to the engine.
    env.set("VELMORA_RUN_ID", "outer");
    struct Case {
        const char* name;
        std::optional<std::string> job_id;
        std::string seen;
    } cases[] = {
        {"a job's run", "job-7_b", "VELMORA_RUN_ID=job-7_b"},
        {"a job id that is no folder name", "a/b", "VELMORA_RUN_ID=outer"},
        {"a run without a job", std::nullopt, "VELMORA_RUN_ID=outer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(sink->mutex);
            sink->events.clear();
        }
        // The root is kept between the rounds, so the old pid file has to go or the wait below
        // would return the previous engine's id.
        fs::remove(root / "engine.pid");
        set_scenario("env VELMORA_RUN_ID\npid\nexit 1\n");
        const auto task = reserve();
        auto r = request(task);
        if (c.job_id) r.gateway_ids = GatewayEngineIds{*c.job_id, "hold-1", "claim-1"};
        const auto started = spawn_engine(r);
        ASSERT_TRUE(started) << started.error();
        const pid_t pid = wait_pid_file(root / "engine.pid");
        EXPECT_EQ(started->pid, static_cast<std::uint32_t>(pid)) << "the engine's own id, not a shell's";
        EXPECT_TRUE(started->start_ticks);
        const auto events = sink->wait_final();
        const auto& failed = std::get<TaskFailed>(events.back());
        EXPECT_NE(failed.diagnostic.find(c.seen + "\n"), std::string::npos) << failed.diagnostic;
    }
}

TEST(EngineLogTail, KeepsWholeCharacters) {
    EngineLog log;
    // 200 lines of 99 bytes and a line feed make 20000 bytes, of which the last 16000, or 160
    // lines, are kept.
    for (int i = 0; i < 200; ++i) log.append_line(std::string(99, 'a'));
    EXPECT_EQ(log.snapshot().size(), 16000u);
    std::string cjk_line;
    for (int i = 0; i < 5333; ++i) cjk_line += "视";
    EngineLog cjk;
    cjk.append_line(cjk_line);  // exactly 16000 bytes with its line feed
    cjk.append_line("a");       // the 2-byte cut lands inside the first character
    std::string rest;
    // Adding "a" and its line feed makes 16002 bytes. Cutting 2 would leave one stray byte of the
    // first character, so all 3 go and 15999 bytes remain.
    for (int i = 0; i < 5332; ++i) rest += "视";
    EXPECT_EQ(cjk.snapshot(), rest + "\na\n");
}

TEST(EngineLocation, CandidatesAndArguments) {
    // The .bin extension is dropped, unlike .exe, which the candidates keep.
    EXPECT_EQ(engine_candidates("/opt/v/app.bin"), (std::vector<fs::path>{"/opt/v/bin/velmora", "/opt/v/velmora"}));
    // The real engine is found beside its own folder.
    const fs::path real = VELMORA_ENGINE_PATH;
    EXPECT_EQ(locate_engine(real.parent_path() / "VelmoraApp").value(), real.parent_path() / "velmora");
    EXPECT_EQ(locate_engine("/nonexistent/VelmoraApp").error(), "processing engine not found");

    // The relative root and the amount of -1 are passed on as given, and without a characters file
    // its option is left out.
    EXPECT_EQ(engine_args("/v/a.mp4", "out", -1, std::nullopt),
              (std::vector<std::string>{"process", "/v/a.mp4", "--output-root", "out", "--product-output",
                                        "--expected-hold-credits", "-1"}));
    // The gateway ids follow the plain arguments, each behind its own option: job, hold, then
    // claim.
    EXPECT_EQ(gateway_engine_args("/v/a.mp4", "out", 7, std::string("/r.json"), {"j", "h", "c"}),
              (std::vector<std::string>{"process", "/v/a.mp4", "--output-root", "out", "--product-output",
                                        "--expected-hold-credits", "7", "--characters", "/r.json", "--gateway-job-id",
                                        "j", "--gateway-hold-id", "h", "--gateway-job-claim-id", "c"}));
}

}  // namespace
}  // namespace velmora::desktop
