/*
 * Follows speaker edits for a script from JSON to the written files. Parsing yields a RefineEdits,
 * merging joins those of several segments into one, applying turns script text into refined text
 * plus a change log, and writing does the same for a file on disk. Line numbers in the edits count
 * from 0 and refer to the script before any insertion. The change log contains the current time,
 * so tests that compare it whole hold an EditsClock while they apply edits.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "velmora/core/clock.hpp"
#include "velmora/pipeline/refine/edits.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// Every change log here is stamped with this second.
struct EditsClock {
    EditsClock() {
        // The clock is set globally, so the object must live as long as the test applies edits;
        // its destructor passes an empty function so that the fixed time does not reach later
        // tests.
        core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
    }
    ~EditsClock() { core::set_clock({}); }
};

// The four numbers count the edits handed in, not those that took effect. A refused correction
// still counts, though it gets no line of its own below the head.
std::string log_head(std::size_t corrections, std::size_t keep, std::size_t insertions, std::size_t suspected) {
    return fmt::format("# 剧本 Speaker 精校变更记录\n\n处理时间：1700000000\n校正条目：{}\n保留为系统：{}\n附录归位：{}\n疑似标错：{}\n",
                       corrections, keep, insertions, suspected);
}

Correction correction(std::uint64_t line, std::string speaker, std::optional<std::string> mood = std::nullopt,
                      std::string confidence = "high", std::string evidence = "e") {
    return Correction{line, std::move(speaker), std::move(mood), std::move(confidence), std::move(evidence)};
}

}  // namespace

TEST(RefineEditsParse, Shapes) {
    // A bare array is taken as the list of corrections, with the other lists left empty.
    const auto array = parse_refine_edits(Json::parse(R"([[3,"李四",null,"high","e"]])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->corrections.size(), 1u);
    EXPECT_TRUE(array->insertions.empty());

    // Scalars and null are no error; they mean that there is nothing to edit.
    for (const Json& other : {Json("text"), Json(3), Json(), Json(true)}) {
        const auto r = parse_refine_edits(other);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, RefineEdits{});
    }

    // This list is read leniently: unusable entries are skipped instead of failing the parse.
    // Numeric strings count after trimming and with one leading plus, so " +5 " gives 5 while
    // "++6" is dropped. 18446744073709551616 is 2^64 and does not fit; one less does.
    const auto keep = parse_refine_edits(Json::parse(
        R"({"keep_as_system":[3,"4"," +5 ",-1,2.5,"x","18446744073709551616","++6",null,"18446744073709551615"]})"));
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->keep_as_system, (std::vector<std::uint64_t>{3, 4, 5, 18446744073709551615ull}));
    EXPECT_TRUE(parse_refine_edits(Json::parse(R"({"keep_as_system":"3"})"))->keep_as_system.empty());

    // The three record lists are strict, unlike keep_as_system: a key may be absent, but if
    // present it must hold a sequence. Corrections are checked before suspected_errors, even where
    // the latter stands first in the text.
    const std::pair<const char*, const char*> errors[] = {
        {R"({"corrections":null})", "invalid corrections JSON: invalid type: null, expected a sequence"},
        {R"({"insertions":{"a":1}})", "invalid insertions JSON: invalid type: map, expected a sequence"},
        {R"({"insertions":[{"shot_id":"s","text":"t","speaker":"a","insert_after_line":1}]})",
         "invalid insertions JSON: missing field `evidence`"},
        {R"({"suspected_errors":[[1,"a","b"]],"corrections":[[1]]})",
         "invalid corrections JSON: invalid length 1, expected struct Correction with 5 elements"},
        {R"({"suspected_errors":[[1,"a","b"]]})",
         "invalid suspected_errors JSON: invalid length 3, expected struct SuspectedError with 4 elements"},
        {R"([{"line_idx":"1"}])", R"(invalid corrections JSON: invalid type: string "1", expected usize)"},
    };
    for (const auto& [json, message] : errors) {
        const auto r = parse_refine_edits(Json::parse(json));
        ASSERT_FALSE(r) << json;
        EXPECT_EQ(r.error().display(), message);
    }
}

TEST(RefineEditsMerge, FirstWinsUnlessOutranked) {
    // Case and surrounding spaces are ignored, and a label that is not known ranks 0, below low.
    EXPECT_EQ(confidence_rank(" High "), 3);
    EXPECT_EQ(confidence_rank("MID"), 2);
    EXPECT_EQ(confidence_rank("medium"), 2);
    EXPECT_EQ(confidence_rank("low"), 1);
    EXPECT_EQ(confidence_rank("高"), 0);

    RefineEdits a, b, c;
    a.corrections = {correction(12, "甲", std::nullopt, "medium"), correction(5, "乙", std::nullopt, "high", "first"),
                     correction(7, "丙", std::nullopt, "low", "first")};
    b.corrections = {correction(12, "丁", std::nullopt, "High"), correction(5, "戊", std::nullopt, "high", "second"),
                     correction(7, "己", std::nullopt, "", "second")};
    // Insertions with the same shot id are duplicates even if text and line differ, so shot_2
    // keeps its first version. A blank id, " " or "", falls back to a key of line, speaker and
    // text, under which the two "b" entries are one.
    a.insertions = {Insertion{"shot_2", "a", "甲", 1, "first"}, Insertion{" ", "b", "乙", 4, "x"}};
    b.insertions = {Insertion{"shot_2", "c", "乙", 9, "second"}, Insertion{"", "b", "乙", 4, "dup"},
                    Insertion{"shot_10", "d", "丙", 2, ""}};
    a.suspected_errors = {SuspectedError{9, "甲", "乙", "first"}, SuspectedError{2, "甲", "丙", ""}};
    b.suspected_errors = {SuspectedError{9, "丁", "乙", "second"}, SuspectedError{2, "甲", "乙", ""}};
    a.keep_as_system = {7, 3};
    c.keep_as_system = {3, 1};

    // Corrections come out ordered by line, here 5, 7, 12, whatever order the segments had.
    const RefineEdits m = merge_segment_edits({a, b, c});
    ASSERT_EQ(m.corrections.size(), 3u);
    EXPECT_EQ(m.corrections[0].evidence, "first");  // line 5: equal ranks keep the first
    EXPECT_EQ(m.corrections[1].evidence, "first");  // line 7: low beats the empty label
    EXPECT_EQ(m.corrections[2].corrected_speaker, "丁");  // line 12: High outranks medium

    ASSERT_EQ(m.insertions.size(), 3u);
    EXPECT_EQ(m.insertions[0].text, "b");  // its key "line:4:乙:b" sorts before the shot ids
    EXPECT_EQ(m.insertions[0].evidence, "x");
    // Keys are ordered as text, so shot_10 comes before shot_2.
    EXPECT_EQ(m.insertions[1].shot_id, "shot_10");
    EXPECT_EQ(m.insertions[2].evidence, "first");

    ASSERT_EQ(m.suspected_errors.size(), 3u);
    EXPECT_EQ(m.suspected_errors[0].corrected_speaker, "丙");
    EXPECT_EQ(m.suspected_errors[1].corrected_speaker, "乙");
    EXPECT_EQ(m.suspected_errors[2].evidence, "first");
    // The lists {7, 3} and {3, 1} are joined, sorted and freed of the repeated 3.
    EXPECT_EQ(m.keep_as_system, (std::vector<std::uint64_t>{1, 3, 7}));
}

TEST(RefineEditsApply, GoldenScriptAndChangeLog) {
    EditsClock clock;
    const std::string script =
        "# 第1集：开端\n人物：张三、[待确认]，李四, 待确认\n场1-1 客厅\n张三（冷笑）：走\n[待确认]：你来了\n  系统：叮\n"
        "△门开了\n李四：好\n张三：嗯\n[待确认]：谁\n李四：我\n张三：来了\n李四：走吧\n没有标签的行\n张三：再见\n"
        "李四：慢走\n张三：好\n李四：嗯\n张三：走了\n（完）\n";
    RefineEdits edits;
    edits.corrections = {correction(3, "李四", std::nullopt, "high", "称呼"),
                         correction(4, "王五", "怒", "medium", "语气"),
                         correction(5, "广播"),
                         correction(13, "甲"),
                         correction(9, "赵\n六"),
                         correction(99, "甲")};
    edits.keep_as_system = {5, 200};
    // An empty speaker becomes [待确认], and a position past the end, like 50, puts the line last.
    edits.insertions = {Insertion{"shot_3", "等等", "张三", 3, "补"}, Insertion{"shot_7", "别走", "", 10, "补"},
                        Insertion{"", "最后一句", "李四", 50, "补"}};
    edits.suspected_errors = {SuspectedError{8, "张三", "李四", "口吻"}};

    const RefinedScript out = apply_refine_edits(script, edits);
    // The cast line loses its unconfirmed names, with or without brackets, and the remaining names
    // are joined by one kind of comma. The newline at the end of the script is not kept.
    EXPECT_EQ(out.text,
              "# 第1集：开端\n人物：张三，李四\n场1-1 客厅\n李四（冷笑）：走\n张三：等等\n王五（怒）：你来了\n  系统：叮\n"
              "△门开了\n李四：好\n张三：嗯\n[待确认]：谁\n李四：我\n[待确认]：别走\n张三：来了\n李四：走吧\n没有标签的行\n"
              "张三：再见\n李四：慢走\n张三：好\n李四：嗯\n张三：走了\n（完）\n李四：最后一句");
    EXPECT_EQ(out.change_log, log_head(6, 2, 3, 1) +
                                  "\n"
                                  "- L0003 `张三（冷笑）：走` → **李四** [high] 称呼\n"
                                  "- L0004 `[待确认]：你来了` → **王五** [medium] 语气\n"
                                  "- L0005 `系统` → **保留为系统**（真实系统广播/界面提示）\n"
                                  "\n## 附录归位\n"
                                  "- [] → L0051 **李四**：最后一句 | 补\n"
                                  "- [shot_7] → L0011 **[待确认]**：别走 | 补\n"
                                  "- [shot_3] → L0004 **张三**：等等 | 补\n"
                                  "\n## ⚠️ 疑似标注错误（未自动修改，需人工确认）\n"
                                  "- L8: `张三` → 应改为 `李四` | 口吻");
}

TEST(RefineEditsApply, CorrectedLines) {
    EditsClock clock;
    struct Case {
        const char* line;
        Correction c;
        const char* expected;  // nullptr: unchanged and not logged
    };
    // A missing or empty mood leaves the one in the script, and a given mood replaces it. Spaces
    // around the old label and text go, and an ASCII colon becomes the full-width one, but the new
    // name is used as received. Names with a line break or either colon are refused, since they
    // would split the line or move the end of the label; a mood with a line break is refused too.
    const Case cases[] = {
        {"张三（冷笑）：走", correction(0, "李四"), "李四（冷笑）：走"},
        {"张三（冷笑）：走", correction(0, "李四", "怒"), "李四（怒）：走"},
        {"张三（冷笑）：走", correction(0, "李四", ""), "李四（冷笑）：走"},
        {"  张三： 走 ", correction(0, "李四"), "李四：走"},
        {"张三:走", correction(0, " 李四 "), " 李四 ：走"},
        {"没有标签", correction(0, "李四"), nullptr},
        {"张三：走", correction(0, "李\n四"), nullptr},
        {"张三：走", correction(0, "李\r四"), nullptr},
        {"张三：走", correction(0, "李四", "怒\n"), nullptr},
        {"张三：走", correction(0, "李四：旁白"), nullptr},
        {"张三：走", correction(0, "李四:旁白"), nullptr},
    };
    for (const auto& c : cases) {
        RefineEdits edits;
        edits.corrections = {c.c};
        const RefinedScript out = apply_refine_edits(c.line, edits);
        EXPECT_EQ(out.text, c.expected ? c.expected : c.line) << c.line;
        // The head counts the one correction even when it is refused, so any text beyond the head
        // means that it was logged.
        const bool logged = out.change_log != log_head(1, 0, 0, 0);
        EXPECT_EQ(logged, c.expected != nullptr) << c.line << "\n" << out.change_log;
    }
    // When one line is named twice, the later correction counts.
    RefineEdits twice;
    twice.corrections = {correction(0, "甲"), correction(0, "乙")};
    EXPECT_EQ(apply_refine_edits("张三：走", twice).text, "乙：走");
}

TEST(RefineEditsApply, InsertionsAndAppendix) {
    EditsClock clock;
    const std::string script = "场1-1 客厅\n张三：你好\n\n## ⚠️ 未匹配台词\n- [shot_3] 等等\n- [shot_7] 别走\n";
    RefineEdits both;
    both.insertions = {Insertion{"shot_3", "等等", "李四", 1, ""}, Insertion{" shot_7 ", "别走", "王五", 1, ""}};
    EXPECT_EQ(apply_refine_edits(script, both).text, "场1-1 客厅\n张三：你好\n王五：别走\n李四：等等");

    RefineEdits one;
    one.insertions = {Insertion{"shot_3", "等等", "李四", 1, ""}};
    EXPECT_EQ(apply_refine_edits(script, one).text,
              "场1-1 客厅\n张三：你好\n李四：等等\n\n## ⚠️ 未匹配台词\n- [shot_7] 别走");

    // A line that would break the script is not inserted, and its appendix item stays.
    RefineEdits broken = both;
    broken.insertions[1].text = "别\n走";
    const RefinedScript out = apply_refine_edits(script, broken);
    EXPECT_EQ(out.text, "场1-1 客厅\n张三：你好\n李四：等等\n\n## ⚠️ 未匹配台词\n- [shot_7] 别走");
    EXPECT_EQ(out.change_log, log_head(0, 0, 2, 0) + "\n\n## 附录归位\n- [shot_3] → L0002 **李四**：等等 | ");

    // Without a shot id nothing of the appendix goes.
    RefineEdits anonymous;
    anonymous.insertions = {Insertion{"", "等等", "李四", 0, ""}};
    EXPECT_EQ(apply_refine_edits(script, anonymous).text,
              "场1-1 客厅\n李四：等等\n张三：你好\n\n## ⚠️ 未匹配台词\n- [shot_3] 等等\n- [shot_7] 别走");
}

TEST(RefineEditsApply, ExcerptsCastLinesAndEmptyEdits) {
    EditsClock clock;
    const std::string long_text(60, 'x');
    RefineEdits edits;
    edits.insertions = {Insertion{"s", long_text, "甲", 0, "证"}};
    // The log cuts the 60 characters to 50 and adds an ellipsis. An empty script still accepts an
    // insertion.
    EXPECT_TRUE(apply_refine_edits("", edits).change_log.ends_with("**甲**：" + std::string(50, 'x') + "… | 证"));

    // A cast line keeps its leading spaces, and one without names stays as it is. In the last line
    // the cast label follows another speaker's label, so it is treated as dialogue and not
    // touched.
    EXPECT_EQ(apply_refine_edits("  人物：张三、[待确认]，李四, 待确认\n人物：\n旁白：人物：x", {}).text,
              "  人物：张三，李四\n人物：\n旁白：人物：x");
    const RefinedScript empty = apply_refine_edits("甲：好\n乙：嗯\n", {});
    EXPECT_EQ(empty.text, "甲：好\n乙：嗯");
    EXPECT_EQ(empty.change_log, log_head(0, 0, 0, 0));  // its eighth line is the empty one
}

TEST(RefineEditsWrite, InPlaceOrToAnOutput) {
    EditsClock clock;
    TempDir dir;
    RefineEdits edits;
    edits.corrections = {correction(0, "李四")};

    write_file(dir / "a_拉片.md", "张三：走\n");
    // Without an output path the script itself is overwritten, and the log goes beside it under
    // the same stem.
    const auto in_place = write_refined_script(dir / "a_拉片.md", edits, std::nullopt);
    ASSERT_TRUE(in_place) << in_place.error().display();
    EXPECT_EQ(in_place->script, dir / "a_拉片.md");
    EXPECT_EQ(in_place->change_log, dir / "a_拉片_精校变更记录.md");
    EXPECT_EQ(read_file(dir / "a_拉片.md"), "李四：走");
    EXPECT_TRUE(read_file(dir / "a_拉片_精校变更记录.md").starts_with("# 剧本 Speaker 精校变更记录\n"));

    write_file(dir / "b.md", "张三：走\n");
    // The missing directory "out" is created and the input stays untouched. Only the last
    // extension is removed for the log's name, so "c.final.md" gives the stem "c.final".
    const auto elsewhere = write_refined_script(dir / "b.md", edits, dir / "out" / "c.final.md");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(read_file(dir / "b.md"), "张三：走\n");
    EXPECT_EQ(read_file(dir / "out" / "c.final.md"), "李四：走");
    EXPECT_EQ(elsewhere->change_log, dir / "out" / "c.final_精校变更记录.md");
    EXPECT_TRUE(fs::exists(elsewhere->change_log));
}

TEST(RefineEditsWrite, Failures) {
    TempDir dir;
    const auto missing = write_refined_script(dir / "none.md", {}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(missing.error().path, dir / "none.md");

    // The change log cannot be written: the refined script stays written.
    write_file(dir / "s.md", "张三：走\n");
    // A directory that is not empty occupies the log's path, so no file can be written or moved
    // there.
    fs::create_directories(dir / "s_精校变更记录.md" / "x");
    const auto no_log = write_refined_script(dir / "s.md", {}, std::nullopt);
    ASSERT_FALSE(no_log);
    // The edits are empty, so the vanished final newline is the sign that the script was rewritten
    // before the log failed.
    EXPECT_EQ(read_file(dir / "s.md"), "张三：走");
}
