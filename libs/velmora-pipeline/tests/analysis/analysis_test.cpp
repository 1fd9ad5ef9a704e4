/*
 * Feeds hand-built annotations and shot records through the analysis step and compares the results
 * literally. Shot records become a map by id; with that map, annotations are grouped into scenes
 * or counted into statistics, which end up as a JSON block in a prompt message. The last test runs
 * that path from files in a work folder, where the scene count comes from grouping instead of an
 * argument.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/scene_work_dir.hpp"
#include "velmora/pipeline/analysis/analysis.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;

namespace {

// A null batch leaves _batch_index out altogether, so the default builds an annotation without the
// key.
Json annotation(Json id, const char* scene = "A", Json batch = Json()) {
    Json out{{"shot_id", std::move(id)}, {"scene_id", scene}, {"scene_location", "院子"}};
    if (!batch.is_null()) out["_batch_index"] = std::move(batch);
    return out;
}

// dump() keeps the type of an id visible: "1" for a string, 5 for a number, null for a missing id.
// The blank after the last id belongs to the expected text.
std::vector<std::string> scene_shots(const std::vector<Json>& scenes) {
    std::vector<std::string> out;
    for (const auto& scene : scenes) {
        std::string ids;
        for (const auto& a : scene["shots"]) ids += a.value("shot_id", Json()).dump() + " ";
        out.push_back(scene["scene_id"].get<std::string>() + ": " + ids);
    }
    return out;
}

}  // namespace

TEST(Analysis, GroupByScene) {
    struct Case {
        const char* label;
        std::vector<Json> annotations;
        std::vector<std::string> expected;
    };
    // An annotation is compared with what came just before it, not with earlier scenes: A A B A
    // gives three groups. A new batch number splits a scene too, but with 0, 0.5, 0 the float
    // neither splits nor replaces the remembered 0.
    const Case cases[] = {
        {"returning scene id", {annotation("1", "A"), annotation("2", "A"), annotation("3", "B"), annotation("4", "A")},
         {R"(S01: "1" "2" )", R"(S02: "3" )", R"(S03: "4" )"}},
        {"batch change", {annotation("1", "A", 0), annotation("2", "A", 0), annotation("3", "A", 1)},
         {R"(S01: "1" "2" )", R"(S02: "3" )"}},
        {"float batch leaves the remembered one",
         {annotation("1", "A", 0), annotation("2", "A", 0.5), annotation("3", "A", 0)},
         {R"(S01: "1" "2" "3" )"}},
        {"no scene information joins the previous one", {Json::object(), Json{{"shot_id", 5}}}, {R"(S01: null 5 )"}},
    };
    for (const auto& c : cases) EXPECT_EQ(scene_shots(group_by_scene(c.annotations, {})), c.expected) << c.label;
}

TEST(Analysis, SceneTimesComeFromTheShotMap) {
    const std::vector<Json> shot_list = {
        Json{{"id", "1"}, {"start", 0.0}, {"end", 2.5}},
        Json{{"id", 2}, {"start", "2.5"}, {"end", 4}},
        Json{{"id", "1"}, {"start", 0.5}, {"end", 2.5}},  // a later shot of the same id wins
        Json{{"start", 9}},
    };
    // Four records, two entries: the id "1" occurs twice, the number 2 is found below as the
    // string "2", and the last record has no id.
    const ShotMap shots = index_shots_by_id(shot_list);
    ASSERT_EQ(shots.size(), 2u);
    const auto scenes = group_by_scene(
        std::vector<Json>{annotation("1"), annotation("2"), annotation("3"), annotation("missing", "B")}, shots);
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes[0]["start"], 0.5);
    EXPECT_EQ(scenes[0]["end"], 4) << "shot 3 is not in the map: the end of shot 2 stays";
    EXPECT_EQ(scenes[0]["scene_location"], "院子");
    EXPECT_EQ(scenes[1]["start"], 0);
    EXPECT_EQ(scenes[1]["end"], 0);
    // 0 and 0.0 compare equal, so the integer form needs its own check.
    EXPECT_TRUE(scenes[1]["start"].is_number_integer());
}

TEST(Analysis, Statistics) {
    // 2.0, 29.9 and 30.0 test the bucket borders, whose lower bound is inclusive: 2.0 falls in
    // 2-5s and 30.0 in 30s+.
    const std::vector<Json> shot_list = {
        Json{{"id", "a"}, {"start", 0}, {"duration", 1.0}},       Json{{"id", "b"}, {"start", 3725.9}, {"duration", 2.0}},
        Json{{"id", "c"}, {"start", "12.5"}, {"duration", 29.9}}, Json{{"id", "d"}, {"duration", 30.0}},
        Json{{"id", "e"}, {"duration", "abc"}},                   Json{{"id", "f"}, {"duration", "2.5"}},
    };
    std::vector<Json> annotations;
    for (const char* id : {"a", "b", "c", "d", "e"})
        annotations.push_back(Json{{"shot_id", id}, {"shot_type", "近景"}, {"narrative_function", "铺垫"}, {"emotion", ""}});
    annotations[1]["emotion"] = "紧张";
    annotations[2].erase("shot_type");
    annotations[3]["shot_type"] = "";
    annotations[4]["narrative_function"] = 3;
    // e has no usable duration, so the average is (1.0 + 2.0 + 29.9 + 30.0) / 4 = 15.725, written
    // as 15.73. 7 scenes in 10 minutes give 0.7. Start 3725.9 is cut to 01:02:05, a missing start
    // counts as 0, and the missing shot_type of c is counted as "?".
    const Json stats = compute_analysis_stats(annotations, index_shots_by_id(shot_list), 600.0, 7);
    EXPECT_EQ(core::to_json_pretty(stats), R"({
  "avg_shot_duration_s": 15.73,
  "duration_min": 10.0,
  "emotion_curve": [
    {
      "emotion": "紧张",
      "timecode": "01:02:05"
    }
  ],
  "narrative_function_sequence": [
    {
      "function": "铺垫",
      "timecode": "00:00:00"
    },
    {
      "function": "铺垫",
      "timecode": "01:02:05"
    },
    {
      "function": "铺垫",
      "timecode": "00:00:12"
    },
    {
      "function": "铺垫",
      "timecode": "00:00:00"
    },
    {
      "function": "3",
      "timecode": "00:00:00"
    }
  ],
  "scene_change_rate_per_min": 0.7,
  "scene_count": 7,
  "shot_count": 5,
  "shot_duration_distribution": {
    "0-2s": 1,
    "10-30s": 1,
    "2-5s": 1,
    "30s+": 1,
    "5-10s": 0
  },
  "shot_type_distribution": {
    "": 1,
    "?": 1,
    "近景": 3
  }
})");

    // A numeric string counts as a duration, unlike "abc" above. A total length of 0.0 gives rate
    // 0.0 instead of a division by zero.
    const Json string_duration =
        compute_analysis_stats(std::vector<Json>{Json{{"shot_id", "f"}}}, index_shots_by_id(shot_list), 0.0, 1);
    EXPECT_EQ(string_duration["avg_shot_duration_s"], 2.5);
    EXPECT_EQ(string_duration["shot_duration_distribution"]["2-5s"], 1);
    EXPECT_EQ(string_duration["duration_min"], 0.0);
    EXPECT_EQ(string_duration["scene_change_rate_per_min"], 0.0);
}

TEST(Analysis, EmptyAndLongInputs) {
    const Json empty = compute_analysis_stats({}, {}, 0.0, 0);
    EXPECT_EQ(empty, Json::parse(R"({"avg_shot_duration_s":0.0,"duration_min":0.0,"emotion_curve":[],
        "narrative_function_sequence":[],"scene_change_rate_per_min":0.0,"scene_count":0,"shot_count":0,
        "shot_duration_distribution":{"0-2s":0,"10-30s":0,"2-5s":0,"30s+":0,"5-10s":0},"shot_type_distribution":{}})"));
    // Equality would also accept an integer 0; the text shows that the value is a float.
    EXPECT_EQ(core::to_json_compact(empty["avg_shot_duration_s"]), "0.0");

    std::vector<Json> many;
    // Left out of the function list without using up one of its 200 places, so f0 is still first.
    // It does count as a shot: 1 + 250 = 251.
    many.push_back(Json{{"shot_id", "skip"}, {"narrative_function", ""}, {"emotion", "平静"}});
    for (int i = 0; i < 250; ++i)
        many.push_back(Json{{"shot_id", fmt::format("s{}", i)}, {"narrative_function", fmt::format("f{}", i)}, {"emotion", "平静"}});
    const Json stats = compute_analysis_stats(many, {}, 0.0, 0);
    ASSERT_EQ(stats["narrative_function_sequence"].size(), 200u);
    EXPECT_EQ(stats["narrative_function_sequence"][0]["function"], "f0");
    EXPECT_EQ(stats["narrative_function_sequence"][199]["function"], "f199");
    EXPECT_EQ(stats["emotion_curve"].size(), 200u);
    EXPECT_EQ(stats["shot_count"], 251);
}

TEST(Analysis, MetadataDuration) {
    // A string or a number is accepted; a value that is not a finite number, or a document of
    // another shape, gives 0.0 and no error.
    const std::pair<const char*, double> cases[] = {
        {R"({"format":{"duration":"600.000000"}})", 600.0}, {R"({"format":{"duration":61.5}})", 61.5},
        {R"({"format":{"duration":"n/a"}})", 0.0},        {R"({"format":{}})", 0.0},
        {R"({"streams":[]})", 0.0},                       {R"({"format":{"duration":"inf"}})", 0.0},
        {"[]", 0.0},
    };
    for (const auto& [doc, seconds] : cases) EXPECT_EQ(metadata_duration(Json::parse(doc)), seconds) << doc;
}

TEST(Analysis, LoadFromWorkFolderAndUserMessage) {
    WorkDir work;
    work.write_json("shot_annotations.json", Json::parse(R"([
        {"shot_id": "shot_0001", "scene_id": "S01", "scene_location": "客栈", "shot_type": "全景", "_batch_index": 0,
         "narrative_function": "开场", "emotion": "平静"},
        {"shot_id": "shot_0002", "scene_id": "S01", "scene_location": "客栈", "shot_type": "近景", "_batch_index": 1}
    ])"));
    work.write_json("structured_data/shots.json", Json::parse(R"([
        {"id": "shot_0001", "start": 0.0, "end": 4.0, "duration": 4.0},
        {"id": "shot_0002", "start": 4.0, "end": 10.0, "duration": 6.0}
    ])"));
    work.write_json("structured_data/metadata.json", Json::parse(R"({"format": {"duration": "120.0"}})"));

    auto stats = load_analysis_stats(work.path());
    ASSERT_TRUE(stats) << stats.error().display();
    // Both shots carry S01 but different batch indexes, so grouping makes two scenes; 2 in 120 s
    // is 1.0 per minute.
    EXPECT_EQ((*stats)["scene_count"], 2);
    EXPECT_EQ((*stats)["scene_change_rate_per_min"], 1.0);
    EXPECT_EQ((*stats)["avg_shot_duration_s"], 5.0);

    const std::string message = build_analysis_user_message(*stats);
    const std::string head = "以下是该作品的结构化统计数据，请按 prompt 要求输出叙事节奏分析报告：\n\n```json\n";
    ASSERT_TRUE(message.starts_with(head));
    EXPECT_EQ(message, head + core::to_json_pretty(*stats) + "\n```");

    // The files are not put back, so later rounds lack several. The error must name the one just
    // removed, which fixes the lookup order: annotations, shots, metadata.
    for (const char* missing : {"structured_data/metadata.json", "structured_data/shots.json", "shot_annotations.json"}) {
        std::filesystem::remove(work / missing);
        auto r = load_analysis_stats(work.path());
        ASSERT_FALSE(r) << missing;
        EXPECT_TRUE(r.error().is_not_found()) << missing;
        EXPECT_EQ(r.error().path, work / missing);
    }
    work.write_text("shot_annotations.json", "[]");
    // Valid JSON, but an object where a list is needed. metadata.json is still gone, so this error
    // must come before that file is reported missing.
    work.write_text("structured_data/shots.json", R"({"id": 1})");
    auto wrong_kind = load_analysis_stats(work.path());
    ASSERT_FALSE(wrong_kind);
    EXPECT_EQ(wrong_kind.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(wrong_kind.error().path, work / "structured_data/shots.json");
}
