/*
 * Checks how the JSON artifacts of a run folder become the cast and dialogue lines of a script
 * view, and how a task id reaches such a view through the run history. Most tests write artifacts
 * into a folder from TaskFolders and call build_script_view on it directly; the reader's size and
 * shape limits are tested alone and then through the builder. The final test goes through
 * get_task_script_view, so it also prepares history records and a running task. Many results are
 * compared as dumped JSON, which fixes key order as well as values.
 */
#include "velmora/desktop/tasks/script_view.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tasks/tasks_fixture.hpp"
#include "velmora/runtime/run_history.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using test::TaskFolders;
using testsupport::write_file;

// Ids, texts and speakers are trimmed. d4 drops out because its text is blank, while the line
// without an id stays with an empty one. Shot 5 adds nothing, as its dialogue is not a list; the
// last shot keeps its line despite having no id.
constexpr const char* kAnnotations = R"([
  {"shot_id": " s1 ", "dialogue": [
    {"dialogue_id": "d1", "text": " 你好 ", "speaker": "小明"},
    {"dialogue_id": "d2", "text": "走吧", "speaker": "[未知]"},
    {"dialogue_id": "d3", "text": "嗯"},
    {"dialogue_id": "d4", "text": "   ", "speaker": "李雷"},
    {"text": "没有编号", "speaker": "雷哥"},
    {"dialogue_id": "d6", "text": "路人", "speaker": " 路人甲 "}
  ]},
  {"shot_id": 5, "dialogue": "not a list"},
  {"dialogue": [{"dialogue_id": "d7", "text": "后来", "speaker": "韩梅梅"}]}
])";

// Both d1 records mean the same line once the id is trimmed, and the later one wins: 李雷 with
// review, not 王五. The empty name for d2 leaves the annotated speaker in place.
constexpr const char* kResolved = R"([
  {"dialogue_id": "d1", "speaker_resolved": "王五", "needs_review": false},
  {"dialogue_id": " d1 ", "speaker_resolved": "李雷", "needs_review": true},
  {"dialogue_id": "d2", "speaker_resolved": "", "needs_review": false},
  {"dialogue_id": "d3", "needs_review": "yes"}
])";

// Of the first entry's aliases, 雷哥 alone survives: the padded copy is a duplicate, 李雷 is the name
// itself, [未知] is a placeholder and 3 is not text. The repeated 李雷 entry adds nothing, so 老李 is
// absent from the result.
constexpr const char* kCharacterMap = R"({"roster": [
  {"canonical_name": "李雷", "aliases": ["雷哥", " 雷哥 ", "李雷", "[未知]", 3]},
  {"canonical_name": "韩梅梅"},
  {"canonical_name": "李雷", "aliases": ["老李"]},
  {"canonical_name": "[待确认]", "aliases": ["x"]},
  {"canonical_name": "无台词"}
]})";

std::string dialogue_json(const ScriptView& v) { return to_json(v)["dialogues"].dump(); }
std::string cast_json(const ScriptView& v) { return to_json(v)["characters"].dump(); }

TEST(BuildScriptView, SpeakersAttributionsAndCast) {
    TaskFolders f;
    const auto work = f.work("s1");
    write_file(work / "shot_annotations.json", kAnnotations);
    write_file(work / "dialogue_resolved.json", kResolved);
    write_file(work / "structured_data" / "character_map.json", kCharacterMap);

    const auto view = build_script_view(work);
    EXPECT_EQ(view.availability, ScriptAvailability::Ready);
    EXPECT_EQ(dialogue_json(view),
              R"([{"dialogueId":"d1","speaker":"李雷","text":"你好","attribution":"review","shotId":"s1"},)"
              R"({"dialogueId":"d2","speaker":"[未知]","text":"走吧","attribution":"unknown","shotId":"s1"},)"
              R"({"dialogueId":"d3","speaker":"[待确认]","text":"嗯","attribution":"unknown","shotId":"s1"},)"
              R"({"dialogueId":"","speaker":"雷哥","text":"没有编号","attribution":"named","shotId":"s1"},)"
              R"({"dialogueId":"d6","speaker":"路人甲","text":"路人","attribution":"named","shotId":"s1"},)"
              R"({"dialogueId":"d7","speaker":"韩梅梅","text":"后来","attribution":"named","shotId":""}])");
    // 李雷 has 2 lines: d1, resolved to that name, and the one by 雷哥, matched through the alias
    // although the line still shows 雷哥. 路人甲 is not in the roster and is appended after it; the
    // placeholder speakers of d2 and d3 do not enter the cast.
    EXPECT_EQ(cast_json(view),
              R"([{"name":"李雷","aliases":["雷哥"],"lineCount":2},{"name":"韩梅梅","aliases":[],"lineCount":1},)"
              R"({"name":"无台词","aliases":[],"lineCount":0},{"name":"路人甲","aliases":[],"lineCount":1}])");
    EXPECT_EQ(to_json(view)["state"], "success");
}

TEST(BuildScriptView, WhereTheCastComesFrom) {
    // One name is a placeholder and the other blank, so the map exists but yields nobody and the
    // search moves on.
    const std::string placeholders = R"({"roster": [{"canonical_name": "[未识别]"}, {"canonical_name": " "}]})";
    // 乙 is accepted through name because canonical_name is absent; a role alone gives no
    // character.
    const std::string layer3_characters =
        R"({"characters": [{"canonical_name": "甲", "aliases": ["阿甲"]}, {"name": "乙"}, {"role": "丙"}]})";
    const std::string layer3_roster = R"({"roster": [{"canonical_name": "丁"}], "characters": [{"name": "戊"}]})";
    const std::string table = R"({"characters": [{"name": "表一", "aliases": ["一"]}]})";
    struct Case {
        const char* name;
        std::optional<std::string> map, layer3, table;
        std::vector<std::string> cast;
    };
    // Inside the layer-3 file a roster list hides the characters list even when it is empty: the
    // third case skips 戊 and goes on to the table. A placeholder map alone gives an empty cast,
    // yet the view is still Ready.
    const Case cases[] = {
        {"placeholder map, layer-3 characters", placeholders, layer3_characters, table, {"甲", "乙"}},
        {"layer-3 roster list first", std::nullopt, layer3_roster, table, {"丁"}},
        {"empty layer-3 roster list", std::nullopt, R"({"roster": [], "characters": [{"name": "戊"}]})", table,
         {"表一"}},
        {"no roster at all", placeholders, std::nullopt, table, {"表一"}},
        {"nothing yields", placeholders, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // New folders for each case, so an artifact from one cannot feed the next.
        TaskFolders f;
        const auto work = f.work("c1");
        const auto sd = work / "structured_data";
        if (c.map) write_file(sd / "character_map.json", *c.map);
        if (c.layer3) write_file(sd / "layer3_roster.json", *c.layer3);
        if (c.table) write_file(sd / "characters.json", *c.table);
        const auto view = build_script_view(work);
        EXPECT_EQ(view.availability, ScriptAvailability::Ready) << c.name;
        std::vector<std::string> names;
        for (const auto& ch : view.characters) names.push_back(ch.name);
        EXPECT_EQ(names, c.cast) << c.name;
        EXPECT_TRUE(view.dialogues.empty()) << c.name;
    }
}

TEST(BuildScriptView, OnlyTheCharacterTable) {
    TaskFolders f;
    const auto work = f.work("t1");
    write_file(work / "structured_data" / "characters.json", R"({"characters": [{"name": "甲", "aliases": ["小甲"]}]})");
    const auto view = build_script_view(work);
    EXPECT_EQ(view.availability, ScriptAvailability::Ready);
    EXPECT_EQ(cast_json(view), R"([{"name":"甲","aliases":["小甲"],"lineCount":0}])");
    EXPECT_TRUE(view.dialogues.empty());
}

TEST(BuildScriptView, LineCap) {
    TaskFolders f;
    const auto work = f.work("cap1");
    // 50 shots of 100 lines make 5000, and 3000 are kept: s0 to s29. Line counts cover just the
    // kept lines, so 甲 has 20 * 100 = 2000 and 乙 has 10 * 100 = 1000, not 3000.
    Json shots = Json::array();
    for (int s = 0; s < 50; ++s) {
        Json lines = Json::array();
        for (int i = 0; i < 100; ++i) lines.push_back({{"text", "台词"}, {"speaker", s < 20 ? "甲" : "乙"}});
        shots.push_back({{"shot_id", fmt::format("s{}", s)}, {"dialogue", lines}});
    }
    ASSERT_TRUE(core::atomic_write_json(work / "shot_annotations.json", shots));
    const auto view = build_script_view(work);
    ASSERT_EQ(view.dialogues.size(), 3000u);
    EXPECT_EQ(view.dialogues.back().shot_id, "s29");
    EXPECT_EQ(cast_json(view), R"([{"name":"甲","aliases":[],"lineCount":2000},{"name":"乙","aliases":[],"lineCount":1000}])");
}

TEST(ReadJsonDocument, SizeLimitAndShape) {
    TaskFolders f;
    const std::string doc = R"([{"dialogue": [{"text": "一句", "speaker": "甲"}]}])";
    // JSON allows trailing spaces, so padding brings the document to exactly the byte limit
    // without changing its content; one more space puts it over.
    std::string exact = doc + std::string(kScriptDocumentMaxBytes - doc.size(), ' ');
    write_file(f.tmp / "exact.json", exact);
    EXPECT_TRUE(read_json_document(f.tmp / "exact.json"));
    write_file(f.tmp / "over.json", exact + " ");
    EXPECT_FALSE(read_json_document(f.tmp / "over.json"));
    write_file(f.tmp / "bad.json", "[1,");
    EXPECT_FALSE(read_json_document(f.tmp / "bad.json"));
    fs::create_directories(f.tmp / "dir.json");
    EXPECT_FALSE(read_json_document(f.tmp / "dir.json"));
    EXPECT_FALSE(read_json_document(f.tmp / "missing.json"));

    const auto work = f.work("big1");
    // The oversized file counts as absent, and as it is the folder's sole artifact the view
    // reports MissingArtifacts.
    write_file(work / "shot_annotations.json", exact + " ");
    EXPECT_EQ(build_script_view(work).availability, ScriptAvailability::MissingArtifacts);
    write_file(work / "shot_annotations.json", exact);
    EXPECT_EQ(build_script_view(work).dialogues.size(), 1u);
}

TEST(GetTaskScriptView, StatesAndAvailability) {
    TaskFolders f;
    test::FixedClock clock(test::kStart);
    const auto done = f.work("done1");
    write_file(done / "structured_data" / "characters.json", R"({"characters": [{"name": "甲"}]})");
    ASSERT_TRUE(runtime::record_successful_run(done, f.video, f.history));
    const auto gone = f.work("gone1");
    ASSERT_TRUE(runtime::record_successful_run(gone, f.video, f.history));
    // The record outlives its folder, which must give MissingArtifacts rather than NotFound.
    fs::remove_all(gone);
    const auto empty = f.work("empty1");
    ASSERT_TRUE(runtime::record_failed_run(f.work("fail1"), f.video, "boom", 2, f.history));
    Json runs = f.history_json();
    // Output folders end in runs/<id>/clip_output, so the parent's name is the id passed to
    // work(). This must run before rel1 is added: its out/x would turn the id into "out".
    for (auto& r : runs) r["run_id"] = fs::path(r["output_dir"].get<std::string>()).parent_path().filename().string();
    runs.push_back({{"run_id", "empty1"}, {"status", " success "}, {"output_dir", empty.string()}});
    runs.push_back({{"run_id", "rel1"}, {"status", "success"}, {"output_dir", "out/x"}});
    ASSERT_TRUE(core::atomic_write_json(f.history, runs));

    const ActiveTask running{"session-9-1", "clip.mp4"};
    using S = TaskQueryState;
    using A = ScriptAvailability;
    struct Case {
        std::string id;
        S state;
        A availability;
    };
    // The state says whether the task was found, the availability whether its script can be shown,
    // so failed and running tasks are Success with NotCompleted.
    const Case cases[] = {
        {" done1 ", S::Success, A::Ready},
        {"gone1", S::Success, A::MissingArtifacts},
        {"empty1", S::Success, A::MissingArtifacts},
        {"fail1", S::Success, A::NotCompleted},
        {"rel1", S::Success, A::MissingArtifacts},
        {"session-9-1", S::Success, A::NotCompleted},
        {"nobody", S::NotFound, A::MissingArtifacts},
        {"a/b", S::NotFound, A::MissingArtifacts},
        {std::string(129, 'a'), S::NotFound, A::MissingArtifacts},
    };
    for (const auto& c : cases) {
        const auto view = get_task_script_view(c.id, running, f.history);
        EXPECT_EQ(view.state, c.state) << c.id;
        EXPECT_EQ(view.availability, c.availability) << c.id;
    }
    EXPECT_EQ(cast_json(get_task_script_view("done1", running, f.history)), R"([{"name":"甲","aliases":[],"lineCount":0}])");

    // The running task is still answered when the history cannot be parsed; a task known from the
    // history alone becomes Failed.
    write_file(f.history, "not json");
    EXPECT_EQ(get_task_script_view("session-9-1", running, f.history).availability, A::NotCompleted);
    const auto broken = get_task_script_view("done1", running, f.history);
    EXPECT_EQ(broken.state, S::Failed);
    EXPECT_EQ(broken.availability, A::MissingArtifacts);
    EXPECT_EQ(to_json(broken).dump(),
              R"({"state":"failed","availability":"missingArtifacts","characters":[],"dialogues":[]})");
}

}  // namespace
}  // namespace velmora::desktop
