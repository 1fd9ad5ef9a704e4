/*
 * Covers the step from annotated shots to script chunks. scene_chunks cuts scenes that exceed the
 * limits into pieces and packs neighbours together, flatten_chunk_annotations turns chunks back
 * into shot lists, and load_script_plan does loading, speaker overlay, grouping and packing from a
 * work folder. The packing tests build their input with shot() and scene() and compare most
 * results as short strings from describe(); the plan tests start from the documents that
 * PlanFixture puts on disk. The naming of the script file is tested on paths alone.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/script/plan.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The lines carry no dialogue_id, so in the plan tests a resolved speaker can reach them by shot
// id and position alone.
Json shot(const std::string& id, std::size_t lines) {
    Json dialogue = Json::array();
    for (std::size_t i = 0; i < lines; ++i) dialogue.push_back(Json{{"speaker", "甲"}, {"text", "台词"}});
    return Json{{"shot_id", id}, {"dialogue", std::move(dialogue)}};
}

// One number per shot gives its count of lines: {2, 0, 3} makes three shots with five lines, named
// S01_shot1 to S01_shot3 for scene S01.
Json scene(const std::string& id, const std::vector<std::size_t>& lines_per_shot) {
    Json shots = Json::array();
    for (std::size_t i = 0; i < lines_per_shot.size(); ++i)
        shots.push_back(shot(id + "_shot" + std::to_string(i + 1), lines_per_shot[i]));
    return Json{{"scene_id", id}, {"scene_location", "客厅"}, {"shots", std::move(shots)}};
}

// "S01_01[1]" for a piece: its id and shot count; "+" marks a piece carrying _split_from_scene.
std::string describe(const std::vector<ScriptChunk>& chunks) {
    std::string out;
    for (const auto& chunk : chunks) {
        // Parentheses enclose a chunk and blanks separate its pieces, so "(S01[1] S02[1])" is one
        // chunk and "(S01[2])(S02[1])" is two.
        out += "(";
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const Json& s = chunk[i];
            if (i) out += " ";
            out += s["scene_id"].get<std::string>() + "[" + std::to_string(s["shots"].size()) + "]";
            if (s.contains("_split_from_scene")) out += "+" + s["_split_from_scene"].get<std::string>();
        }
        out += ")";
    }
    return out;
}

}  // namespace

TEST(ScenePacking, SplitsAndPacksScenes) {
    struct Case {
        const char* what;
        std::vector<Json> scenes;
        std::size_t max_shots;
        std::size_t max_dialogues;
        std::string expected;
    };
    // Limits are inclusive. With 2/2/1 lines under 2 shots and 3 lines, the second shot would
    // bring the first piece to 4 lines, so it starts a new one, where 2+1 = 3 lines in 2 shots
    // just fit. Shots are not divided: one with 130 lines exceeds the limit of 120 and stays
    // whole, without a piece number. The same sums decide packing: 2 shots plus 1 exceed a limit
    // of 2, and 3 lines plus 1 exceed a limit of 3.
    const Case cases[] = {
        {"no scenes", {}, 60, 120, ""},
        {"three shots 2/2/1 under limits 2 and 3", {scene("S01", {2, 2, 1})}, 2, 3,
         "(S01_01[1]+S01)(S01_02[2]+S01)"},
        {"150 silent shots under a 60-shot limit", {scene("S01", std::vector<std::size_t>(150, 0))}, 60, 120,
         "(S01_01[60]+S01)(S01_02[60]+S01)(S01_03[30]+S01)"},
        {"one shot of 130 lines stays one unmarked piece", {scene("S03", {130})}, 60, 120, "(S03[1])"},
        {"two shots of 100 lines", {scene("S04", {100, 100})}, 60, 120, "(S04_01[1]+S04)(S04_02[1]+S04)"},
        {"small scenes share a chunk", {scene("S01", {1}), scene("S02", {2})}, 60, 120, "(S01[1] S02[1])"},
        {"a shot limit closes the chunk", {scene("S01", {0, 0}), scene("S02", {0})}, 2, 120, "(S01[2])(S02[1])"},
        {"a dialogue limit closes the chunk", {scene("S01", {3}), scene("S02", {1})}, 60, 3, "(S01[1])(S02[1])"},
        {"limit 0 is limit 1", {scene("S01", {0, 0}), scene("S02", {1})}, 0, 0, "(S01_01[1]+S01)(S01_02[1]+S01)(S02[1])"},
        {"limit 1 packs the same", {scene("S01", {0, 0}), scene("S02", {1})}, 1, 1, "(S01_01[1]+S01)(S01_02[1]+S01)(S02[1])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(scene_chunks(c.scenes, c.max_shots, c.max_dialogues)), c.expected) << c.what;
}

TEST(ScenePacking, PiecesKeepTheSceneAndNumberFromTwoDigits) {
    // A limit of one shot turns 101 shots into 101 pieces, enough to see the suffix pass from two
    // digits to three: index 99 gives S09_100. Pieces keep the other scene fields and the original
    // shot ids.
    const auto chunks = scene_chunks(std::vector<Json>{scene("S09", std::vector<std::size_t>(101, 0))}, 1, 120);
    ASSERT_EQ(chunks.size(), 101u);
    EXPECT_EQ(chunks[0][0]["scene_id"], "S09_01");
    EXPECT_EQ(chunks[99][0]["scene_id"], "S09_100");
    EXPECT_EQ(chunks[0][0]["scene_location"], "客厅");
    EXPECT_EQ(chunks[0][0]["shots"][0]["shot_id"], "S09_shot1");

    // A scene that is no object has no shots: it is packed as it is.
    const auto odd = scene_chunks(std::vector<Json>{Json("x")}, 60, 120);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0][0], Json("x"));
}

TEST(ScenePacking, DialogueCountAndFlattening) {
    EXPECT_EQ(scene_dialogue_count(scene("S01", {2, 0, 3})), 5u);
    // Values of the wrong type count as zero lines, both for shots and for dialogue, without
    // hiding the valid shot next to them.
    EXPECT_EQ(scene_dialogue_count(Json{{"shots", "nope"}}), 0u);
    EXPECT_EQ(scene_dialogue_count(Json{{"shots", Json::array({Json{{"dialogue", 3}}, shot("a", 1)})}}), 1u);

    // The two shots of S01 fill the first chunk, so S02 goes into a second. Flattening gives one
    // shot list per chunk, and the scene level disappears.
    const auto chunks = scene_chunks(std::vector<Json>{scene("S01", {1, 1}), scene("S02", {1})}, 2, 120);
    const auto flat = flatten_chunk_annotations(chunks);
    ASSERT_EQ(flat.size(), 2u);
    ASSERT_EQ(flat[0].size(), 2u);
    EXPECT_EQ(flat[0][1]["shot_id"], "S01_shot2");
    ASSERT_EQ(flat[1].size(), 1u);
    EXPECT_EQ(flat[1][0]["shot_id"], "S02_shot1");
}

TEST(ScriptFileName, FromTheWorkFolder) {
    // Trailing slashes are ignored and a single "_output" ending is removed, so a_output_output
    // keeps one. "output" without the underscore is a normal name. A root, "..", a bare "_output"
    // and a name that is not valid UTF-8 leave nothing before the plus sign.
    const std::pair<const char*, const char*> cases[] = {
        {"/runs/ep1_output", "ep1+拉片.md"},
        {"/runs/ep1", "ep1+拉片.md"},
        {"/runs/output", "output+拉片.md"},
        {"/runs/demo_output/", "demo+拉片.md"},
        {"/runs/a_output_output", "a_output+拉片.md"},
        {"/", "+拉片.md"},
        {"/runs/ep1_output//", "ep1+拉片.md"},
        {"/runs/..", "+拉片.md"},
        {"_output", "+拉片.md"},
        {"/runs/\xff_output", "+拉片.md"},
    };
    for (const auto& [dir, name] : cases) EXPECT_EQ(default_script_filename(dir), name) << dir;
    // The second argument replaces a folder name that would otherwise be empty.
    EXPECT_EQ(work_dir_script_name("/runs/..", "output"), "output+拉片.md");
}

namespace {

// Writes the four input documents of a plan, each with some odd records mixed in: five shots in
// two scenes, times, resolved speakers and scene states. The folder is filled in the constructor,
// so a test can remove or overwrite one document before loading.
struct PlanFixture {
    TempDir dir;
    PlanFixture() {
        Json annotations = Json::array();
        for (int i = 1; i <= 5; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "shot_%04d", i);
            Json a = shot(id, i == 5 ? 3 : 1);
            // The raw ids are "1" and "2", but the loaded plan calls the first scene S01. The
            // resulting ids are assigned during grouping.
            a["scene_id"] = i <= 3 ? "1" : "2";
            a["scene_location"] = i <= 3 ? "客厅" : "门口";
            a["characters"] = Json::array({"林夏", " "});
            annotations.push_back(std::move(a));
        }
        // This one line has an id of its own; the other records for resolved speakers have to
        // match by position.
        annotations[0]["dialogue"][0]["dialogue_id"] = "d1";
        annotations[1]["dialogue"].push_back("not an object");
        write_file(dir / "shot_annotations.json", annotations.dump());
        write_file(dir / "structured_data" / "shots.json",
                   R"([{"id":"shot_0001","start":0,"end":1},{"id":"shot_0004","start":3,"end":4},{"start":9}])");
        // The records cover a match by id, a match by position, a null speaker with a confidence,
        // a forbidden name without a confidence, and a record without an id, which matches no
        // line.
        write_file(dir / "dialogue_resolved.json", R"([
            {"dialogue_id":"d1","speaker_resolved":"周明","confidence":0.9},
            {"dialogue_id":"d_shot_0005_002","speaker_resolved":"小米","confidence":0.8},
            {"dialogue_id":"d_shot_0005_001","speaker_resolved":null,"confidence":0.4},
            {"dialogue_id":"d_shot_0002_000","speaker_resolved":"system"},
            {"speaker_resolved":"无名"}
        ])");
        // S01 appears twice, the next id is a number, and the last two entries have no id to be
        // filed under.
        write_file(dir / "structured_data" / "scene_state.json",
                   R"([{"scene_id":"S01","who":"a"},{"scene_id":"S01","who":"b"},{"scene_id":2,"who":"c"},{"who":"d"},"x"])");
    }
};

}  // namespace

TEST(ScriptPlan, LoadsOverlaysGroupsAndPacks) {
    PlanFixture f;
    const auto plan = load_script_plan(f.dir.path(), ScriptPlanOptions{});
    ASSERT_TRUE(plan) << plan.error().display();

    ASSERT_EQ(plan->annotations.size(), 5u);
    EXPECT_EQ(plan->annotations[0]["dialogue"][0]["speaker"], "周明");
    EXPECT_EQ(plan->annotations[0]["dialogue"][0]["_speaker_confidence"], 0.9);
    const Json& fifth = plan->annotations[4]["dialogue"];
    EXPECT_EQ(fifth[2]["speaker"], "小米");                // matched by position: d_shot_0005_002
    EXPECT_EQ(fifth[1]["speaker"], "甲");                  // a null speaker leaves the line's own
    EXPECT_EQ(fifth[1]["_speaker_confidence"], 0.4);
    EXPECT_FALSE(fifth[0].contains("_speaker_confidence"));  // no record
    // The overlay writes the forbidden name into the line all the same; it is kept out of
    // known_speakers further down. The record has no confidence, so none is added.
    EXPECT_EQ(plan->annotations[1]["dialogue"][0]["speaker"], "system");
    EXPECT_FALSE(plan->annotations[1]["dialogue"][0].contains("_speaker_confidence"));

    ASSERT_EQ(plan->scenes.size(), 2u);
    EXPECT_EQ(plan->scenes[0]["scene_id"], "S01");
    // The start comes from the record for shot_0001 in shots.json.
    EXPECT_EQ(plan->scenes[0]["start"], 0);
    EXPECT_EQ(plan->scenes[1]["shots"].size(), 2u);
    // Both scenes together stay within the default limits, so they share one chunk.
    ASSERT_EQ(plan->chunks.size(), 1u);
    EXPECT_EQ(plan->chunks[0].size(), 2u);

    // "system" is forbidden; the blank character is dropped; the always-allowed names are in.
    const std::vector<std::string> speakers = {"OS", "VO", "[待确认]", "小米", "旁白", "林夏", "甲", "画外音", "周明"};
    std::vector<std::string> sorted = speakers;
    // known_speakers is expected in byte order, so the list above can be written in any order.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(plan->known_speakers, sorted);

    ASSERT_EQ(plan->scene_state_by_id.size(), 2u);
    // Of two states with the same id the later one wins, and the numeric id 2 is filed under the
    // string "2". The entry without an id and the bare string are dropped.
    EXPECT_EQ(plan->scene_state_by_id.at("S01")["who"], "b");
    EXPECT_EQ(plan->scene_state_by_id.at("2")["who"], "c");
}

TEST(ScriptPlan, LimitsComeFromTheOptions) {
    PlanFixture f;
    // One shot per chunk gives five chunks for five shots. The dialogue limit of 0 acts as 1, and
    // shot_0005 with its three lines still stays whole.
    const auto plan = load_script_plan(f.dir.path(), ScriptPlanOptions{1, 0});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->chunks.size(), 5u);
}

TEST(ScriptPlan, OptionalDocumentsMayBeMissingButNotBroken) {
    {
        PlanFixture f;
        std::filesystem::remove(f.dir / "dialogue_resolved.json");
        std::filesystem::remove(f.dir / "structured_data" / "scene_state.json");
        const auto plan = load_script_plan(f.dir.path(), ScriptPlanOptions{});
        ASSERT_TRUE(plan);
        // Without resolved speakers the line keeps the speaker it was annotated with.
        EXPECT_EQ(plan->annotations[0]["dialogue"][0]["speaker"], "甲");
        EXPECT_TRUE(plan->scene_state_by_id.empty());
    }
    struct Case {
        const char* file;
        const char* content;  // nullptr: removed
        core::ErrorKind kind;
    };
    // Annotations and shots are required, so removing them gives an Io error, while broken text or
    // a wrong top-level type gives a Json error. The two optional documents may be absent, but
    // once present they are held to the same rule and are not skipped when malformed.
    const Case cases[] = {
        {"shot_annotations.json", nullptr, core::ErrorKind::Io},
        {"shot_annotations.json", "{}", core::ErrorKind::Json},
        {"structured_data/shots.json", nullptr, core::ErrorKind::Io},
        {"structured_data/shots.json", "[1,", core::ErrorKind::Json},
        {"dialogue_resolved.json", "{\"a\":1}", core::ErrorKind::Json},
        {"structured_data/scene_state.json", "nope", core::ErrorKind::Json},
    };
    for (const auto& c : cases) {
        // A new fixture per case means that one document at a time is wrong, so the path in the
        // error must point to that one.
        PlanFixture f;
        if (c.content)
            write_file(f.dir / c.file, c.content);
        else
            std::filesystem::remove(f.dir / c.file);
        const auto plan = load_script_plan(f.dir.path(), ScriptPlanOptions{});
        ASSERT_FALSE(plan) << c.file;
        EXPECT_EQ(plan.error().kind, c.kind) << c.file;
        EXPECT_EQ(plan.error().path, f.dir / c.file) << c.file;
    }
}
