/*
 * Checks how layer1_quality_gate turns a list of annotations into counts, ratios, a status and a
 * recommended action. A small builder makes lists with a chosen number of degraded shots and
 * pending speakers, and a table runs them through the gate around the points where the status
 * changes. A second test fixes the exact report for an empty list and shows how malformed entries
 * are counted.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/annotate/quality.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

namespace {

// `shots` annotations, the first `degraded` of them degraded; `unknown` of `lines` lines pending.
std::vector<Json> annotations(int shots, int degraded, int lines = 0, int unknown = 0) {
    std::vector<Json> out;
    for (int i = 0; i < shots; ++i) {
        Json a = {{"shot_id", std::to_string(i)}};
        if (i < degraded) a["_degraded"] = true;
        out.push_back(a);
    }
    // All lines go on the first shot, so asking for lines needs at least one shot; with none,
    // at(0) throws.
    if (lines > 0) {
        out.at(0)["dialogue"] = Json::array();
        for (int j = 0; j < lines; ++j) out[0]["dialogue"].push_back({{"speaker", j < unknown ? "[待确认]" : "甲"}});
    }
    return out;
}

}  // namespace

TEST(Layer1QualityGate, RatiosAndBounds) {
    struct Case {
        const char* what;
        std::vector<Json> list;
        double degraded_ratio, unknown_ratio, resolution_rate;
        const char* status;
    };
    // The rows bracket the warn limits: 1/20 = 0.05 degraded warns but 1/21 is ok, and 1/5 = 0.2
    // pending warns but 1/6 is ok. Ratios come back rounded to four decimals, so 1/21 reads 0.0476
    // and the loop can compare doubles exactly.
    const Case cases[] = {
        {"2 of 10 degraded", annotations(10, 2), 0.2, 0.0, 1.0, "dirty"},
        {"1 of 20 degraded", annotations(20, 1), 0.05, 0.0, 1.0, "warn"},
        {"1 of 21 degraded", annotations(21, 1), 0.0476, 0.0, 1.0, "ok"},
        {"3 of 9 lines pending", annotations(1, 0, 9, 3), 0.0, 0.3333, 0.6667, "warn"},
        {"2 of 4 lines pending", annotations(1, 0, 4, 2), 0.0, 0.5, 0.5, "dirty"},
        {"1 of 5 lines pending", annotations(1, 0, 5, 1), 0.0, 0.2, 0.8, "warn"},
        {"1 of 6 lines pending", annotations(1, 0, 6, 1), 0.0, 0.1667, 0.8333, "ok"},
        {"empty", {}, 0.0, 0.0, 1.0, "ok"},
    };
    for (const auto& c : cases) {
        const Json r = layer1_quality_gate(c.list);
        EXPECT_EQ(r["degraded_ratio"].get<double>(), c.degraded_ratio) << c.what;
        EXPECT_EQ(r["unknown_speaker_ratio"].get<double>(), c.unknown_ratio) << c.what;
        EXPECT_EQ(r["speaker_resolution_rate"].get<double>(), c.resolution_rate) << c.what;
        EXPECT_EQ(r["status"], c.status) << c.what;
    }
}

TEST(Layer1QualityGate, ReportShapeAndCounting) {
    EXPECT_EQ(core::to_json_compact(layer1_quality_gate({})),
              R"({"context_repaired_shots":0,"degraded_ratio":0.0,"degraded_shots":0,"recommended_action":"continue",)"
              R"("speaker_resolution_rate":1.0,"status":"ok","total_dialogues":0,"total_shots":0,)"
              R"("unknown_speaker_count":0,"unknown_speaker_ratio":0.0})");

    // Flags count only as boolean true, so "true" and 1 are ignored. The stray string still counts
    // as a dialogue, and just the exact "[待确认]" is pending, giving 1/5 = 0.2. A dialogue that is
    // an object adds no lines.
    const std::vector<Json> list = Json::parse(R"([
        {"_degraded":"true","_context_repaired":true,"dialogue":[{"speaker":"[待确认]"},"stray",{"speaker":" [待确认]"},
                                                                {"speaker":"待确认"},{"speaker":"[未知]"}]},
        {"_degraded":true,"dialogue":{"speaker":"[待确认]"}},
        "not an annotation",
        {"_context_repaired":1}
    ])");
    const Json r = layer1_quality_gate(list);
    EXPECT_EQ(r["total_shots"], 4);
    EXPECT_EQ(r["degraded_shots"], 1);
    EXPECT_EQ(r["context_repaired_shots"], 1);
    EXPECT_EQ(r["total_dialogues"], 5);
    EXPECT_EQ(r["unknown_speaker_count"], 1);
    EXPECT_EQ(r["unknown_speaker_ratio"], 0.2);
    // A pending ratio of 0.2 alone would only warn; 1 degraded shot of 4, or 0.25, makes this
    // dirty.
    EXPECT_EQ(r["status"], "dirty");
    EXPECT_EQ(r["recommended_action"], "inspect_layer1_degraded");

    const Json warn = layer1_quality_gate(annotations(20, 1));
    EXPECT_EQ(warn["recommended_action"], "continue_with_warning");
}
