/*
 * Pins the text rules that cut a script into lines, speaker labels and spoken text, and the rules
 * that read source dialogues and known speakers from annotation JSON. The tests go from normalize
 * and line splitting, through single labels, to whole scripts and annotation lists. Each compares
 * exact output and shares no state with the others. Dialogue line positions count from 0 here,
 * whereas the findings of the detectors count from 1.
 */
#include <gtest/gtest.h>

#include "annotations_fixture.hpp"
#include "velmora/contracts/script_validator.hpp"

using namespace velmora::contracts;
using fixture::Json;

TEST(Normalize, TrimsThenDropsZeroWidth) {
    struct Case {
        std::string in, out;
    };
    // Full-width and no-break spaces are trimmed like ASCII ones. Zero-width characters go
    // wherever they stand, also in the middle of a word.
    const Case cases[] = {
        {"  \u200B你好\uFEFF世界\u200C  ", "你好世界"},
        // The zero-width character is not white space, so the space behind it stays.
        {"\u200B 你好", " 你好"},
        {"\u3000\u00A0台词\t\r\n", "台词"},
        {"a\u200Db\u200Cc", "abc"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

TEST(ScriptLines, SplitsAtLineFeedsOnly) {
    using V = std::vector<std::string_view>;
    // A carriage return is dropped only right before a line feed; a lone one, even at the very
    // end, stays in the text. A final line feed opens no extra line, so "\n" is one empty line
    // while "" is none. The lines are views, so the script text must outlive them.
    EXPECT_EQ(script_lines("a\r\nb\n\nc\n"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(script_lines("a\rb"), (V{"a\rb"}));
    EXPECT_EQ(script_lines(""), V{});
    EXPECT_EQ(script_lines("\n"), (V{""}));
    EXPECT_EQ(script_lines("x\r"), (V{"x\r"}));
}

TEST(OnScreenText, OnlyTheSubtitlePrefixCounts) {
    struct Case {
        std::string line;
        bool on_screen;
    };
    // The colon after 字幕 may have either width, and leading white space is allowed. Other
    // bracketed labels, such as 【待确认】, are ordinary speakers, and the prefix counts only at the
    // start of the line.
    const Case cases[] = {
        {"【字幕：她低头看手机】", true},
        {"【字幕：8:30 AM】", true},
        {"【字幕：地点：穆家庄园】", true},
        {"【字幕:半角冒号做分隔】", true},
        {"  \u3000【字幕：缩进的一行】", true},
        {"【字幕：行尾有空格】   ", true},
        {"【待确认】：走吧", false},
        {"【旁白】：很久以前", false},
        {"主角：【字幕", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_on_screen_text_line(c.line), c.on_screen) << c.line;
        // Subtitles often contain colons, as in 8:30, so all three readers have to refuse them, or
        // 【字幕 would come back as a speaker.
        if (c.on_screen) {
            EXPECT_FALSE(split_dialogue_line(c.line)) << c.line;
            EXPECT_FALSE(extract_speaker_from_line(c.line)) << c.line;
            EXPECT_FALSE(raw_speaker_label(c.line)) << c.line;
        }
    }
}

TEST(SplitDialogueLine, FirstColonOfEitherWidth) {
    struct Case {
        std::string line;
        std::optional<DialogueSplit> split;
    };
    // Whichever colon comes first splits the line, and later ones stay in the text. Neither half
    // is trimmed. An empty speaker is still a split, unlike a line without a colon.
    const Case cases[] = {
        {"主角：你好", DialogueSplit{"主角", "你好"}},
        {" 主角 ： 你好 ", DialogueSplit{" 主角 ", " 你好 "}},
        {"A:b：c", DialogueSplit{"A", "b：c"}},
        {"A：b:c", DialogueSplit{"A", "b:c"}},
        {"：只有台词", DialogueSplit{"", "只有台词"}},
        {"没有冒号的一行", std::nullopt},
        {"【字幕：地点：穆家庄园】", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_dialogue_line(c.line), c.split) << c.line;
}

TEST(ExtractSpeaker, NotesAndSuffixes) {
    struct Case {
        std::string line;
        std::optional<std::string> speaker;
        std::optional<std::string> raw_label;
    };
    // The suffix rows fit one pass that tries OS before VO: 小米VO OS loses both, but 小米 OS VO loses
    // only VO. Mixed-case Vo is not a suffix. If cutting leaves no name, as with VO alone, there
    // is no speaker, yet the raw label remains.
    const Case cases[] = {
        {"配角（惊讶）：真的吗", "配角", "配角（惊讶）"},
        {"系统（说明）：一句台词", "系统", "系统（说明）"},
        {"小米(笑)：好", "小米", "小米(笑)"},
        // The full-width parenthesis is cut first even when an ASCII one stands before it.
        {"小米(a)（b）：好", "小米(a)", "小米(a)（b）"},
        {"小米 VO：好", "小米", "小米 VO"},
        {"小米VO OS：好", "小米", "小米VO OS"},
        {"小米 OS VO：好", "小米 OS", "小米 OS VO"},
        {"小米 Vo：好", "小米 Vo", "小米 Vo"},
        {"小米vo：好", "小米", "小米vo"},
        {"VO：好", std::nullopt, "VO"},
        {"OS：好", std::nullopt, "OS"},
        {"（旁白）：好", std::nullopt, "（旁白）"},
        {"△ 系统：启动", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"：台词", std::nullopt, std::nullopt},
        {"  主角 ：你好  ", "主角", "主角"},
        {"没有冒号", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_speaker_from_line(c.line), c.speaker) << c.line;
        EXPECT_EQ(raw_speaker_label(c.line), c.raw_label) << c.line;
    }
}

TEST(ScriptDialogues, SkipsHeadingsActionsAndOnScreenText) {
    const auto script = fixture::lines({
        "场1-1 日 内 客厅",             // 0 heading, no colon
        "人物：主角",                   // 1 cast line
        "△ 主角走进房间",               // 2 action
        "主角：你好世界",               // 3
        "【字幕：她低头看手机】",       // 4
        "【字幕：8:30 AM】",            // 5
        "配角（惊讶）：真的吗",         // 6
        "",                             // 7
        "【待确认】：走吧",             // 8
        "人物：凌旺，穆馨",             // 9
        "时间：夜",                     // 10
        "旁白说明：远处传来雷声",       // 11
        "穆馨：\u200B  ",               // 12 empty after normalize
        "：无名台词",                   // 13 empty speaker still counts
        "  穆馨：你好\r",               // 14
    });
    // Positions count skipped and blank lines too, so they point into the script as written. The
    // last line has no line feed after its carriage return, so normalize is what removes it.
    const std::vector<ScriptDialogueLine> expected = {
        {3, "你好世界"}, {6, "真的吗"}, {8, "走吧"}, {13, "无名台词"}, {14, "你好"}};
    EXPECT_EQ(script_dialogue_lines(script), expected);
    EXPECT_EQ(extract_script_dialogues(script),
              (std::vector<std::string>{"你好世界", "真的吗", "走吧", "无名台词", "你好"}));
}

TEST(SourceDialogues, IdsTextsAndSkippedEntries) {
    const auto annotations = Json::parse(R"([
        {"shot_id": " shot_0005 ", "dialogue": [
            {"text": "台词一"},
            {"speaker": "甲"},
            {"text": 7},
            {"text": "  \u200B "},
            {"text": " 台词二\u200B ", "dialogue_id": " d_custom "},
            {"text": "台词三", "dialogue_id": ""},
            {"text": "台词四", "dialogue_id": 12}
        ]},
        {"dialogue": [{"text": "无镜头"}]},
        {"shot_id": "s2", "dialogue": "not an array"},
        "not an object",
        {"shot_id": 3, "dialogue": [{"text": "数字镜头"}]}
    ])");
    // The default id uses the position in the dialogue array with skipped entries counted, so 台词四
    // gets 006. An empty id string is kept, but a number falls back to the default. The raw text
    // is trimmed yet keeps its zero-width characters. A missing or non-string shot_id becomes
    // empty, so the last two shots share the id d__000.
    const std::vector<SourceDialogue> expected = {
        {"shot_0005", "d_shot_0005_000", "台词一", "台词一"},
        {"shot_0005", "d_custom", "台词二", "台词二\u200B"},
        {"shot_0005", "", "台词三", "台词三"},
        {"shot_0005", "d_shot_0005_006", "台词四", "台词四"},
        {"", "d__000", "无镜头", "无镜头"},
        {"", "d__000", "数字镜头", "数字镜头"},
    };
    EXPECT_EQ(extract_source_dialogues(json_list(annotations)), expected);
    EXPECT_EQ(default_dialogue_id("shot_0005", 1), "d_shot_0005_001");
    // Three digits are a minimum width, so larger indexes are not cut.
    EXPECT_EQ(default_dialogue_id("s", 1234), "d_s_1234");
    EXPECT_TRUE(extract_source_dialogues(json_list(Json::object())).empty());
}

TEST(KnownSpeakers, AlwaysAllowedPlusAnnotatedMinusForbidden) {
    const auto annotations = Json::parse(R"([
        {"shot_id": "s1", "characters": [" 小米 ", "", 5, "system"],
         "dialogue": [{"speaker": "系统（说明）", "text": "a"}, {"speaker": "系统", "text": "b"},
                      {"speaker": "  ", "text": "c"}, {"speaker": "银湖 "}]},
        {"shot_id": "s2", "characters": "not an array", "dialogue": [{"speaker": "VO"}]},
        "ignored"
    ])");
    // The first five names are there whatever the annotations say. Forbidden names are compared as
    // whole labels: 系统 and system drop out, 系统（说明） stays. An entry without text still contributes
    // its speaker.
    const SpeakerSet expected = {"[待确认]", "旁白", "VO", "OS", "画外音", "小米", "系统（说明）", "银湖"};
    EXPECT_EQ(extract_known_speakers(json_list(annotations)), expected);
}

TEST(Constants, TablesKeepTheirOrder) {
    EXPECT_EQ(FORBIDDEN_SPEAKERS.front(), "系统");
    EXPECT_EQ(FORBIDDEN_SPEAKERS.back(), "Tool");
    EXPECT_EQ(FORBIDDEN_SPEAKERS[15], "A.I.");
    EXPECT_EQ(metadata_prefix_of("场景一"), "场");
    EXPECT_EQ(metadata_prefix_of("旁白说明"), "旁白说明");
    // Only the longer 旁白说明 marks metadata; matching 旁白 alone would make every narrator line vanish
    // from the dialogue.
    EXPECT_EQ(metadata_prefix_of("旁白"), std::nullopt);
    EXPECT_TRUE(is_forbidden_speaker("A.I."));
    // Matching is case-sensitive, so only the listed spellings are forbidden.
    EXPECT_FALSE(is_forbidden_speaker("Ai"));
}

// A long run of zero-width characters goes in one pass; text that isn't UTF-8 keeps the erase
// order (removing U+200B there joins bytes into U+200C, which goes too).
TEST(Normalize, LongRunsAndBytesThatAreNotUtf8) {
    std::string run = "甲：";
    for (int i = 0; i < 50000; ++i) run += "\u200B";
    run += "x";
    EXPECT_EQ(normalize(run), "甲：x");
    std::string mixed;
    for (int i = 0; i < 1000; ++i) mixed += i % 2 ? "\uFEFF" : "\u200D";
    EXPECT_EQ(normalize(mixed + "台词" + mixed), "台词");
    // The bytes are E2 80, then a full U+200B (E2 80 8B), then 8C. The literal is split before b
    // because b is a hex digit and would otherwise become part of the \x8c escape.
    EXPECT_EQ(normalize("a\xe2\x80\xe2\x80\x8b\x8c" "b"), "ab");
    EXPECT_EQ(normalize("\xff \u200Bz"), "\xff z");
}
