/*
 * Exercises the repair that lets a shot made up of short commands take its scene, characters and
 * speaker from an earlier annotation. The calls pass earlier annotations, the batch's shots and
 * the batch's annotations, and get back repaired copies with a count. The tests cover one full
 * repair, the conditions that allow or block it, how context passes along a batch, and the label
 * helpers that decide what is usable.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/annotate/repair.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

namespace {

// A complete context: it has a usable scene id, a character and a speaker, which are the three
// things a source needs.
const Json kPrevious = Json::parse(R"({"shot_id":"s1","scene_id":"场1","scene_location":"客厅","characters":["角色甲"],
    "dialogue":[{"speaker":"角色甲","text":"你好"}]})");

// Batch shots keep their lines under "dialogues", while annotations use "dialogue"; the two
// builders must not be mixed up.
Json shot(const std::string& id, std::vector<std::string> texts) {
    Json lines = Json::array();
    for (auto& t : texts) lines.push_back({{"text", t}});
    return {{"shot_id", id}, {"dialogues", lines}};
}

// By default this has no usable scene id and no characters, so it qualifies for repair. The
// location is filled in to show whether a repair replaces it, and "extra" shows that unrelated
// fields survive.
Json bare_annotation(const std::string& id, const std::string& speaker, const std::string& text) {
    return {{"shot_id", id}, {"scene_id", "[未标注]"}, {"scene_location", "门口"}, {"characters", Json::array()},
            {"dialogue", {{{"speaker", speaker}, {"text", text}}}}, {"extra", 1}};
}

}  // namespace

TEST(ContextRepair, RepairsABareCommandFromThePreviousScene) {
    const std::vector<Json> annotations = {bare_annotation("s2", "[待确认]", "走")};
    const auto before = annotations;
    const auto result = repair_short_command_context({kPrevious}, {shot("s2", {"走"})}, annotations);
    // The repair works on copies, so the caller's list must stay as it was.
    EXPECT_EQ(annotations, before);
    ASSERT_EQ(result.repaired, 1u);
    // The location changes from 门口 to 客厅 although it was not empty: it follows the inherited
    // scene. The speaker gains an evidence field, and the source id records where the context came
    // from.
    EXPECT_EQ(result.annotations[0], Json::parse(R"({"_context_repair_reason":"short_command_inherited_previous_context",
        "_context_repair_source_shot_id":"s1","_context_repaired":true,"characters":["角色甲"],
        "dialogue":[{"speaker":"角色甲","speaker_evidence":"short_context_repair:last_speaker","text":"走"}],
        "extra":1,"scene_id":"场1","scene_location":"客厅","shot_id":"s2"})"));
}

TEST(ContextRepair, WhenItApplies) {
    struct Case {
        const char* what;
        Json shot;
        Json annotation;
        bool repaired;
    };
    auto with = [](Json a, const char* key, Json v) {
        a[key] = std::move(v);
        return a;
    };
    const Json base = bare_annotation("s2", "[待确认]", "走");
    // A repair needs the shot's lines all to be commands, at least one line, and neither a usable
    // scene id nor a usable character in the annotation. Whitespace is dropped before the command
    // lookup, so " 快 走 " matches. Placeholders, numbers and a characters value that is not an
    // array count as having no characters.
    const Case cases[] = {
        {"bare command", shot("s2", {" 快 走 "}), base, true},
        {"not in the list", shot("s2", {"快走吧"}), base, false},
        {"one line is not a command", shot("s2", {"走", "你好"}), base, false},
        {"no lines", shot("s2", {}), base, false},
        {"line without string text", Json::parse(R"({"shot_id":"s2","dialogues":[{"text":1}]})"), base, false},
        {"usable scene id, no characters", shot("s2", {"走"}), with(base, "scene_id", "场2"), false},
        {"usable characters", shot("s2", {"走"}), with(base, "characters", Json{"乙"}), false},
        {"placeholders only", shot("s2", {"走"}), with(with(base, "scene_id", "待确认"), "characters", Json{"[待确认]", 3}), true},
        {"characters not an array", shot("s2", {"走"}), with(base, "characters", "乙"), true},
        {"no batch shot of that id", shot("s9", {"走"}), base, false},
    };
    for (const auto& c : cases) {
        const auto result = repair_short_command_context({kPrevious}, {c.shot}, {c.annotation});
        EXPECT_EQ(result.repaired, c.repaired ? 1u : 0u) << c.what;
        EXPECT_EQ(result.annotations[0].contains("_context_repaired"), c.repaired) << c.what;
    }
}

TEST(ContextRepair, SpeakersContextsAndChains) {
    // "待确认" is a usable speaker here; a speaker repeating its own line is not.
    Json two = bare_annotation("s2", "待确认", "走");
    // Once trimmed, this speaker equals its own text, so it is replaced, while the first line
    // keeps its speaker and gets no evidence field.
    two["dialogue"].push_back({{"speaker", " 走 "}, {"text", "走"}});
    auto result = repair_short_command_context({kPrevious}, {shot("s2", {"走", "走"})}, {two});
    ASSERT_EQ(result.repaired, 1u);
    EXPECT_EQ(result.annotations[0]["dialogue"][0]["speaker"], "待确认");
    EXPECT_FALSE(result.annotations[0]["dialogue"][0].contains("speaker_evidence"));
    EXPECT_EQ(result.annotations[0]["dialogue"][1]["speaker"], "角色甲");

    // No earlier annotation with scene id, characters and a usable speaker: nothing to inherit.
    Json silent = kPrevious;
    silent["dialogue"] = Json::parse(R"([{"speaker":"[待确认]","text":"你好"}])");
    result = repair_short_command_context({silent}, {shot("s2", {"走"})}, {bare_annotation("s2", "[待确认]", "走")});
    EXPECT_EQ(result.repaired, 0u);

    // Two short commands in a row: the second inherits what the first passed on; an empty
    // context location keeps the annotation's own.
    Json nowhere = kPrevious;
    nowhere["scene_location"] = "";
    // The junk entry lies between the batch and the real context, so the backward search has to
    // step over it. The source of s3 is then s2, the nearest annotation with a full context, even
    // though the speaker first came from s1.
    result = repair_short_command_context(
        {nowhere, Json("junk")}, {shot("s2", {"走"}), shot("s3", {"撤"})},
        {bare_annotation("s2", "[待确认]", "走"), bare_annotation("s3", "", "撤")});
    ASSERT_EQ(result.repaired, 2u);
    EXPECT_EQ(result.annotations[0]["scene_location"], "门口");
    EXPECT_EQ(result.annotations[1]["_context_repair_source_shot_id"], "s2");
    EXPECT_EQ(result.annotations[1]["dialogue"][0]["speaker"], "角色甲");

    // The batch's own earlier annotation can be the context; a non-object comes back empty.
    result = repair_short_command_context({}, {shot("s2", {"走"})}, {kPrevious, Json(5), bare_annotation("s2", "[未标注]", "走")});
    EXPECT_EQ(result.repaired, 1u);
    EXPECT_EQ(result.annotations[1], Json::object());
    EXPECT_EQ(result.annotations[2]["_context_repair_source_shot_id"], "s1");
}

TEST(ContextRepair, LabelTests) {
    const std::pair<const char*, bool> labels[] = {
        {"场1", true}, {"", false}, {" \u3000", false}, {"待确认", false}, {" [待确认] ", false},
        {"未标注", false}, {"[未标注]", false}, {"[未知]", true},
    };
    for (const auto& [text, usable] : labels) EXPECT_EQ(is_usable_label(text), usable) << text;

    struct Speaker {
        const char* speaker;
        const char* line;
        bool unusable;
    };
    // The speaker rule differs from the label rule: bare "待确认" is accepted as a speaker but not as
    // a label. Whitespace inside the text is ignored when comparing speaker and line, so "你 好"
    // matches " 你好\n". An empty line does not reject a named speaker.
    const Speaker speakers[] = {
        {"", "你好", true},       {"未标注", "你好", true}, {"[待确认]", "你好", true}, {"[未标注]", "你好", true},
        {"待确认", "你好", false}, {"林夏", "你好", false}, {"你 好", " 你好\n", true},   {"林夏", "", false},
    };
    for (const auto& s : speakers) EXPECT_EQ(is_unusable_speaker(s.speaker, s.line), s.unusable) << s.speaker;

    // Names are trimmed and repeats are kept; entries that are not strings are skipped.
    EXPECT_EQ(usable_names(Json::parse(R"([" 甲 ", 3, "待确认", "甲", ""])")), (std::vector<std::string>{"甲", "甲"}));
    EXPECT_TRUE(usable_names(Json("甲")).empty());
    // The search runs from the end, past a line without a speaker and a pending one, and returns
    // the name untrimmed.
    EXPECT_EQ(last_usable_speaker(Json::parse(R"([{"speaker":"甲","text":"a"},{"speaker":" 乙 ","text":"b"},
        {"speaker":"[待确认]","text":"c"},{"text":"d"}])")), " 乙 ");
    EXPECT_EQ(last_usable_speaker(Json::object()), "");
}
