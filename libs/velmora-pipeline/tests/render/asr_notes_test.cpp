/*
 * Checks how doubtful stretches of a transcript become warning lines in a script. Time spans from
 * the transcript health file pick out sentences by start time, and the texts of those sentences
 * then pick out dialogue lines and shots. The note insertion itself is checked on strings in
 * memory, apart from the file handling. The tests that use a work folder rewrite the same paths
 * several times, so the order of steps inside them matters.
 */
#include <gtest/gtest.h>

#include "common/scene_work_dir.hpp"
#include "velmora/pipeline/render/asr_notes.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;

namespace {

std::string note(std::size_t n) { return asr_note_line(n); }

AsrUncertainty doubtful(std::set<std::string> texts) { return AsrUncertainty{{{1.0, 2.0}}, std::move(texts), {"s1"}}; }

}  // namespace

TEST(AsrNotes, NoteLine) {
    EXPECT_EQ(note(3), "△（以下 3 句听写可能不准，已保留原样，请对照视频核对）");
    // Sizes are UTF-8 bytes, not characters: the prefix is △（以下 plus a space, 3 + 3 + 6 + 1 = 13,
    // and the suffix is a space plus 22 three-byte characters, 1 + 66 = 67.
    EXPECT_EQ(kAsrNotePrefix.size(), 13u);
    EXPECT_EQ(kAsrNoteSuffix.size(), 67u);
    EXPECT_TRUE(is_asr_note_line("  " + note(12) + " "));
    EXPECT_TRUE(is_asr_note_line("△（以下 几 句听写可能不准，已保留原样，请对照视频核对）")) << "the number is not checked";
    // △ also opens ordinary action lines, so the mark alone must not count as a note, or those
    // lines would be removed along with old notes.
    EXPECT_FALSE(is_asr_note_line("△ 他走了"));
}

TEST(AsrNotes, SpansFromTranscriptHealth) {
    WorkDir work;
    auto none = load_asr_uncertain_spans(work.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Two entries survive, in file order and unmerged although 1 to 9 covers 5 to 6.5. The
    // zero-length 3 to 3, the start given as text, the entry without an end and the bare string
    // drop out.
    work.write_json("structured_data/_transcript_health.json", Json::parse(R"({"asr_uncertain_spans": [
        {"start_s": 5, "end_s": 6.5}, {"start_s": 3, "end_s": 3}, {"start_s": "1", "end_s": 2},
        {"start_s": 7}, "junk", {"start_s": 1.0, "end_s": 9.0}]})"));
    auto spans = load_asr_uncertain_spans(work.path());
    ASSERT_TRUE(spans);
    EXPECT_EQ(*spans, (std::vector<AsrUncertainSpan>{{5, 6.5}, {1, 9}}));

    work.write_json("structured_data/_transcript_health.json", Json::parse(R"({"asr_uncertain_spans": {}})"));
    EXPECT_TRUE(load_asr_uncertain_spans(work.path())->empty());

    // Unparsable text has to fail, with the path; otherwise a damaged file would look like a
    // transcript without doubts.
    work.write_text("structured_data/_transcript_health.json", "{");
    auto broken = load_asr_uncertain_spans(work.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(broken.error().path, work / "structured_data/_transcript_health.json");
}

TEST(AsrNotes, ReadJsonArrayIfFile) {
    WorkDir work;
    EXPECT_TRUE(read_json_array_if_file(work / "absent.json")->empty());
    EXPECT_TRUE(read_json_array_if_file(work / "structured_data")->empty()) << "a folder is not a file";
    work.write_text("bad_utf8.json", "[\"\xff\"]");
    EXPECT_TRUE(read_json_array_if_file(work / "bad_utf8.json")->empty()) << "a read failure counts as absent";
    work.write_text("object.json", "{}");
    auto object = read_json_array_if_file(work / "object.json");
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(object.error().path, work / "object.json");
}

TEST(AsrNotes, UncertainTextsAndShots) {
    const std::vector<AsrUncertainSpan> spans = {{10.0, 20.0}};
    // The span has a small slack at both ends: 9.9995 and 20.0005 count as inside 10 to 20, 9.998
    // and 20.002 do not. Outer blanks and the zero-width character are cut from the text. A start
    // given as text, a numeric text and a blank text are skipped.
    const std::vector<Json> sentences = Json::parse(R"([
        {"start": 9.9995, "text": " 早点睡\u200B "}, {"start": 9.998, "text": "太早了"},
        {"start": 20.0005, "text": "晚安"}, {"start": 20.002, "text": "太晚了"},
        {"start": "15", "text": "字符串时间"}, {"start": 15, "text": 15}, {"start": 12, "text": "  "}
    ])");
    EXPECT_EQ(collect_uncertain_texts(sentences, spans), (std::set<std::string>{"早点睡", "晚安"}));

    const std::vector<Json> annotations = Json::parse(R"([
        {"shot_id": "far", "dialogue": [{"text": "早点睡"}]},
        {"shot_id": "near", "dialogue": [{"text": "早点睡"}, {"text": "别的"}]},
        {"shot_id": "edge", "dialogue": [{"text": "晚安"}]},
        {"shot_id": "unaligned", "dialogue": [{"text": "晚安"}]},
        {"shot_id": "stringtime", "dialogue": [{"text": "晚安"}]}
    ])");
    // A shot needs a doubtful line and a time overlap. "far" has the text but runs 30 to 40;
    // "near" overlaps from 10 to 11, and its later row at 100 does not cancel that; "edge" starts
    // at 20.0009, within the slack. "unaligned" has no row and "stringtime" no numeric start, so
    // neither is reported.
    const std::vector<Json> aligned = Json::parse(R"([
        {"shot_id": "far", "start": 30, "end": 40}, {"shot_id": "near", "start": 5, "end": 11},
        {"shot_id": "edge", "start": 20.0009, "end": 25}, {"shot_id": "stringtime", "start": "12", "end": 14},
        {"shot_id": "near", "start": 100, "end": 110}
    ])");
    const auto [texts, shot_ids] = find_uncertain_script_lines(annotations, aligned, spans, {"早点睡", "晚安"});
    EXPECT_EQ(texts, (std::set<std::string>{"早点睡", "晚安"}));
    EXPECT_EQ(shot_ids, (std::set<std::string>{"edge", "near"}));
}

TEST(AsrNotes, MarkOnWorkFolder) {
    WorkDir work;
    work.write_json("structured_data/_transcript_health.json",
                    Json::parse(R"({"asr_uncertain_spans": [{"start_s": 10, "end_s": 20}]})"));
    // The only sentence starts at 30, outside 10 to 20, so the span comes back without texts or
    // shots. The alignment and annotation files do not exist yet, which is no error.
    work.write_json("structured_data/sentences.json", Json::parse(R"([{"start": 30, "text": "清楚"}])"));
    auto quiet = mark_asr_uncertain_spans(work.path());
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->spans.size(), 1u);
    EXPECT_TRUE(quiet->texts.empty());
    EXPECT_TRUE(quiet->shot_ids.empty());

    work.write_json("structured_data/sentences.json", Json::parse(R"([{"start": 12, "text": "听不清"}])"));
    work.write_json("structured_data/aligned_data.json", Json::parse(R"([{"shot_id": "s1", "start": 11, "end": 13}])"));
    work.write_json("shot_annotations.json", Json::parse(R"([{"shot_id": "s1", "dialogue": [{"text": "听不清"}]}])"));
    auto marked = mark_asr_uncertain_spans(work.path());
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->texts, std::set<std::string>{"听不清"});
    EXPECT_EQ(marked->shot_ids, std::set<std::string>{"s1"});

    work.write_text("structured_data/aligned_data.json", R"({"shots": []})");
    auto broken = mark_asr_uncertain_spans(work.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().path, work / "structured_data/aligned_data.json");
}

TEST(AsrNotes, InsertNotes) {
    const std::string n3 = note(3), n1 = note(1), n2 = note(2);
    struct Case {
        const char* label;
        std::string script;
        std::set<std::string> texts;
        std::string expected;
    };
    // A note counts the unbroken run of doubtful lines below it: 一, 二 and 三 give 3, the action
    // line ends the run, and 四 starts a new one with 1. Texts are matched against what follows the
    // speaker's colon.
    const Case cases[] = {
        {"runs split by an action line", "场1 客栈\n甲：一\n乙：二\n甲：三\n△ 门开了\n乙：四\n甲：清楚\n",
         {"一", "二", "三", "四"},
         "场1 客栈\n" + n3 + "\n甲：一\n乙：二\n甲：三\n△ 门开了\n" + n1 + "\n乙：四\n甲：清楚\n"},
        {"CR LF becomes LF when notes are added", "甲：一\r\n乙：二\r\n", {"二"}, "甲：一\n" + n1 + "\n乙：二\n"},
        {"no doubtful line and no old note: unchanged", "甲：一\r\n", {"别的"}, "甲：一\r\n"},
        {"old notes removed, indented ones too", "  " + n2 + "\n甲：一\n乙：二\n", {"别的"}, "甲：一\n乙：二\n"},
        {"old notes replaced by new ones", n2 + "\r\n甲：一\r\n乙：二", {"二"}, "甲：一\n" + n1 + "\n乙：二"},
        {"every line with the text is covered", "甲：好\n乙：不\n甲：好\n", {"好"}, n1 + "\n甲：好\n乙：不\n" + n1 + "\n甲：好\n"},
        {"zero-width characters do not hide a line", "甲：好\u200B\n", {"好"}, n1 + "\n甲：好\u200B\n"},
    };
    for (const auto& c : cases) {
        const auto once = insert_asr_uncertainty_notes(c.script, doubtful(c.texts));
        EXPECT_EQ(once, c.expected) << c.label;
        // A second pass must replace the first pass's notes with identical ones; otherwise every
        // rerun would stack another note.
        EXPECT_EQ(insert_asr_uncertainty_notes(once, doubtful(c.texts)), once) << c.label << " (twice)";
    }

    // An empty text set returns the script as it was, old note and CR LF included, whereas a
    // non-empty set that matches nothing still removes old notes.
    const std::string with_notes = n2 + "\r\n甲：一\r\n";
    EXPECT_EQ(insert_asr_uncertainty_notes(with_notes, doubtful({})), with_notes) << "no texts: old notes stay";
}

TEST(AsrNotes, UnwrittenScriptShots) {
    WorkDir work;
    const auto path = work / "structured_data/_unwritten_script_shots.json";
    ASSERT_TRUE(write_unwritten_script_shots(work.path(), {}));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(load_unwritten_script_shots(work.path())->empty());

    std::filesystem::remove_all(work / "structured_data");
    ASSERT_TRUE(write_unwritten_script_shots(work.path(), {"shot_0010", "shot_0002"}));
    EXPECT_EQ(work.read("structured_data/_unwritten_script_shots.json"), "[\n  \"shot_0002\",\n  \"shot_0010\"\n]");
    EXPECT_EQ(*load_unwritten_script_shots(work.path()), (std::set<std::string>{"shot_0002", "shot_0010"}));

    // An empty set deletes the earlier file. If it stayed, the next load would still report the
    // two old ids.
    ASSERT_TRUE(write_unwritten_script_shots(work.path(), {}));
    EXPECT_FALSE(std::filesystem::exists(path));

    // Scalars load as their text, so 7 becomes "7"; null and the nested array drop out.
    work.write_text("structured_data/_unwritten_script_shots.json", R"(["a", 7, true, null, [1]])");
    EXPECT_EQ(*load_unwritten_script_shots(work.path()), (std::set<std::string>{"7", "a", "true"}));
    work.write_text("structured_data/_unwritten_script_shots.json", R"({"a": 1})");
    EXPECT_TRUE(load_unwritten_script_shots(work.path())->empty());
    work.write_text("structured_data/_unwritten_script_shots.json", "[");
    EXPECT_FALSE(load_unwritten_script_shots(work.path()));
}
