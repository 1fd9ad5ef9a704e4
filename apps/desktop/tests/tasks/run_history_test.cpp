#include "velmora/desktop/tasks/run_history.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tasks/tasks_fixture.hpp"
#include "velmora/runtime/run_history.hpp"
#include "velmora/testsupport/scoped_env.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using test::FixedClock;
using test::kStart;
using test::TaskFolders;
using testsupport::read_file;
using testsupport::write_file;

TEST(ReadRunRecords, WholeFileReadOrRefused) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::optional<std::size_t> count;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 0},
        {"empty", "", std::nullopt},
        {"object", "{}", std::nullopt},
        {"truncated", R"([{"run_id": "a"})", std::nullopt},
        {"status null", R"([{"status": null}])", std::nullopt},
        {"repeated key", R"([{"run_id": "a", "run_id": "b"}])", std::nullopt},
        {"not utf-8", "[{\"video_name\": \"\xff\"}]", std::nullopt},
        {"number element", "[1]", std::nullopt},
        {"text time", R"([{"recorded_at_unix": "1"}])", std::nullopt},
        {"nine values", R"([["a","b","c","d","e","f",1,"h","i"]])", std::nullopt},
        {"array element", R"([["r1", "failed"], {"run_id": "r2", "extra": [1]}])", 2},
        {"space after", "[]  \n", 0},
    };
    for (const auto& c : cases) {
        TaskFolders f;
        if (c.text) write_file(f.history, *c.text);
        const auto records = read_run_records(f.history);
        ASSERT_EQ(records.has_value(), c.count.has_value()) << c.name;
        if (records) {
            EXPECT_EQ(records->size(), *c.count) << c.name;
        }
    }
}

TEST(ReadRunRecords, ReadsEngineRecordsAndNulls) {
    TaskFolders f;
    const auto work = f.work("abc123");
    ASSERT_TRUE(runtime::record_failed_run(work, f.video, "boom", 2, f.history));
    auto records = read_run_records(f.history);
    ASSERT_TRUE(records && records->size() == 1);
    const auto& r = records->front();
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.output_dir, work.string());
    EXPECT_EQ(r.video_name, "clip.mp4");
    EXPECT_EQ(r.error, "boom");
    EXPECT_TRUE(r.recorded_at_unix.has_value());

    write_file(f.history, R"([{"run_id": "x", "error": null}, ["y", "success", "/v.mp4", "v.mp4", "/o", "t", 7]])");
    records = read_run_records(f.history);
    ASSERT_TRUE(records && records->size() == 2);
    EXPECT_FALSE((*records)[0].error);
    EXPECT_FALSE((*records)[0].recorded_at_unix);
    EXPECT_EQ((*records)[1].finished_at, "t");
    EXPECT_EQ((*records)[1].recorded_at_unix, 7.0);
}

TEST(RunIdFromWorkDir, Table) {
    const std::string id128(128, 'a');
    const std::string id129(129, 'a');
    struct Case {
        std::string path;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"/o/.velmora-work/runs/r-1_x/clip_output", "r-1_x"},
        {".velmora-work/runs/r1/x", "r1"},
        {"/o/.velmora-work/runs/r1", std::nullopt},
        {"/o/.velmora-work/runs/r.1/x", std::nullopt},
        {"/o/.Velmora-work/runs/r1/x", std::nullopt},
        {"/o/.velmora-work/runs/" + id128 + "/x", id128},
        {"/o/.velmora-work/runs/" + id129 + "/x", std::nullopt},
        {"/o/.velmora-work/runs/" + id129 + "/.velmora-work/runs/r2/x", "r2"},
        {"/o/./.velmora-work/../runs/r1/x", "r1"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_id_from_work_dir(c.path), c.id) << c.path;
}

FinishedRun failed_run(const TaskFolders& f, std::string diagnostic, std::optional<std::string> kept = std::nullopt) {
    return FinishedRun{f.video, f.root, kStart, 1, std::nullopt, std::move(diagnostic), std::move(kept)};
}

std::string work_line(const fs::path& p) { return std::string(kWorkDirLinePrefix) + p.string(); }

TEST(RecordFinishedRun, WritesReportAndRecord) {
    TaskFolders f;
    FixedClock clock(kStart + 10);
    const auto work = f.work("run42");
    ASSERT_TRUE(record_finished_run(f.history, failed_run(f, "hello\r\n" + work_line(work) + "\r\nbye")));

    const Json report = core::parse_json(read_file(work / "error.json")).value();
    const Json expected_report = {{"client_version", "0.4.26"}, {"code", "ENGINE_EXITED"},
                                  {"detail", "hello\r\n" + work_line(work) + "\r\nbye"},
                                  {"exception_type", "EngineProcessExit"}, {"exit_code", 1}, {"git_sha", "unknown"},
                                  {"message", "处理引擎意外退出，未生成完整失败报告"}, {"retryable", true},
                                  {"signal", nullptr}, {"stage", "process"}, {"timestamp_unix", kStart + 10}};
    EXPECT_EQ(report, expected_report);

    const Json runs = f.history_json();
    ASSERT_EQ(runs.size(), 1u);
    const Json expected_record = {{"client_version", "0.4.26"}, {"diagnostic_tail", expected_report["detail"]},
                                  {"error", "处理引擎意外退出，未生成完整失败报告"}, {"exit_signal", nullptr},
                                  {"finished_at", ""}, {"git_sha", "unknown"}, {"output_dir", work.string()},
                                  {"recorded_at_unix", kStart + 10}, {"returncode", 1}, {"run_id", "run42"},
                                  {"status", "failed"}, {"video", f.video.string()}, {"video_name", "clip.mp4"}};
    EXPECT_EQ(runs[0], expected_record);
    // Sorted keys, pretty.
    EXPECT_TRUE(read_file(f.history).starts_with("[\n  {\n    \"client_version\": \"0.4.26\",\n"));
}

TEST(RecordFinishedRun, TimeNeverBeforeTheStart) {
    TaskFolders f;
    FixedClock clock(kStart - 100);
    ASSERT_TRUE(record_finished_run(f.history, failed_run(f, "")));
    EXPECT_EQ(f.history_json()[0]["recorded_at_unix"], kStart);
}

TEST(RecordFinishedRun, WorkFolderLinesThatDoNotQualifyGiveTheFallback) {
    TaskFolders f;
    FixedClock clock(kStart);
    const std::string fallback_id = fmt::format("desktop-{}-{}", 1800000000, ::getpid());
    const fs::path fallback = f.root / ".velmora-work" / "runs" / fallback_id / "clip_output";
    const auto sibling = f.tmp / "out2" / ".velmora-work" / "runs" / "r1" / "clip_output";
    fs::create_directories(sibling);
    const auto no_id = f.root / "work" / "clip_output";
    fs::create_directories(no_id);
    const auto long_id = f.work(std::string(129, 'a'));
    const auto real = f.work("real1");

    struct Case {
        const char* name;
        std::string diagnostic;
    };
    const Case cases[] = {
        {"no space", "process-native work_dir:" + real.string()},
        {"relative", "process-native work_dir: out/.velmora-work/runs/real1/clip_output"},
        {"sibling of the root", work_line(sibling)},
        {"no run id", work_line(no_id)},
        {"129-byte id", work_line(long_id)},
        {"missing folder", work_line(f.root / ".velmora-work" / "runs" / "gone" / "clip_output")},
        {"not at line start", "x " + work_line(real)},
        {"no line at all", "engine crashed"},
    };
    for (const auto& c : cases) {
        fs::remove(f.history);
        ASSERT_TRUE(record_finished_run(f.history, failed_run(f, c.diagnostic))) << c.name;
        const Json runs = f.history_json();
        EXPECT_EQ(runs[0]["output_dir"], fallback.string()) << c.name;
        EXPECT_EQ(runs[0]["run_id"], fallback_id) << c.name;
        EXPECT_TRUE(fs::is_regular_file(fallback / "error.json")) << c.name;
    }
}

TEST(RecordFinishedRun, WhichWorkFolderLineWins) {
    TaskFolders f;
    const auto kept = f.work("kept1");
    const auto first = f.work("first1");
    const auto second = f.work("second1");
    struct Case {
        const char* name;
        std::string diagnostic;
        std::optional<std::string> kept;
        fs::path expected;
    };
    const Case cases[] = {
        {"kept line over the tail", work_line(first), work_line(kept), kept},
        {"first of two in the tail", work_line(first) + "\n" + work_line(second), std::nullopt, first},
        {"kept line that does not qualify", work_line(second), "process-native work_dir: relative/x", second},
        {"trailing spaces and CR", "a\n" + work_line(first) + "  \r\nb", std::nullopt, first},
    };
    for (const auto& c : cases) {
        fs::remove(f.history);
        ASSERT_TRUE(record_finished_run(f.history, failed_run(f, c.diagnostic, c.kept))) << c.name;
        EXPECT_EQ(f.history_json()[0]["output_dir"], c.expected.string()) << c.name;
        EXPECT_EQ(f.history_json()[0]["run_id"], c.expected.parent_path().filename().string()) << c.name;
    }
}

TEST(RecordFinishedRun, MissingOutputRootAndStemlessVideo) {
    TaskFolders f;
    FixedClock clock(kStart);
    FinishedRun run = failed_run(f, "");
    run.output_root = f.tmp / "new" / "root";
    run.video = "/videos/noext";
    ASSERT_TRUE(record_finished_run(f.history, run));
    const std::string id = fmt::format("desktop-{}-{}", 1800000000, ::getpid());
    EXPECT_TRUE(fs::is_regular_file(run.output_root / ".velmora-work" / "runs" / id / "noext_output" / "error.json"));

    run.video = "/videos/";
    ASSERT_TRUE(record_finished_run(f.history, run));
    EXPECT_TRUE(fs::is_regular_file(run.output_root / ".velmora-work" / "runs" / id / "video_output" / "error.json"));
    EXPECT_EQ(f.history_json()[0]["video_name"], "");
}

TEST(RecordFinishedRun, UnreadableHistoryIsLeftAlone) {
    for (const std::string text : {"", "{}", "[1, 2", "[\"\xff\"]"}) {
        TaskFolders f;
        FixedClock clock(kStart);
        write_file(f.history, text);
        EXPECT_FALSE(record_finished_run(f.history, failed_run(f, "x"))) << text;
        EXPECT_EQ(read_file(f.history), text);
        const std::string id = fmt::format("desktop-{}-{}", 1800000000, ::getpid());
        EXPECT_TRUE(fs::is_regular_file(f.root / ".velmora-work" / "runs" / id / "clip_output" / "error.json"));
    }
}

TEST(RecordFinishedRun, AHistoryWhoseLockCantBeHadIsLeftAsItIs) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<runtime::HistoryLock>(const TaskFolders&)> block;
    } cases[] = {
        {"held by another writer", [](const TaskFolders& f) { return std::make_unique<runtime::HistoryLock>(f.history); }},
        {"lock file not openable",
         [](const TaskFolders& f) {
             fs::create_directories(runtime::history_lock_path(f.history));
             return nullptr;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskFolders f;
        FixedClock clock(kStart);
        const std::string before = R"([{"run_id": "engine-1", "output_dir": "/x"}])";
        write_file(f.history, before);
        const auto holder = c.block(f);
        if (holder) {
            ASSERT_TRUE(holder->held());
        }
        EXPECT_FALSE(record_finished_run(f.history, failed_run(f, "x"), std::chrono::milliseconds(50)));
        EXPECT_EQ(read_file(f.history), before) << "not rewritten without the lock";
        const std::string id = fmt::format("desktop-{}-{}", 1800000000, ::getpid());
        EXPECT_TRUE(fs::is_regular_file(f.root / ".velmora-work" / "runs" / id / "clip_output" / "error.json"));
    }
}

TEST(RecordFinishedRun, CapReplaceAndKeepElementsAsTheyAre) {
    for (const std::size_t present : {std::size_t{500}, std::size_t{499}}) {
        TaskFolders f;
        Json runs = Json::array();
        for (std::size_t i = 0; i < present; ++i)
            runs.push_back({{"run_id", fmt::format("r{}", i)}, {"output_dir", fmt::format("/x/{}", i)}});
        ASSERT_TRUE(core::atomic_write_json(f.history, runs));
        ASSERT_TRUE(record_finished_run(f.history, failed_run(f, "")));
        const Json after = f.history_json();
        EXPECT_EQ(after.size(), 500u);
        EXPECT_EQ(after[0]["status"], "failed");
        EXPECT_EQ(after[1]["run_id"], "r0");
        EXPECT_EQ(after.back()["run_id"], "r498");
    }

    TaskFolders f;
    const auto work = f.work("same1");
    ASSERT_TRUE(runtime::record_failed_run(work, f.video, "engine said no", 3, f.history));
    Json runs = f.history_json();
    Json upper = runs[0];
    std::string upper_dir = work.string();
    upper_dir.replace(upper_dir.find("clip_output"), 4, "CLIP");
    upper["output_dir"] = upper_dir;
    runs.push_back(upper);
    runs.push_back({{"status", nullptr}, {"odd", {1, 2}}});
    runs.push_back(42);
    ASSERT_TRUE(core::atomic_write_json(f.history, runs));

    ASSERT_TRUE(record_finished_run(f.history, failed_run(f, work_line(work))));
    const Json after = f.history_json();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0]["run_id"], "same1");
    EXPECT_EQ(after[0]["git_sha"], "unknown");
    EXPECT_EQ(after[1], upper);
    EXPECT_EQ(after[2], runs[2]);
    EXPECT_EQ(after[3], 42);
}

TEST(RecordFinishedRun, SecretsNeverReachEitherFile) {
    TaskFolders f;
    const auto work = f.work("sec1");
    const std::string diag =
        work_line(work) + "\nOPENAI_API_KEY=sk-abcdefghijklmnopqrst,rest VELMORA_USER_TOKEN=tok-1234567890abcdef";
    ASSERT_TRUE(record_finished_run(f.history, failed_run(f, diag)));
    for (const auto& file : {work / "error.json", f.history}) {
        const std::string text = read_file(file);
        EXPECT_NE(text.find("OPENAI_API_KEY=[REDACTED_OPENAI_KEY],rest"), std::string::npos) << file;
        EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos) << file;
        EXPECT_EQ(text.find("tok-1234567890abcdef"), std::string::npos) << file;
    }
}

TEST(RecordFinishedRun, ConcurrentEngineRecordsAreKept) {
    TaskFolders f;
    testsupport::ScopedEnv env("VELMORA_DATA_DIR", (f.tmp / "data").string());
    constexpr int kEach = 15;
    for (int i = 0; i < kEach; ++i) fs::create_directories(f.tmp / "engine" / fmt::format("e{}", i));
    const std::string script = fmt::format(
        "for i in $(seq 0 {}); do '{}' record-run '{}/e'$i --status failed --runs-file '{}' >/dev/null || exit 1; done",
        kEach - 1, VELMORA_ENGINE_PATH, (f.tmp / "engine").string(), f.history.string());
    int engine_status = -1;
    std::thread engine([&] { engine_status = std::system(script.c_str()); });
    for (int i = 0; i < kEach; ++i) {
        const auto work = f.work(fmt::format("d{}", i));
        EXPECT_TRUE(record_finished_run(f.history, failed_run(f, work_line(work))));
    }
    engine.join();
    ASSERT_EQ(engine_status, 0);

    std::set<std::string> dirs;
    for (const auto& r : f.history_json()) dirs.insert(r["output_dir"].get<std::string>());
    for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(dirs.contains(f.work(fmt::format("d{}", i)).string())) << i;
        EXPECT_TRUE(dirs.contains((f.tmp / "engine" / fmt::format("e{}", i)).string())) << i;
    }
}

}  // namespace
}  // namespace velmora::desktop
