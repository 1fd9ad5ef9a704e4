/*
 * Checks how a written speaker table becomes stored results. The parser turns text into a map from
 * line number to label, the name step swaps aliases for main names, and the apply call joins both
 * with the episode in a work directory and writes the rows, a report and a lock document. The
 * apply tests share one episode fixture, which has to be written before an answer can be applied.
 * Successful output is compared byte for byte with golden files, while refused answers must leave
 * no rows or locks behind.
 */
#include <gtest/gtest.h>

#include "common/scene_work_dir.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;
namespace fs = std::filesystem;

namespace {

const fs::path kAnswerGoldenDir = fs::path(VELMORA_SOURCE_DIR) / "libs/velmora-pipeline/tests/whole_episode/golden";

// An unreadable golden file gives a marker holding its name, so the comparison fails with a
// readable message instead of dereferencing an empty result.
std::string answer_golden(const char* name) {
    auto bytes = core::read_file_bytes(kAnswerGoldenDir / name);
    return bytes ? *bytes : std::string("<missing golden ") + name + ">";
}

// The numbers a table must answer, each exactly once; row order is free.
const std::vector<std::uint32_t> kThree = {1, 2, 3};

// Five lines in two shots; the fourth and fifth share one identifier.
void write_episode(const WorkDir& work) {
    // Lines without an identifier get one from shot and position, such as d_S01_000. Answer
    // numbers run on across shots, so 4 and 5 are the two lines of S02.
    work.write_json("shot_annotations.json", Json::parse(R"([
        {"shot_id": "S01", "scene_id": "1", "dialogue": [
            {"speaker": "陆总", "text": "你来了", "start": 0.5, "end": 1.5},
            {"speaker": "", "text": "嗯", "start": 1.6, "end": 2.0},
            {"speaker": "角色B", "text": "坐", "start": 2.2, "end": 3.0}]},
        {"shot_id": "S02", "dialogue": [
            {"dialogue_id": "dup", "speaker": "林晚", "text": "谢谢", "start": 3.5, "end": 4.25},
            {"dialogue_id": "dup", "text": "啊", "start": 4.5, "end": 5}]}])"));
    // Deliberately uneven data: a padded alias, an alias claimed by two characters, a blank name
    // and an entry that is no object. Applying an answer must still succeed with it.
    work.write_json("structured_data/characters.json", Json::parse(R"({"characters": [
        {"name": "王五", "aliases": ["老王", " 五哥 "]}, {"name": "林晚", "aliases": ["晚晚"]},
        {"name": "林晚晚", "aliases": ["晚晚"]}, {"name": " ", "aliases": ["无名"]}, "x"]})"));
}

}  // namespace

TEST(WholeEpisodeAnswer, ParsesTheTable) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<WholeEpisodeAnswer> expected;
    };
    // The doubt mark is checked but not kept, so a row marked 存疑 and an unmarked one both yield
    // just number and label.
    const WholeEpisodeAnswer plain{{1, "林晚"}, {2, "陆总"}, {3, "无（疑似误检，非台词）"}};
    // The number ends at the first comma and the mark starts after the last one, so "2,陆总,大哥,"
    // gives the label "陆总,大哥". The mark may be empty or 存疑; another word there rejects the whole
    // table, as does a single bad row.
    const Case cases[] = {
        {"plain", "序号,说话人,是否存疑\n1,林晚,\n2,陆总,存疑\n3,无（疑似误检，非台词）,存疑\n", plain},
        {"blank lines, CRLF, trailing spaces, any order, +3",
         "\n\r\n序号,说话人,是否存疑  \r\n 3 , 无（疑似误检，非台词） ,存疑\r\n\r\n+1,林晚,\r\n2 ,陆总 , \r\n", plain},
        {"commas in a label", "序号,说话人,是否存疑\n1,林晚,\n2,陆总,大哥,\n3,A，B,\n",
         WholeEpisodeAnswer{{1, "林晚"}, {2, "陆总,大哥"}, {3, "A，B"}}},
        {"BOM", "\xEF\xBB\xBF序号,说话人,是否存疑\n1,林晚,\n2,陆总,\n3,x,\n", std::nullopt},
        {"fence", "```\n序号,说话人,是否存疑\n1,林晚,\n2,陆总,\n3,x,\n```\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"header only", "序号,说话人,是否存疑\n", std::nullopt},
        {"other header", "序号,说话人\n1,林晚,\n2,陆总,\n3,x,\n", std::nullopt},
        {"two fields", "序号,说话人,是否存疑\n1,林晚\n2,陆总,\n3,x,\n", std::nullopt},
        {"missing number", "序号,说话人,是否存疑\n1,林晚,\n2,陆总,\n", std::nullopt},
        {"extra number", "序号,说话人,是否存疑\n1,林晚,\n2,陆总,\n3,x,\n4,y,\n", std::nullopt},
        {"duplicate number", "序号,说话人,是否存疑\n1,林晚,\n2,陆总,\n2,x,\n", std::nullopt},
        {"number 0 instead of 3", "序号,说话人,是否存疑\n1,林晚,\n2,陆总,\n0,x,\n", std::nullopt},
        {"bad number", "序号,说话人,是否存疑\n1,林晚,\n2,陆总,\n3a,x,\n", std::nullopt},
        {"不确定", "序号,说话人,是否存疑\n1,林晚,不确定\n2,陆总,\n3,x,\n", std::nullopt},
        {"[待确认]", "序号,说话人,是否存疑\n1,[待确认],\n2,陆总,\n3,x,\n", std::nullopt},
        {"empty label", "序号,说话人,是否存疑\n1, ,\n2,陆总,\n3,x,\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_whole_episode_answer(c.text, kThree), c.expected) << c.name;
}

TEST(WholeEpisodeAnswer, CanonicalNames) {
    const std::vector<CharacterNameEntry> entries = {
        {"王五", {"老王", "五哥"}}, {"林晚", {"晚晚"}}, {"林晚晚", {"晚晚"}}, {"[待确认]", {"某人"}}};
    // The label is trimmed before the lookup, and an alias has to match in full: 老王A below stays
    // as it is.
    EXPECT_EQ(canonical_answer_name(" 老王 ", entries), "王五");
    EXPECT_EQ(canonical_answer_name("王五", entries), "王五");
    EXPECT_EQ(canonical_answer_name("晚晚", entries), "晚晚");  // two characters claim it
    EXPECT_EQ(canonical_answer_name("陌生人", entries), "陌生人");
    EXPECT_EQ(canonical_answer_name("老王A", entries), "老王A");
    // Placeholder and not-a-line labels both give an empty name, even though an entry carries the
    // placeholder as its main name.
    EXPECT_EQ(canonical_answer_name("[待确认]", entries), "");
    EXPECT_EQ(canonical_answer_name("无（疑似误检，非台词）", entries), "");
    // An alias can still lead to a placeholder main name, so a caller has to check the result as
    // well as the label.
    EXPECT_EQ(canonical_answer_name("某人", entries), "[待确认]");
}

TEST(WholeEpisodeAnswer, AppliedDocumentsMatchGolden) {
    WorkDir work;
    write_episode(work);
    const auto answer =
        "序号,说话人,是否存疑\n1,陆总,\n2,老王,存疑\n3,林晚,\n4,无（疑似误检，非台词）,存疑\n5,林晚,\n";
    ASSERT_EQ(apply_whole_episode_answer(work.path(), answer), ApplyOutcome::Applied);
    EXPECT_EQ(work.read("dialogue_resolved.json"), answer_golden("applied_dialogue_resolved.json"));
    EXPECT_EQ(work.read("speaker_resolution_report.json"), answer_golden("applied_report.json"));
    auto applied = work.read(kWholeEpisodeAppliedFile);
    auto lines = load_whole_episode_lines(work.path());
    ASSERT_TRUE(lines.has_value());
    // The digest is rebuilt from the lines on disk, which proves that the lock document is tied to
    // this very instruction. It is then masked, so the golden file need not change with the
    // instruction's wording.
    const auto digest = instruction_sha256(build_whole_episode_instruction(*lines));
    const auto at = applied.find(digest);
    ASSERT_NE(at, std::string::npos);
    applied.replace(at, digest.size(), "<digest>");
    EXPECT_EQ(applied, answer_golden("applied_locks.json"));
    // The locks it wrote hold for these lines; the shared identifier is left for the script.
    EXPECT_EQ(load_whole_episode_locks(work.path()),
              (std::map<std::string, std::string>{{"d_S01_000", "陆总"}, {"d_S01_001", "王五"}, {"d_S01_002", "林晚"}}));
}

TEST(WholeEpisodeAnswer, OutcomesThatWriteNothing) {
    WorkDir work;
    const auto answer = "序号,说话人,是否存疑\n1,陆总,\n2,林晚,\n3,林晚,\n4,林晚,\n5,林晚,\n";
    // No annotations exist yet, so there are no lines for the answer to fit.
    EXPECT_EQ(apply_whole_episode_answer(work.path(), answer), ApplyOutcome::LinesChanged);
    write_episode(work);
    // One row for five lines is incomplete.
    EXPECT_EQ(apply_whole_episode_answer(work.path(), "序号,说话人,是否存疑\n1,陆总,\n"), ApplyOutcome::Unreadable);
    // A character whose main name is a placeholder.
    work.write_json("characters.json", Json::parse(R"({"characters": [{"name": "[待确认]", "aliases": ["某人"]}]})"));
    // With this file gone, names come from the characters.json in the root, where 某人 leads to a
    // placeholder name.
    fs::remove(work / "structured_data/characters.json");
    EXPECT_EQ(apply_whole_episode_answer(work.path(), "序号,说话人,是否存疑\n1,某人,\n2,林晚,\n3,林晚,\n4,林晚,\n5,林晚,\n"),
              ApplyOutcome::Unreadable);
    EXPECT_FALSE(fs::exists(work / "dialogue_resolved.json"));
    EXPECT_FALSE(fs::exists(work / kWholeEpisodeAppliedFile));
    // A folder where the rows go.
    fs::create_directories(work / "dialogue_resolved.json" / "x");
    // The child folder keeps dialogue_resolved.json from being removed or replaced like a plain
    // file. When the rows cannot be stored, no lock document may appear either.
    EXPECT_EQ(apply_whole_episode_answer(work.path(), answer), ApplyOutcome::Unreadable);
    EXPECT_FALSE(fs::exists(work / kWholeEpisodeAppliedFile));
}
