/*
 * Checks how usage records become a usage document, and how UsageTracker gathers records and
 * writes that document out. The first tests feed hand-built records, layer seconds and extra
 * numbers to build_usage_summary and inspect costs, rounding, layer grouping and provider totals.
 * The later ones drive a tracker through record, add_layer_seconds, record_throttle_stats and
 * finish, then read its files back. The rate variable and the clock are process-wide, so the
 * fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "velmora/core/clock.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/runtime/price.hpp"
#include "velmora/runtime/usage.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using core::Json;
using runtime::UsageRecord;
using runtime::UsageTracker;

namespace {

namespace fs = std::filesystem;

// Leaves api_calls at the constructor's 1, so the number of records equals the number of calls in
// the expectations below.
UsageRecord make_record(const std::string& layer, const std::string& model, std::uint64_t in, std::uint64_t out,
                        std::map<std::string, Json> meta = {}) {
    UsageRecord r(layer, model);
    r.input_tokens = in;
    r.output_tokens = out;
    r.metadata = std::move(meta);
    return r;
}

// Passes no start time and no video, and a fixed rate, so the result depends on neither the clock
// nor the rate variable.
Json summary(const std::vector<UsageRecord>& records, const runtime::LayerSeconds& seconds = {},
             const runtime::ExtraNumbers& extra = {}, double rate = 7.2) {
    return runtime::build_usage_summary(records, seconds, extra, std::nullopt, std::nullopt, rate);
}

class UsageEnv : public ::testing::Test {
protected:
    void SetUp() override {
        core::env_unset(runtime::kUsdToCnyEnv);
        core::env_unset(runtime::kPriceJsonEnv);
        core::env_unset(runtime::kPriceFileEnv);
    }
    // Undoes what the tests here change, the rate variable and the clock, so a fixed time or odd
    // rate does not leak into the next test.
    void TearDown() override {
        core::env_unset(runtime::kUsdToCnyEnv);
        core::set_clock({});
    }
    velmora::testsupport::TempDir tmp_;
    // Depends on tmp_ having been constructed first, so the two declarations must keep this order.
    fs::path dir_ = tmp_.path();
};

}  // namespace

TEST_F(UsageEnv, NewRecordAndRate) {
    // The clock must be set before the record is built, since the constructor takes the time
    // stamp. The 250 ms become the .25 in the expected seconds.
    core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250)); });
    const UsageRecord r("layer_1", "gpt-4o");
    EXPECT_EQ(r.api_calls, 1u);
    EXPECT_EQ(r.input_tokens + r.cached_input_tokens + r.output_tokens, 0u);
    EXPECT_EQ(r.audio_seconds, 0.0);
    EXPECT_TRUE(r.metadata.empty());
    EXPECT_DOUBLE_EQ(r.created_at_unix, 1'700'000'000.25);

    struct Case {
        std::optional<std::string> value;
        double rate;
    };
    // Unset, empty, non-numeric and space-led values fall back to 7.2, but a negative number is
    // accepted as given.
    const Case cases[] = {{std::nullopt, 7.2}, {"", 7.2}, {" 6.9", 7.2}, {"6.9", 6.9}, {"-1", -1.0}, {"abc", 7.2}};
    for (const auto& c : cases) {
        if (c.value) ASSERT_TRUE(core::env_set(runtime::kUsdToCnyEnv, *c.value));
        else core::env_unset(runtime::kUsdToCnyEnv);
        EXPECT_EQ(runtime::usd_to_cny_rate(), c.rate) << c.value.value_or("<unset>");
    }
}

TEST_F(UsageEnv, EmptySummaryShape) {
    const Json doc = runtime::build_usage_summary({}, {}, {}, std::nullopt, std::string("ep01.mp4"), 7.2);
    const std::set<std::string> keys = {"video", "timestamp", "elapsed_seconds", "usd_to_cny_rate", "note",
                                        "pricing_note", "pricing", "total", "records"};
    std::set<std::string> got;
    for (auto it = doc.begin(); it != doc.end(); ++it) got.insert(it.key());
    // Comparing the full key set also proves what is left out: with no records there is no layer,
    // by_provider or status key.
    EXPECT_EQ(got, keys);
    EXPECT_EQ(doc["video"], "ep01.mp4");
    EXPECT_TRUE(doc["elapsed_seconds"].is_null());
    EXPECT_EQ(doc["records"], Json::array());
    EXPECT_EQ(doc["total"]["cost_usd"], 0.0);
    EXPECT_EQ(doc["total"]["api_calls"], 0u);
    EXPECT_FALSE(doc["total"].contains("downgrade"));
    EXPECT_EQ(doc["pricing"]["model_families"], Json::array({"Gemini", "OpenAI", "Whisper"}));
    EXPECT_EQ(doc["pricing"]["unit"], "USD per 1M tokens; audio is USD per minute");
    EXPECT_EQ(doc["note"], "估算值,与 OpenAI Dashboard 实际值可能差异; 优先使用 records[] 复算");

    const Json timed = runtime::build_usage_summary({}, {}, {}, core::now_unix_seconds() - 12.34, std::nullopt, 7.2);
    EXPECT_TRUE(timed["video"].is_null());
    // Just a lower bound, because real time passes between the two clock readings; 12.34 rounds to
    // 12.3 at one decimal.
    EXPECT_GE(timed["elapsed_seconds"].get<double>(), 12.3);
}

// Covers the model choice, the downgrade counts, the gathering of sub-layers and the layers that
// get no object of their own. Gemini and OpenAI both have two calls in layer_1, and the tie goes
// to the one that got to two first.
TEST_F(UsageEnv, LayerObjects) {
    // Models A, B, B, A: B reached the top count first.
    std::vector<UsageRecord> records = {
        make_record("layer_1", "gpt-4o", 1000, 100),
        make_record("layer_1", "gemini-2.5-flash", 1000, 100),
        make_record("layer_1", "gemini-2.5-flash", 1000, 100),
        make_record("layer_1", "gpt-4o", 1000, 100),
        make_record("layer_0", "gpt-4o", 0, 0),
        make_record("layer_2_script", "gpt-4o", 10, 20),
        make_record("layer_2", "gpt-4o-mini", 10, 20),
        make_record("layer_3_refine", "gpt-4o", 7, 7),
    };
    records[0].cached_input_tokens = 400;
    // The presence of the key marks a downgrade, so even this null counts; with "gpt-5" below that
    // makes 2 downgraded calls.
    records[1].metadata["downgraded_from"] = nullptr;
    records[2].metadata["rate_limit_hits"] = 3;
    records[3].metadata["rate_limit_hits"] = -2;  // counts 0
    records[3].metadata["downgraded_from"] = "gpt-5";
    records[0].metadata["rate_limit_hits"] = 1.5;  // counts 0
    // Extra numbers are keyed by layer name plus event name, and the layer part is cut off in the
    // output. So layer_2_script_waits appears as script_waits under layer_2 and as waits under
    // layer_2_script.
    const Json doc = summary(records, {{"layer_2_csv", 0.0}, {"layer_1", 2.25}, {"layer_3_refine", 5.0}},
                             {{"layer_1_throttle_rpm", 60}, {"layer_2_script_waits", 4}, {"layer_3_refine_x", 1}});

    const Json& l1 = doc["layer_1"];
    EXPECT_EQ(l1["model"], "Gemini");
    EXPECT_EQ(l1["api_calls"], 4u);
    EXPECT_EQ(l1["input_tokens"], 4000u);
    EXPECT_EQ(l1["cached_input_tokens"], 400u);
    EXPECT_EQ(l1["output_tokens"], 400u);
    // The hits add up to 3 because the -2 and the 1.5 both count as 0; neither is subtracted or
    // cut down to 1.
    EXPECT_EQ(l1["downgrade"], (Json{{"model_downgraded_calls", 2}, {"rate_limit_hits", 3}}));
    EXPECT_EQ(l1["elapsed_seconds"], 2.3);  // half away from zero
    EXPECT_EQ(l1["events"], (Json{{"throttle_rpm", 60}}));

    // No tokens and no audio: only the model and money keys.
    EXPECT_EQ(doc["layer_0"], (Json{{"model", "OpenAI"}, {"api_calls", 1}, {"cost_usd", 0.0}, {"cost_cny", 0.0}}));

    // layer_2 gathers layer_2 and every layer_2_* record and event; the sub-layer only its own.
    EXPECT_EQ(doc["layer_2"]["api_calls"], 2u);
    EXPECT_EQ(doc["layer_2"]["input_tokens"], 20u);
    EXPECT_EQ(doc["layer_2"]["events"], (Json{{"script_waits", 4}}));
    EXPECT_EQ(doc["layer_2_script"]["api_calls"], 1u);
    EXPECT_EQ(doc["layer_2_script"]["events"], (Json{{"waits", 4}}));
    EXPECT_FALSE(doc.contains("layer_2_analysis"));
    // Seconds but no records: only elapsed_seconds.
    EXPECT_EQ(doc["layer_2_csv"], (Json{{"elapsed_seconds", 0.0}}));
    // Layers outside the six names show only in the totals and records.
    EXPECT_FALSE(doc.contains("layer_3_refine"));
    EXPECT_EQ(doc["total"]["api_calls"], 8u);
    // 4000 from layer_1, 10 each from layer_2_script and layer_2, and 7 from layer_3_refine, which
    // has no object of its own.
    EXPECT_EQ(doc["total"]["input_tokens"], 4027u);
    EXPECT_EQ(doc["records"].size(), 8u);
    EXPECT_EQ(doc["records"][2]["index"], 3u);
    EXPECT_EQ(doc["records"][2]["model"], "Gemini");
}

// A provider in the metadata is trimmed and lower-cased, so " DeepSeek " lands under deepseek.
// Without a usable one the model name decides, and that check is case-sensitive:
// "Gemini-2.5-flash" falls through to openai.
TEST_F(UsageEnv, ProvidersAndRecordMetadata) {
    std::vector<UsageRecord> records = {
        make_record("layer_1", "gemini-2.5-flash", 100, 0),
        make_record("layer_1", "Gemini-2.5-flash", 100, 0),
        make_record("layer_1", "gpt-4o", 100, 0, {{"provider", " DeepSeek "}}),
        make_record("layer_1", "gpt-4o", 100, 0, {{"provider", nullptr}}),
        make_record("layer_1", "whisper-1", 0, 0,
                    {{"Actual_Model", "gpt-4o-mini"},
                     {"provider", "openai"},
                     {"fallback_from", "whisper-1"},
                     {"downgraded_from", 7},
                     {"rate_limit_hits", 2},
                     {"note", "gpt-4o"}}),
    };
    records[4].audio_seconds = 90.0;
    const Json doc = summary(records);
    const Json& by = doc["by_provider"];
    EXPECT_EQ(by["gemini"]["api_calls"], 1u);
    EXPECT_EQ(by["openai"]["api_calls"], 3u);  // Gemini-… (capitalised), null provider, and "openai"
    EXPECT_EQ(by["deepseek"]["api_calls"], 1u);
    // 90 audio seconds are 1.5 minutes; the single record further down costs 0.009, which is 0.006
    // USD per minute.
    EXPECT_EQ(by["openai"]["audio_minutes"], 1.5);
    EXPECT_FALSE(by["openai"].contains("cached_input_tokens"));
    EXPECT_EQ(by.size(), 3u);

    // In the output, metadata values that name models or providers are reduced to family names,
    // and the number 7 becomes the text "7". The note also holds a model name but stays as
    // written.
    const Json& meta = doc["records"][4]["metadata"];
    EXPECT_EQ(meta["Actual_Model"], "OpenAI");
    EXPECT_EQ(meta["provider"], "OpenAI");
    EXPECT_EQ(meta["fallback_from"], "Whisper");
    EXPECT_EQ(meta["downgraded_from"], "7");
    EXPECT_EQ(meta["rate_limit_hits"], 2);
    EXPECT_EQ(meta["note"], "gpt-4o");
    EXPECT_EQ(doc["records"][4]["audio_seconds"], 90.0);
    EXPECT_EQ(doc["records"][4]["cost_usd"], 0.009);
    // Empty metadata leaves the key out instead of writing an empty object.
    EXPECT_FALSE(doc["records"][0].contains("metadata"));
}

TEST_F(UsageEnv, ProviderCnySumsPerRecordWhileTotalsConvertTheSum) {
    // 0.01 + 0.44 USD at 7.1: per record 0.071 + 3.124 = 3.195 -> 3.20, but (0.45) x 7.1 =
    // 3.1949999… -> 3.19. Both figures are kept as computed.
    const std::vector<UsageRecord> records = {make_record("layer_1", "gpt-4o", 4000, 0),
                                              make_record("layer_1", "gpt-4o", 0, 44000)};
    // 4000 input tokens give the 0.01 USD and 44,000 output tokens the 0.44. Forcing the two yuan
    // figures to agree would change one of the sums on purpose kept apart here.
    const Json doc = summary(records, {}, {}, 7.1);
    EXPECT_EQ(doc["by_provider"]["openai"]["cost_cny"], 3.2);
    EXPECT_EQ(doc["total"]["cost_cny"], 3.19);
    EXPECT_EQ(doc["layer_1"]["cost_cny"], 3.19);
    EXPECT_EQ(doc["total"]["cost_usd"], 0.45);
}

// Values such as 0.125, 0.25 and 0.0625 are exact in binary, so they are true ties. Something like
// 0.15 would not test the tie rule, as its stored value is already off the midpoint.
TEST_F(UsageEnv, RoundingIsHalfAwayFromZero) {
    // 0.125 USD (50,000 gpt-4o input tokens) at rate 1: ties-to-even would give 0.12.
    UsageRecord r = make_record("layer_1", "gpt-4o", 50'000, 0);
    r.audio_seconds = 0.0625;
    const Json doc = summary({r}, {{"layer_1", 0.25}}, {}, 1.0);
    EXPECT_EQ(doc["layer_1"]["cost_cny"], 0.13);
    EXPECT_EQ(doc["total"]["cost_cny"], 0.13);
    EXPECT_EQ(doc["layer_1"]["elapsed_seconds"], 0.3);
    EXPECT_EQ(doc["records"][0]["audio_seconds"], 0.063);
    // Negative ties must move away from zero too: rounding half up would give -0.2 here.
    const Json neg = summary({}, {{"layer_1", -0.25}}, {}, 1.0);
    EXPECT_EQ(neg["layer_1"]["elapsed_seconds"], -0.3);
}

// NaN passes through the yuan sums unchanged and turns into null when the document is written as
// JSON. A reader therefore sees an unknown amount, not a cost of zero, and the dollar figures are
// unaffected.
TEST_F(UsageEnv, NonNumericRateNullsYuanOnly) {
    const Json doc = summary({make_record("layer_1", "gpt-4o", 8000, 3000)}, {}, {}, NAN);
    const std::string text = core::to_json_pretty(doc);
    EXPECT_TRUE(doc["layer_1"]["cost_cny"].is_number());  // NaN in memory ...
    EXPECT_NE(text.find("\"cost_cny\": null"), std::string::npos);  // ... null on disk
    EXPECT_EQ(text.find("\"cost_cny\": 0"), std::string::npos);
    EXPECT_EQ(doc["layer_1"]["cost_usd"], 0.05);
    EXPECT_NE(text.find("\"usd_to_cny_rate\": null"), std::string::npos);
}

TEST_F(UsageEnv, TrackerSecondsAndThrottleStats) {
    UsageTracker t;
    // A negative duration is ignored yet reported as success, and it creates no entry; zero does
    // create one, so a layer that took no time still shows up.
    ASSERT_TRUE(t.add_layer_seconds("layer_1", -1.0));
    EXPECT_TRUE(t.layer_seconds.empty());
    ASSERT_TRUE(t.add_layer_seconds("layer_1", 0.0));
    EXPECT_EQ(t.layer_seconds.at("layer_1"), 0.0);
    ASSERT_TRUE(t.add_layer_seconds("layer_1", 1.5));
    ASSERT_TRUE(t.add_layer_seconds("layer_1", 2.0));
    EXPECT_EQ(t.layer_seconds.at("layer_1"), 3.5);

    ASSERT_TRUE(t.record_throttle_stats("layer_1", {{"rpm", 60}, {"mode", "burst"}, {"none", nullptr}, {"wait", 1.25}}));
    EXPECT_EQ(t.extra, (runtime::ExtraNumbers{{"layer_1_throttle_rpm", 60}, {"layer_1_throttle_wait", 1.25}}));
    // Throttle numbers replace the earlier value, 60 becoming 30, while layer seconds add up. Text
    // and null stats are skipped.
    ASSERT_TRUE(t.record_throttle_stats("layer_1", {{"rpm", 30}}));
    EXPECT_EQ(t.extra.at("layer_1_throttle_rpm"), 30);
}

// Follows the calls of a whole stage with no live path and no start time set, so no live file
// appears and the elapsed time is null.
TEST_F(UsageEnv, TrackerDrivenLikeAStageWritesItsUsageFile) {
    UsageTracker t;
    EXPECT_EQ(t.status, "idle");
    ASSERT_TRUE(t.record(make_record("layer_1", "gpt-4o", 8000, 3000, {{"provider", "openai"}, {"rate_limit_hits", 1}})));
    ASSERT_TRUE(t.record(make_record("layer_1", "gpt-4o-mini", 2000, 500, {{"provider", "openai"}})));
    ASSERT_TRUE(t.record_throttle_stats("layer_1", {{"rpm", 60}, {"requests_sent", 2}, {"total_wait_time_s", 0.5}}));
    ASSERT_TRUE(t.add_layer_seconds("layer_1", 12.34));
    const fs::path file = dir_ / "usage.annotate-native.json";
    auto written = t.finish(file, std::nullopt, std::string("finished"));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_FALSE(fs::exists(dir_ / "usage.live.json"));

    const auto doc = core::read_json_checked(file);
    ASSERT_TRUE(doc);
    // The returned document must match the file, so callers can use it without reading the file
    // again.
    EXPECT_EQ(*doc, *written);
    EXPECT_EQ((*doc)["status"], "finished");
    EXPECT_FALSE(doc->contains("error_code"));
    EXPECT_TRUE((*doc)["video"].is_null());
    EXPECT_TRUE((*doc)["elapsed_seconds"].is_null());
    const Json& l1 = (*doc)["layer_1"];
    EXPECT_EQ(l1["model"], "OpenAI");
    EXPECT_EQ(l1["api_calls"], 2);
    EXPECT_EQ(l1["elapsed_seconds"], 12.3);
    EXPECT_EQ(l1["events"], (Json{{"throttle_requests_sent", 2}, {"throttle_rpm", 60}, {"throttle_total_wait_time_s", 0.5}}));
    // One rate-limit hit is enough for the downgrade object to appear, with the other count shown
    // as 0.
    EXPECT_EQ(l1["downgrade"], (Json{{"model_downgraded_calls", 0}, {"rate_limit_hits", 1}}));
    // 0.05 + (0.0003 + 0.0003) USD
    EXPECT_EQ((*doc)["total"]["cost_usd"], 0.0506);
    // 0.0506 x 7.2 = 0.36432, kept to two decimals in totals; the single record below keeps four,
    // 0.0006 x 7.2 = 0.00432 giving 0.0043.
    EXPECT_EQ((*doc)["total"]["cost_cny"], 0.36);
    EXPECT_EQ((*doc)["total"]["input_tokens"], 10000);
    EXPECT_EQ((*doc)["by_provider"]["openai"]["output_tokens"], 3500);
    EXPECT_EQ((*doc)["records"][1]["cost_usd"], 0.0006);
    EXPECT_EQ((*doc)["records"][1]["cost_cny"], 0.0043);
    EXPECT_EQ((*doc)["records"][0]["metadata"]["provider"], "OpenAI");
    EXPECT_EQ(t.status, "finished");
}

// Calls finish repeatedly on one tracker to show how the target is told apart as file or folder,
// and that status and error code carry over from one call to the next.
TEST_F(UsageEnv, TrackerFinishTargetsAndStatus) {
    UsageTracker t;
    ASSERT_TRUE(t.record(make_record("layer_1", "gpt-4o", 1, 1)));
    // A name without an extension is a folder, created with its parents.
    auto doc = t.finish(dir_ / "a" / "b", std::string("ep01.mp4"));
    ASSERT_TRUE(doc) << doc.error().display();
    ASSERT_TRUE(fs::is_regular_file(dir_ / "a" / "b" / "usage.json"));
    EXPECT_EQ((*doc)["video"], "ep01.mp4");
    EXPECT_EQ((*doc)["status"], "finished");

    // An existing folder, even one named like a file.
    fs::create_directories(dir_ / "run.d");
    // The folder has to exist beforehand; its name has an extension, which would otherwise mark it
    // as a file.
    ASSERT_TRUE(t.finish(dir_ / "run.d"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "run.d" / "usage.json"));

    // No status given: a failed tracker stays failed; an error code sticks.
    t.status = "failed";
    doc = t.finish(dir_ / "usage.x.json", std::nullopt, std::nullopt, std::string("OPENAI_QUOTA"));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["status"], "failed");
    EXPECT_EQ((*doc)["error_code"], "OPENAI_QUOTA");
    // An empty error code does not clear the stored one.
    doc = t.finish(dir_ / "usage.y.json", std::nullopt, std::nullopt, std::string(""));
    EXPECT_EQ((*doc)["error_code"], "OPENAI_QUOTA");

    // A file where the folder should go.
    std::ofstream(dir_ / "blocker") << "x";
    doc = t.finish(dir_ / "blocker" / "sub");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, core::ErrorKind::Io);
    // The error carries the requested target, not the blocking file above it.
    EXPECT_EQ(doc.error().path, dir_ / "blocker" / "sub");
}

// While a live path is set, record and add_layer_seconds each rewrite the live file, so it can be
// read between steps.
TEST_F(UsageEnv, LiveFileFollowsTheTracker) {
    UsageTracker t;
    t.live_path = dir_ / "usage.live.json";
    t.start_time = core::now_unix_seconds();
    t.video = "ep01.mp4";
    ASSERT_TRUE(t.record(make_record("layer_0", "gpt-4o", 10, 10)));
    auto live = core::read_json_checked(*t.live_path);
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["status"], "running");
    EXPECT_EQ((*live)["video"], "ep01.mp4");
    EXPECT_TRUE((*live)["elapsed_seconds"].is_number());
    EXPECT_EQ((*live)["records"].size(), 1u);

    // Setting the field writes nothing by itself; the code reaches the file with the next tracker
    // call.
    t.error_code = "UNKNOWN";
    ASSERT_TRUE(t.add_layer_seconds("layer_0", 1.0));
    live = core::read_json_checked(*t.live_path);
    EXPECT_EQ((*live)["error_code"], "UNKNOWN");
    EXPECT_EQ((*live)["layer_0"]["elapsed_seconds"], 1.0);

    // finish writes the same document to both files.
    auto doc = t.finish(dir_ / "usage.stage-native.json", std::nullopt, std::string("finished"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(*core::read_json_checked(*t.live_path), *doc);
    EXPECT_TRUE((*doc)["video"].is_null());  // the video given to finish, not the tracker's

    // A live path that cannot be written fails record() but keeps the record.
    t.live_path = dir_ / "usage.stage-native.json" / "live.json";
    EXPECT_FALSE(t.record(make_record("layer_0", "gpt-4o", 1, 1)));
    // The failure concerns the live copy alone; a caller that recorded the same call again would
    // count it twice.
    EXPECT_EQ(t.records.size(), 2u);
    // ... while finish ignores a failed live copy.
    EXPECT_TRUE(t.finish(dir_ / "usage.other-native.json"));
}
