/*
 * Checks how the speaker of an unattributed line is inferred from the names visible in the shot,
 * the words of the line and what the scene has shown so far. The first two tests cover the helpers
 * that turn JSON into names, derive shorter forms of address and reject placeholders. The table
 * then runs infer_scene_speakers with a threshold of 3.0, and the last test moves that threshold.
 * An empty result means that the evidence was too weak or contradictory to name anyone.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/scene_state/scene_state.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

namespace {

Json shot_showing(std::vector<std::string> characters, std::string visual = "") {
    return Json{{"characters", characters}, {"visual_description", visual}};
}

// The speaker is a placeholder, so it gives the inference no name to lean on.
Json line(std::string text) { return Json{{"text", text}, {"speaker", "[待确认]"}}; }

// Fills the aliases only for names in seen. A name that is visible only in the shot has no entry
// here.
SceneState scene_with(std::optional<std::string> last_speaker, std::vector<std::string> seen = {}) {
    SceneState scene;
    scene.last_speaker = std::move(last_speaker);
    scene.characters_seen = std::move(seen);
    for (const auto& name : scene.characters_seen) scene.aliases[name] = name_aliases(name);
    return scene;
}

struct InferenceCase {
    const char* label;
    Json shot;
    Json entry;
    SceneState scene;
    std::optional<std::string> expected;
};

}  // namespace

TEST(SceneSpeaker, TextHelpers) {
    EXPECT_EQ(text_of_value(Json()), "");
    EXPECT_EQ(text_of_value(Json("甲")), "甲");
    EXPECT_EQ(text_of_value(Json(12)), "12");
    EXPECT_EQ(text_of_value(Json(true)), "true");
    EXPECT_EQ(text_of_value(Json::array({1, "a"})), R"([1,"a"])");

    // Names are trimmed before duplicates are dropped, so " 甲 " and 甲 count once; empty strings
    // and null vanish, while the number 3 becomes text. The order of first appearance is kept.
    EXPECT_EQ(character_names(Json::parse(R"([" 甲 ", "", "乙", "甲", 3, null])")),
              (std::vector<std::string>{"甲", "乙", "3"}));
    EXPECT_TRUE(character_names(Json("甲")).empty());

    // A title at the end of a longer name becomes a second form of address. 王爷 is already a bare
    // title, so it has only itself.
    EXPECT_EQ(name_aliases("李将军"), (std::vector<std::string>{"李将军", "将军"}));
    EXPECT_EQ(name_aliases("王爷"), (std::vector<std::string>{"王爷"}));
    EXPECT_EQ(name_aliases("小兄弟"), (std::vector<std::string>{"小兄弟", "兄弟"}));
}

TEST(SceneSpeaker, UsableNames) {
    // Surrounding blanks and square brackets do not save a placeholder, and digits are not limited
    // to ASCII: 角色٣ is rejected just like 角色3.
    for (const char* name : {"", "  ", "未知", "角色", "人物", "[未知]", "待确认", " [待确认] ", "未知人物", "角色3",
                             "人物12", "角色٣"})
        EXPECT_FALSE(is_usable_speaker_name(name)) << name;
    // Only digits that directly follow 角色 or 人物 and run to the end make a placeholder, so 角色3号 and
    // 人物 1 with its blank pass. Brackets alone do not disqualify a name.
    for (const char* name : {"李四", "[未识别]", "[画外音]", "旁白", "角色A", "角色3号", "人物 1"})
        EXPECT_TRUE(is_usable_speaker_name(name)) << name;
}

TEST(SceneSpeaker, WorkedCasesAndEdges) {
    // Both names fit a line spoken as 朕, so that rule cannot choose and the single visible name 李四
    // decides.
    SceneState two_seen_emperors = scene_with(std::nullopt, {"皇帝", "皇上"});
    // The last speaker is compared as written: " 李四 " does not equal 李四, which leaves only 1.5
    // from the visual text.
    SceneState spaced_last = scene_with(" 李四 ");
    SceneState voc_alias;
    voc_alias.aliases["李四"] = {"李四", "先生"};
    // In the scores, being the last speaker gives 2.5 and appearing in the visual text 1.5. When
    // the line addresses somebody, that person gets -2.5 and the others 0.5. For 王爷，茶来了 this makes
    // 侍女 2.5 + 0.5 = 3.0 against -2.5, just enough. The 兄弟 case reaches 3.0 the same way, because
    // 小兄弟 is taken as a different form of address.
    const InferenceCase cases[] = {
        {"one visible name, plain line", shot_showing({"李四"}), line("走吧"), scene_with(std::nullopt), "李四"},
        {"vocative with one visible name", shot_showing({"王爷"}), line("王爷，您来了"), scene_with(std::nullopt),
         std::nullopt},
        {"a vocative with one visible name stops even a strong score", shot_showing({"李四"}, "李四"), line("王爷，您来了"),
         scene_with("李四"), std::nullopt},
        {"last speaker and visual: 4.0 vs 0.0", shot_showing({"李四", "张三"}, "李四站在门口"), line("走吧"),
         scene_with("李四"), "李四"},
        {"last speaker only: 2.5 is too weak", shot_showing({"李四", "张三"}), line("走吧"), scene_with("李四"),
         std::nullopt},
        {"addressed 王爷 -2.5, 侍女 3.0, margin 5.5", shot_showing({"王爷", "侍女"}), line("王爷，茶来了"),
         scene_with("侍女"), "侍女"},
        {"朕 names 皇上 seen earlier in the scene", shot_showing({"李四"}), line("朕累了"),
         scene_with(std::nullopt, {"皇上"}), "皇上"},
        {"only groups and placeholders visible", shot_showing({"众人", "角色1", "未知"}), line("朕累了"),
         scene_with(std::nullopt, {"皇上"}), std::nullopt},
        {"reported 朕 skips the row, scoring still runs", shot_showing({"李四"}), line("他说朕不该来"),
         scene_with(std::nullopt, {"皇上"}), "李四"},
        {"two emperors match the 朕 row", shot_showing({"李四"}), line("朕累了"), two_seen_emperors, "李四"},
        {"one-character name never third person", shot_showing({"甲"}), line("他的甲"), scene_with(std::nullopt), "甲"},
        {"third person by last two characters", shot_showing({"张小明"}), line("他的小明呢"), scene_with(std::nullopt),
         std::nullopt},
        {"white space inside the line hides no title", shot_showing({"王爷"}), line("王 爷，请"),
         scene_with(std::nullopt), std::nullopt},
        {"white space in the visual text is kept", shot_showing({"李四", "张三"}, "李 四"), line("走"),
         scene_with("李四"), std::nullopt},
        {"小兄弟 is the vocative, not 兄弟", shot_showing({"兄弟", "张三"}), line("小兄弟，走"), scene_with("兄弟"),
         "兄弟"},
        {"equal best scores tie", shot_showing({"李四", "张三"}, "李四和张三"), line("走"), scene_with(std::nullopt),
         std::nullopt},
        {"exactly 3.0 (2.5 + 0.5) over 2.0 (1.5 + 0.5)", shot_showing({"李四", "张三"}, "张三"), line("先生好"),
         scene_with("李四"), "李四"},
        {"spaced last speaker gives no bonus", shot_showing({"李四", "张三"}, "李四"), line("走"), spaced_last,
         std::nullopt},
        {"line without text", shot_showing({"李四"}), Json{{"speaker", ""}}, scene_with(std::nullopt), "李四"},
        {"scene aliases decide who is addressed", shot_showing({"李四", "张三"}), line("先生请"), [] {
             // 先生 reaches 李四 only through this alias entry, so 李四 is the one addressed and 张三 gets
             // 2.5 + 0.5 = 3.0.
             SceneState s;
             s.aliases["李四"] = {"李四", "先生"};
             s.last_speaker = "张三";
             return s;
         }(),
         "张三"},
    };
    for (const auto& c : cases) EXPECT_EQ(infer_scene_speakers(c.shot, c.entry, c.scene, 3.0), c.expected) << c.label;
}

TEST(SceneSpeaker, MinScoreIsTheCallersThreshold) {
    // 张三: last speaker 2.5 + visual 1.5 = 4.0; 李四: visual 1.5.
    const Json shot = shot_showing({"张三", "李四"}, "张三李四");
    const SceneState scene = scene_with("张三");
    // The threshold is inclusive: a score of exactly 4.0 passes, while 4.5 below is out of reach
    // although 张三 still leads 李四 by 2.5.
    EXPECT_EQ(infer_scene_speakers(shot, line("走"), scene, 4.0), "张三");
    EXPECT_EQ(infer_scene_speakers(shot, line("走"), scene, 4.5), std::nullopt);
}
