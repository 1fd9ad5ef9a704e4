/*
 * Checks the narrative way of finding episode breaks: the fixed prompt, the request with its
 * script excerpt, the parsing of a model's reply, and the record written to episode_offsets.json.
 * prepare_narrative_episodes has to come first, because its request carries the output path that
 * narrative_analysis_record writes to. The record does not read as boundaries, so a later record
 * may replace it, while a file with usable boundaries must survive.
 */
#include <gtest/gtest.h>

#include "common/scene_work_dir.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/episodes/narrative.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;

TEST(NarrativeEpisodes, PromptIsExact) {
    const std::string prompt = build_narrative_episode_prompt();
    EXPECT_EQ(prompt,
              "你是一名资深剧本编辑。分析以下剧本的叙事结构，找出合理的分集边界。\n"
              "每个边界应该是一个叙事段落结束（小的情节收束、悬念、场景切换等）。\n"
              "需要分成 **合理数量的 集**。\n"
              "\n"
              "返回 JSON 数组，每个元素：\n"
              "{\n"
              "\"scene_id\": \"场号标记\",\n"
              "\"scene_text\": \"该场第一句描述\",\n"
              "\"reason\": \"为什么这里分集\"\n"
              "}");
    // The size counts UTF-8 bytes, three for each Chinese character or full-width mark: the first
    // line has 33 of them plus a newline, 100 bytes.
    EXPECT_EQ(prompt.size(), 382u);
}

// The parser accepts a fenced block, a bare array, or an array or object inside prose. In an
// object the first known key present decides, with "offsets" looked at last; if that key holds no
// list, the others are not tried. Items are passed on unchecked, so [1, 2] is accepted. An empty
// list is an error.
TEST(NarrativeEpisodes, ReplyForms) {
    struct Case {
        const char* label;
        std::string reply;
        std::string expected;  // compact JSON of the items, or the error
    };
    const Case cases[] = {
        {"fenced between prose",
         "好的，分析如下：\n```json\n[{\"scene_id\": \"场1-2\"}, {\"scene_id\": \"场2-1\"}, {\"scene_id\": \"场3-1\"}]\n```\n以上。",
         R"([{"scene_id":"场1-2"},{"scene_id":"场2-1"},{"scene_id":"场3-1"}])"},
        {"array in prose", "建议：[{\"scene_id\": \"场2-1\", \"reason\": \"悬念\"}] 供参考", R"([{"reason":"悬念","scene_id":"场2-1"}])"},
        {"bare array", "  [1, 2]  ", "[1,2]"},
        {"object with episodes", R"({"episodes": [{"scene_id": "a"}]})", R"([{"scene_id":"a"}])"},
        {"boundaries beat offsets", R"({"offsets": [1], "boundaries": [2]})", "[2]"},
        {"episodes beat offsets", R"({"offsets": [1], "episodes": [3]})", "[3]"},
        {"first present key decides", R"({"boundaries": 5, "offsets": [1]})", "no narrative episode boundaries found"},
        {"object in prose", "结果 {\"offsets\": [{\"scene_id\": \"b\"}]} 完", R"([{"scene_id":"b"}])"},
        {"empty array", "[]", "no narrative episode boundaries found"},
        {"object without a list", R"({"result": []})", "no narrative episode boundaries found"},
        {"a string", R"("场2-1")", "no narrative episode boundaries found"},
        {"unclosed fence is read as unfenced", "```json\n[{\"scene_id\": \"c\"}]", R"([{"scene_id":"c"}])"},
        {"not JSON", "没有结果", "JSON error at episode_boundary_response.json"},
        {"closing bracket before opening one", "] 说明 [", "JSON error at episode_boundary_response.json"},
    };
    for (const auto& c : cases) {
        auto items = parse_episode_boundary_response(c.reply);
        const std::string got = items ? Json(*items).dump() : items.error().display();
        // Comparing the beginning is enough for JSON errors, whose text may go on with parser
        // details.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.label;
    }
}

TEST(NarrativeEpisodes, ExcerptIsTheScriptStart) {
    WorkDir dir;
    std::string script;
    // One-byte and three-byte characters alternate, so a limit applied to bytes would show up:
    // 12000 characters here take 6000 + 18000 = 24000 bytes.
    for (int i = 0; i < 30000; ++i) script += (i % 2 ? "场" : "a");
    dir.write_text("d+拉片.md", script);
    struct Case {
        std::size_t limit;
        std::size_t chars;
    };
    // A limit of 0 means the default of 12000 characters, and a limit beyond the script's length
    // returns the whole script.
    for (const Case c : {Case{0, 12000}, Case{12000, 12000}, Case{5, 5}, Case{40000, 30000}}) {
        auto request = prepare_narrative_episodes(dir.path(), {.script_path = dir / "d+拉片.md", .char_limit = c.limit});
        ASSERT_TRUE(request) << request.error().display();
        EXPECT_EQ(core::char_count(request->excerpt), c.chars) << c.limit;
        EXPECT_TRUE(script.starts_with(request->excerpt)) << c.limit;
        EXPECT_EQ(request->output_path, dir / "episode_offsets.json");
        EXPECT_EQ(request->prompt, build_narrative_episode_prompt());
    }
    auto missing = prepare_narrative_episodes(dir / "nowhere", {});
    ASSERT_FALSE(missing);
}

TEST(NarrativeEpisodes, RecordNeverReplacesUsableOffsets) {
    WorkDir dir;
    dir.write_text("w+拉片.md", "场1-1 a\n");
    auto request = prepare_narrative_episodes(dir.path(), {.script_path = dir / "w+拉片.md"});
    ASSERT_TRUE(request);
    // The half second in the fixed time shows that analyzed_at keeps fractions: 1700000000500 ms
    // becomes 1700000000.5 s.
    core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500)); });
    const std::vector<Json> items = {Json{{"scene_id", "场1-1"}, {"extra", 1}}};
    auto written = narrative_analysis_record(*request, items);
    // The clock override is dropped before the ASSERT, because a failing ASSERT leaves the test at
    // once and later tests would run with the fixed time.
    core::set_clock({});
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(dir.read_json("episode_offsets.json"),
              (Json{{"strategy", "narrative_analysis"},
                    {"episodes", nullptr},
                    {"script_path", (dir / "w+拉片.md").string()},
                    {"offsets", items},
                    {"analyzed_at", 1700000000.5}}));
    // A record replaces a record, but never offsets that read as boundaries.
    ASSERT_TRUE(narrative_analysis_record(*request, items));
    // One valid boundary is enough to make the file usable; from here on the record must be
    // refused and the file left byte for byte as it was.
    const std::string usable = R"({"boundaries": [{"episode": 2, "timecode": 10}]})";
    dir.write_text("episode_offsets.json", usable);
    auto refused = narrative_analysis_record(*request, items);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "episode_offsets.json already holds usable boundaries: " + (dir / "episode_offsets.json").string());
    EXPECT_EQ(dir.read("episode_offsets.json"), usable);
}
