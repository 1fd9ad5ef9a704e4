/*
 * Runs scene-state building first in memory, on small hand-built shot lists, then on disk through
 * write_scene_state in a throw-away WorkDir. The in-memory tests look at two results separately:
 * the scenes, which are summary records, and the annotations, which are the shots with inferred
 * speakers filled in. The folder test follows shot_annotations.json through the subtitle filter
 * and then through the scene-state stage, which rewrites it and adds
 * structured_data/scene_state.json and a backup. The last test breaks the input or the output
 * folder and looks at the error that comes back.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/scene_work_dir.hpp"
#include "velmora/pipeline/scene_state/scene_state.hpp"
#include "velmora/pipeline/subtitle_filter/subtitle_filter.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::offline_layer1_annotations;
using scene_test::WorkDir;

namespace {

// A null batch means that the shot has no _batch_index key at all, which is what the "shot without
// index" case needs; a null value under the key would be a different input. The number type passes
// through as given, so 1.0 stays a float. dialogue and characters are written even when empty.
Json shot(const char* id, const char* scene, Json batch = Json(), Json dialogue = Json::array(),
          std::vector<std::string> characters = {}) {
    Json out{{"shot_id", id}, {"scene_id", scene}, {"scene_location", "院子"}, {"dialogue", std::move(dialogue)},
             {"characters", characters}};
    if (!batch.is_null()) out["_batch_index"] = std::move(batch);
    return out;
}

std::vector<std::string> scene_ids(const std::vector<Json>& scenes) {
    std::vector<std::string> ids;
    // One string per scene, such as S01:["1","2"], puts numbering, grouping and shot order into a
    // single comparison, so a failure shows the full split.
    for (const auto& s : scenes) ids.push_back(s["scene_id"].get<std::string>() + ":" + s["shot_ids"].dump());
    return ids;
}

}  // namespace

TEST(SceneState, SceneBreaks) {
    struct Case {
        const char* label;
        std::vector<Json> shots;
        std::vector<std::string> expected;
    };
    // In the batch case, index 0 from shot 1 still holds over shot 2, which has none, so index 1
    // on shot 3 opens S02. In the float case 1.0 counts as absent; read as an index, it would
    // split the shots into three scenes (0, 1, 0) instead of one. A scene id is not matched
    // against scenes that have already ended, so A, B, A gives three scenes.
    const Case cases[] = {
        {"empty list", {}, {}},
        {"batch change across a shot without index",
         {shot("1", "A", 0), shot("2", "A"), shot("3", "A", 1)},
         {R"(S01:["1","2"])", R"(S02:["3"])"}},
        {"float batch index is no index", {shot("1", "A", 0), shot("2", "A", 1.0), shot("3", "A", 0)}, {R"(S01:["1","2","3"])"}},
        {"returning scene id opens a new scene",
         {shot("1", "A"), shot("2", "B"), shot("3", "A")},
         {R"(S01:["1"])", R"(S02:["2"])", R"(S03:["3"])"}},
        {"repeated shot id listed twice", {shot("7", "A"), shot("7", "A")}, {R"(S01:["7","7"])"}},
    };
    for (const auto& c : cases) EXPECT_EQ(scene_ids(build_scene_state(c.shots, 3.0).scenes), c.expected) << c.label;

    // The scene ids alternate between A and B, so 100 shots make 100 scenes although they share
    // the shot id "x". Index 8 gives S09 and index 99 gives S100: the number is padded to two
    // digits and then grows instead of being cut.
    std::vector<Json> many;
    for (int i = 0; i < 100; ++i) many.push_back(shot("x", i % 2 ? "B" : "A"));
    const auto scenes = build_scene_state(many, 3.0).scenes;
    ASSERT_EQ(scenes.size(), 100u);
    EXPECT_EQ(scenes[8]["scene_id"], "S09");
    EXPECT_EQ(scenes[99]["scene_id"], "S100");
}

// Three of the four entries in the first shot count as unknown: the bracketed off-screen line, the
// marker with blanks around it and the bare string. The last two are given to 李四, the one
// character listed for the shot, hence total_unknown 3 and overridden 2.
TEST(SceneState, SpeakersVotesAndLastSpeaker) {
    const std::vector<Json> input = {
        shot("1", "A", Json(), Json::parse(R"([
            {"speaker": "未知", "text": "谁"},
            {"speaker": "[未知]", "text": "外面", "speaker_evidence": ["off_screen_voice"]},
            {"speaker": " 待确认 ", "text": "走吧"},
            "not an object"
         ])"),
             {"李四"}),
        shot("2", "A", Json(), Json::parse(R"([{"speaker": " 张三 ", "text": "好"}])"), {"李四"}),
        shot("3", "B", Json(), Json::parse(R"([{"speaker": "[待确认]", "text": "冲"}])"), {"众人"}),
    };
    const auto built = build_scene_state(input, 3.0);
    ASSERT_EQ(built.scenes.size(), 2u);
    // "未知" is a name; the off-screen line is counted but never inferred; the bare string entry
    // is counted, inferred and made last speaker without being changed.
    EXPECT_EQ(built.annotations[0]["dialogue"][0]["speaker"], "未知");
    EXPECT_EQ(built.annotations[0]["dialogue"][1]["speaker"], "[未知]");
    EXPECT_EQ(built.annotations[0]["dialogue"][2]["speaker"], "李四");
    EXPECT_EQ(built.annotations[0]["dialogue"][3], "not an object");
    EXPECT_EQ(built.scenes[0]["speaker_vote"], Json::parse(R"({"effective_overridden":2,"overridden":2,"total_unknown":3})"));
    // The name keeps the blanks it had in the line. Blanks are ignored when a marker such as " 待确认
    // " is recognised, but not stripped from the last speaker.
    EXPECT_EQ(built.scenes[0]["last_speaker"], " 张三 ");
    // 众人 in the character list does not serve as a speaker, so the line stays unknown, and 张三 from
    // the scene before is not carried over into the new one.
    EXPECT_EQ(built.scenes[1]["last_speaker"], Json());
    EXPECT_EQ(built.scenes[1]["speaker_vote"], Json::parse(R"({"effective_overridden":0,"overridden":0,"total_unknown":1})"));
    EXPECT_EQ(input[0]["dialogue"][2]["speaker"], " 待确认 ") << "the input is left alone";
}

// The id set limits which shots may be changed, while both shots still feed the scene record: two
// unknown lines are counted and one, in shot "2", is overridden.
TEST(SceneState, ScopedInferenceStillCountsEveryShot) {
    const std::vector<Json> input = {
        shot("1", "A", Json(), Json::parse(R"([{"speaker": "", "text": "走"}])"), {"李四"}),
        shot("2", "A", Json(), Json::parse(R"([{"speaker": "", "text": "走"}])"), {"李四"}),
    };
    auto scoped_input = input;
    scoped_input[0]["visual_description"] = "李四离开";
    const auto built = build_scene_state_scoped(scoped_input, 3.0, {"2"});
    EXPECT_EQ(built.annotations[0]["dialogue"][0]["speaker"], "");
    EXPECT_EQ(built.annotations[1]["dialogue"][0]["speaker"], "李四");
    ASSERT_EQ(built.scenes.size(), 1u);
    EXPECT_EQ(built.scenes[0]["speaker_vote"]["total_unknown"], 2);
    EXPECT_EQ(built.scenes[0]["speaker_vote"]["overridden"], 1);
    // Shot "2" has no visual_description, so the action of shot "1" stays the scene's last one,
    // even though that shot is outside the scope.
    EXPECT_EQ(built.scenes[0]["last_action"], "李四离开");
    EXPECT_EQ(built.scenes[0]["shot_ids"], Json::parse(R"(["1","2"])"));

    // An empty set means that no shot is inferred, not that the limit is off, so the annotations
    // must equal the input exactly.
    const auto none = build_scene_state_scoped(input, 3.0, {});
    EXPECT_EQ(none.annotations, input);
}

// The whole text is compared, so key order, two-space indent, unescaped Chinese and null for an
// unset last_speaker all belong to the format, and an added or renamed field fails here. The alias
// list starts with the full name, followed by the shorter 将军.
TEST(SceneState, SceneJsonShape) {
    SceneState state;
    state.scene_id = "S01";
    state.orig_scene_id = "12";
    state.characters_seen = {"李将军"};
    state.aliases["李将军"] = name_aliases("李将军");
    EXPECT_EQ(core::to_json_pretty(scene_state_to_json(state)), R"({
  "aliases": {
    "李将军": [
      "李将军",
      "将军"
    ]
  },
  "characters_seen": [
    "李将军"
  ],
  "last_action": "",
  "last_speaker": null,
  "orig_scene_id": "12",
  "scene_id": "S01",
  "scene_location": "",
  "shot_ids": [],
  "speaker_vote": {
    "effective_overridden": 0,
    "overridden": 0,
    "total_unknown": 0
  }
})");
}

// Layer 1 on a real work folder: offline-provider annotations, hand-edited where the model left
// speakers unknown, then the subtitle filter and the scene state as the layer-1 stage runs them.
TEST(SceneState, WriteSceneStateOnWorkFolder) {
    WorkDir work;
    std::vector<Json> annotations = offline_layer1_annotations({{"shot_0001", {"你好", "走吧"}},
                                                                {"shot_0002", {"开门", "我回来了"}},
                                                                {"shot_0003", {"谁在外面", "是我"}},
                                                                {"shot_0004", {"冲啊"}}},
                                                               0);
    // The second call passes 1 where the first passes 0. shot_0004 and shot_0005 both get scene_id
    // S02 further down, yet they are expected in separate scenes, S02 and S03, in line with the
    // batch rule tested in SceneBreaks.
    for (auto& annotation : offline_layer1_annotations({{"shot_0005", {"朕累了"}}}, 1)) annotations.push_back(annotation);
    ASSERT_EQ(annotations.size(), 5u);
    ASSERT_EQ(annotations[0]["dialogue"][0]["speaker"], "角色A");
    // Hand edits: the lines the model could not attribute, a second scene and new faces.
    const std::pair<const char*, const char*> edited_speakers[] = {
        {"/0/dialogue/1/speaker", "[待确认]"}, {"/1/dialogue/0/speaker", "李四"}, {"/1/dialogue/1/speaker", ""},
        {"/2/dialogue/0/speaker", "未知"},     {"/2/dialogue/1/speaker", "[未知]"}, {"/3/dialogue/0/speaker", "待确认"},
        {"/4/dialogue/0/speaker", "[待确认]"},
    };
    // Packing the vector into one JSON array lets a pointer such as /2/dialogue/1/speaker reach
    // across shots. at() throws when a path is missing, so a changed input shape stops the test
    // instead of adding a stray key.
    Json edited(annotations);
    for (const auto& [pointer, speaker] : edited_speakers) edited.at(Json::json_pointer(pointer)) = speaker;
    annotations = edited.get<std::vector<Json>>();
    annotations[1]["characters"] = Json::array({"李四", "张三"});
    annotations[1]["visual_description"] = "李四推门而入";
    // This evidence keeps the second line of shot_0003 out of the inference: it is counted as
    // unknown but must still read "[未知]" at the end.
    annotations[2]["dialogue"][1]["speaker_evidence"] = Json::array({"off_screen_voice"});
    annotations[3]["scene_id"] = "S02";
    annotations[3]["characters"] = Json::array({"众人"});
    annotations[4]["scene_id"] = "S02";
    annotations[4]["characters"] = Json::array({"皇上", "太监"});
    work.write_json("shot_annotations.json", Json(annotations));

    testing::internal::CaptureStdout();
    auto filtered = write_subtitle_filter(work.path());
    // The capture has to end before the first assertion on the result, because a failing ASSERT
    // returns from the test and would leave stdout captured.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(filtered) << filtered.error().display();
    // The shots hold 2+2+2+1+1 = 8 spoken lines that also stand on screen and are moved; one
    // caption in each of the five shots makes kept=5.
    EXPECT_EQ(printed, "[subtitle-filter/native] on_screen_text kept=5 moved=8 (moved = 画面上的台词字幕)\n");

    // Read after the filter has run, because the backup must match the file as it stood right
    // before write_scene_state, not the hand-edited version.
    const std::string before_scene_state = work.read("shot_annotations.json");
    auto paths = write_scene_state(work.path());
    ASSERT_TRUE(paths) << paths.error().display();
    EXPECT_EQ(paths->annotations, work / "shot_annotations.json");
    EXPECT_EQ(paths->scene_state, work / "structured_data/scene_state.json");
    EXPECT_EQ(work.read(paths->backup.lexically_relative(work.path())), before_scene_state);

    const Json scenes = work.read_json("structured_data/scene_state.json");
    ASSERT_EQ(scenes.size(), 3u);
    // The three unknown lines of S01 are the second lines of its shots; the off-screen one is not
    // filled in, which leaves two overrides. Plain "未知" counts as a name, so it becomes the last
    // speaker, and the unresolved line after it does not replace it. "待确认" without brackets is a
    // marker too, and 众人 cannot fill it, so S02 has one unknown line and no last speaker.
    const std::pair<const char*, const char*> expected[] = {
        {"S01", R"({"last_speaker":"未知","orig_scene_id":"S01","shot_ids":["shot_0001","shot_0002","shot_0003"],
                    "speaker_vote":{"effective_overridden":2,"overridden":2,"total_unknown":3}})"},
        {"S02", R"({"last_speaker":null,"orig_scene_id":"S02","shot_ids":["shot_0004"],
                    "speaker_vote":{"effective_overridden":0,"overridden":0,"total_unknown":1}})"},
        {"S03", R"({"last_speaker":"皇上","orig_scene_id":"S02","shot_ids":["shot_0005"],
                    "speaker_vote":{"effective_overridden":1,"overridden":1,"total_unknown":1}})"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const Json want = Json::parse(expected[i].second);
        EXPECT_EQ(scenes[i]["scene_id"], expected[i].first);
        // The loop runs over the keys of the expected object, so other fields of the scene record
        // can change without failing here.
        for (const auto& [key, value] : want.items()) EXPECT_EQ(scenes[i][key], value) << expected[i].first << " " << key;
    }
    // Names stand in order of first appearance, 角色A before the two set by hand on shot_0002. 未知 is
    // a speaker of this scene but is not added.
    EXPECT_EQ(scenes[0]["characters_seen"], Json::parse(R"(["角色A","李四","张三"])"));

    const Json written = work.read_json("shot_annotations.json");
    // Unresolved lines keep the very marker they came with, "[未知]" or "待确认", instead of being
    // brought to one form.
    const std::pair<const char*, const char*> speakers[] = {
        {"/0/dialogue/0/speaker", "角色A"}, {"/0/dialogue/1/speaker", "角色A"}, {"/1/dialogue/0/speaker", "李四"},
        {"/1/dialogue/1/speaker", "李四"},  {"/2/dialogue/0/speaker", "未知"},  {"/2/dialogue/1/speaker", "[未知]"},
        {"/3/dialogue/0/speaker", "待确认"}, {"/4/dialogue/0/speaker", "皇上"},
    };
    for (const auto& [pointer, speaker] : speakers) EXPECT_EQ(written.at(Json::json_pointer(pointer)), speaker) << pointer;
    // Keys the stage does not know survive the rewrite.
    EXPECT_EQ(written[0]["character_state"], annotations[0]["character_state"]);
    // on_screen_text and subtitle_text are the filter's result, which the scene-state rewrite must
    // carry along.
    EXPECT_EQ(written[0]["on_screen_text"], Json::parse(R"(["慕小姐"])"));
    EXPECT_EQ(written[0]["subtitle_text"], Json::parse(R"(["你好","走吧"])"));

    // A second run finds nothing new to infer but writes both files again, with a second backup.
    auto again = write_scene_state(work.path());
    ASSERT_TRUE(again);
    EXPECT_NE(again->backup, paths->backup);
    // Speakers filled in by the first run now read as ordinary names, so the annotations no longer
    // change.
    EXPECT_EQ(work.read_json("shot_annotations.json"), written);
}

// An empty list is valid input: the run succeeds and both files hold an empty array. They are
// compared as raw text, so even a trailing newline would show.
TEST(SceneState, WriteSceneStateEmptyList) {
    WorkDir work;
    work.write_text("shot_annotations.json", "[]");
    ASSERT_TRUE(write_scene_state(work.path()));
    EXPECT_EQ(work.read("shot_annotations.json"), "[]");
    EXPECT_EQ(work.read("structured_data/scene_state.json"), "[]");
}

TEST(SceneState, WriteSceneStateFailuresWriteNothing) {
    {
        // Without annotations the run fails on its input; the check for scene_state.json shows
        // that it stopped before writing its result.
        WorkDir work;
        auto r = write_scene_state(work.path());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_not_found());
        EXPECT_EQ(r.error().path, work / "shot_annotations.json");
        EXPECT_FALSE(std::filesystem::exists(work / "structured_data/scene_state.json"));
    }
    {
        WorkDir work;
        // This is well-formed JSON of the wrong shape: an object where a list is required gives a
        // Json error, not an Io one.
        work.write_text("shot_annotations.json", R"({"shot_id": "1"})");
        auto r = write_scene_state(work.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, core::ErrorKind::Json);
        EXPECT_EQ(r.error().path, work / "shot_annotations.json");
    }
    {
        WorkDir work;
        const std::string original = R"([{"shot_id":"1","characters":["李四"],"dialogue":[{"speaker":"","text":"走"}]}])";
        work.write_text("shot_annotations.json", original);
        // WorkDir has already made structured_data as a folder; a file in its place means the
        // output folder cannot be created. The input holds an empty speaker next to the single
        // character 李四, a line that inference would fill, so the unchanged text proves that the
        // annotations were not rewritten ahead of the failure.
        std::filesystem::remove_all(work / "structured_data");
        work.write_text("structured_data", "a file where the folder belongs");
        auto r = write_scene_state(work.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, core::ErrorKind::Io);
        EXPECT_EQ(r.error().path, work / "structured_data");
        EXPECT_EQ(work.read("shot_annotations.json"), original);
    }
}
