// `process` run by the built engine on a generated clip against the gateway stand-in: the stage
// lines, the hold's requests in order, the bookkeeping, Ctrl-C, failures, the lock and refusals.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/captured_output.hpp"
#include "process/process_fixture.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/testsupport/audio.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

namespace velmora::cli::testing {
namespace {

using core::Json;
using testsupport::Reply;
using testsupport::Route;

// Checks one run from three sides: the lines it prints, the order of its gateway requests, and the
// files and records it leaves. Layer 1 still transcribes and annotates through the gateway, so a
// hold is needed even though layer 2 is skipped.
TEST_F(ProcessEngine, RunThroughLayer1SettlesTheHoldAndWritesTheBookkeeping) {
    auto r = process({"--skip-layer2", "--output-root", out_root().string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    // The first and last lines are compared exactly, because the work folder must be announced
    // before any other output and completion must end it. The ordered check covers the stages in
    // between.
    EXPECT_EQ(lines.front(), "process-native work_dir: " + work().string());
    expect_in_order(lines, {"process-native work_dir: ", "[billing] hold active: run_id=", "[preflight] Velmora Gateway hold active",
                            "[layer0/native] audio ready", "skip Layer 2", "[billing] hold settled: spent=",
                            "process-native completed: " + work().string()});
    EXPECT_EQ(lines.back(), "process-native completed: " + work().string());
    // Credits are checked before the hold is taken, the hold comes before any paid work, and the
    // settlement follows the last chat request.
    expect_in_order(route_names(), {"user-credits", "credit-hold", "transcriptions", "chat:annotate-shot",
                                    "whole-episode-enabled", "whole-episode-enabled", "credit-settle"});
    // The ordered check above already needs a chat request, so this loop cannot pass merely
    // because there was none.
    for (const auto& r : sim->requests(Route::Chat)) EXPECT_TRUE(r.header("x-velmora-hold-id").has_value());

    const std::string log = read_file(work() / "pipeline.log");
    EXPECT_NE(log.find("process-native started version=0.4.26 git_sha=unknown"), std::string::npos);
    EXPECT_NE(log.find("process-native finished"), std::string::npos);
    // A successful run leaves no failure record, and its lock file is gone once the process has
    // ended.
    EXPECT_FALSE(fs::exists(work() / "error.json"));
    EXPECT_FALSE(fs::exists(work() / ".pipeline.lock"));
    const auto history = runs();
    // Asserted rather than expected, because the next lines index the first record.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["output_dir"], work().string());
    EXPECT_EQ(history[0]["status"], "success") << history[0].dump();
    auto usage = core::read_json_checked(work() / "usage.json");
    ASSERT_TRUE(usage) << usage.error().display();
    // The two records use different words for the same outcome: usage.json says "finished" where
    // the run history says "success".
    EXPECT_EQ((*usage)["status"], "finished");
}

// With layer 1 skipped, the run must succeed without touching billing: no billing or preflight
// line in the output and no hold request at the gateway.
TEST_F(ProcessEngine, SkipLayer1TakesNoHold) {
    auto r = process({"--skip-layer1", "--output-root", out_root().string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    EXPECT_FALSE(has_line_starting(lines, "[billing]"));
    EXPECT_FALSE(has_line_starting(lines, "[preflight]"));
    // The index below is unsigned: with a single line, size() - 2 would wrap round to a huge
    // number.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "skip Layer 1");
    EXPECT_TRUE(sim->requests(Route::CreditHold).empty());
}

// The hold is already open when transcription is refused, so the failing engine has to release it
// itself and then record the failure.
TEST_F(ProcessEngine, AFailedRunCancelsTheHoldAndRecordsTheFailure) {
    sim->queue(Route::Transcriptions, Reply::error(428, "PRECONDITION_REQUIRED", "hold required"));
    auto r = process({"--output-root", out_root().string()});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(sim->requests(Route::Transcriptions).size(), 1u) << "a 428 is not retried";
    const auto cancels = sim->requests(Route::CreditCancelHold);
    ASSERT_EQ(cancels.size(), 1u);
    // The reason tells a failed run from an interrupted one, which sends "user_cancel". A
    // cancelled hold must not be settled as well, hence the check that follows.
    EXPECT_EQ(cancels[0].json()["reason"], "failure");
    EXPECT_TRUE(sim->requests(Route::CreditSettle).empty());
    // The failure has to show in three places: error.json names the stage, pipeline.log carries
    // the message, and the run history gets a "failed" record. The lock file must be gone here
    // too.
    auto error = core::read_json_checked(work() / "error.json");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["stage"], "process");
    EXPECT_NE(read_file(work() / "pipeline.log").find("process-native failed: "), std::string::npos);
    const auto history = runs();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["status"], "failed") << history[0].dump();
    EXPECT_FALSE(fs::exists(work() / ".pipeline.lock"));
}

// An interrupted run ends with 130, the usual 128 plus SIGINT's number 2, once the gateway has
// accepted the cancellation. It ends with 131 when every attempt failed and the hold is still
// open.
TEST_F(ProcessEngine, CtrlCCancelsTheHoldAndEndsWith130Or131) {
    struct Case {
        const char* what;
        std::size_t failures;  // cancel requests answered 500 before the stand-in's own answer
        int code;
    };
    // With one queued failure the first cancel gets a 500 and the second is accepted, so the code
    // stays 130. With four, all the engine's attempts are used up and the hold remains.
    for (const Case& c : {Case{"cancel accepted", 0, 130}, Case{"one failure, repeated", 1, 130},
                          Case{"every try failed", 4, 131}}) {
        SCOPED_TRACE(c.what);
        // Requests left from the previous case would satisfy wait_for at once and put an old run
        // id in first place. Removing the output root likewise keeps old logs out of the checks
        // below.
        sim->clear_requests();
        fs::remove_all(out_root());
        // The late answer keeps the engine inside layer 1, so the signal arrives while the hold is
        // open and work is pending.
        sim->queue(Route::Chat, Reply::error(503, "SLOW", "slow").after(std::chrono::seconds(60)));
        for (std::size_t i = 0; i < c.failures; ++i) sim->queue(Route::CreditCancelHold, Reply::error(500, "DOWN", "down"));
        Child engine = start_process({"--output-root", out_root().string()});
        // A chat request proves that the hold was taken, since credit-hold comes earlier in the
        // sequence. A signal sent sooner might find nothing to cancel.
        ASSERT_TRUE(wait_for(Route::Chat)) << "layer 1 never asked";
        ::kill(engine.pid(), SIGINT);
        auto r = engine.finish(std::chrono::seconds(60));
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        ASSERT_FALSE(sim->requests(Route::CreditHold).empty());
        // No run id is set in this test, so it is read from the hold request; the idempotency key
        // below is built from it.
        const std::string run_id = sim->requests(Route::CreditHold)[0].json()["local_run_id"];
        const auto cancels = sim->requests(Route::CreditCancelHold);
        // One request more than the failures, but at most four: 0 failures give 1, 1 gives 2, and
        // 4 give min(5, 4) = 4.
        ASSERT_EQ(cancels.size(), std::min<std::size_t>(c.failures + 1, 4));
        for (const auto& cancel : cancels) {
            EXPECT_EQ(cancel.json()["reason"], "user_cancel");
            // Each repeat carries the same key, so the gateway can recognise the attempts as one
            // cancellation.
            EXPECT_EQ(cancel.json()["idempotency_key"], "cancel:" + run_id);
        }
        EXPECT_EQ(sim->hold(cancels[0].json()["hold_id"]).value().status, c.code == 130 ? "cancelled" : "held");
        // Stopping on request is not a failure: there is no error.json, no history record and no
        // failure line in the log, even when the cancellation itself did not get through.
        EXPECT_FALSE(fs::exists(work() / "error.json"));
        EXPECT_TRUE(runs().empty());
        EXPECT_EQ(read_file(work() / "pipeline.log").find("process-native failed"), std::string::npos);
    }
}

TEST_F(ProcessEngine, ASecondRunOnTheSameFolderIsLockedOut) {
    // The first run waits on its credit check while the second starts.
    sim->queue(Route::UserCredits,
               Reply::json(200, Json{{"credits", 1000}, {"held_credits", 0}, {"pending_holds", 0}}).after(std::chrono::seconds(4)));
    Child slow = start_process({"--skip-layer2", "--output-root", out_root().string()});
    // The first run must own the lock by the time it asks for credits. Starting the second run
    // before that would leave it to chance which of them is refused.
    ASSERT_TRUE(wait_for(Route::UserCredits));
    // The same clip and output root give the same work folder, although the flags differ. A
    // lockout exits with 2, apart from the 1 used for failures and refusals.
    auto second = process({"--skip-layer1", "--output-root", out_root().string()});
    EXPECT_EQ(second.code, 2) << second.out << second.err;
    EXPECT_NE(second.err.find("pipeline locked by pid "), std::string::npos) << second.err;
    // The first run must still finish normally, which shows that the refused one did not disturb
    // it.
    auto done = slow.finish(std::chrono::seconds(240));
    EXPECT_EQ(done.code, 0) << done.out << done.err;
}

// A product run works in a folder named after its run id, so two of them collide only if they
// share the id. Fixing it in the environment forces both into one work folder.
TEST_F(ProcessEngine, TheSameRunIdLocksOutAProductRun) {
    env.set("VELMORA_RUN_ID", "shared-id");
    sim->queue(Route::UserCredits,
               Reply::json(200, Json{{"credits", 1000}, {"held_credits", 0}, {"pending_holds", 0}}).after(std::chrono::seconds(4)));
    Child slow = start_process({"--product-output", "--output-root", out_root().string()});
    ASSERT_TRUE(wait_for(Route::UserCredits));
    auto second = process({"--product-output", "--output-root", out_root().string()});
    EXPECT_EQ(second.code, 2) << second.out << second.err;
    EXPECT_NE(second.err.find("pipeline locked by pid "), std::string::npos) << second.err;
    // Only waits for the first run to end; its result is not checked here.
    slow.finish(std::chrono::seconds(240));
}

// Each refusal must come before any side effect: after every case neither the output folder nor a
// gateway request may exist.
TEST_F(ProcessEngine, RefusalsBeforeAnythingIsWritten) {
    // The characters file really exists, so a missing file cannot be what causes the refusal of
    // that flag combination.
    write_file(dir / "chars.json", "[]");
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> run_id;
        std::string message;
    };
    // The run id becomes a folder name, so it must be a single plain component. With ".." the path
    // runs/../clip_output would land outside runs, and "a/b" would add a level.
    const std::vector<Case> cases = {
        {{"--product-output", "--skip-csv"}, std::nullopt, "--product-output requires complete script and CSV generation"},
        {{"--product-output", "--skip-layer1"}, std::nullopt, "--product-output requires complete script and CSV generation"},
        {{"--characters", (dir / "chars.json").string(), "--skip-layer1"}, std::nullopt,
         "--characters 要靠 Layer 1 装盘生效，不能与 --skip-layer1 同用"},
        {{"--product-output"}, std::string(".."), "VELMORA_RUN_ID"},
        {{"--product-output"}, std::string("a/b"), "VELMORA_RUN_ID"},
    };
    for (const auto& c : cases) {
        // The environment outlives each case, so a case without a run id has to clear the variable
        // explicitly.
        if (c.run_id) env.set("VELMORA_RUN_ID", *c.run_id);
        else env.unset("VELMORA_RUN_ID");
        auto words = c.words;
        words.insert(words.end(), {"--output-root", out_root().string()});
        auto r = process(words);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out_root())) << "something was created for " << c.message;
        EXPECT_TRUE(sim->requests().empty());
    }
    auto missing = run({"process", (dir / "nope.mp4").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("nope.mp4"), std::string::npos);

    // A line break in a path would split the lines the desktop reads the run from.
    env.unset("VELMORA_RUN_ID");
    // Without an output root the work folder would sit beside the video, as its stem plus
    // "_output". With one, the root itself is the folder that must not appear.
    const struct {
        std::string video_name;
        std::optional<std::string> root_name;  // --output-root under dir
        std::string message;
        std::string work_name;  // the folder that must not appear under dir
    } breaks[] = {
        {"line\nfeed.mp4", std::nullopt, "video path contains a line feed or carriage return", "line\nfeed_output"},
        {"carriage\rreturn.mp4", std::nullopt, "video path contains a line feed or carriage return",
         "carriage\rreturn_output"},
        {"clip.mp4", std::string("two\nlines"), "output root contains a line feed or carriage return", "two\nlines"},
    };
    for (const auto& c : breaks) {
        const fs::path video = dir / c.video_name;
        // copy_file reports an error when the target exists, so the clip is copied only under
        // names not yet present.
        if (!fs::exists(video)) fs::copy_file(clip(), video);
        std::vector<std::string> words{"process", video.string()};
        if (c.root_name) words.insert(words.end(), {"--output-root", (dir / *c.root_name).string()});
        auto r = run(words);
        EXPECT_EQ(r.code, 1) << c.video_name << r.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Printing the raw path in the message would add a second line feed, so a count of one
        // also shows that the name is not echoed as it stands.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one error line: " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir / c.work_name)) << c.work_name;
        EXPECT_TRUE(sim->requests().empty());
    }
}

// Python workers run in their own folder: a relative output root reaches the run, its records and
// the person probe as one absolute folder.
TEST_F(ProcessEngine, ARelativeOutputRootIsMadeAbsoluteForTheRunAndItsWorkers) {
    // The workers run from the engine's own folder, so the real Python tree has to be copied there
    // first.
    fs::copy(fs::path(VELMORA_SOURCE_DIR) / "python", engine_root() / "python", fs::copy_options::recursive);
    // The first python3 on PATH may lack OpenCV; the worker's dispatcher finds Debian's.
    env.unset("VELMORA_PYTHON_BIN").set("PELLIX_PERSON_REID_PROBE", "on");
    // The engine's absolute paths are compared as strings, so symlinks in the temporary path are
    // resolved beforehand.
    const fs::path here = fs::canonical(dir.path());
    auto r = run_in(here, {"process", "clip.mp4", "--output-root", "relout", "--skip-layer2"}, std::chrono::seconds(300));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path work = here / "relout" / "clip_output";
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "process-native work_dir: " + work.string());
    EXPECT_EQ(lines.back(), "process-native completed: " + work.string());
    EXPECT_EQ(r.err.find("person-probe failed"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(work / "character_probe_face" / "characters_visual.json"));
    // A relative root handed on unchanged would be resolved against the worker's folder and create
    // relout there.
    EXPECT_FALSE(fs::exists(python_root() / "relout"));
    const auto history = runs();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["output_dir"], work.string());
}

// Two runs of one clip hold the same files and lines; analysis.md, which a process run does not
// write, is missing on both sides and decides nothing.
TEST_F(ProcessEngine, TwoRunsOfOneClipPassTheParityAudit) {
    const fs::path first = dir / "first", second = dir / "second";
    // Separate roots give each run its own work folder, so the audit compares two independent
    // results.
    for (const auto& root : {first, second}) {
        auto r = process({"--output-root", root.string()});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    ASSERT_FALSE(fs::exists(first / "clip_output" / "analysis.md"));
    const fs::path report = dir / "parity.json";
    auto r = run({"parity-audit", (first / "clip_output").string(), (second / "clip_output").string(), "--out",
                  report.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "parity audit: ok");
    EXPECT_EQ(lines[1], "  gate=pass") << r.out;
    // rfind with position 0 matches only at the start of the line, so whatever follows this prefix
    // is left open.
    EXPECT_EQ(lines[2].rfind("  required_files_ok=true ", 0), 0u) << lines[2];
    auto doc = core::read_json_checked(report);
    ASSERT_TRUE(doc) << doc.error().display();
    // The checks inside the loop would pass silently if the report had no row for analysis.md; the
    // flag makes the row itself a requirement.
    bool analysis_row = false;
    for (const auto& f : (*doc)["files"])
        if (f["relative_path"] == "analysis.md") {
            analysis_row = true;
            EXPECT_EQ(f["native_exists"], false);
            EXPECT_EQ(f["python_exists"], false);
        }
    EXPECT_TRUE(analysis_row);
    // The file missing on both sides must not turn up as a check in the gate.
    EXPECT_TRUE((*doc)["gate"]["reference_checks"].empty()) << (*doc)["gate"].dump();
}

TEST_F(ProcessEngine, ACrashInTheStagesIsReportedAsAPanic) {
    struct Case {
        std::string what;
        std::string message;
    };
    // The first text is passed through behind the "processing engine panicked" prefix. The word
    // "unknown" gives the bare "unknown panic", without that prefix.
    for (const auto& c : {Case{"stage exploded", "processing engine panicked: stage exploded"}, Case{"unknown", "unknown panic"}}) {
        // Clears the earlier case's error.json and log, so the checks below can only see what this
        // crash wrote.
        fs::remove_all(out_root());
        env.set("VELMORA_TEST_PANIC_STAGE", c.what);
        auto r = process({"--output-root", out_root().string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("error: " + c.message), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(work() / "error.json"));
        const std::string log = read_file(work() / "pipeline.log");
        EXPECT_NE(log.find("process-native panic: "), std::string::npos) << log;
        EXPECT_NE(log.find("process-native failed: " + c.message), std::string::npos) << log;
    }
    EXPECT_EQ(runs().size(), 1u) << "one record per work folder";
}

// Here the hold and the running job exist before the engine starts. It has to take them over,
// settle the hold, and report the job as finished.
TEST_F(ProcessEngine, ClaimedJobIsFinishedOrRefused) {
    const std::string hold = sim->add_hold(100, "job-9");
    sim->put_job(Json{{"job_id", "job-9"}, {"status", "running"}, {"hold_id", hold}, {"hold_credits", 100}});
    const std::vector<std::string> claim = {"--gateway-job-id", "job-9", "--gateway-hold-id", hold,
                                            "--gateway-job-claim-id", "claim-9", "--expected-hold-credits", "100",
                                            "--skip-layer2", "--output-root", out_root().string()};
    auto r = process(claim);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    expect_in_order(lines_of(r.out), {"[billing] claimed job active: job_id=job-9 hold_id=" + hold,
                                      "[preflight] Velmora Gateway hold active", "[billing] hold settled: spent=0 refunded=0"});
    // The job is finished exactly once, with an operation id derived from the job id.
    const auto finishes = sim->requests(Route::VideoJobFinish);
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0].json()["business_operation_id"], "finish:job-9");
    EXPECT_EQ(finishes[0].json()["status"], "succeeded");
    for (const auto& req : sim->requests(Route::Chat)) EXPECT_EQ(req.header("x-velmora-job-id"), "job-9");

    // A job that is still queued may not be worked on: the claim fails, and the message names the
    // status found.
    sim->put_job(Json{{"job_id", "job-q"}, {"status", "queued"}, {"hold_id", hold}});
    auto queued = process({"--gateway-job-id", "job-q", "--gateway-hold-id", hold, "--gateway-job-claim-id", "c",
                           "--output-root", out_root().string()});
    EXPECT_EQ(queued.code, 1);
    EXPECT_NE(queued.err.find("Velmora Gateway claimed job failed: invalid LLM response: claimed Gateway job is not running: Queued"),
              std::string::npos)
        << queued.err;
}

// The hold is taken first and only then compared with the confirmed amount, so a refused zero
// leaves an open hold that has to be cancelled. The fixed run id makes the key predictable; its
// suffix keeps it distinct from the plain "cancel:" key of an interrupted run.
TEST_F(ProcessEngine, ConfirmedCreditsOfZeroCancelTheNewHold) {
    env.set("VELMORA_RUN_ID", "est");
    auto r = process({"--product-output", "--expected-hold-credits", "0", "--output-root", out_root().string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("confirmed hold credits must be positive"), std::string::npos) << r.err;
    const auto cancels = sim->requests(Route::CreditCancelHold);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].json()["idempotency_key"], "cancel:est:estimate-mismatch");
}

// The whole product run.
TEST_F(ProcessEngine, ProductRunPublishesTheTwoFilesAndIndexesEachRun) {
    env.set("VELMORA_RUN_ID", "first");
    auto r = process({"--product-output", "--output-root", out_root().string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // A product run uses two folders: the delivery folder directly under the output root, and a
    // work folder under .velmora-work that is separate for each run id.
    const fs::path product = out_root() / "clip_output";
    const fs::path run_work = out_root() / ".velmora-work" / "runs" / "first" / "clip_output";
    const auto lines = lines_of(r.out);
    EXPECT_EQ(lines.front(), "process-native work_dir: " + run_work.string());
    expect_in_order(lines, {"[billing] hold active: run_id=first", "[preflight] Velmora Gateway hold active",
                            "[export/native] product delivery started", "product delivery: " + product.string(),
                            "  " + (product / "clip+拉片.md").string(), "  " + (product / "clip+分镜表.csv").string(),
                            "[billing] hold settled: ", "process-native completed: " + run_work.string()});
    // Compared with a run that skips layer 2, the script request is added after the whole-episode
    // questions. Settlement still comes last.
    expect_in_order(route_names(), {"user-credits", "credit-hold", "transcriptions", "chat:annotate-shot",
                                    "whole-episode-enabled", "whole-episode-enabled", "chat:generate-script-ost",
                                    "credit-settle"});
    EXPECT_TRUE(fs::exists(run_work / "usage.json"));
    EXPECT_NE(read_file(run_work / "pipeline.log").find("process-native finished"), std::string::npos);
    // Comparing the whole set catches extra files as well as missing ones: logs and usage data
    // must stay in the work folder.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(product)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"clip+分镜表.csv", "clip+拉片.md"}));
    const std::string script = read_file(product / "clip+拉片.md");
    EXPECT_NE(script.find("今天我们去看海"), std::string::npos) << script;

    // A new id gives the second run its own work folder while it delivers to the same product
    // folder. The index is keyed by run id, so the first entry must survive, and the history gains
    // a second record.
    env.set("VELMORA_RUN_ID", "second");
    auto again = process({"--product-output", "--output-root", out_root().string()});
    ASSERT_EQ(again.code, 0) << again.err;
    auto index = core::read_json_checked(out_root() / ".velmora-work" / "index.json");
    ASSERT_TRUE(index);
    EXPECT_EQ((*index)["runs"].size(), 2u);
    EXPECT_EQ((*index)["runs"]["second"]["work_dir"], (out_root() / ".velmora-work" / "runs" / "second" / "clip_output").string());
    EXPECT_EQ(runs().size(), 2u);
}

}  // namespace
}  // namespace velmora::cli::testing
