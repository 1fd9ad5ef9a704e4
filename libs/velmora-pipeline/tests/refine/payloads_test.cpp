/*
 * Checks how a parsed script is cut into windows of scenes and which JSON is built from it. The
 * tests write a small script as text, pass it through parse_refine_script and give the result to
 * the planner or a payload builder. A segment payload also needs the script its segment was
 * planned from, because the segment refers to it by zero-based line numbers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "velmora/pipeline/refine/payloads.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;

namespace {

// n scenes of two lines each: the heading and one line, unresolved in the listed scenes.
std::string scenes_script(std::size_t n, const std::set<std::size_t>& unresolved = {}) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += "场1-" + std::to_string(i + 1) + " 地点\n";
        text += (unresolved.contains(i) ? "[待确认]：第" : "甲：第") + std::to_string(i + 1) + "场\n";
    }
    return text;
}

std::string spans(const std::vector<RefineSegment>& segments, const RefineScript& script) {
    std::string out;
    for (const auto& s : segments) {
        const auto scene_of = [&](std::size_t line) {
            // The last heading at or before the line wins, which relies on headings being in line
            // order.
            std::size_t k = 0;
            for (std::size_t i = 0; i < script.scene_headings.size(); ++i)
                if (script.scene_headings[i].line_idx <= line) k = i;
            return k;
        };
        out += std::to_string(scene_of(s.start_line)) + "-" + std::to_string(scene_of(s.end_line)) + " ";
    }
    return out;
}

}  // namespace

TEST(RefineSegments, Windows) {
    struct Case {
        std::size_t scenes;
        std::size_t max_scenes;
        std::size_t overlap;
        const char* expected;
    };
    // Windows start max_scenes - overlap scenes apart, and planning stops once the last scene is
    // covered: 45/20/1 steps by 19 and starts at 0, 19 and 38. The step never falls below 1, so
    // overlap 5 with windows of 3 still moves on by one scene, and max_scenes 0 acts as 1.
    const Case cases[] = {
        {45, 20, 1, "0-19 19-38 38-44 "},
        {3, 1, 1, "0-0 1-1 2-2 "},
        {4, 3, 5, "0-2 1-3 "},
        {4, 3, 3, "0-2 1-3 "},
        {4, 0, 0, "0-0 1-1 2-2 3-3 "},
        {5, 2, 0, "0-1 2-3 4-4 "},
        {1, 20, 1, "0-0 "},
    };
    for (const auto& c : cases) {
        const RefineScript script = parse_refine_script(scenes_script(c.scenes));
        EXPECT_EQ(spans(plan_refine_segments(script, c.max_scenes, c.overlap), script), c.expected)
            << c.scenes << "/" << c.max_scenes << "/" << c.overlap;
    }
}

TEST(RefineSegments, LinesLabelsAndUnresolved) {
    const RefineScript script = parse_refine_script("[待确认]：序\n" + scenes_script(3, {0, 2}) + "尾声\n");
    const auto segments = plan_refine_segments(script, 2, 1);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].start_line, 1u);
    EXPECT_EQ(segments[0].end_line, 4u);
    EXPECT_EQ(segments[0].scene_labels, (std::vector<std::string>{"场1-1 地点", "场1-2 地点"}));
    ASSERT_EQ(segments[0].unresolved.size(), 1u);  // the line before the first heading is in no segment
    EXPECT_EQ(segments[0].unresolved[0].line_idx, 2u);
    EXPECT_EQ(segments[1].start_line, 3u);
    EXPECT_EQ(segments[1].end_line, 7u);

    EXPECT_TRUE(plan_refine_segments(parse_refine_script(""), 20, 1).empty());
    // Without headings the whole script becomes one segment with no labels.
    const RefineScript flat = parse_refine_script("甲：一\n[待确认]：二\n");
    const auto one = plan_refine_segments(flat, 20, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].start_line, 0u);
    EXPECT_EQ(one[0].end_line, 1u);
    EXPECT_TRUE(one[0].scene_labels.empty());
    EXPECT_EQ(one[0].unresolved.size(), 1u);
}

TEST(RefinePayloads, SegmentAndAppendixPayloads) {
    const RefineScript script = parse_refine_script("场1-1 客厅\n  [待确认]：谁  \n甲：我\n");
    const auto segments = plan_refine_segments(script, 20, 1);
    // raw_lines keeps the spaces around a line, while the unresolved entry carries trimmed text.
    const auto text = build_segment_payload(segments[0], "- 甲\n", script);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({
  "raw_lines": [
    {
      "idx": 0,
      "text": "场1-1 客厅"
    },
    {
      "idx": 1,
      "text": "  [待确认]：谁  "
    },
    {
      "idx": 2,
      "text": "甲：我"
    }
  ],
  "roster_display": "- 甲\n",
  "scene_labels": [
    "场1-1 客厅"
  ],
  "unresolved": [
    {
      "context_after": [
        "甲：我"
      ],
      "context_before": [],
      "line_idx": 1,
      "speaker": "[待确认]",
      "text": "谁"
    }
  ]
})");
    // A segment with nothing unresolved yields no payload, so the result must be tested before
    // use.
    const RefineScript resolved = parse_refine_script("场1-1 客厅\n甲：我\n");
    EXPECT_FALSE(build_segment_payload(plan_refine_segments(resolved, 20, 1)[0], "", resolved));

    EXPECT_FALSE(build_appendix_payload({}, "r", script));
    const auto appendix = build_appendix_payload({{"shot_2", "晚了"}, {"shot_10", "早"}}, "r", script);
    ASSERT_TRUE(appendix);
    const Json doc = Json::parse(*appendix);
    // Entries are ordered by shot_id as text, which puts shot_10 before shot_2.
    EXPECT_EQ(doc["appendix"], Json::parse(R"([{"shot_id":"shot_10","text":"早"},{"shot_id":"shot_2","text":"晚了"}])"));
    EXPECT_EQ(doc["dialogue_lines"],
              Json::parse(R"([{"line_idx":1,"speaker":"[待确认]","text":"谁"},{"line_idx":2,"speaker":"甲","text":"我"}])"));
    EXPECT_EQ(doc["roster_display"], "r");
}

TEST(RefinePayloads, RosterPayload) {
    std::string text = "[待确认]：序幕里的话\n场1-1 宫殿\n";
    for (int i = 0; i < 5; ++i) text += "乙：是\n甲：好\n";
    for (int i = 0; i < 7; ++i) text += "丙：嗯\n";
    text += "丁：本宫与朕同在\n";
    text += "戊：陛下请一二三四五六七八九十一二三四五六七八九十一二三\n";  // 26 characters
    text += "己：陛下万岁\n";
    text += "系统：提示\n";
    text += "## ⚠️ 未匹配台词\n- [shot_1] 甲\n";
    const RefineScript script = parse_refine_script(text);

    // Names are found at different depths and under several keys, then trimmed, rid of blanks and
    // placeholders, and sorted by bytes.
    const Json known = Json::parse(R"({"characters":[{"name":"[待确认]"},{"name":" 周明 ","aliases":["小周"," "]},
        {"groups":[[{"canonical_name":"林夏","display_name":"夏夏","speaker":"待确认"}]]}]})");
    const Json payload = build_roster_payload(script, known);

    EXPECT_EQ(payload["appendix_count"], 1);
    EXPECT_EQ(payload["known_characters"], Json::array({"周明", "夏夏", "小周", "林夏"}));
    EXPECT_EQ(payload["self_references"], Json::array({"L0019 朕：本宫与朕同在"}));
    // The line of 戊 opens with 陛下 too, but is too long to be listed.
    EXPECT_EQ(payload["vocatives"], Json::array({"L0021 陛下万岁"}));
    // Highest count first, ties by the bytes of the name. The placeholder and 系统 are counted as
    // unresolved instead.
    EXPECT_EQ(payload["speaker_distribution"], Json::parse(R"([{"count":7,"speaker":"丙"},{"count":5,"speaker":"乙"},
        {"count":5,"speaker":"甲"},{"count":1,"speaker":"丁"},{"count":1,"speaker":"己"},{"count":1,"speaker":"戊"}])"));
    EXPECT_EQ(payload["unresolved_count"], 2);
    ASSERT_EQ(payload["unresolved_samples"].size(), 2u);
    EXPECT_EQ(payload["unresolved_samples"][0]["scene"], nullptr);
    EXPECT_EQ(payload["unresolved_samples"][1]["scene"], "场1-1 宫殿");
    EXPECT_EQ(payload["unresolved_samples"][1]["speaker"], "系统");
    EXPECT_EQ(payload["unresolved_samples"][1].size(), 6u);

    const Json empty = build_roster_payload(parse_refine_script("甲：好\n"), std::nullopt);
    EXPECT_EQ(empty["unresolved_count"], 0);
    EXPECT_EQ(empty["unresolved_samples"], Json::array());
    EXPECT_EQ(empty["known_characters"], Json::array());
}

TEST(RefinePayloads, Limits) {
    std::string text;
    // Each line is unresolved, a self-reference and a vocative at once, so one script reaches
    // three list limits. The count still gives the full 100 although only 80 samples are kept.
    for (int i = 0; i < 100; ++i) text += "[待确认]：朕累了陛下\n";
    const Json payload = build_roster_payload(parse_refine_script(text), std::nullopt);
    EXPECT_EQ(payload["unresolved_count"], 100);
    EXPECT_EQ(payload["unresolved_samples"].size(), 80u);
    EXPECT_EQ(payload["self_references"].size(), 30u);
    EXPECT_EQ(payload["vocatives"].size(), 20u);
    EXPECT_EQ(payload["speaker_distribution"], Json::array());

    Json many = Json::array();
    for (int i = 0; i < 130; ++i) many.push_back(Json{{"name", fmt::format("角色{:03}", i)}});
    EXPECT_EQ(build_roster_payload(parse_refine_script(""), many)["known_characters"].size(), 120u);
}

TEST(RefinePayloads, RosterDisplay) {
    // An empty canonical_name falls back to name, and the second 李四 is dropped as a duplicate. A
    // numeric confidence is not shown and an entry that is no object is skipped. Names are trimmed
    // but a kept alias is not, hence the space before 五哥.
    const Json roster = Json::parse(R"({"characters":[
        {"name":"李四","aliases":["小四"," "],"role":"店主","confidence":"high"},
        {"canonical_name":"","name":"李四"},
        {"canonical_name":" 王五 ","aliases":[" 五哥"],"confidence":0.9},
        {"name":"赵六","role":" ","confidence":" low "},
        "stray"
    ]})");
    EXPECT_EQ(format_roster_display(roster), "- 李四（别名：小四）：店主 [high]\n- 王五（别名： 五哥）\n- 赵六 [low]\n");
    // When no entry has a usable name, the whole value is printed as indented JSON instead of a
    // list.
    EXPECT_EQ(format_roster_display(Json::parse(R"({"characters":[],"note":"无"})")),
              "{\n  \"characters\": [],\n  \"note\": \"无\"\n}");
    EXPECT_EQ(format_roster_display(Json::parse(R"({"characters":[{"name":" "}]})")),
              "{\n  \"characters\": [\n    {\n      \"name\": \" \"\n    }\n  ]\n}");
    EXPECT_EQ(json_text_or_empty(Json::object()), "{}");
}
