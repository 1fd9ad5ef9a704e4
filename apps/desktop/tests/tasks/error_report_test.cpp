#include "velmora/desktop/tasks/error_report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tasks/tasks_fixture.hpp"
#include "velmora/runtime/error_report.hpp"
#include "velmora/runtime/run_history.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using test::FixedClock;
using test::kStart;
using test::TaskFolders;
using testsupport::read_file;
using testsupport::write_file;

struct ReportFolders : TaskFolders {
    FixedClock clock{kStart};

    // What the engine leaves when a run fails: its error.json and a failed record, at `when`.
    fs::path engine_failure(const std::string& id, double when, runtime::ErrorCode code = runtime::ErrorCode::OpenaiAuth,
                            std::optional<std::string> stage = "layer1", bool with_report = true) {
        clock.set(when);
        const auto dir = work(id);
        if (with_report) {
            runtime::ErrorArtifact a;
            a.code = code;
            a.message = "failed in " + id;
            a.stage = std::move(stage);
            EXPECT_TRUE(runtime::write_error_json(dir, a));
        }
        EXPECT_TRUE(runtime::record_failed_run(dir, video, "failed in " + id, 2, history));
        return dir;
    }

    void edit_history(const std::function<void(Json&)>& edit) {
        Json runs = history_json();
        edit(runs);
        ASSERT_TRUE(core::atomic_write_json(history, runs));
    }

    void edit_report(const fs::path& dir, const std::function<void(Json&)>& edit) {
        Json doc = core::parse_json(read_file(dir / "error.json")).value();
        edit(doc);
        ASSERT_TRUE(core::atomic_write_json(dir / "error.json", doc));
    }

    std::optional<FailureReport> read() const { return read_error_artifact(history, video, kStart); }
};

TEST(ParseErrorArtifact, Table) {
    struct Case {
        const char* text;
        std::optional<std::string> code;
        std::optional<std::string> stage;
    };
    const Case cases[] = {
        {R"({"code": "X", "message": "m", "stage": "s", "retryable": true})", "X", "s"},
        {R"({"code": "X", "message": "m", "stage": null})", "X", std::nullopt},
        {R"(["X", "m"])", "X", std::nullopt},
        {R"(["X", "m", "s"])", "X", "s"},
        {R"(["X"])", std::nullopt, std::nullopt},
        {R"(["X", "m", "s", 1])", std::nullopt, std::nullopt},
        {R"({"message": "m"})", std::nullopt, std::nullopt},
        {R"({"code": null, "message": "m"})", std::nullopt, std::nullopt},
        {R"({"code": "X", "message": 3})", std::nullopt, std::nullopt},
        {R"({"code": "X", "message": "m", "stage": 1})", std::nullopt, std::nullopt},
        {R"({"code": "X", "code": "Y", "message": "m"})", std::nullopt, std::nullopt},
        {R"({"code": "X", "message": "m"} x)", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto a = parse_error_artifact(c.text);
        ASSERT_EQ(a.has_value(), c.code.has_value()) << c.text;
        if (!a) continue;
        EXPECT_EQ(a->code, *c.code) << c.text;
        EXPECT_EQ(a->stage, c.stage) << c.text;
    }
}

TEST(ReadErrorArtifact, EngineReportOfThisRun) {
    ReportFolders f;
    f.engine_failure("old1", kStart - 5, runtime::ErrorCode::FfmpegFailed);
    EXPECT_FALSE(f.read()) << "a record from before the start is never taken";
    f.engine_failure("now1", kStart + 3);
    const auto report = f.read();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, "OPENAI_AUTH");
    EXPECT_EQ(report->message, "failed in now1");
    EXPECT_EQ(report->stage, "layer1");
    EXPECT_EQ(report->run_id, "now1");
}

TEST(ReadErrorArtifact, WhichCandidateIsChosen) {
    {
        ReportFolders f;
        f.engine_failure("later1", kStart + 9);
        f.engine_failure("earlier1", kStart + 2, runtime::ErrorCode::FfmpegFailed);  // written first in the file
        EXPECT_EQ(f.read()->run_id, "later1");
    }
    {
        ReportFolders f;
        f.engine_failure("tie1", kStart + 2);
        f.engine_failure("tie2", kStart + 2);
        EXPECT_EQ(f.read()->run_id, "tie1") << "a tie goes to the later element";
    }
    {
        ReportFolders f;
        f.engine_failure("at1", kStart);
        EXPECT_EQ(f.read()->run_id, "at1") << "the start time itself counts";
        f.edit_history([](Json& runs) { runs[0].erase("recorded_at_unix"); });
        EXPECT_FALSE(f.read());
    }
}

TEST(ReadErrorArtifact, StatusAndVideoOfACandidate) {
    struct Case {
        const char* name;
        std::function<void(Json&, const fs::path&)> edit;
        bool found;
    };
    const Case cases[] = {
        {"Failed", [](Json& r, const fs::path&) { r["status"] = "Failed"; }, false},
        {"spaced failed", [](Json& r, const fs::path&) { r["status"] = " failed "; }, true},
        {"success", [](Json& r, const fs::path&) { r["status"] = "success"; }, false},
        {"doubled separators", [](Json& r, const fs::path& v) {
             r["video"] = " " + v.parent_path().string() + "//" + v.filename().string() + " ";
         }, true},
        {"other letter case", [](Json& r, const fs::path& v) {
             r["video"] = v.parent_path().string() + "/CLIP.mp4";
         }, false},
        {"blank video", [](Json& r, const fs::path&) { r["video"] = " "; }, false},
        {"relative output_dir", [](Json& r, const fs::path&) { r["output_dir"] = "out/.velmora-work/runs/r/x"; }, false},
    };
    for (const auto& c : cases) {
        ReportFolders f;
        f.engine_failure("c1", kStart + 1);
        f.edit_history([&](Json& runs) { c.edit(runs[0], f.video); });
        EXPECT_EQ(f.read().has_value(), c.found) << c.name;
    }
}

TEST(ReadErrorArtifact, DeletedVideoComparesAsWritten) {
    ReportFolders f;
    f.engine_failure("gone1", kStart + 1);
    const fs::path gone = f.tmp / "gone.mp4";
    f.edit_history([&](Json& runs) { runs[0]["video"] = (f.tmp / "." / "gone.mp4").string(); });
    EXPECT_TRUE(read_error_artifact(f.history, gone, kStart));
}

TEST(ReadErrorArtifact, ReportContents) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::optional<std::string> code;
        std::optional<std::string> stage;
    };
    const Case cases[] = {
        {"spaced code", [](Json& d) { d["code"] = " OPENAI_AUTH\u3000"; }, "OPENAI_AUTH", "layer1"},
        {"blank message", [](Json& d) { d["message"] = " \t"; }, std::nullopt, std::nullopt},
        {"empty stage", [](Json& d) { d["stage"] = "  "; }, "OPENAI_AUTH", std::nullopt},
        {"null stage", [](Json& d) { d["stage"] = nullptr; }, "OPENAI_AUTH", std::nullopt},
        {"numeric code", [](Json& d) { d["code"] = 3; }, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ReportFolders f;
        const auto dir = f.engine_failure("rc1", kStart + 1);
        f.edit_report(dir, c.edit);
        const auto report = f.read();
        ASSERT_EQ(report.has_value(), c.code.has_value()) << c.name;
        if (!report) continue;
        EXPECT_EQ(report->code, *c.code) << c.name;
        EXPECT_EQ(report->stage, c.stage) << c.name;
    }
}

TEST(ReadErrorArtifact, NoRunIdOutsideAWorkRootAndNoHistory) {
    ReportFolders f;
    EXPECT_FALSE(f.read());
    const fs::path plain = f.tmp / "plain";
    fs::create_directories(plain);
    runtime::ErrorArtifact a;
    a.message = "boom";
    ASSERT_TRUE(runtime::write_error_json(plain, a));
    f.clock.set(kStart + 1);
    ASSERT_TRUE(runtime::record_failed_run(plain, f.video, "boom", 1, f.history));
    const auto report = f.read();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, "UNKNOWN");
    EXPECT_FALSE(report->run_id);
}

TEST(FindFailureReport, FallbackWhenTheChosenRecordHasNoReport) {
    ReportFolders f;
    f.engine_failure("older1", kStart + 1);
    const auto bare = f.engine_failure("bare1", kStart + 2, runtime::ErrorCode::OpenaiAuth, "s", false);
    EXPECT_FALSE(f.read()) << "no other candidate is tried";

    f.clock.set(kStart + 4);
    const FinishedRun run{f.video, f.root, kStart, std::nullopt, std::nullopt, "tail", std::nullopt};
    const auto report = find_failure_report(f.history, run);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, "ENGINE_EXITED");
    EXPECT_EQ(report->message, "处理引擎意外退出，未生成完整失败报告");
    EXPECT_EQ(report->stage, "process");
    EXPECT_EQ(report->run_id, fmt::format("desktop-{}-{}", 1800000004, ::getpid()));
    EXPECT_EQ(f.history_json()[0]["returncode"], nullptr);
}

TEST(FindFailureReport, EngineReportNeedsNoRecord) {
    ReportFolders f;
    f.engine_failure("own1", kStart + 1);
    const std::string before = read_file(f.history);
    const FinishedRun run{f.video, f.root, kStart, 2, std::nullopt, "tail", std::nullopt};
    EXPECT_EQ(find_failure_report(f.history, run)->run_id, "own1");
    EXPECT_EQ(read_file(f.history), before);

    write_file(f.history, "{}");
    EXPECT_FALSE(find_failure_report(f.history, run)) << "not recorded: no report";
}

}  // namespace
}  // namespace velmora::desktop
