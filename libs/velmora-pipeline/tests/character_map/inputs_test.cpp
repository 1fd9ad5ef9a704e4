/*
 * Checks the step that loads a work folder into BackfillInputs and the values derived from it: the
 * narration ratio, the scene groups, the initial roster and the token estimate. Most tests fill
 * the struct by hand from JSON text, so they need no disk. The last one writes real files and
 * follows them through loading, where timing and text from the shot annotations are joined onto
 * the dialogue rows by id.
 */
#include "velmora/pipeline/character_map/inputs.hpp"

#include <gtest/gtest.h>

#include "common/scene_work_dir.hpp"
#include "velmora/core/io.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
using scene_test::WorkDir;

std::vector<Json> input_list(const char* text) { return Json::parse(text).get<std::vector<Json>>(); }

TEST(BackfillInputs, NarrationRatioTable) {
    struct Case {
        const char* rows;
        double ratio;
    };
    // The ratio is the narrator's seconds over the seconds of the rows, not over the span of the
    // scene. In the second row that is 4 / (4 + 1) = 0.8. In the third it is 4 / (4 + 1 + 1 + 2) =
    // 0.5: the gap from 4 to 5 is left out, while the row without a speaker still adds its 2
    // seconds. No rows, a missing end or an end before the start give 0.0, not a division by zero.
    const Case cases[] = {
        {"[]", 0.0},
        {R"([{"speaker_resolved": "旁白", "start": 0, "end": 4}, {"speaker_resolved": "[待确认]", "start": 4, "end": 5}])", 0.8},
        {R"([{"speaker_resolved": " 旁白 ", "start": 0.0, "end": 4.0}, {"speaker_resolved": "林晚", "start": 5, "end": 6},
            {"speaker_resolved": "林晚", "start": 6, "end": 7}, {"start": 7, "end": 9}])", 0.5},
        {R"([{"speaker_resolved": "林晚", "start": 3}, {"speaker_resolved": "林晚", "start": 5, "end": 4}])", 0.0},
        {R"([{"speaker_resolved": "", "start": 0, "end": 2}, {"speaker_resolved": "x", "start": "0", "end": 1}])", 1.0 / 3.0},
    };
    for (const auto& c : cases) {
        BackfillInputs inputs;
        inputs.dialogues = input_list(c.rows);
        EXPECT_DOUBLE_EQ(inputs.narration_ratio(), c.ratio) << c.rows;
    }
}

TEST(BackfillInputs, SceneGroupsKeepUnresolvedScenesInByteOrder) {
    BackfillInputs inputs;
    // A scene is kept when at least one row holds the marker, trimmed, or has no speaker key. Row
    // 3 therefore keeps scene 10, while the blank speaker of scene 7 and [未知] of scene 8 do not
    // count. Row 2 has no scene id and goes under the empty one.
    inputs.dialogues = input_list(R"([
        {"scene_id": "9", "speaker_resolved": "[待确认]", "n": 0},
        {"scene_id": "10", "speaker_resolved": "林晚", "n": 1},
        {"speaker_resolved": " [待确认]", "n": 2},
        {"scene_id": "10", "n": 3},
        {"scene_id": "9", "speaker_resolved": "陆总", "n": 4},
        {"scene_id": "7", "speaker_resolved": "  ", "n": 5},
        {"scene_id": "8", "speaker_resolved": "[未知]", "n": 6}])");
    const auto groups = group_dialogues_by_scene(inputs);
    std::vector<std::string> ids;
    for (const auto& [id, rows] : groups) ids.push_back(id);
    // Ids compare as text, so 10 sorts before 9.
    EXPECT_EQ(ids, (std::vector<std::string>{"", "10", "9"}));
    EXPECT_EQ(groups.at("10").size(), 2u);  // resolved rows stay in their scene
    EXPECT_EQ(groups.at("9")[1]["n"], 4);
}

TEST(BackfillInputs, InitialRoster) {
    BackfillInputs inputs;
    // B is skipped because A already claims it as an alias. The row with an empty name is dropped
    // with its alias, so Y can still come in from the shots. Names are trimmed, but appearance
    // keeps its spaces and repeated aliases stay.
    inputs.characters = input_list(R"([
        {"name": " A ", "aliases": ["B", "B", "  ", 3], "appearance": " 高个 ", "confidence": 1},
        {"name": "B", "aliases": ["X"]},
        {"name": "", "aliases": ["Y"]},
        {"name": "旁白"}])");
    // The source sets the default confidence: 0.8 for characters, 0.6 for scene states, 0.5 for
    // shots. The bare string D is ignored here because characters_seen must be a list, so D enters
    // later at 0.5.
    inputs.scene_states = input_list(R"([{"characters_seen": ["B", "[待确认]", "C", " C "]}, {"characters_seen": "D"}])");
    inputs.shot_annotations = input_list(R"([{"characters": ["Y", "A", "D"]}])");
    const auto roster = build_initial_roster(inputs);
    const Json expected = Json::parse(R"([
        {"aliases": ["B", "B"], "appearance": " 高个 ", "canonical_name": "A", "confidence": 1.0, "speaker_key": "CHAR_000", "speaker_type": "CHAR"},
        {"aliases": [], "appearance": "", "canonical_name": "旁白", "confidence": 0.8, "speaker_key": "CHAR_001", "speaker_type": "CHAR"},
        {"aliases": [], "appearance": "", "canonical_name": "C", "confidence": 0.6, "speaker_key": "CHAR_002", "speaker_type": "CHAR"},
        {"aliases": [], "appearance": "", "canonical_name": "Y", "confidence": 0.5, "speaker_key": "CHAR_003", "speaker_type": "CHAR"},
        {"aliases": [], "appearance": "", "canonical_name": "D", "confidence": 0.5, "speaker_key": "CHAR_004", "speaker_type": "CHAR"},
        {"aliases": [], "appearance": "", "canonical_name": "旁白", "confidence": 1.0, "speaker_key": "AUTO_VO", "speaker_type": "VO"},
        {"aliases": [], "appearance": "", "canonical_name": "系统", "confidence": 1.0, "speaker_key": "AUTO_SYS", "speaker_type": "SYSTEM"}])");
    EXPECT_EQ(Json(roster), expected);
    // JSON equality treats 1 and 1.0 as equal, so the comparison above cannot show that the
    // integer became a float.
    EXPECT_TRUE(roster[0]["confidence"].is_number_float());

    BackfillInputs many;
    // Keys are padded to three digits but not cut, so the entry at index 1000 gets four.
    for (int i = 0; i < 1001; ++i) many.shot_annotations.push_back(Json{{"characters", {"n" + std::to_string(i)}}});
    const auto big = build_initial_roster(many);
    EXPECT_EQ(big[1000]["speaker_key"], "CHAR_1000");
    EXPECT_EQ(big.back()["speaker_key"], "AUTO_SYS");
}

TEST(BackfillInputs, EstimateTokens) {
    EXPECT_EQ(estimate_tokens(""), 1u);
    EXPECT_EQ(estimate_tokens("a"), 1u);
    // The estimate is half the character count rounded down, and at least 1: five characters give
    // 2.
    EXPECT_EQ(estimate_tokens("abcde"), 2u);
    EXPECT_EQ(estimate_tokens("我们今天去吃饭"), 3u);  // 7 characters, 21 bytes
}

TEST(BackfillInputs, LoadsDocumentsAndJoinsAnnotationLines) {
    WorkDir work;
    // A line without its own id gets one from the trimmed shot id and its three digit position in
    // the shot, as in d_S1_000. Times may be named start or start_s, end or end_s, even mixed
    // within one line.
    work.write_json("shot_annotations.json", Json::parse(R"([
        {"shot_id": " S1 ", "dialogue": [
            {"text": "你好", "start": 1.0, "end": 2.5},
            {"dialogue_id": " own ", "text": "走吧", "start_s": 3, "end_s": 4}]},
        {"shot_id": "S2", "dialogue": [{"text": "嗯", "start": 5, "end_s": 6.5}]}])"));
    work.write_json("dialogue_resolved.json", Json::parse(R"([
        {"dialogue_id": "d_S1_000", "speaker_resolved": "林晚"},
        {"dialogue_id": "own", "speaker_resolved": "[待确认]"},
        {"dialogue_id": "d_S2_000", "text": "已有", "start": 9}])"));
    // Sentences are optional, so broken JSON gives an empty list and not an error. An existing
    // characters file with an empty list still counts as not present.
    work.write_text("structured_data/sentences.json", "{broken");
    work.write_json("structured_data/characters.json", Json::parse(R"({"characters": []})"));
    work.write_json("structured_data/scene_state.json", Json::parse(R"([{"characters_seen": ["林晚"]}])"));

    auto inputs = load_backfill_inputs(work.path());
    ASSERT_TRUE(inputs) << inputs.error().display();
    EXPECT_EQ(inputs->work_dir, work.path());
    EXPECT_TRUE(inputs->sentences.empty());
    EXPECT_FALSE(inputs->characters_json_present);
    EXPECT_EQ(inputs->scene_states.size(), 1u);
    const auto& d = inputs->dialogues;
    EXPECT_EQ(d[0], Json::parse(R"({"dialogue_id": "d_S1_000", "speaker_resolved": "林晚", "text": "你好", "start": 1.0, "end": 2.5})"));
    EXPECT_EQ(d[1]["text"], "走吧");
    EXPECT_EQ(d[1]["start"], 3);
    EXPECT_EQ(d[1]["end"], 4);
    // Values a row already has are kept.
    EXPECT_EQ(d[2], Json::parse(R"({"dialogue_id": "d_S2_000", "text": "已有", "start": 9, "end": 6.5})"));
    // Nothing on disk changes.
    EXPECT_EQ(work.read_json("dialogue_resolved.json")[0].size(), 2u);

    work.write_json("structured_data/characters.json", Json::parse(R"({"characters": [{"name": "林晚"}]})"));
    inputs = load_backfill_inputs(work.path());
    ASSERT_TRUE(inputs);
    EXPECT_TRUE(inputs->characters_json_present);

    work.write_text("dialogue_resolved.json", "{}");
    auto bad = load_backfill_inputs(work.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(bad.error().path, work / "dialogue_resolved.json");
    // dialogue_resolved.json is still malformed here, so the not-found error shows that the
    // missing annotations are reported first.
    std::filesystem::remove(work / "shot_annotations.json");
    bad = load_backfill_inputs(work.path());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is_not_found());
}

}  // namespace
}  // namespace velmora::pipeline
