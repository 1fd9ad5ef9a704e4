/*
 * Checks how the script file is chosen in a directory and how its text is split into lines,
 * headings, dialogue and appendix. Parsing takes plain text, so most tests need no files; only
 * lookup and loading use a temporary directory. Unresolved dialogue is kept both in the list of
 * all dialogue and in a list of its own, where it also carries the lines around it. Later steps
 * address the script by the zero-based line numbers checked here.
 */
#include <gtest/gtest.h>

#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/refine/script_markdown.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

TEST(ScriptLookup, PicksTheScriptMarkdown) {
    struct Case {
        std::vector<const char*> files;
        const char* expected;
    };
    // A name ending in _拉片.md or _剧本.md goes first; a name with the mark further inside, such as
    // x_剧本_校对.md, gets no such preference. Otherwise the first .md name in byte order is taken,
    // and a file called just .md is passed over.
    const Case cases[] = {
        {{"a.md", "b_拉片.md", "b_拉片_精校变更记录.md"}, "b_拉片.md"},
        {{"notes.md", "z.MD"}, "notes.md"},
        {{"x_剧本_校对.md", "y.md", "z_剧本.md"}, "z_剧本.md"},
        {{"B_拉片.md", "a_拉片.md"}, "B_拉片.md"},  // byte order: upper case first
        {{".md", "a.txt", "c.md"}, "c.md"},
        {{"a_拉片_精校变更记录.md", "b.md.bak", "b.md"}, "a_拉片_精校变更记录.md"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The content is the same everywhere, as only the name decides.
        for (const char* f : c.files) write_file(dir / f, "x");
        const auto found = find_script_markdown(dir.path(), std::nullopt);
        ASSERT_TRUE(found) << c.expected;
        EXPECT_EQ(found->filename(), c.expected);
    }
}

TEST(ScriptLookup, ExplicitPathNotFoundAndUnlistable) {
    TempDir dir;
    // A path given by the caller is returned as it is, without a check that it exists.
    EXPECT_EQ(*find_script_markdown(dir.path(), fs::path("/nowhere/x.md")), fs::path("/nowhere/x.md"));

    write_file(dir / "a.txt", "x");
    fs::create_directories(dir / "sub.md.d");
    const auto none = find_script_markdown(dir.path(), std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, core::ErrorKind::Message);
    EXPECT_EQ(none.error().display(), "script markdown not found in " + dir.path().string());

    // A directory that cannot be listed is an Io error with its path, unlike the plain message for
    // a directory that merely holds no script.
    const auto missing = find_script_markdown(dir / "gone", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(missing.error().path, dir / "gone");
}

TEST(ScriptParse, DialogueLines) {
    struct Case {
        const char* line;
        bool dialogue;
        const char* speaker;
        const char* mood;
        const char* text;
        bool unresolved;
    };
    // A line is dialogue if it has a speaker of at most 40 characters, a colon of either width and
    // some text. Labels such as 人物 and lines opening with 场 or △ are left out even with a colon.
    // 【待确认】 in these brackets is taken as an ordinary speaker, so the line is dialogue but not
    // unresolved.
    const Case cases[] = {
        {"张三（冷笑）：你来了。", true, "张三", "冷笑", "你来了。", false},
        {"张三:好", true, "张三", "", "好", false},
        {"  李四 （ 怒 ） ： 走 ", true, "李四", "怒", "走", false},
        {"# 第1集：开端", true, "# 第1集", "", "开端", false},
        {"[待确认]：嗯", true, "[待确认]", "", "嗯", true},
        {"系统：已连接", true, "系统", "", "已连接", true},
        {"【待确认】：嗯", true, "【待确认】", "", "嗯", false},
        {"人物：张三，李四", false, "", "", "", false},
        {"场景：客厅", false, "", "", "", false},
        {"【字幕】：八点", false, "", "", "", false},
        {"场外：喊声", false, "", "", "", false},
        {"场1-2 客厅 日", false, "", "", "", false},
        {"△张三说：走", false, "", "", "", false},
        {"张三：", false, "", "", "", false},
        {"没有冒号的一行", false, "", "", "", false},
        {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十：四十字", true,
         "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", "", "四十字", false},
        {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一：四十一字", false, "", "", "",
         false},
    };
    for (const auto& c : cases) {
        const RefineScript s = parse_refine_script(c.line);
        ASSERT_EQ(s.lines.size(), 1u);
        ASSERT_EQ(s.dialogue_lines.size(), c.dialogue ? 1u : 0u) << c.line;
        if (!c.dialogue) continue;
        const auto& d = s.dialogue_lines[0];
        EXPECT_EQ(d.speaker, c.speaker) << c.line;
        EXPECT_EQ(d.mood, c.mood) << c.line;
        EXPECT_EQ(d.text, c.text) << c.line;
        // The stored line is trimmed as a whole, but keeps the spaces inside it.
        EXPECT_EQ(d.line, std::string(core::trim_unicode(c.line)));
        EXPECT_EQ(d.is_unresolved, c.unresolved) << c.line;
        EXPECT_EQ(s.unresolved.size(), c.unresolved ? 1u : 0u);
    }
}

TEST(ScriptParse, LinesHeadingsAndAppendix) {
    EXPECT_TRUE(parse_refine_script("").lines.empty());
    EXPECT_EQ(parse_refine_script("a\r\nb\n").lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parse_refine_script("a\n\nb").lines, (std::vector<std::string>{"a", "", "b"}));
    // A final line end closes the last line and does not open another, so two of them leave one
    // empty line.
    EXPECT_EQ(parse_refine_script("a\n\n").lines, (std::vector<std::string>{"a", ""}));

    // The appendix heading ends the script proper: the speaker line and the scene heading below it
    // are ignored, and only the shot entries are read. A shot listed twice keeps its later text,
    // here 第二次 for shot_3.
    const RefineScript s = parse_refine_script(
        "场1-1 客厅\n"
        "张三：你好\n"
        "  场2-3 门口\n"
        "  ## ⚠️ 未匹配台词（3）\n"
        "- [shot_3] 第一次\n"
        "李四：不算台词\n"
        "-   [shot_3]   第二次\n"
        "- [shot_12] 还有\n"
        "场3-1 不算场景\n");
    ASSERT_EQ(s.scene_headings.size(), 2u);
    EXPECT_EQ(s.scene_headings[1], (SceneHeading{"场2-3 门口", 2}));
    ASSERT_EQ(s.dialogue_lines.size(), 1u);
    EXPECT_EQ(s.appendix, (std::map<std::string, std::string>{{"shot_12", "还有"}, {"shot_3", "第二次"}}));
}

TEST(ScriptParse, UnresolvedContext) {
    std::string text;
    for (int i = 1; i <= 7; ++i) text += "甲：第" + std::to_string(i) + "句\n";
    text += "[待确认]：谁\n";            // line 7
    text += "△动作：不是台词但算后文\n";  // action lines are not filtered in the look-ahead
    text += "人物：不算\n";
    text += "乙：后一\n";
    const RefineScript s = parse_refine_script(text + "[待确认]：最后");
    ASSERT_EQ(s.unresolved.size(), 2u);
    const auto& u = s.unresolved[0];
    EXPECT_EQ(u.line_idx, 7u);
    // Looking back takes the last five dialogue lines, so 第1句 and 第2句 drop out. Looking ahead
    // takes up to three lines and skips labels such as 人物, but keeps the action line.
    EXPECT_EQ(u.context_before,
              (std::vector<std::string>{"甲：第3句", "甲：第4句", "甲：第5句", "甲：第6句", "甲：第7句"}));
    EXPECT_EQ(u.context_after, (std::vector<std::string>{"△动作：不是台词但算后文", "乙：后一", "[待确认]：最后"}));
    EXPECT_TRUE(s.unresolved[1].context_after.empty());
    // The action line is absent here, since looking back counts dialogue only. An earlier
    // unresolved line does count.
    EXPECT_EQ(s.unresolved[1].context_before,
              (std::vector<std::string>{"甲：第5句", "甲：第6句", "甲：第7句", "[待确认]：谁", "乙：后一"}));
    // Only unresolved lines carry context.
    EXPECT_TRUE(s.dialogue_lines[0].context_before.empty());
    EXPECT_TRUE(s.dialogue_lines[8].context_before.empty());

    const RefineScript first = parse_refine_script("[待确认]：开头\n甲：后");
    EXPECT_TRUE(first.unresolved[0].context_before.empty());
    EXPECT_EQ(first.unresolved[0].context_after, (std::vector<std::string>{"甲：后"}));
}

TEST(ScriptParse, SpeakerPredicates) {
    // Names are compared whole after trimming, including the ideographic space. Brackets matter:
    // [未知] is unresolved while 未知 is a name.
    for (const char* name : {"", "  ", "系统", " [未知] ", "待确认", "[待确认]", "[未识别]", "\u3000系统"})
        EXPECT_TRUE(is_unresolved_speaker(name)) << name;
    for (const char* name : {"【待确认】", "未知", "系统提示", "张三"}) EXPECT_FALSE(is_unresolved_speaker(name)) << name;
    // The caption label matches by its beginning, whereas 场 and 人物 must be the whole label. 场外
    // therefore passes here, although a line starting with it is not parsed as dialogue.
    for (const char* label : {"【字幕】", " 【字幕：x", "场", "旁白说明", "人物", "时间", "地点", "场景", "情绪"})
        EXPECT_TRUE(is_non_speaker_label(label)) << label;
    for (const char* label : {"旁白", "场外", "人物甲"}) EXPECT_FALSE(is_non_speaker_label(label)) << label;
    EXPECT_EQ(speaker_or_placeholder(" 张三 "), "张三");
    EXPECT_EQ(speaker_or_placeholder("\u3000"), "[待确认]");
}

TEST(ScriptParse, LoadReadsUtf8Only) {
    TempDir dir;
    write_file(dir / "s.md", "张三：好\n");
    const auto ok = load_refine_script(dir / "s.md");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->dialogue_lines.size(), 1u);
    // These two bytes cannot occur in UTF-8, so reading fails in the same way as for the missing
    // file: an Io error that names the path.
    write_file(dir / "bad.md", "\xff\xfe");
    for (const fs::path& p : {dir / "bad.md", dir / "none.md"}) {
        const auto failed = load_refine_script(p);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, core::ErrorKind::Io);
        EXPECT_EQ(failed.error().path, p);
    }
}
