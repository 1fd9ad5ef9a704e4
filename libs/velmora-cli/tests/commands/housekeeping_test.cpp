// record-run, history, progress, usage, estimate-cost and cleanup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdio>

#include "common/engine_fixture.hpp"
#include "velmora/cli/commands/cleanup.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/commands/history_view.hpp"
#include "velmora/cli/commands/usage_report.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/json.hpp"
#include "velmora/runtime/lock.hpp"
#include "velmora/runtime/preflight.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::cli;
using namespace velmora::cli::testing;
using core::Json;
using testsupport::GatewaySim;
using testsupport::Reply;
using testsupport::Route;

namespace {

// Gives the tests the engine's default history file, both as a path to compare with printed text
// and as parsed JSON.
class Housekeeping : public EngineFixture {
protected:
    fs::path runs_file() const { return data_dir() / "runs.json"; }
    // When the read gives no value the result is a null Json, so a test should check is_array()
    // before it indexes into it.
    Json runs() const { return core::read_json_checked(runs_file()).value_or(Json()); }
};

// Standard output of this process, while the value lives.
class CaptureStdout {
public:
    // Redirects descriptor 1 rather than a C++ stream, so output is caught however the code under
    // test prints. Flushing first sends text already buffered to the real stdout instead of into
    // the capture.
    CaptureStdout() {
        std::fflush(stdout);
        char name[] = "/tmp/velmora-cli-stdout-XXXXXX";
        // mkstemp replaces the X characters in place, so the name must be a writable array and is
        // copied to path_ only afterwards.
        file_ = ::mkstemp(name);
        path_ = name;
        // This duplicate is the sole way back to the real stdout, and a value of 0 or more also
        // marks the capture as still active.
        saved_ = ::dup(1);
        ::dup2(file_, 1);
    }
    // A test that leaves early through an ASSERT still gets its stdout back.
    ~CaptureStdout() { finish(); }
    std::string finish() {
        if (saved_ >= 0) {
            // The flush must come before descriptor 1 is switched back; text still in the buffer
            // would otherwise go to the real stdout and be missing from the result.
            std::fflush(stdout);
            ::dup2(saved_, 1);
            ::close(saved_);
            ::close(file_);
            // Makes finish() repeatable: a second call, such as the destructor's, skips the
            // restoring and returns the text already read.
            saved_ = -1;
            text_ = read_file(path_);
            fs::remove(path_);
        }
        return text_;
    }

private:
    int file_ = -1, saved_ = -1;
    fs::path path_;
    std::string text_;
};

// Call this after the folder has been filled, because adding an entry to a directory sets its
// modification time anew. Fractions work: 29.9 days become 2583360 seconds before the cast to the
// file clock's ticks.
void set_age_days(const fs::path& path, double days) {
    const auto age = std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(days * 86400));
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

}  // namespace

// A null value and an absent key both give empty text, so callers cannot tell them apart here;
// numbers, booleans and arrays appear in their JSON form.
TEST(FieldText, StringsAsTheyAreOthersAsJson) {
    const Json run = {{"s", "abc"}, {"n", 12}, {"b", true}, {"z", nullptr}, {"a", Json::array({1, "x"})}, {"f", 1.5}};
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"s", "abc"}, {"n", "12"}, {"b", "true"}, {"z", ""}, {"missing", ""}, {"a", R"([1,"x"])"}, {"f", "1.5"}};
    for (const auto& [key, text] : cases) EXPECT_EQ(json_field_text(run, key), text) << key;
    // Padding counts characters: the two here get two spaces, although they take six bytes. Text
    // that is already too long is returned uncut.
    EXPECT_EQ(pad_right("拉片", 4), "拉片  ");
    EXPECT_EQ(pad_left("7", 3), "  7");
    EXPECT_EQ(pad_right("toolong", 3), "toolong");
}

// An explicit code wins over the status, even a negative one. Without it, just the exact
// lower-case "failed" gives 1, so "Failed" gives 0.
TEST(RecordedReturncode, ExactFailedMeansOne) {
    EXPECT_EQ(recorded_returncode("success", std::nullopt), 0);
    EXPECT_EQ(recorded_returncode("failed", std::nullopt), 1);
    EXPECT_EQ(recorded_returncode("Failed", std::nullopt), 0);
    EXPECT_EQ(recorded_returncode("failed", 3), 3);
    EXPECT_EQ(recorded_returncode("success", -1), -1);
}

TEST_F(Housekeeping, RecordRunKeepsOneEntryPerFolderNewestFirst) {
    // The second folder is never created, which shows that recording a run does not need its
    // folder to exist.
    const fs::path w = dir / "clip_output", other = dir / "other_output";
    fs::create_directories(w);
    const auto first = run({"record-run", w.string()});
    EXPECT_EQ(first.code, 0) << first.err;
    const auto second = run({"record-run", other.string(), "--status", "failed"});
    // Records the first folder again: its earlier entry is replaced and moves to the front, so
    // three runs leave two entries.
    const auto third = run({"record-run", w.string(), "--status", "failed", "--returncode=3", "--error", "boom"});
    EXPECT_EQ(third.code, 0) << third.err;

    const Json history = runs();
    ASSERT_TRUE(history.is_array()) << history.dump();
    ASSERT_EQ(history.size(), 2u) << history.dump();
    EXPECT_EQ(history[0]["output_dir"], w.string());
    EXPECT_EQ(history[0]["status"], "failed");
    EXPECT_EQ(history[0]["returncode"], 3);
    EXPECT_EQ(history[1]["output_dir"], other.string());
    // No code was given for this run; the 1 comes from its "failed" status.
    EXPECT_EQ(history[1]["returncode"], 1);
    // Pairs each result with its place in the history: the later run is at index 0. The first run
    // is left out because its entry no longer exists.
    for (const auto& [result, index] : {std::pair{&second, 1}, std::pair{&third, 0}})
        EXPECT_EQ(result->out, "run recorded: " + history[index]["run_id"].get<std::string>() + " -> " +
                                   runs_file().string() + "\n");

    // The "mine" folder does not exist yet, so the command has to create the parent folders of a
    // history file named by the user.
    const fs::path elsewhere = dir / "mine" / "runs.json";
    const auto own_file = run({"record-run", w.string(), "--runs-file", elsewhere.string()});
    EXPECT_EQ(own_file.code, 0) << own_file.err;
    EXPECT_EQ(core::read_json_checked(elsewhere)->at(0)["returncode"], 0);
    EXPECT_EQ(core::read_json_checked(elsewhere)->at(0)["status"], "success");

    // A history that cannot be written leaves the command failing and nothing recorded.
    write_file(dir / "blocked", "a file where a folder is needed");
    const auto blocked = run({"record-run", w.string(), "--runs-file", (dir / "blocked" / "runs.json").string()});
    EXPECT_EQ(blocked.code, 1);
    // The confirmation is printed only after the write has succeeded, so a failed run claims
    // nothing.
    EXPECT_EQ(blocked.out, "");
}

TEST_F(Housekeeping, HistoryTable) {
    const auto none = run({"history"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "Run history: " + runs_file().string() + "\n(empty)\n");

    // Valid JSON of the wrong shape is treated like an empty history, not as an error.
    write_file(runs_file(), R"({"not": "a list"})");
    EXPECT_EQ(run({"history"}).out, "Run history: " + runs_file().string() + "\n(empty)\n");

    // Each record tests a fallback: "video" stands in for a missing "video_name", a cost given as
    // a string counts as 0.00, an empty output_dir prints no second line, a run with only
    // started_at shows no time, and the entry that is not an object is dropped.
    const Json records = Json::array({
        Json{{"status", "success"}, {"finished_at", "2025-03-01T10:00:00+08:00"}, {"video_name", "第一集.mp4"},
             {"cost_cny", 1.235}, {"output_dir", "/out/第一集_output"}},
        Json{{"status", "failed"}, {"finished_at", "2025-03-02T09:00:00+08:00"}, {"video", "abcdefghijklmnopqrstuvwxyz0123.mp4"},
             {"cost_cny", "3.5"}, {"output_dir", ""}},
        Json{{"status", "cancelled"}, {"started_at", "2025-01-01T00:00:00+08:00"}, {"cost_cny", 12345.678}},
        "not an object",
    });
    write_file(runs_file(), core::to_json_pretty(records));
    const auto r = run({"history"});
    EXPECT_EQ(r.code, 0);
    // Rows go by finish time, newest first, and not by file order. The long name is cut to 22
    // characters plus "...", 25 in all, and 12345.68 is wider than its column and simply extends
    // it.
    EXPECT_EQ(r.out, "Run history: " + runs_file().string() + "\n"
                     " 1. failed  abcdefghijklmnopqrstuv... ¥   0.00 2025-03-02T09:00:00+08:00\n"
                     " 2. success 第一集.mp4                   ¥   1.24 2025-03-01T10:00:00+08:00\n"
                     "    /out/第一集_output\n"
                     " 3. cancelled                           ¥12345.68 \n");
    EXPECT_EQ(run({"history", "--limit", "1"}).out.find(" 2. "), std::string::npos);
    // A limit of 0 prints the heading alone; "(empty)" is kept for a history without usable
    // records.
    EXPECT_EQ(run({"history", "--limit", "0"}).out, "Run history: " + runs_file().string() + "\n");
    const fs::path own = dir / "elsewhere.json";
    write_file(own, R"([{"status": "success", "finished_at": "x"}])");
    EXPECT_EQ(run({"history", "--runs-file", own.string()}).out,
              "Run history: " + own.string() + "\n 1. success                           ¥   0.00 x\n");
}

TEST_F(Housekeeping, ProgressLine) {
    const fs::path w = dir / "w";
    fs::create_directories(w);
    struct Case {
        const char* name;
        // No value means that the file is not written at all, as opposed to being written empty.
        std::optional<std::string> file;
        std::string line;
    };
    // The full case works out as follows: 42.25 is an exact tie and prints as 42.2, and 90 seconds
    // are 1.5 minutes. An eta of 0 or an absent speed drops its part of the line. Half-written
    // JSON reads as no data, since a reader may meet the file at any moment of a run.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "(无进度数据)"},
        {"half-written", R"({"stage": "layer1", "pct)", "(无进度数据)"},
        {"full", R"({"stage": "layer1", "pct": 42.25, "elapsed_seconds": 10, "eta_seconds": 90, "speed_factor": 1.5, "metadata": {}})",
         "layer1 42.2% | 还需 1.5 分钟 | 1.50x 实时速度"},
        {"no eta, no speed", R"({"stage": "layer0", "pct": 5, "elapsed_seconds": 1, "eta_seconds": 0, "metadata": {}})",
         "layer0 5.0%"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, so the cases do not depend on their order.
        fs::remove(w / "progress.json");
        if (c.file) write_file(w / "progress.json", *c.file);
        const auto r = run({"progress", w.string()});
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.line + "\n") << c.name;
    }
    // The last case left a regular file of this name, which would keep the folder below from being
    // created.
    fs::remove(w / "progress.json");
    fs::create_directories(w / "progress.json");  // there, but not readable as a file
    const auto unreadable = run({"progress", w.string()});
    // Unlike missing or incomplete data, a progress file that exists but cannot be read is a real
    // failure.
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_EQ(unreadable.err.rfind("error: I/O error at " + (w / "progress.json").string(), 0), 0u) << unreadable.err;
}

TEST_F(Housekeeping, LocalUsage) {
    // Without a folder the command prints how to call it instead of a report.
    EXPECT_EQ(run({"usage"}).out, "usage: velmora-native usage <xxx_output> [--account]\n");
    const fs::path w = dir / "w_output";
    fs::create_directories(w);
    const auto none = run({"usage", w.string()});
    // A folder without usage data is an ordinary state, so the command explains it on stdout and
    // exits with 0.
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "usage.live.json / usage.json not found: " + w.string() + "\n");

    // Both files exist with different totals, so the expected output shows that usage.live.json is
    // preferred over usage.json.
    write_file(w / "usage.json", R"({"total": {"cost_cny": 9, "cost_usd": 1.25, "input_tokens": 10, "output_tokens": 2}})");
    write_file(w / "usage.live.json",
               R"({"total": {"cost_cny": 0.125, "cost_usd": 0.01735, "input_tokens": 1200, "output_tokens": -4}})");
    const auto live = run({"usage", w.string()});
    EXPECT_EQ(live.code, 0) << live.err;
    // 0.125 is an exact tie and prints as 0.12, the dollars are shown with four places, and the
    // negative token count is shown as 0.
    EXPECT_EQ(live.out, "Local usage: " + (w / "usage.live.json").string() +
                            "\n  cost: ¥0.12 ($0.0174)\n  tokens: input 1200 / output 0\n");

    // A damaged live file is an error, even though a valid usage.json lies beside it; there is no
    // silent fall back to other numbers.
    write_file(w / "usage.live.json", "{broken");
    const auto broken = run({"usage", w.string()});
    EXPECT_EQ(broken.code, 1);
    EXPECT_EQ(broken.err.rfind("error: JSON error at " + (w / "usage.live.json").string(), 0), 0u) << broken.err;

    const auto refused = run({"usage", w.string(), "--account"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "") << "the gate refuses before anything runs";
}

TEST(AccountUsage, TotalsFromTheReports) {
    // Values that are not non-negative whole numbers are skipped one by one and not with their
    // row: the inputs are 100 + 7, without 1.5; the output is 20, without -2; the requests are 3 +
    // 1. A "results" that is not a list contributes nothing.
    const Json completions = {{"data", Json::array({
        Json{{"results", Json::array({Json{{"input_tokens", 100}, {"output_tokens", 20}, {"num_model_requests", 3}},
                                      Json{{"input_tokens", 1.5}, {"output_tokens", -2}, {"num_model_requests", 1}}})}},
        Json{{"results", "not a list"}},
        Json{{"results", Json::array({Json{{"input_tokens", 7}}})}},
    })}};
    // Numeric amounts alone are added, 0.00005 + 2 = 2.00005; the string "9" and the row without
    // an amount are ignored.
    const Json costs = {{"data", Json::array({
        Json{{"results", Json::array({Json{{"amount", {{"value", 0.00005}}}}, Json{{"amount", {{"value", 2}}}},
                                      Json{{"amount", {{"value", "9"}}}}, Json{{"line_item", "x"}}})}},
    })}};
    const auto totals = account_usage_totals(completions, costs, 7.2);
    EXPECT_EQ(totals.input_tokens, 107u);
    EXPECT_EQ(totals.output_tokens, 20u);
    EXPECT_EQ(totals.requests, 4u);
    EXPECT_DOUBLE_EQ(totals.cost_usd, 2.0001);  // 2.00005 rounded half away from zero
    // 2.0001 * 7.2 is 14.40072, so the yuan total is rounded as well and not just the printed
    // text.
    EXPECT_DOUBLE_EQ(totals.cost_cny, 14.4);
    EXPECT_EQ(account_usage_lines(totals), (std::vector<std::string>{"OpenAI account usage:", "  cost: ¥14.40 ($2.0001)",
                                                                     "  tokens: input 107 / output 20", "  requests: 4"}));
    // Reports without usable data give zeros rather than an error.
    const auto empty = account_usage_totals(Json::object(), Json{{"data", nullptr}}, 7.2);
    EXPECT_EQ(account_usage_lines(empty)[1], "  cost: ¥0.00 ($0.0000)");
}

// The handler itself, in this process: the delivered build's gate keeps the engine from reaching it.
TEST(AccountUsage, ThreeReportsInOrderFromTheUsageApi) {
    testsupport::ScopedEnv env;
    GatewaySim sim;
    std::string why;
    ASSERT_TRUE(sim.start(&why)) << why;
    // The spaces around the key and the extra slashes after the address are deliberate: the
    // requests checked below must carry neither. With the rate variable unset the built-in rate
    // applies, and $0.5 printed as ¥3.60 shows it to be 7.2.
    env.set("OPENAI_ADMIN_KEY", " sk-admin-test ").set("OPENAI_USAGE_BASE_URL", sim.base_url() + "/v1///")
        .unset("PELLIX_USD_TO_CNY");
    // One reply serves all three requests, so the printed totals reveal which report feeds what:
    // tokens and requests appear once, not three times, and the cost is 0.5, not 1.5.
    const Json report = {{"data", Json::array({Json{{"results", Json::array({
        Json{{"input_tokens", 10}, {"output_tokens", 5}, {"num_model_requests", 2}, {"amount", {{"value", 0.5}}}}})}}})}};
    // The usage paths are not among the gateway's own routes, so the simulator files them under
    // Unknown; its replies are used up in order, one for each request.
    for (int i = 0; i < 3; ++i) sim.queue(Route::Unknown, Reply::json(200, report));

    UsageArgs args;
    args.account = true;
    args.start_time = 1700000000;
    args.end_time = 1700003600;
    // The space in the first id tests the query encoding, and two ids show that each gets a
    // parameter of its own.
    args.project_ids = {"proj a", "p2"};
    CaptureStdout out;
    const auto done = run_usage(args);
    // The capture ends before the assertions, so their messages reach the real stdout.
    const std::string printed = out.finish();
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(printed, "OpenAI account usage:\n  cost: ¥3.60 ($0.5000)\n  tokens: input 10 / output 5\n  requests: 2\n");
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The order of the requests is part of the check. The two token reports use one-minute buckets
    // grouped by model, the costs one-day buckets grouped by line item; the brackets in parameter
    // names are percent-encoded.
    const char* expected[] = {
        "/v1/organization/usage/completions?start_time=1700000000&end_time=1700003600&limit=1440&bucket_width=1m"
        "&group_by%5B%5D=model&project_ids%5B%5D=proj+a&project_ids%5B%5D=p2",
        "/v1/organization/usage/audio_transcriptions?start_time=1700000000&end_time=1700003600&limit=1440"
        "&bucket_width=1m&group_by%5B%5D=model&project_ids%5B%5D=proj+a&project_ids%5B%5D=p2",
        "/v1/organization/costs?start_time=1700000000&end_time=1700003600&limit=1440&bucket_width=1d"
        "&group_by%5B%5D=line_item&project_ids%5B%5D=proj+a&project_ids%5B%5D=p2",
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].target, expected[i]);
        EXPECT_EQ(requests[i].header("authorization"), "Bearer sk-admin-test");
    }

    // Failures stop at the first report that fails, each with its own wording.
    sim.clear_requests();
    // The body is longer than the error may quote: 320 characters arrive and 300 are kept.
    sim.queue(Route::Unknown, Reply::text(401, std::string(320, 'u')));
    auto denied = run_usage(args);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().display(), "OpenAI account usage HTTP 401: " + std::string(300, 'u'));
    EXPECT_EQ(sim.requests().size(), 1u);
    // The first report succeeds and the second is not JSON, so the error has to name the path of
    // the second. No third reply is needed because the command stops there.
    sim.queue(Route::Unknown, Reply::json(200, report));
    sim.queue(Route::Unknown, Reply::text(200, "not json"));
    auto garbled = run_usage(args);
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().display().rfind("JSON error at /organization/usage/audio_transcriptions: ", 0), 0u)
        << garbled.error().display();

    env.set("OPENAI_ADMIN_KEY", "  ");
    // Earlier requests are dropped, so the empty list checked below speaks for this call alone.
    sim.clear_requests();
    auto no_key = run_usage(args);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().display(), "missing OPENAI_ADMIN_KEY for account usage query");
    // The blank key is trimmed to nothing and counts as missing, which is noticed before anything
    // is sent.
    EXPECT_TRUE(sim.requests().empty());
    // The key never goes in the clear to a remote host.
    env.set("OPENAI_ADMIN_KEY", "sk-admin-test").set("OPENAI_USAGE_BASE_URL", "http://usage.example.test/v1");
    // The simulator's own address was accepted earlier in this test; the same plain scheme with a
    // remote host name is refused.
    auto clear = run_usage(args);
    ASSERT_FALSE(clear);
    EXPECT_NE(clear.error().display().find("OPENAI_USAGE_BASE_URL refused"), std::string::npos);
}

TEST_F(Housekeeping, EstimateCostReportsAndAlwaysSucceeds) {
    const fs::path video = dir / "silent clip.mp4";
    // Two seconds of generated picture without a sound track. The path contains a space, hence the
    // quotes for the shell.
    const std::string make = "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=10 -t 2 -pix_fmt yuv420p -y '" +
                             video.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const auto media = runtime::run_preflight(video);
    // Checks the clip itself first, so a bad clip is not mistaken for a fault in the command.
    ASSERT_GT(media.duration, 1.5);
    ASSERT_FALSE(media.has_audio);
    const auto r = run({"estimate-cost", video.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    // The expected text is built by the same library calls, which ties the command to them and
    // shows that "openai" is the default backend. The two searches that follow pin concrete
    // pieces, so an empty summary could not pass.
    EXPECT_EQ(r.out, runtime::preflight_summary_lines(runtime::preflight_decision(media, "openai")) + "\n");
    EXPECT_NE(r.out.find("视频:       silent clip.mp4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("openai backend"), std::string::npos) << r.out;

    // Even a video that does not exist gives a summary and exit code 0, and the chosen backend
    // still appears in it.
    const auto gone = run({"estimate-cost", (dir / "missing.mp4").string(), "--backend", "gemini"});
    EXPECT_EQ(gone.code, 0) << gone.err;
    EXPECT_NE(gone.out.find("gemini backend"), std::string::npos) << gone.out;
}

// The root is compared component by component: "/rx/a" begins with the letters of "/r" but does
// not lie under it, so it is shown whole. A trailing slash on the root changes nothing, and the
// root itself is shown as empty text.
TEST(CleanupPaths, RelativeDisplayByComponents) {
    const std::vector<std::tuple<fs::path, fs::path, std::string>> cases = {
        {"./a/b", ".", "a/b"},
        {"/r/a/annotate_cache", "/r", "a/annotate_cache"},
        {"/r/a", "/r/", "a"},
        {"/rx/a", "/r", "/rx/a"},
        {"/r", "/r", ""},
    };
    for (const auto& [path, root, shown] : cases) EXPECT_EQ(relative_display(path, root), shown) << path << " " << root;
}

TEST_F(Housekeeping, CleanupSelectsReportsAndDeletesCachesInsideTheRoot) {
    const fs::path root = dir / "tree";
    const fs::path old_cache = root / "a_output" / "annotate_cache";
    const fs::path new_cache = root / "deep" / "er" / "b_output" / "script_chunk_cache";
    // This file and the nested one below add up to the expected 1.5 MB. The nested folder bears a
    // cache name itself, but it belongs to the outer cache, and listing it too would count its
    // size twice.
    write_file(old_cache / "batch_000.json", std::string(1024 * 1024, 'x'));
    write_file(old_cache / "backfill_cache" / "inner.json", std::string(512 * 1024, 'y'));  // counted, not listed
    write_file(new_cache / "chunk.json", std::string(100, 'z'));
    // Stands for data that must survive: a folder with a cache name, reachable from the tree only
    // through a link.
    const fs::path outside = dir / "outside";
    write_file(outside / "backfill_cache" / "keep.json", "precious");
    write_file(outside / "big.bin", std::string(4 * 1024 * 1024, 'o'));
    // If the size followed this link, 4 MB would be added and the total would read 5.5 instead of
    // 1.5.
    fs::create_directory_symlink(outside / "big.bin", new_cache / "link-to-big");  // not followed for the size
    fs::create_directory_symlink(outside, root / "linked_output");               // leads out of the root
    // The ages are set last, because the files and links created above have renewed the folders'
    // times. The two values lie on either side of the default age limit: 40 days is selected and
    // 29.9 is not.
    set_age_days(old_cache, 40);
    set_age_days(new_cache, 29.9);

    // Without a cache flag the caches are not even scanned; the output is the lock count and a
    // hint.
    const auto hint = run({"cleanup", "--root", root.string()});
    EXPECT_EQ(hint.out, "scanning " + root.string() + "...\norphan locks: 0\n"
                        "add --caches to scan expired caches, or --all-caches to select all caches\n");

    const auto dry = run({"cleanup", "--root", root.string(), "--caches"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    // found=2 shows that the cache behind linked_output was not entered, and the total covers both
    // caches found, not just the selected one.
    EXPECT_EQ(dry.out, "scanning " + root.string() + "...\norphan locks: 0\n"
                       "cache dirs: found=2 selected=1 total_size_mb=1.5\n"
                       "  select a_output/annotate_cache (1.5 MB, age 40.0d)\n"
                       "dry-run: rerun with --apply to delete selected caches\n");
    EXPECT_TRUE(fs::exists(old_cache));

    // --all-caches overrides the age limit: with 9999 days neither cache would be old enough.
    const auto all = run({"cleanup", "--root", root.string(), "--all-caches", "--max-age-days", "9999", "--apply"});
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_NE(all.out.find("cache dirs: found=2 selected=2 total_size_mb=1.5\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("  delete deep/er/b_output/script_chunk_cache (0.0 MB, age 29.9d)\n"), std::string::npos)
        << all.out;
    EXPECT_TRUE(all.out.ends_with("cache dirs deleted: 2\n")) << all.out;
    EXPECT_FALSE(fs::exists(old_cache));
    EXPECT_FALSE(fs::exists(new_cache));
    // The links inside the tree are gone or untouched, but what they pointed to must be intact.
    EXPECT_EQ(read_file(outside / "backfill_cache" / "keep.json"), "precious");
    EXPECT_TRUE(fs::exists(outside / "big.bin"));
}

TEST_F(Housekeeping, CleanupListsOrphanLocksRelativeToTheRoot) {
    const fs::path root = dir / "tree";
    fs::create_directories(root / "x_output");
    // The start lies 600 seconds in the future, so the age is about minus ten minutes and has to
    // be shown as 0.0.
    ASSERT_TRUE(core::atomic_write_json(root / "x_output" / ".pipeline.lock",
                                        runtime::lock_info_to_json({4194303, core::now_unix_seconds() + 600,
                                                                    "/v/x.mp4", "h"})));
    // A precondition: if a process with this id were running, its lock would not be an orphan and
    // the counts below would be wrong.
    ASSERT_FALSE(runtime::pid_is_alive(4194303));
    const auto dry = run({"cleanup", "--root", root.string()});
    // The folder appears relative to the root, as x_output. No cache flag is given, so the output
    // ends with the lock part and no hint about caches.
    EXPECT_EQ(dry.out, "scanning " + root.string() + "...\norphan locks: 1\n"
                       "  x_output pid=4194303 elapsed=0.0m video=/v/x.mp4\n"
                       "dry-run: rerun with --apply to delete orphan locks\n");
    EXPECT_TRUE(fs::exists(root / "x_output" / ".pipeline.lock"));
    const auto applied = run({"cleanup", "--root", root.string(), "--apply"});
    EXPECT_TRUE(applied.out.ends_with("video=/v/x.mp4\norphan locks deleted: 1\n")) << applied.out;
    EXPECT_FALSE(fs::exists(root / "x_output" / ".pipeline.lock"));
    // A missing root yields zero counts instead of an error, for the cache scan too.
    const auto missing = run({"cleanup", "--root", (dir / "none").string(), "--caches"});
    EXPECT_EQ(missing.code, 0);
    EXPECT_NE(missing.out.find("cache dirs: found=0 selected=0 total_size_mb=0.0\n"), std::string::npos);
}

// A cache entry that is a link to a real folder inside the root: the link goes, the folder stays.
TEST_F(Housekeeping, CleanupDeletesLinkedCachesAsLinks) {
    const fs::path root = dir / "tree";
    write_file(root / "project_output" / "shot_annotations.json", "[]");
    fs::create_directories(root / "w");
    const fs::path link = root / "w" / "annotate_cache";
    // A relative target is resolved from the folder that holds the link, so from w this leads to
    // root/project_output, which is inside the root; a check on leaving the root would not stop
    // it.
    fs::create_directory_symlink("../project_output", link);
    // Walked from the link's own folder, so the link is reached before its target.
    std::vector<CacheDirEntry> caches;
    ASSERT_TRUE(walk_cache_dirs(root, root / "w", 0, true, caches));
    ASSERT_EQ(caches.size(), 1u);
    // The entry must hold the link's own path. With the resolved target in it, the deletion below
    // would hit the real project folder.
    EXPECT_EQ(caches[0].path, link);
    ASSERT_TRUE(delete_cache_dir(caches[0].path, root));
    // symlink_status looks at the link itself. A plain exists() follows links and would also be
    // false for a link left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read_file(root / "project_output" / "shot_annotations.json"), "[]");

    // Through the command: whatever the walk order, the target folder stays.
    fs::create_directory_symlink("../project_output", link);
    const auto applied = run({"cleanup", "--root", root.string(), "--all-caches", "--apply"});
    EXPECT_EQ(applied.code, 0) << applied.err;
    EXPECT_EQ(read_file(root / "project_output" / "shot_annotations.json"), "[]");
}

// Text from progress.json and runs.json can't steer the terminal; the files keep it as written.
TEST_F(Housekeeping, FileTextIsPrintedWithControlCharactersEscaped) {
    const fs::path w = dir / "w";
    // In a raw string these are still JSON escapes, so the file holds plain ASCII and the control
    // characters arise only when it is parsed. Filtering the raw bytes of the file would therefore
    // miss them.
    const std::string progress = R"({"stage": "layer1\u001b]0;owned\u0007", "pct": 5, "elapsed_seconds": 1, "eta_seconds": 0, "metadata": {}})";
    write_file(w / "progress.json", progress);
    const auto shown = run({"progress", w.string()});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, "layer1\\x1b]0;owned\\x07 5.0%\n");
    // The escaping belongs to the output alone; reading must not rewrite the stored text.
    EXPECT_EQ(read_file(w / "progress.json"), progress);

    const fs::path own = dir / "own_runs.json";
    // Covers ESC, the single-character control U+009B, a newline and a carriage return, each in a
    // different field.
    write_file(own, R"([{"status": "ok\u001b[2J", "video_name": "a\u009b1m.mp4", "finished_at": "x\ny", "output_dir": "/o\r"}])");
    // The escaped newline keeps the row on one line, and the column is padded by the escaped text,
    // 11 characters for the name, so the amounts still line up.
    EXPECT_EQ(run({"history", "--runs-file", own.string()}).out,
              "Run history: " + own.string() + "\n 1. ok\\x1b[2J a\\x9b1m.mp4               ¥   0.00 x\\x0ay\n    /o\\x0d\n");
}

// Ctrl-C while the preflight's ffprobe sleeps: the engine exits 130 and the probe goes with it.
TEST_F(Housekeeping, InterruptedEstimateLeavesNoProbeRunning) {
    const fs::path pid_file = dir / "probe.pid";
    // The script writes its id to a temporary name and then renames it, so the waiting test never
    // reads a half-written file. exec replaces the shell with sleep under the same id, so the
    // recorded number is that of the sleeping process.
    write_file(engine_root() / "bin" / "ffprobe", "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" +
                                                      pid_file.string() + ".tmp' '" + pid_file.string() +
                                                      "'\nexec sleep 300\n");
    fs::permissions(engine_root() / "bin" / "ffprobe", fs::perms::owner_all);
    write_file(dir / "v.mp4", "not really a video");
    Child engine({VELMORA_ENGINE_PATH, "estimate-cost", (dir / "v.mp4").string()});
    ASSERT_TRUE(engine.started());
    // Waits up to 20 seconds for the probe to report itself. A signal sent earlier could reach the
    // engine before there is a probe to clean up.
    for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t probe = static_cast<pid_t>(std::stol(read_file(pid_file)));
    ::kill(engine.pid(), SIGINT);
    const auto r = engine.finish();
    // 130 is the shell convention for an end by Ctrl-C: 128 plus signal number 2.
    EXPECT_EQ(r.code, 130) << r.err;
    std::string state = "?";
    // The probe's end may become visible a little after the engine's, so the check is repeated for
    // up to 5 seconds.
    for (int i = 0; i < 200; ++i) {
        const std::string stat = read_file("/proc/" + std::to_string(probe) + "/stat");
        // The state letter follows the command name, which stands in parentheses and may contain a
        // parenthesis itself, hence the search for the last one. From "12 (sleep) S 1" this takes
        // "S"; an empty text means that the process entry is gone.
        state = stat.empty() ? "" : stat.substr(stat.rfind(')') + 2, 1);
        // Z is a process that has ended but has not been reaped yet, which counts as stopped here.
        if (state.empty() || state == "Z") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(state.empty() || state == "Z") << "ffprobe " << probe << " still running";
    // Runs only when the check has failed, so that the 300-second sleep does not outlive the test.
    if (!state.empty() && state != "Z") ::kill(probe, SIGKILL);
}

// A progress.json that is a FIFO with no writer: an error naming it at once, not a hang.
TEST_F(Housekeeping, ProgressFromAFifoFailsAtOnce) {
    const fs::path w = dir / "w";
    fs::create_directories(w);
    // Opening a FIFO for reading normally blocks until someone opens it for writing, which never
    // happens here.
    ASSERT_EQ(::mkfifo((w / "progress.json").c_str(), 0600), 0);
    const auto r = run({"progress", w.string()});
    EXPECT_EQ(r.code, 1);
    // The message names the file type as the reason, so the command recognised the FIFO instead of
    // waiting for data from it.
    EXPECT_EQ(r.err, "error: I/O error at " + (w / "progress.json").string() + ": not a regular file\n");
}
