/*
 * Covers the filter that takes spoken lines shown as subtitles out of `on_screen_text` and puts
 * them into `subtitle_text`. The tests go from the inside out: first the shot number, the text
 * normalisation and the match rule, then the filter on shots in memory, and last the file stage
 * with its backup, its printed line and its errors. Matching compares normalised text with the
 * dialogue of the same shot and of shots with close numbers.
 */
#include <gtest/gtest.h>

#include "common/scene_work_dir.hpp"
#include "velmora/pipeline/subtitle_filter/subtitle_filter.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;

namespace {

// The id and the on-screen text are passed as JSON so that a test can use the odd shapes too: a
// numeric id, a single string, a list with mixed types, or null.
Json filter_shot(Json id, std::vector<std::string> lines, Json on_screen) {
    Json dialogue = Json::array();
    for (const auto& text : lines) dialogue.push_back(Json{{"speaker", "甲"}, {"text", text}});
    return Json{{"shot_id", std::move(id)}, {"dialogue", std::move(dialogue)}, {"on_screen_text", std::move(on_screen)}};
}

}  // namespace

TEST(SubtitleFilter, TextHelpers) {
    // With several groups of digits the last one counts, so "shot_0012_v001" gives 1, not 12. A
    // number too large for 64 bits gives no number rather than a wrapped one.
    const std::pair<const char*, std::optional<std::int64_t>> numbers[] = {
        {"shot_0012", 12}, {"s3", 3}, {"shot_0012_v001", 1}, {"shot_a", std::nullopt}, {"", std::nullopt},
        {"x99999999999999999999", std::nullopt}, {"7", 7},
    };
    for (const auto& [text, number] : numbers) EXPECT_EQ(shot_number(text), number) << text;

    const std::pair<const char*, const char*> normalized[] = {
        {"ＡＢＣ，你好！", "abc你好"}, {"Hello,\u3000World 42", "helloworld42"}, {"……！？", ""},
        {"ΣΑΣ", "σασ"}, {"Ⅻ²", "ⅻ²"}, {"\u0130", "i\u0307"},
    };
    for (const auto& [text, expected] : normalized) EXPECT_EQ(normalize_for_match(text), expected) << text;

    // A single string becomes a list of one, even when it is empty. In a list only the strings are
    // kept, and any other type, here a number, gives an empty list.
    EXPECT_EQ(text_list_from_value(Json("")), std::vector<std::string>{""});
    EXPECT_EQ(text_list_from_value(Json::parse(R"(["a", 1, null, "b"])")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(text_list_from_value(Json(5)).empty());
}

// Two texts match when they are equal, when one contains the other and the shorter has at least 4
// characters, or when enough characters agree: 8 of 10 is enough, 7 of 10 is not. An empty text
// matches nothing, not even another empty text. "abcd" in "xabcdy" passes only by containment,
// since 4 of 6 would be too little.
TEST(SubtitleFilter, MatchRules) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    const Case cases[] = {
        {"", "", false},
        {"", "你好", false},
        {"你好", "你好", true},
        {"我回来了", "我回来了吗", true},        // contained, 4 characters
        {"回来了", "我回来了吗", false},         // contained, only 3: ratio 3/5
        {"你好", "你好吗", false},               // 2 of 3 ≈ 0.67
        {"一二三四五六七八九十", "一二三四五六七八甲乙", true},  // 8 of 10 = 0.8
        {"一二三四五六七八九十", "一二三四五六七甲乙丙", false}, // 7 of 10
        {"abcd", "xabcdy", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_subtitle_match(c.a, c.b), c.match) << c.a << " / " << c.b;
        // The rule has to be symmetric, so each pair is also tried the other way round.
        EXPECT_EQ(is_subtitle_match(c.b, c.a), c.match) << c.b << " / " << c.a;
    }
}

TEST(SubtitleFilter, MovesRepeatedLinesOnly) {
    std::vector<Json> shots = {
        filter_shot("shot_10", {"我们明天见"}, Json("我们明天见")),
        filter_shot("shot_11", {}, Json::parse(R"(["", "  ", "第二天", 7])")),
        filter_shot("shot_12", {"ＯＫ，走吧"}, Json::parse(R"(["ok走吧!", "明天见", "我们明天见"])")),
        filter_shot("shot_13", {}, Json::parse(R"(["我们明天见"])")),
        filter_shot("credits", {"片尾曲"}, Json::parse(R"(["片尾曲", "我们明天见"])")),
        filter_shot(12, {"我们明天见"}, Json::parse(R"(["我们明天见"])")),
    };
    // `subtitle_text` may already exist as a string or as a list. The moved lines are added behind
    // the old content, and a string is turned into a list for that.
    shots[2]["subtitle_text"] = "旧字幕";
    shots[3]["subtitle_text"] = Json::parse(R"(["旧", 3])");
    const auto counts = filter_subtitle_dialogues(shots);

    // shot_10: its own line. shot_11: blanks and non-strings are kept (the number dropped).
    // shot_12: a fullwidth/case variant and a line of shot_10 two numbers away; "明天见" is
    // inside "我们明天见" but only 3 characters long, and 3/5 is too little.
    // shot_13 is three numbers from shot_10 and has no line near it. "credits" has no number:
    // only its own lines count. The numeric id 12 has no string id, so it too is alone.
    EXPECT_EQ(shots[0]["on_screen_text"], Json::array());
    EXPECT_EQ(shots[0]["subtitle_text"], Json::parse(R"(["我们明天见"])"));
    EXPECT_EQ(shots[1]["on_screen_text"], Json::parse(R"(["", "  ", "第二天"])"));
    EXPECT_FALSE(shots[1].contains("subtitle_text"));
    EXPECT_EQ(shots[2]["on_screen_text"], Json::parse(R"(["明天见"])"));
    EXPECT_EQ(shots[2]["subtitle_text"], Json::parse(R"(["旧字幕", "ok走吧!", "我们明天见"])"));
    // This also shows that the numeric id 12 lends its dialogue to no other shot: counted as
    // number 12, it would be next to shot_13 and its line would have been moved here.
    EXPECT_EQ(shots[3]["on_screen_text"], Json::parse(R"(["我们明天见"])"));
    EXPECT_EQ(shots[3]["subtitle_text"], Json::parse(R"(["旧", 3])")) << "rewritten only when something moved";
    EXPECT_EQ(shots[4]["on_screen_text"], Json::parse(R"(["我们明天见"])"));
    EXPECT_EQ(shots[4]["subtitle_text"], Json::parse(R"(["片尾曲"])"));
    EXPECT_EQ(shots[5]["subtitle_text"], Json::parse(R"(["我们明天见"])"));
    // The kept entries are 3 in shot_11 and 1 each in shot_12, shot_13 and "credits". The moved
    // ones are 2 in shot_12 and 1 each in shot_10, "credits" and the numeric shot. The dropped
    // number counts as neither.
    EXPECT_EQ(counts, (SubtitleFilterCounts{.kept = 6, .moved = 5}));
    EXPECT_EQ(shots[2]["dialogue"][0]["text"], "ＯＫ，走吧") << "dialogue is never changed";
}

TEST(SubtitleFilter, OrderOfShotsDoesNotMatter) {
    std::vector<Json> forward = {filter_shot("s1", {"第一句台词"}, Json()), filter_shot("s2", {}, Json("第一句台词"))};
    // Copied before either list is filtered, so both runs start from the same shots. Here the
    // subtitle comes before the shot that speaks the line, which fails if dialogue is collected
    // only while walking forward.
    std::vector<Json> backward = {forward[1], forward[0]};
    filter_subtitle_dialogues(forward);
    filter_subtitle_dialogues(backward);
    EXPECT_EQ(forward[1], backward[0]);
    EXPECT_EQ(forward[1]["subtitle_text"], Json::parse(R"(["第一句台词"])"));
}

TEST(SubtitleFilter, FileStage) {
    WorkDir work;
    const std::string untouched = R"([{"shot_id":"s1","dialogue":[{"text":"走"}]}])";
    work.write_text("shot_annotations.json", untouched);
    testing::internal::CaptureStdout();
    auto quiet = write_subtitle_filter(work.path());
    // The capture is ended before the fatal assertion, so a failure can't leave stdout captured
    // for the following tests.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing looked at, nothing printed";
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->counts, SubtitleFilterCounts{});
    EXPECT_FALSE(quiet->backup);
    // Compared as text, since a rewrite with the same content but another layout would go
    // unnoticed in parsed JSON.
    EXPECT_EQ(work.read("shot_annotations.json"), untouched) << "an unchanged document is not rewritten";

    const std::string original = R"([{"shot_id":"s1","dialogue":[{"text":"快走吧"}],"on_screen_text":["快走吧","客栈"]}])";
    work.write_text("shot_annotations.json", original);
    testing::internal::CaptureStdout();
    auto outcome = write_subtitle_filter(work.path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[subtitle-filter/native] on_screen_text kept=1 moved=1 (moved = 画面上的台词字幕)\n");
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_TRUE(outcome->backup);
    EXPECT_EQ(outcome->backup->parent_path(), work / "shot_annotations_backups");
    // `read` takes a path relative to the work folder, while the backup path is absolute. The
    // backup must hold the exact text from before the change.
    EXPECT_EQ(work.read(outcome->backup->lexically_relative(work.path())), original);
    EXPECT_EQ(work.read_json("shot_annotations.json")[0]["subtitle_text"], Json::parse(R"(["快走吧"])"));

    work.write_text("shot_annotations.json", "{not json");
    // A document that doesn't parse is an error that carries the file's path, not an empty result.
    auto broken = write_subtitle_filter(work.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(broken.error().path, work / "shot_annotations.json");
}

TEST(SubtitleFilter, BackupFolderBlockedLeavesAnnotationsAlone) {
    WorkDir work;
    const std::string original = R"([{"shot_id":"s1","dialogue":[{"text":"快走吧"}],"on_screen_text":"快走吧"}])";
    work.write_text("shot_annotations.json", original);
    // A plain file with the folder's name makes creating the folder fail. Since the annotations
    // are then still the original, the backup must come before the write: without a backup nothing
    // is changed.
    work.write_text("shot_annotations_backups", "a file where the folder belongs");
    testing::internal::CaptureStdout();
    auto r = write_subtitle_filter(work.path());
    // The text is not needed; the call only ends the capture.
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(r.error().path, work / "shot_annotations_backups");
    EXPECT_EQ(work.read("shot_annotations.json"), original);
}
