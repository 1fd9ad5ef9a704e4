/*
 * Runs speaker resolution on temporary work folders and in memory. load_speaker_context reads the
 * shot annotations along with the character table and scene states where present, writes the
 * resolved rows and then the report; the tests compare both with golden files and check what
 * exists after a failure. resolve_dialogue_speakers is tested without files for generated ids, the
 * characters of a scene and the last speaker carried from shot to shot. The remaining tests cover
 * text stripping, the report's counts, the byte-exact round trip of rows and the index by dialogue
 * id.
 */
#include <gtest/gtest.h>

#include "common/scene_work_dir.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/common/dialogue_index.hpp"
#include "velmora/pipeline/speaker_resolver/resolver.hpp"

using namespace velmora;
using core::Json;
using core::OrderedJson;
using namespace pipeline;
using scene_test::WorkDir;
namespace fs = std::filesystem;

namespace {

// Anchored at the source directory given at build time, so the tests do not depend on the folder
// they are started from.
const fs::path kGoldenDir = fs::path(VELMORA_SOURCE_DIR) / "libs/velmora-pipeline/tests/speaker_resolver/golden";

// A golden file that can't be read yields a text naming it, so the comparison fails with a
// readable message instead of dereferencing an empty result.
std::string golden(const char* name) {
    auto bytes = core::read_file_bytes(kGoldenDir / name);
    return bytes ? *bytes : std::string("<missing golden ") + name + ">";
}

// Two scenes and a shot without one; aliases from the character table and the scene states
// (阿蔓 is claimed by both: the scene state wins).
void write_fixture(const WorkDir& work) {
    // Mixes usable aliases with ones that must not register: a number, an empty string, the
    // generic word 男人 and an alias under a blank name.
    work.write_json("structured_data/characters.json", Json::parse(R"({"characters": [
        {"name": "林晚", "aliases": ["晚晚", " 小林 ", 3, ""]},
        {"name": "顾城", "aliases": ["顾总", "男人"]},
        {"name": "  ", "aliases": ["无名"]},
        {"name": "苏蔓", "aliases": ["阿蔓"]}]})"));
    // shot_005 is listed with spaces around it and has no scene_id in its own annotation, so its
    // scene can be found only through this list.
    work.write_json("structured_data/scene_state.json", Json::parse(R"([
        {"scene_id": "S1", "shot_ids": ["shot_001", "shot_002", "shot_003"], "characters_seen": ["林晚", "顾城"],
         "aliases": {"顾城": ["阿城"]}},
        {"scene_id": "S2", "shot_ids": ["shot_004", " shot_005 "], "characters_seen": ["苏蔓", "[未知]"],
         "aliases": {"林晚": ["阿蔓"]}}])"));
    // The shots vary the input on purpose: a padded scene id, missing and blank dialogue ids, a
    // speaker that is empty or a number, and a dialogue field that is a string. A change to any
    // row here also changes the golden files.
    work.write_json("shot_annotations.json", Json::parse(R"([
        {"shot_id": "shot_001", "scene_id": "S1", "characters": ["林晚", "顾城"], "dialogue": [
            {"dialogue_id": "d_shot_001_000", "speaker": "晚晚", "text": "你来了"},
            {"speaker": "[待确认]", "text": "嗯"}]},
        {"shot_id": "shot_002", "scene_id": " S1 ", "characters": ["顾城"], "visual_description": "顾城转身离开",
         "dialogue": [
            {"dialogue_id": "d_shot_002_000", "speaker": "系统", "text": "宿主，请完成任务"},
            {"dialogue_id": "  ", "speaker": "顾总", "text": "走吧"}]},
        {"shot_id": "shot_003", "scene_id": "S1", "characters": [], "dialogue": [
            {"dialogue_id": "d_shot_003_000", "speaker": "好的，我知道了", "text": "好的。我知道了！"},
            {"dialogue_id": "d_shot_003_001", "speaker": "旁白", "text": "与此同时，公司楼下"}]},
        {"shot_id": "shot_004", "scene_id": "S2", "characters": ["苏蔓", "[未知]"], "visual_description": "苏蔓看着窗外",
         "dialogue": [
            {"dialogue_id": "d_shot_004_000", "speaker": "[未知]", "text": "谁在那里"},
            {"dialogue_id": "d_shot_004_001", "speaker": "阿蔓", "text": "是我", "speaker_evidence": "off_screen_voice"}]},
        {"shot_id": "shot_005", "characters": ["林晚"], "dialogue": [
            {"dialogue_id": "d_shot_005_000", "speaker": "", "text": "朕知道了"},
            {"dialogue_id": "d_shot_005_001", "speaker": 5, "text": "嗯"}]},
        {"shot_id": "shot_006", "scene_id": "S2", "characters": ["苏蔓", "林晚"], "dialogue": [
            {"dialogue_id": "d_shot_006_000", "speaker": "角色A", "text": "苏蔓，你好"}]},
        {"shot_id": "shot_007", "scene_id": "S2", "dialogue": "none"}
    ])"));
}

}  // namespace

TEST(LoadSpeakerContext, FixtureWorkDirMatchesGoldenDocuments) {
    const WorkDir work;
    write_fixture(work);
    // The call gets just the folder and the markers, so aliases and scene characters have to come
    // from the files written above.
    auto path = load_speaker_context(work.path(), MarkerConfig::defaults());
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, work / "dialogue_resolved.json");
    EXPECT_EQ(work.read("dialogue_resolved.json"), golden("dialogue_resolved.json"));
    EXPECT_EQ(work.read("speaker_resolution_report.json"), golden("speaker_resolution_report.json"));
}

TEST(LoadSpeakerContext, EmptyAnnotationsWriteBothDocumentsWithZeroCounts) {
    const WorkDir work;
    // No character table or scene state is written here: their absence is no error, unlike that of
    // the annotations.
    work.write_text("shot_annotations.json", "[]");
    ASSERT_TRUE(load_speaker_context(work.path(), MarkerConfig::defaults()));
    EXPECT_EQ(work.read("dialogue_resolved.json"), "[]");
    // With no unknown speaker to divide by, the rate is written as 0.0, and the distribution is an
    // empty object.
    EXPECT_EQ(work.read("speaker_resolution_report.json"),
              "{\n  \"total_dialogues\": 0,\n  \"originally_unknown\": 0,\n  \"resolved_count\": 0,\n"
              "  \"still_unknown\": 0,\n  \"needs_review_count\": 0,\n  \"resolution_rate\": 0.0,\n"
              "  \"speaker_distribution\": {}\n}");
}

TEST(LoadSpeakerContext, BadAnnotationsAreTheErrorAndNothingIsWritten) {
    // The last case puts the bad shot after a good one, which shows that one bad id stops the
    // whole run before a row is written.
    const struct {
        const char* name;
        const char* content;  // nullptr: no file
        core::ErrorKind kind;
    } cases[] = {
        {"missing", nullptr, core::ErrorKind::Io},
        {"an object", R"({"shots": []})", core::ErrorKind::Json},
        {"not JSON", "[{", core::ErrorKind::Json},
        {"numbers among the shots", R"([1, 2, {"shot_id": []}])", core::ErrorKind::Json},
        {"a shot id that is a list", R"([{"shot_id": [], "dialogue": [{"speaker": "张三", "text": "走"}]}])",
         core::ErrorKind::Json},
        {"a shot id that is null", R"([{"shot_id": "1", "dialogue": []}, {"shot_id": null}])", core::ErrorKind::Json},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps output of an earlier one from disturbing the
        // existence checks below.
        const WorkDir work;
        if (c.content) work.write_text("shot_annotations.json", c.content);
        auto result = load_speaker_context(work.path(), MarkerConfig::defaults());
        // Must be an ASSERT: the lines below read error(), which is there only when the call
        // failed.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_EQ(result.error().path, work / "shot_annotations.json") << c.name;
        EXPECT_FALSE(fs::exists(work / "dialogue_resolved.json")) << c.name;
        EXPECT_FALSE(fs::exists(work / "speaker_resolution_report.json")) << c.name;
    }
}

TEST(LoadSpeakerContext, FailedRowWriteLeavesTheReportUnwritten) {
    const WorkDir work;
    work.write_text("shot_annotations.json", R"([{"shot_id": "S1", "dialogue": [{"speaker": "张三", "text": "走"}]}])");
    // A directory that is not empty can be neither opened as a file nor replaced by a rename, so
    // writing the rows fails whatever the user's permissions.
    fs::create_directories(work / "dialogue_resolved.json" / "inside");
    auto result = load_speaker_context(work.path(), MarkerConfig::defaults());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, core::ErrorKind::Io);
    // The rows are written before the report, so a failure there must end the run with no report
    // describing rows that do not exist.
    EXPECT_FALSE(fs::exists(work / "speaker_resolution_report.json"));
}

TEST(ResolveDialogueSpeakers, GeneratedIdsAndSceneCharactersFixedByTheFirstAnnotation) {
    // S9 is first met in a shot no state lists, so it keeps no characters even where a later shot
    // of it is listed: the self-address row finds no 皇帝 to score.
    const std::vector<Json> annotations = {
        Json::parse(R"({"shot_id": " S1 ", "dialogue": [{}, {}, {}, {}, {"speaker": "张三", "text": "走"}]})"),
        Json::parse(R"({"dialogue": [{}, {}, {}, {}, {"dialogue_id": 12, "speaker": "张三"}]})"),
        Json::parse(R"({"shot_id": "a", "scene_id": "S9", "dialogue": []})"),
        Json::parse(R"({"shot_id": "b", "scene_id": "S9", "dialogue": [{"speaker": "[待确认]", "text": "朕乏了"}]})"),
    };
    // The state has no scene_id and lists only shot b; shot a, which opens S9 in the annotations,
    // is in no state.
    const std::vector<Json> states = {Json::parse(R"({"shot_ids": ["b"], "characters_seen": ["皇帝"]})")};
    const auto resolution = resolve_dialogue_speakers(annotations, states, SpeakerResolver(), MarkerConfig::defaults());
    // The four shots hold 5, 5, 0 and 1 dialogue entries. Empty objects still produce rows, so 11
    // are expected and index 10 is the self-address row.
    ASSERT_EQ(resolution.rows.size(), 11u);
    EXPECT_EQ(resolution.rows[0].dialogue_id, "d_S1_000");
    // Generated ids are d_, the trimmed shot id and the position within the shot, counted from 0
    // in three digits: the fifth entry gets 004.
    EXPECT_EQ(resolution.rows[4].dialogue_id, "d_S1_004");
    EXPECT_EQ(resolution.rows[4].shot_id, "S1");
    // The numeric id 12 is not kept; a generated one takes its place. The shot has no shot_id, so
    // the middle part is empty and two underscores meet.
    EXPECT_EQ(resolution.rows[9].dialogue_id, "d__004");
    EXPECT_EQ(resolution.rows[10].speaker_resolved, "[待确认]");
    EXPECT_EQ(resolution.rows[10].evidence, (std::vector<std::string>{"no_candidates"}));

    // Listed first, the scene gets 皇帝.
    const std::vector<Json> listed_first = {annotations[3]};
    const auto listed = resolve_dialogue_speakers(listed_first, states, SpeakerResolver(), MarkerConfig::defaults());
    // 朕 in the text now finds 皇帝 among the scene's characters, which gives 0.7 and no review. S9
    // comes from the annotation.
    EXPECT_EQ(listed.rows.at(0), (SpeakerResolutionRecord{"d_b_000", "b", "[待确认]", "皇帝", 0.7,
                                                          {"self_reference:朕→皇帝"}, false, "S9"}));
}

TEST(ResolveDialogueSpeakers, OffScreenVoiceBecomesTheLastSpeaker) {
    const std::vector<Json> annotations = {
        Json::parse(R"({"shot_id": "1", "dialogue": [{"text": "谁", "speaker_evidence": "off_screen_voice"}]})"),
        Json::parse(R"({"shot_id": "2", "dialogue": [{"text": "是我"}]})"),
    };
    // Neither shot has a scene, so both share the empty scene id and the speaker found in shot 1
    // carries over to shot 2. Continuity alone gives 0.4, which is marked for review.
    const auto resolution = resolve_dialogue_speakers(annotations, {}, SpeakerResolver(), MarkerConfig::defaults());
    ASSERT_EQ(resolution.rows.size(), 2u);
    EXPECT_EQ(resolution.rows[0].speaker_resolved, "画外音");
    EXPECT_EQ(resolution.rows[0].needs_review, false);
    EXPECT_EQ(resolution.rows[1], (SpeakerResolutionRecord{"d_2_000", "2", "[待确认]", "画外音", 0.4,
                                                           {"scene_continuity:last_speaker"}, true, ""}));
}

TEST(StripPunctuationAndWhitespace, RemovesTheListedCharactersOnly) {
    // The wave dash and the ellipsis are not on the list and stay. Whitespace includes U+3000 and
    // U+00A0 as well as tab and newline.
    const std::pair<const char*, const char*> cases[] = {
        {"好的，我知道了！", "好的我知道了"},
        {" \"(a)\" [b]【c】‘d’“e”（f）'g' ", "abcdefg"},
        {"，,。.!！?？：:；;、", ""},
        {"好～啊…", "好～啊…"},
        {"\u3000他\u00a0来\t了\n", "他来了"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(strip_punctuation_and_whitespace(text), expected) << text;
}

TEST(ResolvedDialogue, ReportCounts) {
    const auto row = [](const char* original, const char* resolved, bool review) {
        return OrderedJson{{"original_speaker", original}, {"speaker_resolved", resolved}, {"needs_review", review}};
    };
    // Three rows start as [待确认] and two of them get a name, so the rate is 2/3, rounded to 0.667.
    // [未知] is not counted as originally unknown, so its change to 李四 does not add to the resolved
    // count. The last row started with a name, yet it counts as still unknown because its resolved
    // speaker is [待确认].
    const std::vector<OrderedJson> two_of_three = {row("[待确认]", "张三", true), row("[待确认]", "张三", false),
                                                   row("[待确认]", "[待确认]", true), row("[未知]", "李四", false),
                                                   row("张三", "[待确认]", false)};
    const auto report = speaker_resolution_report(two_of_three);
    EXPECT_EQ(report, (SpeakerResolutionReport{5, 3, 2, 2, 2, 0.667, {{"[待确认]", 2}, {"张三", 2}, {"李四", 1}}}));

    // Seven unresolved rows and one resolved row make eight unknowns, so the rate is 1/8 = 0.125.
    // The padded label would make it nine if labels were trimmed first.
    std::vector<OrderedJson> one_of_eight(7, row("[待确认]", "[待确认]", false));
    one_of_eight.push_back(row(" [待确认]", "王五", false));  // not byte-exact: not unknown
    one_of_eight.push_back(row("[待确认]", "王五", false));
    EXPECT_EQ(speaker_resolution_report(one_of_eight).resolution_rate, 0.125);
    EXPECT_EQ(speaker_resolution_report(one_of_eight).originally_unknown, 8u);
    EXPECT_EQ(speaker_resolution_report({}), SpeakerResolutionReport{});
}

TEST(ResolvedDialogue, RowsReadAndWrittenBackKeepTheirBytes) {
    const WorkDir work;
    // Written to expose a lossy round trip: zeta stands before alpha, which a key-sorting JSON
    // type would swap, 2.0 must not become 2, and the empty object must stay a row.
    const std::string doc = R"([
  {
    "zeta": 1,
    "dialogue_id": "d_S1_000",
    "speaker_resolved": "张三",
    "confidence": 0.85,
    "alpha": [
      1.5,
      2.0,
      {
        "b": null,
        "a": true
      }
    ],
    "needs_review": false
  },
  {}
])";
    work.write_text("dialogue_resolved.json", doc);
    auto rows = read_resolved_rows(work / "dialogue_resolved.json");
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_TRUE(write_resolved_rows(work / "copy.json", *rows));
    EXPECT_EQ(work.read("copy.json"), doc);

    // Valid JSON that is not an array is still a Json error, and the error carries the path of the
    // file read.
    work.write_text("object.json", "{}");
    auto not_rows = read_resolved_rows(work / "object.json");
    ASSERT_FALSE(not_rows);
    EXPECT_EQ(not_rows.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(not_rows.error().path, work / "object.json");
}

TEST(DialogueIdIndex, LaterRowWinsAndScalarIdsAreText) {
    // Numbers and booleans become text keys. Rows whose id is absent, null or a list are left out,
    // so seven rows give three entries.
    const std::vector<Json> rows = {
        Json::parse(R"({"dialogue_id": "d_S1_000", "v": 1})"), Json::parse(R"({"dialogue_id": "d_S1_000", "v": 2})"),
        Json::parse(R"({"dialogue_id": 7, "v": 3})"),          Json::parse(R"({"v": 4})"),
        Json::parse(R"({"dialogue_id": null, "v": 5})"),       Json::parse(R"({"dialogue_id": ["x"], "v": 6})"),
        Json::parse(R"({"dialogue_id": true, "v": 7})"),
    };
    const auto index = dialogue_id_index(rows);
    const std::pair<const char*, int> found[] = {{"d_S1_000", 2}, {"7", 3}, {"true", 7}};
    EXPECT_EQ(index.size(), std::size(found));
    // count() comes first because at() would throw on an absent id and end the test; a null Json
    // fails the comparison instead and prints the id.
    for (const auto& [id, v] : found) EXPECT_EQ(index.count(id) ? index.at(id)["v"] : Json(), Json(v)) << id;
}
