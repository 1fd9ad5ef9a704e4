/*
 * Exercises how usage sidecars from separate stages are combined into one usage.json. Small cases
 * first pin the number arithmetic and the merging of a single layer; the folder tests then write
 * sidecars into a temporary directory, run merge_native_usage on it and read the result back from
 * disk. Several tests merge again over the previous output, so the order of writes and merges
 * inside a test matters. The last tests cover the read side, where load_usage_summary picks one
 * source by preference and sidecar_usage_totals adds the sidecars up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/runtime/price.hpp"
#include "velmora/runtime/usage.hpp"
#include "velmora/runtime/usage_merge.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using core::Json;
using runtime::add_usage_numbers;

namespace {

namespace fs = std::filesystem;

// Clears the rate and price variables before each test, because the expected 7.2 rate and the
// model costs would shift if the calling shell had set them.
class MergeDir : public ::testing::Test {
protected:
    void SetUp() override {
        core::env_unset(runtime::kUsdToCnyEnv);
        core::env_unset(runtime::kPriceJsonEnv);
        core::env_unset(runtime::kPriceFileEnv);
    }

    // A fatal assertion in a helper ends just the helper, so after a failed write the test body
    // still runs on and may report follow-up failures.
    void write(const std::string& name, const Json& doc) { ASSERT_TRUE(core::atomic_write_json(dir_ / name, doc)); }
    // The temporary stream closes at the end of the statement, so the text has reached the file
    // before the next merge reads it.
    void write_text(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    Json merged() {
        auto doc = core::read_json_checked(dir_ / "usage.json");
        // EXPECT rather than ASSERT, because a fatal assertion needs a void function; a failed
        // read then yields a null document.
        EXPECT_TRUE(doc);
        return doc ? *doc : Json();
    }
    // The merged document without what legitimately changes between two runs.
    Json stable(Json doc) {
        // The document came in by value, so the caller's copy keeps its timestamp.
        doc.erase("timestamp");
        return doc;
    }
    velmora::testsupport::TempDir tmp_;
    // Initialised from tmp_, so it has to stay declared after it.
    fs::path dir_ = tmp_.path();
};

// Builds a one-layer sidecar whose total, layer and openai entry share the same cost_usd, so
// merged figures can be worked out by adding the arguments. The model under by_provider is there
// to show that merging drops it.
Json sidecar(double usd, double cny, std::uint64_t in, std::uint64_t out, const char* layer = "layer_1") {
    return Json{{"status", "finished"},
                {"total", {{"cost_usd", usd}, {"cost_cny", cny}, {"input_tokens", in}, {"output_tokens", out}}},
                {layer, {{"model", "OpenAI"}, {"api_calls", 1}, {"cost_usd", usd}, {"events", {{"throttle_rpm", 60}}}}},
                {"by_provider", {{"openai", {{"cost_usd", usd}, {"api_calls", 1}, {"model", "x"}}}}},
                {"records", Json::array({Json{{"index", 1}, {"layer", layer}}})}};
}

}  // namespace

TEST(UsageNumbers, IntegersStayIntegers) {
    struct Case {
        Json target, source, expected;
    };
    // Two non-negative integers add up as an integer while the sum fits in 64 bits; otherwise the
    // result is a float rounded to six places. So 100 + 250 gives 350, UINT64_MAX + 1 becomes 2^64
    // as a float, and 0.1 + 0.2 loses its binary tail and gives 0.3.
    const Case cases[] = {
        {{{"n", 100}}, {{"n", 250}}, {{"n", 350}}},
        {{{"x", 0.1}}, {{"x", 0.2}}, {{"x", 0.3}}},
        {{{"x", 1.5}}, {{"x", 1}}, {{"x", 2.5}}},
        {Json::object(), {{"x", 0.12345678}}, {{"x", 0.123457}}},  // even the first value is rounded
        {Json::object(), {{"n", 7}}, {{"n", 7}}},
        {{{"n", -3}}, {{"n", 5}}, {{"n", 2.0}}},                  // a negative makes it a float
        {{{"n", 2}}, {{"n", 2.0}}, {{"n", 4.0}}},
        {{{"n", "text"}}, {{"n", 2}}, {{"n", 2.0}}},              // non-number target counts as 0.0
        {{{"n", UINT64_MAX}}, {{"n", 1}}, {{"n", 18446744073709551616.0}}},
        // Not carried: non-numbers, model, events.
        {Json::object(),
         {{"model", "OpenAI"}, {"events", {{"a", 1}}}, {"downgrade", {{"rate_limit_hits", 1}}}, {"s", "x"}, {"b", true}},
         Json::object()},
        {{{"x", 0.0000004}}, {{"x", 0.0000001}}, {{"x", 0.000001}}},  // half away from zero
    };
    for (const auto& c : cases) {
        Json target = c.target;
        add_usage_numbers(target, c.source);
        // Compared as text because Json equality treats 2 and 2.0 as equal, which would hide a
        // change of number type.
        EXPECT_EQ(core::to_json_compact(target), core::to_json_compact(c.expected))
            << core::to_json_compact(c.target) << " + " << core::to_json_compact(c.source);
    }
}

// An explicit null model counts as the first one, so the later "Gemini" does not replace it.
// Numeric events add up, 60 + 30 = 90, while the text event mode is dropped.
TEST(UsageNumbers, LayerMergeKeepsFirstModelAndAddsEvents) {
    Json target = Json::object();
    runtime::merge_usage_layer(target, {{"model", nullptr}, {"api_calls", 1}, {"events", {{"rpm", 60}, {"mode", "x"}}}});
    runtime::merge_usage_layer(target, {{"model", "Gemini"}, {"api_calls", 2}, {"events", {{"rpm", 30}}}});
    EXPECT_EQ(target, (Json{{"model", nullptr}, {"api_calls", 3}, {"events", {{"rpm", 90}}}}));

    // Here the first source has no model key at all, which leaves the place open for the second
    // source to fill.
    Json fresh = Json::object();
    runtime::merge_usage_layer(fresh, {{"api_calls", 1}});
    runtime::merge_usage_layer(fresh, {{"model", "Gemini"}});
    EXPECT_EQ(fresh["model"], "Gemini");  // a layer present in a later source only takes that one's model
}

TEST_F(MergeDir, NothingToMerge) {
    const auto result = runtime::merge_native_usage(dir_, std::nullopt, "finished");
    // An empty folder is a success holding an empty optional, which callers must tell apart from
    // an error.
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_FALSE(fs::exists(dir_ / "usage.json"));
}

TEST_F(MergeDir, SingleSidecar) {
    Json sc = sidecar(0.1234567, 0.8888888, 1000, 200, "layer_2_script");
    // Duplicate indexes and a bare 5 show that the old numbers are ignored and that positions
    // alone decide the new ones.
    sc["records"] = Json::array({Json{{"index", 9}}, 5, Json{{"index", 9}}});
    write("usage.script-native.json", sc);
    const auto result = runtime::merge_native_usage(dir_, std::string("/videos/ep01.mp4"), "failed");
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, dir_ / "usage.json");

    const Json doc = merged();
    EXPECT_EQ(doc["source"], "native-sidecar-merge");
    // The status passed to the merge wins at the top level; the sidecar's own "finished" survives
    // in its native_sidecars entry.
    EXPECT_EQ(doc["status"], "failed");
    EXPECT_EQ(doc["video"], "/videos/ep01.mp4");
    EXPECT_EQ(doc["usd_to_cny_rate"], 7.2);
    EXPECT_EQ(doc["total"], (Json{{"cost_usd", 0.123457}, {"cost_cny", 0.888889}, {"input_tokens", 1000}, {"output_tokens", 200}}));
    EXPECT_EQ(doc["layer_2_script"]["events"]["throttle_rpm"], 60);
    EXPECT_EQ(doc["layer_2_script"]["model"], "OpenAI");
    EXPECT_EQ(doc["by_provider"], (Json{{"openai", {{"cost_usd", 0.123457}, {"api_calls", 1}}}}));
    // Records renumbered; a non-object keeps its place and uses up its number.
    EXPECT_EQ(doc["records"], (Json::array({Json{{"index", 1}}, 5, Json{{"index", 3}}})));
    ASSERT_EQ(doc["native_sidecars"].size(), 1u);
    EXPECT_EQ(doc["native_sidecars"][0]["file"], "usage.script-native.json");
    EXPECT_EQ(doc["native_sidecars"][0]["status"], "finished");
    // The listed total is the sidecar's own, unrounded 0.1234567, whereas the merged total above
    // holds 0.123457.
    EXPECT_EQ(doc["native_sidecars"][0]["total"], sc["total"]);
    EXPECT_FALSE(doc.contains("pre_merge_usage"));
    EXPECT_EQ(doc["pricing"]["model_families"], Json::array({"Gemini", "OpenAI", "Whisper"}));
}

// A usage.json that exists before the first merge is treated as one more source, listed ahead of
// the sidecars, and kept whole under pre_merge_usage. That copy lets later merges start from the
// original figures instead of the already merged ones.
TEST_F(MergeDir, LegacyUsageFoldedInAndMergeIsIdempotent) {
    Json legacy = sidecar(1.0, 7.2, 5000, 1000, "layer_0");
    legacy.erase("status");
    write("usage.json", legacy);
    write("usage.annotate-native.json", sidecar(0.5, 3.6, 1000, 200));
    write("usage.refine-native.json", sidecar(0.25, 1.8, 500, 100, "layer_3_refine"));

    ASSERT_TRUE(runtime::merge_native_usage(dir_, std::nullopt, "finished"));
    const Json first = merged();
    // 1.0 + 0.5 + 0.25 USD, and 5000 + 1000 + 500 input tokens.
    EXPECT_EQ(first["total"], (Json{{"cost_usd", 1.75}, {"cost_cny", 12.6}, {"input_tokens", 6500}, {"output_tokens", 1300}}));
    EXPECT_EQ(first["pre_merge_usage"], legacy);
    const Json& sidecars = first["native_sidecars"];
    ASSERT_EQ(sidecars.size(), 3u);
    EXPECT_EQ(sidecars[0]["file"], "usage.json");
    // The legacy document had its status erased, so its entry shows null rather than a made-up
    // value.
    EXPECT_TRUE(sidecars[0]["status"].is_null());
    EXPECT_EQ(sidecars[1]["file"], "usage.annotate-native.json");
    EXPECT_EQ(sidecars[2]["file"], "usage.refine-native.json");
    EXPECT_TRUE(first.contains("layer_0") && first.contains("layer_1") && first.contains("layer_3_refine"));
    EXPECT_EQ(first["records"].size(), 3u);
    EXPECT_EQ(first["records"][2]["index"], 3);
    EXPECT_EQ(first["by_provider"]["openai"]["api_calls"], 3);

    // Again over the unchanged folder: same figures, the legacy document counted once.
    ASSERT_TRUE(runtime::merge_native_usage(dir_, std::nullopt, "finished"));
    EXPECT_EQ(stable(merged()), stable(first));

    // A new sidecar: the earlier merged figures are not counted, the legacy one still once.
    write("usage.backfill-native.json", sidecar(0.125, 0.9, 10, 1, "layer_1_6_backfill"));
    ASSERT_TRUE(runtime::merge_native_usage(dir_, std::nullopt, "finished"));
    const Json third = merged();
    // 1.75 + 0.125; adding the new sidecar to the previous merged total on top of its sources
    // would give 3.625.
    EXPECT_EQ(third["total"]["cost_usd"], 1.875);
    EXPECT_EQ(third["total"]["input_tokens"], 6510);
    EXPECT_EQ(third["native_sidecars"].size(), 4u);
    EXPECT_EQ(third["native_sidecars"][2]["file"], "usage.backfill-native.json");  // fixed sidecar order
    EXPECT_EQ(third["pre_merge_usage"], legacy);
}

// With no legacy document there is no pre_merge_usage to fall back on, yet the second merge must
// still recognise usage.json as earlier output. Counting it as a source would turn 0.3 USD into
// 0.6.
TEST_F(MergeDir, RepeatedMergeWithoutLegacyDocument) {
    write("usage.annotate-native.json", sidecar(0.1, 0.72, 100, 10));
    write("usage.script-native.json", sidecar(0.2, 1.44, 250, 20, "layer_2_script"));
    ASSERT_TRUE(runtime::merge_native_usage(dir_, std::nullopt, "finished"));
    const Json first = merged();
    EXPECT_EQ(core::to_json_compact(first["total"]),
              R"({"cost_cny":2.16,"cost_usd":0.3,"input_tokens":350,"output_tokens":30})");
    ASSERT_TRUE(runtime::merge_native_usage(dir_, std::nullopt, "finished"));
    EXPECT_EQ(core::to_json_pretty(stable(merged())), core::to_json_pretty(stable(first)));
    EXPECT_FALSE(first.contains("pre_merge_usage"));
}

// An unreadable source fails the whole merge and leaves usage.json as it was, absent in the first
// half and holding the broken text in the second, so figures are not published from part of the
// sources.
TEST_F(MergeDir, BrokenSourcesStopTheMerge) {
    write("usage.annotate-native.json", sidecar(0.1, 0.72, 100, 10));
    write_text("usage.script-native.json", "{\"total\": ");
    auto result = runtime::merge_native_usage(dir_, std::nullopt, "finished");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(result.error().path, dir_ / "usage.script-native.json");
    EXPECT_FALSE(fs::exists(dir_ / "usage.json"));

    fs::remove(dir_ / "usage.script-native.json");
    write_text("usage.json", "not json");
    result = runtime::merge_native_usage(dir_, std::nullopt, "finished");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().path, dir_ / "usage.json");
    EXPECT_EQ(*core::read_text_file(dir_ / "usage.json"), "not json");

    // Sources of the wrong shape contribute nothing and are no error.
    write("usage.json", Json::array({1, 2}));
    // Valid JSON with the wrong types in total, layer and records, as opposed to the unparsable
    // text above.
    write("usage.annotate-native.json", Json{{"total", 5}, {"layer_1", "x"}, {"records", Json::object()}});
    ASSERT_TRUE(runtime::merge_native_usage(dir_, std::nullopt, "finished"));
    const Json doc = merged();
    EXPECT_EQ(doc["total"], Json::object());
    EXPECT_EQ(doc["records"], Json::array());
    EXPECT_EQ(doc["native_sidecars"], Json::array());
    // Although the array adds nothing to the figures, it is still preserved, so the merge does not
    // destroy what was there.
    EXPECT_EQ(doc["pre_merge_usage"], Json::array({1, 2}));
    EXPECT_FALSE(doc.contains("layer_1") || doc.contains("by_provider"));
}

// Uses files written by the real tracker instead of hand-made ones, so a change in the document
// layout on either side shows up here.
TEST_F(MergeDir, TrackerSidecarsMergeEndToEnd) {
    for (const auto& [file, layer, in] : {std::tuple{"usage.annotate-native.json", "layer_1", 8000u},
                                          std::tuple{"usage.script-native.json", "layer_2_script", 2000u}}) {
        runtime::UsageTracker t;
        runtime::UsageRecord r(layer, "gpt-4o");
        r.input_tokens = in;
        r.output_tokens = 3000;
        ASSERT_TRUE(t.record(r));
        ASSERT_TRUE(t.add_layer_seconds(layer, 1.25));
        ASSERT_TRUE(t.finish(dir_ / file, std::nullopt, std::string("finished")));
    }
    ASSERT_TRUE(runtime::merge_native_usage(dir_, std::nullopt, "finished"));
    const Json doc = merged();
    EXPECT_EQ(doc["total"]["input_tokens"], 10000);
    // The count has been through a file and a merge and must still be an unsigned integer, not
    // 10000.0.
    EXPECT_TRUE(doc["total"]["input_tokens"].is_number_unsigned());
    // 8000 input tokens cost 0.02 and 2000 cost 0.005; the 3000 output tokens add 0.03 to each.
    EXPECT_EQ(doc["total"]["cost_usd"], 0.085);  // 0.05 + 0.035
    EXPECT_EQ(doc["total"]["api_calls"], 2);
    EXPECT_EQ(doc["layer_1"]["elapsed_seconds"], 1.3);  // 1.25 rounded half away by the tracker
    EXPECT_EQ(doc["layer_2_script"]["elapsed_seconds"], 1.3);
    // layer_2 gathered the script record but its seconds belong to layer_2_script alone.
    EXPECT_EQ(doc["layer_2"]["api_calls"], 1);
    EXPECT_FALSE(doc["layer_2"].contains("elapsed_seconds"));
    EXPECT_EQ(doc["records"][1]["layer"], "layer_2_script");
    EXPECT_EQ(doc["records"][1]["index"], 2);
}

// Adds sources from the least to the most preferred, checking after each step which one wins: the
// sidecars, then usage.json, then usage.live.json. The order of the writes is therefore part of
// the test.
TEST_F(MergeDir, TotalsAndTheirPreferenceOrder) {
    EXPECT_FALSE(*runtime::load_usage_summary(dir_));

    write("usage.annotate-native.json", sidecar(0.5, 3.6, 1000, 200));
    auto one = runtime::load_usage_summary(dir_);
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->path, dir_ / "usage.annotate-native.json");
    EXPECT_EQ((*one)->input_tokens, 1000u);

    write("usage.refine-native.json", sidecar(0.25, 1.8, 500, 100));
    auto both = runtime::load_usage_summary(dir_);
    ASSERT_TRUE(both && *both);
    // With two sidecars the path is a label for the sum, not a file the test wrote; a lone sidecar
    // is reported under its own path.
    EXPECT_EQ((*both)->path, dir_ / "usage.native-sidecars");
    EXPECT_DOUBLE_EQ((*both)->cost_usd, 0.75);
    EXPECT_DOUBLE_EQ((*both)->cost_cny, 5.4);
    EXPECT_EQ((*both)->input_tokens, 1500u);
    EXPECT_EQ((*both)->output_tokens, 300u);

    write("usage.json", Json{{"total", {{"cost_usd", 2}, {"cost_cny", 14.4}, {"input_tokens", -5}, {"output_tokens", 7.0}}}});
    auto main = runtime::load_usage_summary(dir_);
    ASSERT_TRUE(main && *main);
    EXPECT_EQ((*main)->path, dir_ / "usage.json");
    // The preferred file replaces the sidecar sum of 0.75 instead of adding to it.
    EXPECT_EQ((*main)->cost_usd, 2.0);
    EXPECT_EQ((*main)->input_tokens, 0u);   // only non-negative integers count
    EXPECT_EQ((*main)->output_tokens, 0u);

    write("usage.live.json", Json{{"status", "running"}});
    auto live = runtime::load_usage_summary(dir_);
    ASSERT_TRUE(live && *live);
    EXPECT_EQ((*live)->path, dir_ / "usage.live.json");
    // A live file without a total still wins and reads as zero cost.
    EXPECT_EQ((*live)->cost_usd, 0.0);

    // A present but broken live file is an error, not a reason to fall back.
    write_text("usage.live.json", "{");
    auto broken = runtime::load_usage_summary(dir_);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().path, dir_ / "usage.live.json");
}

// Two files are broken, and the error must name analysis because it comes before refine in the
// fixed order.
TEST_F(MergeDir, SidecarSumStopsAtFirstBrokenFile) {
    write("usage.annotate-native.json", sidecar(0.5, 3.6, 1000, 200));
    write_text("usage.analysis-native.json", "[");
    write_text("usage.refine-native.json", "]");
    auto result = runtime::sidecar_usage_totals(dir_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().path, dir_ / "usage.analysis-native.json");
    const auto paths = runtime::native_usage_sidecar_paths(dir_);
    // The list holds the candidate paths whether or not they exist; just three of the six were
    // written here.
    ASSERT_EQ(paths.size(), 6u);
    EXPECT_EQ(paths.back(), dir_ / "usage.refine-unresolved-native.json");
}
