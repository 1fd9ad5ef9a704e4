/*
 * Checks both sides of the two model stages: the prompt text that goes out and the reader that
 * turns the answer into a roster or into speaker mappings. Prompts are compared with golden files,
 * while the readers run through tables of well formed and malformed answers. Stage 2 builds on a
 * roster like the one stage 1 returns: it uses it in the prompt, in the cache key and to check the
 * speakers the model names. The small builders here supply the shared roster, rows and
 * annotations, so a change to one of them can move several tests and the golden text.
 */
#include "velmora/pipeline/character_map/stage_messages.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "velmora/core/digest.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/testsupport/files.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
namespace fs = std::filesystem;

std::vector<Json> message_list(const char* text) { return Json::parse(text).get<std::vector<Json>>(); }

// Compares with the golden file; a mismatch leaves the actual text beside the test's temp files.
void expect_golden(const char* name, const std::string& actual) {
    const auto expected =
        testsupport::read_file(fs::path(VELMORA_SOURCE_DIR) / "libs/velmora-pipeline/tests/character_map/golden" / name);
    // EXPECT is needed here, since an ASSERT would return before the actual text is written.
    EXPECT_EQ(actual, expected) << name;
    if (actual != expected) testsupport::write_file(fs::path(::testing::TempDir()) / (std::string(name) + ".actual"), actual);
}

// Puts more speakers, lines and shots into the inputs than a short prompt would need, along with
// malformed values. What the prompt keeps of them is settled by stage1_message.txt, so an edit
// here needs a matching golden file.
BackfillInputs stage1_inputs() {
    BackfillInputs inputs;
    // 16 named speakers in byte order s00 … s15; s00 has five lines, the last is an unresolved line.
    for (int i = 0; i < 5; ++i)
        inputs.dialogues.push_back(Json{{"speaker_resolved", " s00 "}, {"text", "第" + std::to_string(i) + "句"}});
    for (int i = 1; i < 16; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "s%02d", i);
        inputs.dialogues.push_back(Json{{"speaker_resolved", name}, {"text", std::string("我是") + name}});
    }
    // These rows vary where a line's text comes from: a number next to a raw_text, raw_text alone
    // with quotes in it, and an empty string. The two rows after them have no confirmed speaker.
    inputs.dialogues.push_back(Json{{"speaker_resolved", "s01"}, {"text", 5}, {"raw_text", "不用"}});
    inputs.dialogues.push_back(Json{{"speaker_resolved", "s02"}, {"raw_text", "原文\"引号\""}});
    inputs.dialogues.push_back(Json{{"speaker_resolved", "s03"}, {"text", ""}});
    inputs.dialogues.push_back(Json{{"speaker_resolved", "[待确认]"}, {"text", "谁说的"}});
    inputs.dialogues.push_back(Json{{"text", "也不知道"}});
    // Gives 35 annotations: 33 with both names and a description, plus one without characters
    // before shot 2 and one without a description before shot 3. The two incomplete ones sit in
    // the middle, so skipping them must not disturb the order of the others.
    for (int i = 0; i < 33; ++i) {
        if (i == 2) inputs.shot_annotations.push_back(Json{{"characters", Json::array()}, {"visual_description", "空"}});
        if (i == 3) inputs.shot_annotations.push_back(Json{{"characters", {"林晚"}}, {"visual_description", ""}});
        // The names mix padding, an empty string, a number and embedded quotes.
        inputs.shot_annotations.push_back(
            Json{{"characters", {" 林晚 ", "", 7, "陆\"总\""}}, {"visual_description", "镜头" + std::to_string(i)}});
    }
    return inputs;
}

TEST(Stage1Prompt, MatchesGolden) {
    const auto roster = message_list(R"([
        {"speaker_type": "CHAR", "canonical_name": "林晚", "aliases": [" 晚晚 ", "", 3], "appearance": "长发", "confidence": 0.8},
        {"speaker_type": "CHAR", "canonical_name": "陆总", "confidence": 1.0},
        {"speaker_type": "CHAR", "confidence": 0.123456789012},
        {"speaker_type": "VO", "canonical_name": "旁白", "confidence": 1.0}])");
    expect_golden("stage1_message.txt", build_stage1_prompt(stage1_inputs(), roster));

    BackfillInputs none;
    // With no inputs the three headings remain, separated by blank lines. The VO and SYSTEM rows
    // do not appear under the candidate heading, since they are fixed roles and not characters to
    // be merged.
    EXPECT_EQ(build_stage1_prompt(none, message_list(R"([{"speaker_type": "VO", "canonical_name": "旁白"},
                                               {"speaker_type": "SYSTEM", "canonical_name": "系统"}])")),
              "【初始候选角色表】\n\n【已确认 speaker 的代表性台词】\n\n【视觉角色描述片段】");
}

TEST(Stage1Prompt, PlainNumbers) {
    EXPECT_EQ(plain_number(0.8), "0.8");
    EXPECT_EQ(plain_number(1.0), "1");
    // Numbers are written without an exponent and without a trailing .0, however small or large
    // they are.
    EXPECT_EQ(plain_number(0.75), "0.75");
    EXPECT_EQ(plain_number(1e-7), "0.0000001");
    EXPECT_EQ(plain_number(1e17), "100000000000000000");
}

TEST(Stage1Roster, ReaderTable) {
    const auto initial = message_list(R"([{"canonical_name": "初始"}])");
    // An answer that is not an array is rejected as a whole, and the initial roster comes back
    // unchanged, without the fixed narrator and system rows being added.
    EXPECT_EQ(Json(parse_stage1_roster(Json::parse(R"({"roster": [{"canonical_name": "A"}]})"), initial)), Json(initial));

    // An empty array is a valid answer, so it replaces the initial roster and only the two fixed
    // rows are left.
    const auto only_fixed = parse_stage1_roster(Json::array(), initial);
    ASSERT_EQ(only_fixed.size(), 2u);
    EXPECT_EQ(only_fixed[0]["speaker_key"], "AUTO_VO");
    EXPECT_EQ(only_fixed[1]["speaker_key"], "AUTO_SYS");

    // The blank name and the bare string are dropped before keys are given out, so 老王, sixth in
    // the answer, gets AUTO_003 as the fourth row kept. An empty speaker_key is kept as it is;
    // only a missing one is generated. The answer already has a 旁白, so no AUTO_VO row is added
    // even though its type became CHAR, while the absent 系统 is appended. Missing or mistyped
    // fields fall back to confidence 0.7 and type CHAR.
    const auto roster = parse_stage1_roster(Json::parse(R"([
        {"canonical_name": "  小明  "},
        {"canonical_name": " "},
        "not an object",
        {"canonical_name": "旁白", "speaker_key": "K_NARR"},
        {"canonical_name": "阿强", "aliases": [" 强哥 ", "", "  ", 4], "appearance": " 黑衣 ", "confidence": 1,
         "speaker_key": "", "speaker_type": "OS"},
        {"canonical_name": "老王", "speaker_type": 3}])"), initial);
    const Json expected = Json::parse(R"([
        {"aliases": [], "appearance": "", "canonical_name": "小明", "confidence": 0.7, "speaker_key": "AUTO_000", "speaker_type": "CHAR"},
        {"aliases": [], "appearance": "", "canonical_name": "旁白", "confidence": 0.7, "speaker_key": "K_NARR", "speaker_type": "CHAR"},
        {"aliases": [" 强哥 "], "appearance": " 黑衣 ", "canonical_name": "阿强", "confidence": 1.0, "speaker_key": "", "speaker_type": "OS"},
        {"aliases": [], "appearance": "", "canonical_name": "老王", "confidence": 0.7, "speaker_key": "AUTO_003", "speaker_type": "CHAR"},
        {"aliases": [], "appearance": "", "canonical_name": "系统", "confidence": 1.0, "speaker_key": "AUTO_SYS", "speaker_type": "SYSTEM"}])");
    EXPECT_EQ(Json(roster), expected);
}

// The padded alias and the nameless entry are deliberate: the alias must still resolve to 小明, and
// the nameless entry still takes part in the roster digest.
const char* kRoster = R"([{"canonical_name": "小明", "aliases": [" 明哥 "], "confidence": 0.8, "speaker_key": "CHAR_000"},
                          {"canonical_name": "旁白", "aliases": [], "confidence": 1.0, "speaker_key": "AUTO_VO"},
                          {"canonical_name": ""}])";

// Only d2 and d3 are unresolved, d2 through a padded marker and d3 through a missing speaker. The
// last row has no dialogue_id but is resolved, so its id is not needed. Prompts, cache keys and
// mappings are all tested on these rows.
std::vector<Json> scene_rows() {
    return message_list(R"([
        {"dialogue_id": "d1", "shot_id": "S1", "speaker_resolved": "小明", "text": "你好"},
        {"dialogue_id": "d2", "shot_id": "S2", "speaker_resolved": " [待确认] ", "raw_text": "谁在\"那里\""},
        {"dialogue_id": "d3", "shot_id": "S9", "text": 4},
        {"shot_id": "S1", "speaker_resolved": "旁白", "text": "夜深了"}])");
}

BackfillInputs stage2_inputs() {
    BackfillInputs inputs;
    // S1 appears twice with different descriptions and S9 has an empty one; the golden file
    // settles which lines the prompt shows.
    inputs.shot_annotations = message_list(R"([
        {"shot_id": "S1", "visual_description": "旧的描述"},
        {"shot_id": "S1", "visual_description": "客厅，小明坐在沙发上"},
        {"shot_id": "S2", "visual_description": "门口"},
        {"shot_id": "S9", "visual_description": ""}])");
    return inputs;
}

TEST(Stage2Prompt, MatchesGolden) {
    const auto request = build_stage2_prompt(stage2_inputs(), message_list(kRoster), "scene_1", scene_rows(), "gw-v1", 8000);
    EXPECT_EQ(request.scene_id, "scene_1");
    EXPECT_EQ(request.unresolved_ids, (std::vector<std::string>{"d2", "d3"}));
    expect_golden("stage2_message.txt", request.user_message);
    // The estimate is derived from the finished message, at two characters per token, rounded
    // down.
    EXPECT_EQ(request.estimated_tokens, core::char_count(request.user_message) / 2);
    ASSERT_EQ(request.cache_key.size(), 16u);
    EXPECT_EQ(request.cache_key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Stage2Prompt, LastTwentyVisualLines) {
    BackfillInputs inputs;
    std::vector<Json> rows;
    // Each row has its own shot, so 25 visual lines compete for 20 places. The first five go,
    // which leaves S5 to S24 in their order.
    for (int i = 0; i < 25; ++i) {
        const std::string shot = "S" + std::to_string(i);
        inputs.shot_annotations.push_back(Json{{"shot_id", shot}, {"visual_description", "desc" + std::to_string(i)}});
        rows.push_back(Json{{"dialogue_id", "d" + std::to_string(i)}, {"shot_id", shot}, {"text", "x"}});
    }
    const auto message = build_stage2_prompt(inputs, {}, "s", rows, "f", 8000).user_message;
    EXPECT_EQ(message.find("S4: desc4\n"), std::string::npos);
    // Searching for the heading together with S5 proves that no earlier line comes between them.
    EXPECT_NE(message.find("【场景视觉描述】\nS5: desc5\n"), std::string::npos);
    EXPECT_NE(message.find("S24: desc24\n\n【场景对白】"), std::string::npos);
}

TEST(Stage2Prompt, BudgetCut) {
    // The fixed template with one row of an empty text, then the text that brings the message to n characters.
    const auto message_of = [](std::size_t n) {
        const std::vector<Json> probe = {Json{{"dialogue_id", "d"}, {"shot_id", "S"}, {"speaker_resolved", "甲"}, {"text", ""}}};
        // Measures the fixed part under a budget large enough that nothing is cut. The filler is
        // then n - base letters, one character each, so n must not be below base or the unsigned
        // subtraction wraps.
        const std::size_t base = core::char_count(build_stage2_prompt({}, {}, "s", probe, "f", 1'000'000).user_message);
        std::vector<Json> rows = probe;
        rows[0]["text"] = std::string(n - base, 'a');
        return build_stage2_prompt({}, {}, "s", rows, "f", 10000);
    };
    // A budget of 10000 tokens allows 20000 characters, and a message of exactly that length stays
    // whole.
    const auto exact = message_of(20000);
    EXPECT_EQ(core::char_count(exact.user_message), 20000u);
    EXPECT_FALSE(exact.user_message.ends_with(kPromptCutMarker));
    // Half of 20001 rounds down to 10000, which would still fit, so the cut must be decided on
    // characters and not on the token estimate.
    const auto over = message_of(20001);
    EXPECT_TRUE(over.user_message.ends_with(kPromptCutMarker));
    // The marker is added after the 20000 characters that are kept, so a cut message is longer
    // than the limit by the marker, and the estimate includes it.
    EXPECT_EQ(core::char_count(over.user_message), 20000u + core::char_count(kPromptCutMarker));
    EXPECT_EQ(over.estimated_tokens, (20000u + core::char_count(kPromptCutMarker)) / 2);
}

TEST(Stage2Prompt, CacheKeyInputs) {
    const auto roster = message_list(kRoster);
    const auto rows = scene_rows();
    const auto inputs = stage2_inputs();
    // Varies one argument at a time, with the scene id held at scene_1; the scene id itself is
    // varied by a direct call below.
    const auto key = [&](const std::vector<Json>& r, const std::vector<Json>& ro, const char* fingerprint,
                         std::uint64_t budget, const BackfillInputs& in) {
        return build_stage2_prompt(in, ro, "scene_1", r, fingerprint, budget).cache_key;
    };
    const std::string base = key(rows, roster, "gw-v1", 8000, inputs);

    auto other_text = rows;
    other_text[0]["text"] = "您好";
    auto other_roster = roster;
    // Even a confidence of 0.81 instead of 0.8 changes the key, because the whole roster is
    // digested and not just its names.
    other_roster[0]["confidence"] = 0.81;
    auto other_speaker = rows;
    other_speaker[0]["speaker_resolved"] = "旁白";
    BackfillInputs other_descriptions = inputs;
    other_descriptions.shot_annotations[1]["visual_description"] = "换了";

    EXPECT_NE(key(other_text, roster, "gw-v1", 8000, inputs), base);
    EXPECT_NE(key(rows, other_roster, "gw-v1", 8000, inputs), base);
    EXPECT_NE(key(rows, roster, "abcdef123456", 8000, inputs), base);
    EXPECT_NE(build_stage2_prompt(inputs, roster, "scene_2", rows, "gw-v1", 8000).cache_key, base);
    // The current speakers, the budget and the visual descriptions are not part of the key, though
    // they can change the message. A budget of 10 tokens leaves only 20 characters of it, yet the
    // key stays the same.
    EXPECT_EQ(key(other_speaker, roster, "gw-v1", 8000, inputs), base);
    EXPECT_EQ(key(rows, roster, "gw-v1", 10, inputs), base);
    EXPECT_EQ(key(rows, roster, "gw-v1", 8000, other_descriptions), base);

    // The key is the digest of its four parts.
    const std::string texts = prompt_sha256_hex("你好\n谁在\"那里\"\n\n夜深了", 12);
    const std::string roster_digest = prompt_sha256_hex(core::to_json_compact(Json(roster)), 12);
    // The parts are joined by bars in the order scene, roster digest, fingerprint, text digest.
    // Changing the order, the separator or the digest lengths would invalidate stored keys.
    EXPECT_EQ(base, prompt_sha256_hex("scene_1|" + roster_digest + "|gw-v1|" + texts, 16));
}

TEST(Stage2Prompt, DigestAndCollectors) {
    EXPECT_EQ(prompt_sha256_hex("abc", 12), "ba7816bf8f01");
    // A length beyond the 64 hex digits of SHA-256 returns the whole digest.
    EXPECT_EQ(prompt_sha256_hex("abc", 100), core::sha256_hex("abc"));
    // Names are returned untrimmed, while empty, non-string and missing ones are left out.
    EXPECT_EQ(collect_roster_names(message_list(R"([{"canonical_name": " 小明 "}, {"canonical_name": ""}, {"canonical_name": 3}, {}])")),
              std::vector<std::string>{" 小明 "});
    EXPECT_EQ(collect_scene_texts(scene_rows()), (std::vector<std::string>{"你好", "谁在\"那里\"", "", "夜深了"}));
}

TEST(Stage2Mappings, ReaderTable) {
    const auto roster = message_list(kRoster);
    const auto rows = scene_rows();
    struct Case {
        const char* answer;
        const char* expected;  // rows for d2 and d3
    };
    // Each answer must yield one row for d2 and one for d3, in scene order. An alias becomes the
    // canonical name, and 系统 is accepted although kRoster lacks it. An answer that is an array
    // leaves both rows unresolved at 0.0. The unknown 王五 is replaced by the marker and flagged as
    // a hallucination, but its evidence is kept. A missing speaker is no hallucination and keeps
    // its type and confidence. Mistyped fields fall back one by one, so 旁白 survives beside a bad
    // type and a confidence given as text.
    const Case cases[] = {
        {R"({"d2": {"speaker": " 明哥 ", "speaker_type": "CHAR", "confidence": 1, "evidence_type": "address", "evidence_text": "叫他明哥"},
             "d3": {"speaker": "系统", "speaker_type": "SYSTEM", "confidence": 0.9}})",
         R"([{"confidence": 1.0, "dialogue_id": "d2", "evidence_text": "叫他明哥", "evidence_type": "address", "roster_hallucination": false, "speaker": "小明", "speaker_type": "CHAR"},
             {"confidence": 0.9, "dialogue_id": "d3", "evidence_text": "", "evidence_type": "context_inference", "roster_hallucination": false, "speaker": "系统", "speaker_type": "SYSTEM"}])"},
        {R"([{"d2": {"speaker": "小明"}}])",
         R"([{"confidence": 0.0, "dialogue_id": "d2", "evidence_text": "", "evidence_type": "context_inference", "roster_hallucination": false, "speaker": "[待确认]", "speaker_type": "UNRESOLVED"},
             {"confidence": 0.0, "dialogue_id": "d3", "evidence_text": "", "evidence_type": "context_inference", "roster_hallucination": false, "speaker": "[待确认]", "speaker_type": "UNRESOLVED"}])"},
        {R"({"d2": {"speaker": "王五", "speaker_type": "CHAR", "confidence": 0.9, "evidence_type": "voice", "evidence_text": "声音"},
             "d3": {"speaker_type": "OS", "confidence": 0.4}})",
         R"([{"confidence": 0.0, "dialogue_id": "d2", "evidence_text": "声音", "evidence_type": "voice", "roster_hallucination": true, "speaker": "[待确认]", "speaker_type": "UNRESOLVED"},
             {"confidence": 0.4, "dialogue_id": "d3", "evidence_text": "", "evidence_type": "context_inference", "roster_hallucination": false, "speaker": "[待确认]", "speaker_type": "OS"}])"},
        {R"({"d2": "小明", "d3": {"speaker": "旁白", "speaker_type": 5, "confidence": "0.9"}})",
         R"([{"confidence": 0.0, "dialogue_id": "d2", "evidence_text": "", "evidence_type": "context_inference", "roster_hallucination": false, "speaker": "[待确认]", "speaker_type": "UNRESOLVED"},
             {"confidence": 0.0, "dialogue_id": "d3", "evidence_text": "", "evidence_type": "context_inference", "roster_hallucination": false, "speaker": "旁白", "speaker_type": "UNRESOLVED"}])"},
    };
    for (const auto& c : cases) {
        const auto mapped = parse_stage2_mappings(rows, roster, Json::parse(c.answer));
        EXPECT_EQ(Json(mapped), Json::parse(c.expected)) << c.answer;
    }
}

}  // namespace
}  // namespace velmora::pipeline
