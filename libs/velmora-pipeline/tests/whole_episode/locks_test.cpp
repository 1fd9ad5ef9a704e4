/*
 * Checks that names fixed by an applied answer survive later changes to the rows and the script.
 * The lock document maps dialogue ids to names and counts only while its digest matches the
 * instruction built from the current annotations. Reapplying writes the locked names into
 * dialogue_resolved.json and then into the labels of a script whose spoken lines can be paired
 * with the episode, returning how many places changed. Tests start from the same annotations and
 * rows, and mostly write the lock document by hand, after the annotations because its digest
 * depends on them.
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

// Four lines over two shots; S01's third line carries its own id.
Json locks_annotations() {
    // The third line's own id, d_S01_003, differs from the d_S01_002 its position would give, so a
    // lookup that rebuilt ids from positions would miss it.
    return Json::parse(R"([
        {"shot_id": "S01", "scene_id": "1", "dialogue": [
            {"speaker": "陆总", "text": "你来了。", "start": 0.5, "end": 1.5},
            {"speaker": "林晚", "text": "嗯。", "start": 1.6, "end": 2.0},
            {"dialogue_id": "d_S01_003", "speaker": "陆总", "text": "坐吧", "start": 2.2, "end": 3.0}]},
        {"shot_id": "S02", "scene_id": "1", "dialogue": [
            {"speaker": "林晚", "text": "谢谢", "start": 3.5, "end": 4.25}]}])");
}

// One row per annotated line, in the same order. The field named extra is there to show that
// relocking leaves other fields alone.
Json resolved_rows() {
    Json rows = Json::array();
    for (auto [id, name] : {std::pair{"d_S01_000", "陆总"}, {"d_S01_001", "林晚"}, {"d_S01_003", "陆总"}, {"d_S02_000", "林晚"}})
        rows.push_back(Json{{"dialogue_id", id}, {"shot_id", "S"}, {"speaker_resolved", name}, {"extra", 1}});
    return rows;
}

// Depends on the annotations at the moment of the call, so a test that changes them afterwards
// holds a stale digest.
std::string current_digest(const WorkDir& work) {
    auto lines = load_whole_episode_lines(work.path());
    EXPECT_TRUE(lines.has_value());
    return lines ? instruction_sha256(build_whole_episode_instruction(*lines)) : std::string();
}

// Writes the document directly, so a test can pair chosen locks with a wrong digest or a false
// applied flag, which a real answer would not produce.
void write_applied(const WorkDir& work, const Json& locked, const std::string& digest, bool applied = true) {
    work.write_json(kWholeEpisodeAppliedFile, Json{{"applied", applied}, {"instruction_sha256", digest},
                                                   {"left_for_script", Json::array()}, {"lines", 4},
                                                   {"locked", locked}, {"rules_sha256", kWholeEpisodeRulesSha256}});
}

Json lock(const char* id, const char* name) { return Json{{"dialogue_id", id}, {"speaker_resolved", name}}; }

// Four spoken lines, matching the four annotated ones, among a heading, a scene line, a cast list,
// an action and a caption. The indent, the note in brackets and the ASCII colon are there to test
// how labels are replaced.
constexpr std::string_view kLocksScript =
    "# 拉片剧本\r\n"
    "场1-1 日 内 客厅\r\n"
    "人物：林晚、陆总\r\n"
    "△林晚推门进来。\r\n"
    "  陆总（低声）：你来了。\r\n"
    "林晚：嗯。\r\n"
    "【字幕：三年后】\r\n"
    "陆总:坐吧\r\n"
    "林晚：谢谢\r\n";

// GoogleTest builds a new fixture object for each test, so files written in one do not reach the
// next. No lock document exists until a test writes one.
class Locks : public ::testing::Test {
protected:
    void SetUp() override {
        work.write_json("shot_annotations.json", locks_annotations());
        work.write_json("dialogue_resolved.json", resolved_rows());
    }
    WorkDir work;
};

}  // namespace

TEST(ScriptDialogueLine, TellsSpokenLinesFromTheRest) {
    struct Case {
        const char* line;
        std::optional<std::pair<const char*, const char*>> expected;
    };
    // A bracketed note and a VO suffix are dropped from the speaker, and a zero-width space counts
    // as blank: it is cut from the front of a text, and a line with nothing else after the colon
    // is not spoken. An empty name before the colon still makes a spoken line, while scene, cast,
    // action and caption lines do not, colon or not.
    const Case cases[] = {
        {"  陆总（低声）：你来了。 ", std::pair{"陆总", "你来了。"}},
        {"陆总:你来了", std::pair{"陆总", "你来了"}},
        {"林晚VO：\u200B在吗", std::pair{"林晚", "在吗"}},
        {"：没有名字", std::pair{"", "没有名字"}},
        {"△林晚：推门", std::nullopt},
        {"场1-1：日 内 客厅", std::nullopt},
        {"人物：林晚、陆总", std::nullopt},
        {"【字幕：三年后】", std::nullopt},
        {"林晚：\u200B ", std::nullopt},
        {"没有冒号的一句", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = script_dialogue_line(c.line);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
        if (got) {
            EXPECT_EQ(got->speaker, c.expected->first) << c.line;
            EXPECT_EQ(got->text, c.expected->second) << c.line;
        }
    }
}

TEST_F(Locks, LoadTrimsAndSkipsBlankEntries) {
    // Only two locks remain from six entries: blank ids, blank names and a numeric id are skipped.
    // For the repeated d_S02_000 the later name, 林晚, wins.
    write_applied(work,
                  Json::array({lock(" d_S01_003 ", " 林晚 "), lock("d_S01_000", "  "), lock("", "陆总"),
                               Json{{"dialogue_id", 7}, {"speaker_resolved", "x"}}, lock("d_S02_000", "陆总"),
                               lock("d_S02_000", "林晚")}),
                  current_digest(work));
    EXPECT_EQ(load_whole_episode_locks(work.path()),
              (std::map<std::string, std::string>{{"d_S01_003", "林晚"}, {"d_S02_000", "林晚"}}));
}

TEST_F(Locks, NoLocksFromAnUnusableDocument) {
    const auto digest = current_digest(work);
    const Json locked = Json::array({lock("d_S01_003", "林晚")});
    EXPECT_TRUE(load_whole_episode_locks(work.path()).empty());  // absent
    work.write_text(kWholeEpisodeAppliedFile, "{not json");
    EXPECT_TRUE(load_whole_episode_locks(work.path()).empty());
    // From here each document differs from a valid one in a single point: the flag, the type of
    // locked, then the digest.
    write_applied(work, locked, digest, false);
    EXPECT_TRUE(load_whole_episode_locks(work.path()).empty());
    write_applied(work, Json::object(), digest);
    EXPECT_TRUE(load_whole_episode_locks(work.path()).empty());
    write_applied(work, locked, std::string(64, '0'));
    EXPECT_TRUE(load_whole_episode_locks(work.path()).empty());
    write_applied(work, locked, digest);
    // The same lock with the right digest is accepted, which shows that the empty results above
    // came from the altered part.
    EXPECT_EQ(load_whole_episode_locks(work.path()).size(), 1u);
    auto before = work.read("dialogue_resolved.json");
    work.write_text(kWholeEpisodeAppliedFile, "[]");
    // An unusable document means nothing to do, not a failure, and the rows must stay identical
    // byte for byte.
    EXPECT_EQ(reapply_whole_episode_locks(work.path()), 0u);
    EXPECT_EQ(work.read("dialogue_resolved.json"), before);
}

TEST_F(Locks, RowsAreRelockedAndASecondCallFindsThemInPlace) {
    write_applied(work, Json::array({lock("d_S01_003", "林晚"), lock("d_S01_001", "林晚")}), current_digest(work));
    auto first = reapply_whole_episode_locks(work.path());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // The result counts changed rows, not locks: d_S01_001 already reads 林晚, so only d_S01_003
    // counts.
    EXPECT_EQ(*first, 1u);
    auto rows = work.read_json("dialogue_resolved.json");
    EXPECT_EQ(rows[2]["speaker_resolved"], "林晚");
    EXPECT_EQ(rows[2]["extra"], 1);
    EXPECT_EQ(rows[0]["speaker_resolved"], "陆总");
    EXPECT_EQ(reapply_whole_episode_locks(work.path()), 0u);
}

TEST_F(Locks, ScriptLabelsTakeTheLockedNames) {
    write_applied(work, Json::array({lock("d_S01_000", "林晚"), lock("d_S01_003", "顾城"), lock("d_S02_000", "林晚")}),
                  current_digest(work));
    // The script is found in the work directory by its name; other tests use plain 剧本.md and it is
    // picked up too.
    work.write_text("第1集_拉片剧本.md", kLocksScript);
    auto changed = reapply_whole_episode_locks(work.path());
    ASSERT_TRUE(changed.has_value()) << changed.error().display();
    // Three locks change two rows, because d_S02_000 already has its name. The script's first and
    // third spoken lines change as well, making 4.
    EXPECT_EQ(*changed, 2u /*rows*/ + 2u /*script lines*/);
    // Rewriting turns CRLF into LF. The label is replaced together with its note, so 陆总（低声）
    // becomes 林晚, while the indent and the kind of colon stay. The cast list is not a spoken line
    // and keeps its names.
    EXPECT_EQ(work.read("第1集_拉片剧本.md"),
              "# 拉片剧本\n"
              "场1-1 日 内 客厅\n"
              "人物：林晚、陆总\n"
              "△林晚推门进来。\n"
              "  林晚：你来了。\n"
              "林晚：嗯。\n"
              "【字幕：三年后】\n"
              "顾城:坐吧\n"
              "林晚：谢谢\n");
    EXPECT_EQ(reapply_whole_episode_locks(work.path()), 0u);
}

TEST_F(Locks, ScriptLeftAloneWhenItCannotBeMatched) {
    write_applied(work, Json::array({lock("d_S01_000", "林晚"), lock("d_S01_003", "顾城")}), current_digest(work));
    // An inserted line: the counts differ, the rows are still re-locked.
    const std::string inserted = std::string(kLocksScript) + "陆总：还有一句\r\n";
    work.write_text("剧本.md", inserted);
    // Five spoken lines cannot be paired with four annotated ones, so the script stays untouched,
    // CRLF included, and the 2 counts rows only.
    EXPECT_EQ(reapply_whole_episode_locks(work.path()), 2u);
    EXPECT_EQ(work.read("剧本.md"), inserted);

    // A changed text keeps its label; no final line feed stays so.
    work.write_text("剧本.md", "陆总：你好啊\n林晚：嗯。\n陆总:坐吧\n林晚：谢谢");
    // The rows are already locked from the call above, so the 1 is the 顾城 label alone. Lines pair
    // by position and must then agree in text: 你好啊 is not 你来了。, so 陆总 stays there.
    EXPECT_EQ(reapply_whole_episode_locks(work.path()), 1u);
    EXPECT_EQ(work.read("剧本.md"), "陆总：你好啊\n林晚：嗯。\n顾城:坐吧\n林晚：谢谢");
}

TEST_F(Locks, NameWithAColonGoesToRowsOnly) {
    write_applied(work, Json::array({lock("d_S01_000", "林晚：VIP")}), current_digest(work));
    const std::string script = "陆总：你来了。\n林晚：嗯。\n陆总:坐吧\n林晚：谢谢\n";
    work.write_text("剧本.md", script);
    // A name holding a colon would blur where the label ends when the script is next read, so only
    // the row takes it.
    EXPECT_EQ(reapply_whole_episode_locks(work.path()), 1u);
    EXPECT_EQ(work.read_json("dialogue_resolved.json")[0]["speaker_resolved"], "林晚：VIP");
    EXPECT_EQ(work.read("剧本.md"), script);
}

TEST_F(Locks, StaleAnswerAfterTheShotsWereRecutGivesNoLocks) {
    // The digest is taken before the re-cut. Both locked ids still exist afterwards, but d_S02_000
    // has moved from 谢谢 to 嗯。, so applying the lock by id alone would name the wrong line.
    write_applied(work, Json::array({lock("d_S01_000", "林晚"), lock("d_S02_000", "陆总")}), current_digest(work));
    // Re-cut: the same ids now name other lines.
    work.write_json("shot_annotations.json", Json::parse(R"([
        {"shot_id": "S01", "dialogue": [{"speaker": "陆总", "text": "你来了。", "start": 0.5, "end": 1.5}]},
        {"shot_id": "S02", "dialogue": [{"speaker": "陆总", "text": "嗯。", "start": 1.6, "end": 2.0},
                                         {"speaker": "陆总", "text": "坐吧", "start": 2.2, "end": 3.0}]}])"));
    const auto before = work.read("dialogue_resolved.json");
    EXPECT_TRUE(load_whole_episode_locks(work.path()).empty());
    EXPECT_EQ(reapply_whole_episode_locks(work.path()), 0u);
    EXPECT_EQ(work.read("dialogue_resolved.json"), before);
}

TEST_F(Locks, ReadFailuresAreErrors) {
    write_applied(work, Json::array({lock("d_S01_000", "林晚")}), current_digest(work));
    // Valid JSON, but an object where an array of rows is needed. Unlike a bad lock document, this
    // is reported as an error that names the file.
    work.write_text("dialogue_resolved.json", "{\"rows\": 1}");
    auto bad_rows = reapply_whole_episode_locks(work.path());
    ASSERT_FALSE(bad_rows.has_value());
    EXPECT_NE(bad_rows.error().display().find("dialogue_resolved.json"), std::string::npos);

}

TEST_F(Locks, RecutWithTheSameLinesGivesNoLocks) {
    // The answer's document covers every line; moving a line to the next shot renames the ids
    // while the lines, and so the instruction, stay the same.
    ASSERT_EQ(apply_whole_episode_answer(work.path(), "序号,说话人,是否存疑\n1,陆总,\n2,林晚,\n3,陆总,\n4,林晚,\n"),
              ApplyOutcome::Applied);
    EXPECT_EQ(load_whole_episode_locks(work.path()).size(), 4u);
    auto recut = locks_annotations();
    // The line is copied into S02 before it is erased from S01. Dropping its own id makes it
    // d_S02_000, and 谢谢 moves on to d_S02_001.
    recut[1]["dialogue"].insert(recut[1]["dialogue"].begin(), recut[0]["dialogue"][2]);
    recut[1]["dialogue"][0].erase("dialogue_id");
    recut[0]["dialogue"].erase(2);
    work.write_json("shot_annotations.json", recut);
    // Order, times and texts are unchanged, so the digest still matches; the refusal has to come
    // from the ids, since d_S01_003 is gone and d_S02_000 now means another line.
    EXPECT_TRUE(load_whole_episode_locks(work.path()).empty());
}
