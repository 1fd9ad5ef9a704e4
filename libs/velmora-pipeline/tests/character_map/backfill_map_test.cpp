/*
 * Checks how character maps are built from dialogue rows, both by the narration shortcut and by
 * the full build that takes Stage 2 results. Rows that already have a speaker are carried over;
 * the others are filled in by the shortcut or from Stage 2, and the statistics count this second
 * group. Most inputs are built in memory and the resulting JSON is compared whole or by field. The
 * last test goes through files: the resolver writes its rows, then the loader joins them with the
 * annotations.
 */
#include "velmora/pipeline/character_map/backfill_map.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "common/scene_work_dir.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/pipeline/character_map/document.hpp"
#include "velmora/pipeline/character_map/stage_messages.hpp"
#include "velmora/pipeline/speaker_resolver/markers.hpp"
#include "velmora/pipeline/speaker_resolver/resolver.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
using scene_test::WorkDir;

std::vector<Json> list(const char* text) { return Json::parse(text).get<std::vector<Json>>(); }

// The fixed second shows up in the map as generated_at 2024-06-10T06:13:20+00:00, so hold this
// object until the map is built.
struct BackfillClock {
    BackfillClock() {
        core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1718000000)); });
    }
    ~BackfillClock() { core::set_clock({}); }
};

// The padded placeholder and the row with nothing but a shot id are unresolved. 旁白 and [未知] both
// count as speakers and are carried over.
BackfillInputs fast_inputs() {
    BackfillInputs inputs;
    inputs.work_dir = "/w";
    inputs.dialogues = list(R"([
        {"dialogue_id": "d0", "shot_id": "S0", "scene_id": "a", "speaker_resolved": " [待确认] "},
        {"dialogue_id": "d1", "shot_id": "S1", "scene_id": "a", "speaker_resolved": "旁白"},
        {"dialogue_id": "d2", "shot_id": "S2", "scene_id": "b", "speaker_resolved": "[未知]"},
        {"shot_id": "S3"}])");
    return inputs;
}

TEST(VoFastPath, MapWithExactStats) {
    BackfillClock clock;
    // The ratio is stored with two precisions: 0.8123456 becomes 0.8123 in narration_ratio and
    // 0.81 in the evidence text. The threshold keeps its own digits, so 0.7 is not padded.
    const Json map = build_vo_fast_path_map(fast_inputs(), 0.8123456, 0.7);
    EXPECT_TRUE(validate_character_map(map));
    // The statistics cover the two unresolved rows, so vo_count is 2 although three mappings are
    // VO, and char_count is 0 although [未知] is typed CHAR. scene_count is 3 because the row
    // without a scene adds the empty id to a and b.
    const Json expected = Json::parse(R"({
      "mappings": [
        {"assigned_speaker": "旁白", "confidence": 0.95, "dialogue_id": "d0",
         "evidence": [{"evidence_type": "narration_dominance", "shot_id": "S0", "text": "narration_ratio=0.81 >= threshold=0.7"}],
         "original_speaker": "[待确认]", "roster_hallucination": false, "scene_id": "a", "shot_id": "S0", "speaker_type": "VO"},
        {"assigned_speaker": "旁白", "confidence": 0.95, "dialogue_id": "d1",
         "evidence": [{"evidence_type": "prior_resolved", "shot_id": "S1", "text": "上游已解析"}],
         "original_speaker": "旁白", "roster_hallucination": false, "scene_id": "a", "shot_id": "S1", "speaker_type": "VO"},
        {"assigned_speaker": "[未知]", "confidence": 0.95, "dialogue_id": "d2",
         "evidence": [{"evidence_type": "prior_resolved", "shot_id": "S2", "text": "上游已解析"}],
         "original_speaker": "[未知]", "roster_hallucination": false, "scene_id": "b", "shot_id": "S2", "speaker_type": "CHAR"},
        {"assigned_speaker": "旁白", "confidence": 0.95, "dialogue_id": "",
         "evidence": [{"evidence_type": "narration_dominance", "shot_id": "S3", "text": "narration_ratio=0.81 >= threshold=0.7"}],
         "original_speaker": "[待确认]", "roster_hallucination": false, "scene_id": "", "shot_id": "S3", "speaker_type": "VO"}],
      "mode": "vo_fast_path",
      "narration_ratio": 0.8123,
      "roster": [{"aliases": [], "appearance": "", "canonical_name": "旁白", "confidence": 1.0, "speaker_key": "AUTO_VO", "speaker_type": "VO"}],
      "schema_version": "1.0",
      "source": {"characters_json_present": false, "generated_at": "2024-06-10T06:13:20+00:00", "scene_count": 3,
                 "unresolved_input_count": 2, "work_dir": "/w"},
      "stats": {"char_count": 0, "hallucination_count": 0, "llm_calls": {"stage_1": 0, "stage_2": 0, "total": 0},
                "os_count": 0, "resolved_count": 2, "system_count": 0,
                "token_usage": {"estimated_cost_usd": 0.0, "input_tokens": 0, "output_tokens": 0},
                "total_unresolved_input": 2, "unresolved_remaining": 0, "vo_count": 2}})");
    EXPECT_EQ(map, expected);
    EXPECT_EQ(build_vo_fast_path_map(fast_inputs(), 0.9, 0.75)["mappings"][0]["evidence"][0]["text"],
              "narration_ratio=0.90 >= threshold=0.75");

    BackfillInputs empty;
    // Without rows the mappings must still be an empty array, not null, and the roster keeps its
    // one 旁白 entry.
    const Json none = build_vo_fast_path_map(empty, 1.0, 1.0);
    EXPECT_EQ(none["mappings"], Json::array());
    EXPECT_EQ(none["roster"].size(), 1u);
    EXPECT_EQ(none["source"]["scene_count"], 0);
    EXPECT_EQ(none["stats"]["resolved_count"], 0);
}

TEST(FullCharacterMap, CarriedSelectedAndUnresolvedRows) {
    BackfillClock clock;
    BackfillInputs inputs;
    inputs.work_dir = "/w";
    inputs.characters_json_present = true;
    inputs.dialogues = list(R"([
        {"dialogue_id": "d0", "shot_id": "S0", "scene_id": "1", "speaker_resolved": "林晚"},
        {"dialogue_id": "d1", "shot_id": "S0", "scene_id": "1", "speaker_resolved": "[待确认]"},
        {"dialogue_id": "d2", "shot_id": "S1", "scene_id": "1"},
        {"dialogue_id": " d3 ", "shot_id": "S1", "scene_id": "2", "speaker_resolved": "[待确认]"},
        {"shot_id": "S2", "scene_id": "2", "speaker_resolved": "[待确认]"},
        {"dialogue_id": "d5", "shot_id": "S2", "scene_id": "2", "speaker_resolved": "系统"},
        {"dialogue_id": "d6", "shot_id": "S3", "scene_id": "3", "speaker_resolved": "[待确认]"}])");
    // Some results must have no effect: d0 already has a name, and the ids 9 and d99 belong to no
    // row. The map therefore has seven mappings, one for each input row.
    const auto stage2 = list(R"([
        {"dialogue_id": "d0", "speaker": "陆总", "speaker_type": "CHAR", "confidence": 0.9},
        {"dialogue_id": "d1", "speaker": "陆总", "speaker_type": "CHAR", "confidence": 0.6, "evidence_type": "address", "evidence_text": "first"},
        {"dialogue_id": "d2", "speaker": "[待确认]", "speaker_type": "UNRESOLVED", "confidence": 0.0, "roster_hallucination": true,
         "evidence_type": "context_inference", "evidence_text": ""},
        {"dialogue_id": "d3", "speaker": "旁白", "speaker_type": "VO", "confidence": 0.8},
        {"dialogue_id": "", "speaker_type": "OS", "shot_id": "ignored"},
        {"dialogue_id": "d1", "speaker": "小明", "speaker_type": "CHAR", "confidence": 1, "evidence_type": "voice", "evidence_text": "later scene"},
        {"dialogue_id": 9, "speaker": "无"},
        {"dialogue_id": "d99", "speaker": "无人"}])");
    const Json calls_usage = {{"estimated_cost_usd", 0.0}, {"input_tokens", 48000}, {"output_tokens", 8192}};
    const std::vector<Json> roster = {Json{{"canonical_name", "小明"}}};
    const Json map = build_full_character_map(inputs, roster, stage2, 0.25, 1, 2, calls_usage);
    ASSERT_TRUE(validate_character_map(map));
    const auto& m = map["mappings"];
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0], Json::parse(R"({"assigned_speaker": "林晚", "confidence": 0.95, "dialogue_id": "d0",
        "evidence": [{"evidence_type": "prior_resolved", "shot_id": "S0", "text": "上游已解析"}], "original_speaker": "林晚",
        "roster_hallucination": false, "scene_id": "1", "shot_id": "S0", "speaker_type": "CHAR"})"));
    // The second result for d1 wins together with its evidence. It is both later in the list and
    // more confident, 1 against 0.6, so this case does not show which of the two decides.
    EXPECT_EQ(m[1], Json::parse(R"({"assigned_speaker": "小明", "confidence": 1.0, "dialogue_id": "d1",
        "evidence": [{"evidence_type": "voice", "shot_id": "S0", "text": "later scene"}], "original_speaker": "[待确认]",
        "roster_hallucination": false, "scene_id": "1", "shot_id": "S0", "speaker_type": "CHAR"})"));
    EXPECT_EQ(m[2]["roster_hallucination"], true);
    EXPECT_EQ(m[2]["assigned_speaker"], "[待确认]");
    // Ids are matched untrimmed, so the Stage 2 result for d3 does not reach the row whose id has
    // blanks around it. That row is marked as unprocessed.
    EXPECT_EQ(m[3], Json::parse(R"({"assigned_speaker": "[待确认]", "confidence": 0.0, "dialogue_id": " d3 ",
        "evidence": [{"evidence_type": "context_inference", "shot_id": "S1", "text": "未处理"}], "original_speaker": "[待确认]",
        "roster_hallucination": false, "scene_id": "2", "shot_id": "S1", "speaker_type": "UNRESOLVED"})"));
    // A row without an id is looked up under the empty id and takes the result stored there.
    // Missing fields become empty text or 0.0, and the shot id comes from the row, not from the
    // result.
    EXPECT_EQ(m[4], Json::parse(R"({"assigned_speaker": "", "confidence": 0.0, "dialogue_id": "",
        "evidence": [{"evidence_type": "", "shot_id": "S2", "text": ""}], "original_speaker": "[待确认]",
        "roster_hallucination": false, "scene_id": "2", "shot_id": "S2", "speaker_type": "OS"})"));
    EXPECT_EQ(m[5]["speaker_type"], "SYSTEM");
    EXPECT_EQ(m[6]["speaker_type"], "UNRESOLVED");
    EXPECT_EQ(map["roster"], Json(roster));
    EXPECT_EQ(map["mode"], "full_pipeline");
    // Five rows came in unresolved and three remain: d2, the padded d3 and d6. The 5 - 3 = 2
    // resolved ones are d1 and the row without an id, which counts through its type OS though its
    // speaker is empty. system_count is 0 because d5 was carried over.
    EXPECT_EQ(map["stats"], Json::parse(R"({"char_count": 1, "hallucination_count": 1,
        "llm_calls": {"stage_1": 1, "stage_2": 2, "total": 3}, "os_count": 1, "resolved_count": 2, "system_count": 0,
        "token_usage": {"estimated_cost_usd": 0.0, "input_tokens": 48000, "output_tokens": 8192},
        "total_unresolved_input": 5, "unresolved_remaining": 3, "vo_count": 0})"));
    EXPECT_EQ(map["source"]["scene_count"], 3);
}

TEST(FullCharacterMap, NothingUnresolvedCarriesEveryRow) {
    BackfillInputs inputs;
    inputs.dialogues = list(R"([{"dialogue_id": "a", "speaker_resolved": "VO"}, {"dialogue_id": "b", "speaker_resolved": "[未知]"}])");
    // No clock is fixed here, so generated_at can differ between runs; compare parts of this map,
    // not the whole.
    const Json map = build_full_character_map(inputs, build_initial_roster(inputs), {}, 0.0, 0, 0, Json::object());
    EXPECT_EQ(map["stats"]["llm_calls"], Json::parse(R"({"stage_1": 0, "stage_2": 0, "total": 0})"));
    EXPECT_EQ(map["mappings"][0]["speaker_type"], "VO");
    EXPECT_EQ(map["mappings"][1]["speaker_type"], "CHAR");
    EXPECT_EQ(map["mappings"][1]["confidence"], 0.95);
    // Rows that arrive with a speaker are not counted as resolved by this build.
    EXPECT_EQ(map["stats"]["resolved_count"], 0);
}

// Rows written by the rule resolver carry no text or times; the loader joins them from the
// annotations, so the ratio and the Stage 2 message see the real lines.
TEST(BackfillJoin, ResolverRowsGetTextsAndTimes) {
    WorkDir work;
    work.write_json("shot_annotations.json", Json::parse(R"([
        {"shot_id": "S1", "scene_id": "1", "dialogue": [
            {"speaker": "林晚", "text": "那一年，我十八岁。", "start": 0.0, "end": 6.0}]},
        {"shot_id": "S2", "scene_id": "2", "dialogue": [
            {"speaker": "", "text": "有人吗", "start_s": 6.0, "end_s": 8.0}]},
        {"shot_id": "S3", "scene_id": "2", "dialogue": [
            {"speaker": "陆总", "text": "我在", "start": 8.0, "end": 9.0}]}])"));
    auto written = load_speaker_context(work.path(), MarkerConfig::defaults());
    ASSERT_TRUE(written) << written.error().display();
    const Json on_disk = work.read_json("dialogue_resolved.json");
    ASSERT_EQ(on_disk.size(), 3u);
    // Guards the premise of the test: if the resolver wrote the texts itself, the checks below
    // could pass without the join.
    ASSERT_FALSE(on_disk[0].contains("text"));
    ASSERT_EQ(on_disk[0]["speaker_resolved"], "林晚");
    ASSERT_EQ(on_disk[1]["speaker_resolved"], "[待确认]");

    auto inputs = load_backfill_inputs(work.path());
    ASSERT_TRUE(inputs) << inputs.error().display();
    // The first line lasts 6 of 9 seconds. The second line is timed with start_s and end_s; if
    // that spelling were ignored, the total would be 7 and the ratio 6 / 7.
    EXPECT_DOUBLE_EQ(inputs->narration_ratio(), 6.0 / 9.0);

    const auto groups = group_dialogues_by_scene(*inputs);
    // Scene 1 has no unresolved line and so gets no group.
    ASSERT_EQ(groups.size(), 1u);
    const auto request = build_stage2_prompt(*inputs, build_initial_roster(*inputs), "2", groups.at("2"), "gw-v1", 8000);
    // The open line appears as UNKNOWN_ plus its dialogue id, and the named line of the same scene
    // follows directly as context.
    EXPECT_NE(request.user_message.find("S2: [UNKNOWN_d_S2_000]: \"有人吗\"\nS3: [陆总]: \"我在\""), std::string::npos)
        << request.user_message;
}

}  // namespace
}  // namespace velmora::pipeline
