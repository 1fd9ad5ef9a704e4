/*
 * Checks the record that describes one finished run, which build_run_record assembles from a work
 * folder and a RunOutcome. The folder supplies usage.json, the media metadata and the presence of
 * result files; the outcome supplies status, return code, error text and possibly the video. Tests
 * write just the files they need, build the record and compare its fields, with the emphasis on
 * what absent or odd input turns into. The run id and last path component helpers are tested
 * directly.
 */
#include "velmora/runtime/run_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime_test_support.hpp"
#include "velmora/core/clock.hpp"

using namespace velmora::runtime;
using namespace velmora::runtime::testing;
using velmora::core::Json;

namespace {

// A failed build is reported here and gives a null value in place of a record.
Json build(const fs::path& work, const RunOutcome& outcome = {}) {
    auto r = build_run_record(work, outcome);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Json();
}

// The total is raw JSON text, so a case can pass values of the wrong type or out of range.
void write_usage(const fs::path& work, const std::string& total) {
    write_file(work / "usage.json", "{\"total\": " + total + "}");
}

// Restores the current folder when the test changes it.
struct CwdGuard {
    // The folder is remembered when the guard is constructed, so the guard has to exist before the
    // test changes it.
    fs::path old = fs::current_path();
    ~CwdGuard() { fs::current_path(old); }
};

}  // namespace

TEST(RunRecord, EmptyFolderGivesEveryDefault) {
    TempDir dir;
    // Neither folder is ever created: a missing work folder is not an error and still gives a
    // complete record.
    const auto work = dir.path() / "never" / "made";
    const Json r = build(work);
    EXPECT_EQ(r.size(), 26u);
    EXPECT_EQ(r["run_id"].get<std::string>().size(), 12u);
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["returncode"], 0);
    EXPECT_EQ(r["video"], "");
    EXPECT_EQ(r["video_name"], "");
    EXPECT_EQ(r["output_dir"], work.string());
    EXPECT_TRUE(r["finished_at"].is_string());
    // An unknown time is null, so it cannot be mistaken for a run that took no time. Costs and
    // counters below start at 0 instead.
    for (const char* key : {"elapsed_seconds", "video_duration_seconds", "layer_0_seconds", "layer_1_seconds",
                            "layer_2_seconds"})
        EXPECT_TRUE(r[key].is_null()) << key;
    for (const char* key : {"cost_usd", "cost_cny", "rate_limit_hits", "model_downgraded_calls",
                            "layer_1_unknown_speaker_dialogues", "layer_1_total_dialogues"}) {
        // The type is checked apart from the value, because 0.0 would compare equal to 0.
        EXPECT_TRUE(r[key].is_number_integer()) << key;
        EXPECT_EQ(r[key], 0) << key;
    }
    for (const char* key : {"script_exists", "analysis_exists", "breakdown_exists"}) EXPECT_EQ(r[key], false) << key;
    EXPECT_EQ(r["usage_path"], "");
    EXPECT_EQ(r["log_path"], "");
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["version"], "0.4.26");
    EXPECT_EQ(r["git_sha"], "unknown");
}

TEST(RunRecord, FilledFromTheWorkFolder) {
    TempDir dir;
    const auto work = dir.path() / "ep01_output";
    // The types are mixed on purpose. Costs, layer times and dialogue counts are copied as they
    // stand, so "1.5" and "n/a" stay text and the odd object stays an object.
    write_file(work / "usage.json", R"({
      "video": "/clips/ep01.mp4", "timestamp": "2026-03-01T14:05:09.5+08:00", "elapsed_seconds": 321.5,
      "total": {"cost_usd": 0.125, "cost_cny": "1.5",
                "downgrade": {"rate_limit_hits": 3, "model_downgraded_calls": -2}},
      "layer_0": {"elapsed_seconds": 10}, "layer_1": {"elapsed_seconds": 20.5,
                 "events": {"unknown_speaker_dialogues": 4, "total_dialogues": {"odd": true}}},
      "layer_2": {"elapsed_seconds": "n/a"}})");
    // The duration comes as text and ends up as the number 61.44, unlike the copied values from
    // usage.json.
    write_file(work / "structured_data" / "metadata.json", R"({"format": {"duration": "61.440000"}})");
    write_file(work / "ep01+拉片.md", "# script");
    write_file(work / "analysis.md", "a");
    write_file(work / "pipeline.log", "log");

    // Without a video in the outcome, the one in usage.json is used. An absent return code becomes
    // null, not 0.
    const Json r = build(work, RunOutcome{"failed", std::nullopt, "boom DEEPSEEK_API_KEY=abc", std::nullopt});
    EXPECT_EQ(r["status"], "failed");
    EXPECT_TRUE(r["returncode"].is_null());
    EXPECT_EQ(r["video"], "/clips/ep01.mp4");
    EXPECT_EQ(r["video_name"], "ep01.mp4");
    EXPECT_EQ(r["finished_at"], "2026-03-01T14:05:09.5+08:00");
    EXPECT_EQ(r["elapsed_seconds"], 321.5);
    EXPECT_EQ(r["video_duration_seconds"], 61.44);
    EXPECT_EQ(r["cost_usd"], 0.125);
    EXPECT_EQ(r["cost_cny"], "1.5");
    EXPECT_EQ(r["rate_limit_hits"], 3);
    EXPECT_EQ(r["model_downgraded_calls"], -2);
    EXPECT_EQ(r["layer_0_seconds"], 10);
    EXPECT_EQ(r["layer_1_seconds"], 20.5);
    EXPECT_EQ(r["layer_2_seconds"], "n/a");
    EXPECT_EQ(r["layer_1_unknown_speaker_dialogues"], 4);
    EXPECT_EQ(r["layer_1_total_dialogues"], Json({{"odd", true}}));
    EXPECT_EQ(r["script_exists"], true);
    EXPECT_EQ(r["analysis_exists"], true);
    EXPECT_EQ(r["breakdown_exists"], false);
    EXPECT_EQ(r["usage_path"], (work / "usage.json").string());
    EXPECT_EQ(r["log_path"], (work / "pipeline.log").string());
    // The value after the key name is masked, while the text around it stays readable.
    EXPECT_EQ(r["error"], "boom DEEPSEEK_API_KEY=[REDACTED_DEEPSEEK_KEY]");

    // The outcome's video wins over usage.json's.
    EXPECT_EQ(build(work, RunOutcome{"success", fs::path("/other/ep02.mkv"), std::nullopt, 0})["video_name"], "ep02.mkv");
}

// Downgrade counters accept nothing but integers that fit a signed 64-bit value, and fall back to
// 0. Durations accept a number or text that is entirely a finite number, and fall back to null.
TEST(RunRecord, CountersAndDurationsAreReadStrictly) {
    struct Counter {
        std::string value;
        Json expected;
    };
    // The value 9223372036854775807 is the largest that fits. One more gives 0 instead of wrapping
    // round to a negative count. The fraction form 3.0 is refused although its value is whole.
    const Counter counters[] = {{"3", 3}, {"3.0", 0}, {"-2", -2}, {"\"3\"", 0}, {"9223372036854775807", INT64_MAX},
                                {"9223372036854775808", 0}, {"null", 0}};
    for (const auto& c : counters) {
        TempDir dir;
        write_usage(dir.path(), "{\"downgrade\": {\"rate_limit_hits\": " + c.value + "}}");
        EXPECT_EQ(build(dir.path())["rate_limit_hits"], c.expected) << c.value;
    }
    struct Duration {
        std::string value;
        Json expected;
    };
    // Exponents are accepted, so "1e3" gives 1000.0. Infinity, NaN and a leading space are
    // refused, although common number parsers take them.
    const Duration durations[] = {{"\"61.440000\"", 61.44}, {"\"n/a\"", nullptr}, {"61", 61.0}, {"\"1e3\"", 1000.0},
                                  {"\"inf\"", nullptr},     {"\"NaN\"", nullptr}, {"\" 61\"", nullptr}, {"true", nullptr}};
    for (const auto& d : durations) {
        TempDir dir;
        write_file(dir.path() / "structured_data" / "metadata.json", "{\"format\": {\"duration\": " + d.value + "}}");
        const Json got = build(dir.path())["video_duration_seconds"];
        EXPECT_EQ(got, d.expected) << d.value;
        // The integer 61 would compare equal to 61.0, so a separate check makes sure that the
        // stored duration is a float.
        if (!got.is_null()) {
            EXPECT_TRUE(got.is_number_float()) << d.value;
        }
    }
}

TEST(RunRecord, BrokenUsageIsAbsentAndFoldersCount) {
    TempDir dir;
    // The file is valid JSON, but its top level is an array, so the video inside it must not be
    // picked up.
    write_file(dir.path() / "usage.json", "[{\"video\": \"/x.mp4\"}]");
    fs::create_directories(dir.path() / "old+拉片.md");  // a folder still counts as the script
    fs::create_directories(dir.path() / "breakdown.csv");
    const Json r = build(dir.path());
    EXPECT_EQ(r["video"], "");
    EXPECT_EQ(r["cost_usd"], 0);
    EXPECT_EQ(r["usage_path"], (dir.path() / "usage.json").string());  // it exists, whatever it holds
    EXPECT_EQ(r["script_exists"], true);
    EXPECT_EQ(r["breakdown_exists"], true);

    // A video that is not text counts as none; the number is not turned into a string.
    write_file(dir.path() / "usage.json", "{\"video\": 12}");
    EXPECT_EQ(build(dir.path())["video"], "");
}

TEST(RunRecord, RelativeWorkDirIsJoinedToTheCurrentFolderUnchanged) {
    TempDir dir;
    // Declared after the temp folder and so destroyed before it: the process has left the folder
    // by the time it is deleted.
    CwdGuard guard;
    fs::current_path(dir.path());
    // The path is joined but not normalized, so the ".." stays in the recorded text.
    EXPECT_EQ(build("out/../ep01_output")["output_dir"], (dir.path() / "out/../ep01_output").string());
}

TEST(RunRecord, RunIds) {
    // The id is the low 48 bits as 12 hex digits. The time here is 0x17979cfe3d85cd15, which
    // leaves 9cfe3d85cd15. A counter of 1 changes the last digit from 5 to 4, and small values are
    // padded with zeros.
    EXPECT_EQ(run_id_from(1700000000123456789ULL, 0), "9cfe3d85cd15");
    EXPECT_EQ(run_id_from(1700000000123456789ULL, 1), "9cfe3d85cd14");
    EXPECT_EQ(run_id_from(0, 0), "000000000000");

    // Same clock reading: the counter still tells two records apart.
    velmora::core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); });
    TempDir dir;
    const auto a = build(dir.path())["run_id"];
    const auto b = build(dir.path())["run_id"];
    // The clock is shared by the whole process, so it is restored before the comparison.
    velmora::core::set_clock({});
    EXPECT_NE(a, b);
}

TEST(RunRecord, LastComponentText) {
    // A trailing slash or "." is skipped in favour of the name before it. The root, ".." and an
    // empty path have no usable name and give empty text.
    const std::pair<const char*, const char*> cases[] = {
        {"/clips/ep01.mp4", "ep01.mp4"}, {"clips/ep01_output/", "ep01_output"}, {"a/b/.", "b"},
        {"/", ""},                       {"..", ""},                             {"", ""},
        {"ep01", "ep01"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(last_component_text(in), out) << in;
}
