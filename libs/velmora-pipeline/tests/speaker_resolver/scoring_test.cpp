/*
 * Tests the scoring that picks a speaker for one dialogue line, and the name handling it rests on.
 * score_dialogue_speaker weighs the line's text and model evidence, the shot's visible characters
 * and description, the scene's characters and the last speaker, and returns a name, a confidence
 * and the evidence. Names pass through a SpeakerResolver, whose alias map must be filled before
 * scoring. The last tests cover that map and the labels that count as placeholders.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/speaker_resolver/scoring.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

namespace {

using Strings = std::vector<std::string>;

// The fields from line to last_speaker are the inputs of one scoring call; an empty last_speaker
// means that nobody spoke before.
struct ScoreCase {
    const char* name;
    Json line;
    Json shot;
    Strings scene_characters;
    std::optional<std::string> last_speaker;
    SpeakerScore expected;
};

Json line(const char* text, const char* evidence = nullptr) {
    Json j{{"text", text}};
    // The key is left out when there is no evidence, so those cases also cover a line without the
    // field.
    if (evidence) j["speaker_evidence"] = evidence;
    return j;
}

Json scored_shot(Strings characters, const char* visual = "") {
    return Json{{"characters", characters}, {"visual_description", visual}};
}

}  // namespace

TEST(ScoreDialogueSpeaker, WorkedCases) {
    // Two neighbouring cases show the margin rule. With 李四 as last speaker and also in the
    // description, 张三 and 李四 tie; 张三 was scored first and wins, but with 0.4. Without the
    // description 张三 leads by 1 and gets 0.7. Evidence belongs to the best candidate and is
    // returned even if nobody is chosen: in "only negative scores" 李四 ranks above 张三 through the
    // description, yet the result stays [待确认] at 0.0.
    const ScoreCase cases[] = {
        // The first system marker in list order names the tag; narration markers are not looked at.
        {"system marker", line("宿主，突然来了新任务"), scored_shot({}), {}, {}, {"系统", 0.95, {"lexical_system_marker: 任务"}}},
        // 系统 scored in step 1, so 突然 gives 旁白 nothing, though 系统 then loses 5.5 of its 10.
        {"narration only when 系统 did not score", line("他的系统突然响了"), scored_shot({"系统"}), {}, {},
         {"系统", 0.7,
          {"lexical_system_marker: 系统", "self_name_in_text:系统", "third_person_pronoun_exclusion:系统",
           "single_visible_character"}}},
        {"narration marker and prefix", line("只见大门缓缓打开"), scored_shot({}), {}, {},
         {"旁白", 0.95, {"lexical_narration_marker: 只见", "third_person_objective"}}},
        {"exactly 8 is enough", line("与此同时，公司楼下"), scored_shot({}), {}, {},
         {"旁白", 0.95, {"lexical_narration_marker: 与此同时"}}},
        {"off-screen voice outweighs a system marker", line("宿主，任务来了", "heard as off_screen_voice"), scored_shot({"张三"}),
         {}, "张三", {"画外音", 0.85, {"llm_evidence:off_screen_voice:terminal"}}},
        {"self address", line("朕乏了"), scored_shot({"皇帝", "太监"}), {}, {}, {"皇帝", 0.7, {"self_reference:朕→皇帝"}}},
        {"quoted self address is passed over", line("他说朕乏了"), scored_shot({"皇帝", "太监"}), {}, {},
         {"[待确认]", 0.0, {"no_candidates"}}},
        {"walk goes on past a quoted row", line("他说朕乏了，本王告退"), scored_shot({"皇帝", "王爷"}), {}, {},
         {"王爷", 0.7, {"self_reference:本王→王爷"}}},
        {"first unquoted row ends the walk without a match", line("朕与本王"), scored_shot({"王爷", "太监"}), {}, {},
         {"[待确认]", 0.0, {"no_candidates"}}},
        {"self address through a scene character", line("本宫累了"), scored_shot({}), {"娘娘", "[待确认]"}, {},
         {"娘娘", 0.7, {"self_reference:本宫→娘娘"}}},
        {"the one addressed is not the speaker", line("将军，快走"), scored_shot({"将军", "李四"}), {}, {},
         {"[待确认]", 0.0, {"other_visible_in_vocative_context"}}},
        {"one visible character", line("快走"), scored_shot({"李四"}), {}, {}, {"李四", 0.4, {"single_visible_character"}}},
        {"a tie at 3 keeps the name scored first", line("快走", "known_character_match"),
         scored_shot({"张三", "李四"}, "李四站在门口"), {}, "李四", {"张三", 0.4, {"llm_evidence:known_character_match"}}},
        {"a margin of exactly 1", line("快走", "known_character_match"), scored_shot({"张三", "李四"}), {}, "李四",
         {"张三", 0.7, {"llm_evidence:known_character_match"}}},
        {"only negative scores", line("他的朋友张三和李四"), scored_shot({"张三", "李四"}, "李四"), {}, {},
         {"[待确认]", 0.0, {"self_name_in_text:李四", "third_person_pronoun_exclusion:李四", "name_in_visual"}}},
        {"a visible [未知] is removed", line("快走"), scored_shot({"[未知]"}), {}, {}, {"[待确认]", 0.0, {"no_candidates"}}},
        {"... and does not block the single visible character", line("快走"), scored_shot({"[未知]", "李四"}), {}, {},
         {"李四", 0.4, {"single_visible_character"}}},
        {"model evidence of one visible character", line("快走", "single_visible_character"), scored_shot({"李四"}), {},
         "  ", {"李四", 0.7, {"llm_evidence:single_visible_character", "single_visible_character"}}},
        {"scene continuity alone", line("好"), scored_shot({}), {"张三"}, "王五",
         {"王五", 0.4, {"scene_continuity:last_speaker"}}},
    };
    // Holds no aliases, so names in these cases score as they are written.
    const SpeakerResolver resolver;
    const auto markers = MarkerConfig::defaults();
    for (const auto& c : cases) {
        EXPECT_EQ(score_dialogue_speaker(c.line, c.shot, resolver, c.scene_characters, c.last_speaker, markers),
                  c.expected)
            << c.name;
    }
}

TEST(ScoreDialogueSpeaker, AliasesAreMappedOnceForNamesAndTwiceForC) {
    SpeakerResolver resolver;
    resolver.add_alias("小李", "李四");
    // 阿甲 leads to 阿乙 and 阿乙 to 阿丙. A lookup follows one link, so the number of times a name is
    // mapped shows in the result.
    resolver.add_alias("阿甲", "阿乙");
    resolver.add_alias("阿乙", "阿丙");
    const auto markers = MarkerConfig::defaults();
    // A visible alias scores under its canonical name.
    EXPECT_EQ(score_dialogue_speaker(line("快走"), scored_shot({"小李"}), resolver, {}, {}, markers),
              (SpeakerScore{"李四", 0.4, {"single_visible_character"}}));
    // Step 12 maps 阿甲 once (阿乙); step 13 passes c = 阿乙, which is mapped again (阿丙).
    EXPECT_EQ(score_dialogue_speaker(line("快走"), scored_shot({"阿甲"}, "阿乙站着"), resolver, {}, {}, markers),
              (SpeakerScore{"阿乙", 0.4, {"single_visible_character"}}));
    // As last speaker 阿丙 gains continuity on top of the description's mention of 阿乙, which maps to
    // 阿丙. Together they beat 阿乙, who has just the single visible character.
    EXPECT_EQ(score_dialogue_speaker(line("快走"), scored_shot({"阿甲"}, "阿乙站着"), resolver, {}, "阿丙", markers),
              (SpeakerScore{"阿丙", 0.7, {"scene_continuity:last_speaker", "name_in_visual"}}));
}

TEST(ScoreDialogueSpeaker, ProfileMarkersAndMissingFields) {
    auto markers = MarkerConfig::defaults();
    // Inserted at the front because the first marker in list order names the evidence: the text
    // also holds 任务, which would be reported if 叮 came after it.
    markers.system_markers.insert(markers.system_markers.begin(), "叮");
    const SpeakerResolver resolver;
    EXPECT_EQ(score_dialogue_speaker(line("叮，任务完成"), scored_shot({}), resolver, {}, {}, markers),
              (SpeakerScore{"系统", 0.95, {"lexical_system_marker: 叮"}}));
    // Case-sensitive: "vip" is no marker.
    EXPECT_EQ(score_dialogue_speaker(line("开通vip"), scored_shot({}), resolver, {}, {}, markers).speaker, "[待确认]");
    // Values that are not objects read as if their fields were missing, so the call ends without a
    // candidate instead of throwing.
    EXPECT_EQ(score_dialogue_speaker(Json("bare"), Json(3), resolver, {}, {}, markers),
              (SpeakerScore{"[待确认]", 0.0, {"no_candidates"}}));
}

TEST(SpeakerNames, PlaceholderSpeakers) {
    // A generic 角色 or 人物 may be followed by a Latin letter or digits, but 角色甲 and 人物张三 count as
    // names. The set differs from that of is_placeholder_or_not_a_line, which accepts [未识别] where
    // this one does not.
    const std::pair<const char*, bool> cases[] = {
        {"", true},          {"  ", true},          {"[未知]", true},    {"待确认", true},   {" [待确认] ", true},
        {"[画外音]", true},  {"角色", true},        {"角色A", true},     {"角色 12", true},  {"人物B", true},
        {"角色甲", false},   {"人物张三", false},   {"画外音", false},   {"[未识别]", false}, {"未知", false},
        {"张三", false},     {"主角色", false},
    };
    for (const auto& [speaker, expected] : cases) EXPECT_EQ(is_placeholder_speaker(speaker), expected) << speaker;
}

TEST(SpeakerNames, AliasRegistration) {
    SpeakerResolver resolver;
    // Both sides are trimmed before they are stored, as the map checked below shows.
    resolver.add_alias(" 晚晚 ", " 林晚 ");
    resolver.add_alias("男人", "顾城");   // generic word
    resolver.add_alias("林晚", "林晚");   // its own name
    resolver.add_alias("  ", "林晚");
    resolver.add_alias("阿城", "");
    resolver.add_alias("阿城", "顾城");
    resolver.add_alias("阿城", "陈城");  // the last registration wins
    EXPECT_EQ(resolver.aliases(), (std::map<std::string, std::string>{{"晚晚", "林晚"}, {"阿城", "陈城"}}));
    // The lookup trims its input, U+3000 included. A name without an alias comes back trimmed, not
    // empty.
    EXPECT_EQ(canonical_name(resolver, " 晚晚\u3000"), "林晚");
    EXPECT_EQ(canonical_name(resolver, " 男人 "), "男人");

    // 阿蔓 and 蔓蔓 register under 苏蔓. The number and 侍卫 are skipped, as are entries with a blank or
    // missing name, an entry that is not an object, and aliases given as a plain string.
    resolver.add_characters(Json::parse(R"({"characters": [
        {"name": " 苏蔓 ", "aliases": ["阿蔓", 3, " 蔓蔓 ", "侍卫"]},
        {"name": "  ", "aliases": ["无名"]}, {"aliases": ["无名"]}, "x", {"name": "王五", "aliases": "五哥"}]})"));
    // Scene states map a canonical name to its list of aliases. Coming after the characters, they
    // overwrite: 阿蔓 moves from 苏蔓 to 顾城 and 阿城 from 陈城 to 林晚. In the other order 苏蔓 would take 阿蔓
    // back. The plain string under 陆 is not a list and changes nothing.
    resolver.add_scene_states(std::vector<Json>{
        Json::parse(R"({"aliases": {"顾城": ["阿蔓", 1], "林晚": ["阿城"]}})"),
        Json::parse(R"({"aliases": ["x"]})"), Json::parse(R"({"aliases": {"陆": "阿城"}})")});
    EXPECT_EQ(resolver.aliases(), (std::map<std::string, std::string>{
                                      {"晚晚", "林晚"}, {"阿城", "林晚"}, {"阿蔓", "顾城"}, {"蔓蔓", "苏蔓"}}));
}
