/*
 * Runs generated script chunks through validation, repair and validation again, and compares the
 * texts built for a failed chunk. Annotations and a chunk go through check to give a report.
 * restore_tampered_dialogues works from the chunk and that report, while patch_append_missing
 * takes the annotations and finds the absent lines itself. The failure marker and the retry prompt
 * only turn such a report into text, so several tests fill one by hand to reach states that are
 * awkward to produce from a chunk. The closing round trip feeds both repairs back into the check.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "annotations_fixture.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/unicode.hpp"

using namespace velmora::contracts;
using fixture::Json;
using Texts = std::vector<std::string>;

namespace {

// The known speakers come from the same annotations the chunk is checked against, so a label
// counts as a stranger only relative to the test's own data. The set is passed by address and has
// to live until validate_chunk returns, hence the named local.
ChunkValidationReport check(const std::string& chunk, const Json& annotations) {
    const auto known = extract_known_speakers(json_list(annotations));
    return validate_chunk(chunk, json_list(annotations), &known, 0, std::nullopt);
}

// Built once on first use and handed out by reference, so the tests that share it must not change
// it.
const Json& silver_lake() {
    static const Json annotations = Json::array({fixture::annotation(
        "shot_0018", {{"银湖", "这趟活你负责散毒", "d_shot_0018_002"}}, {"银湖"})});
    return annotations;
}

}  // namespace

TEST(RestoreTampered, PutsTheSourceTextBack) {
    const std::string chunk = fixture::lines({"场1-1 日 内 山洞", "银湖：这趟活 you 负责散毒"});
    const auto report = check(chunk, silver_lake());
    ASSERT_EQ(report.missing_count, 1u);
    ASSERT_EQ(report.hallucinated_count, 1u);

    const auto restored = restore_tampered_dialogues(chunk, report);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->records, (std::vector<TamperRestoreRecord>{
                                     {2, "shot_0018", "d_shot_0018_002", "这趟活 you 负责散毒", "这趟活你负责散毒"}}));
    EXPECT_EQ(restored->text, "场1-1 日 内 山洞\n银湖：这趟活你负责散毒");
    EXPECT_TRUE(check(restored->text, silver_lake()).ok);
}

TEST(RestoreTampered, KeepsLineEndsAndTheLabel) {
    // The source text has blanks around it as well as a zero-width space. The expected result
    // drops the outer blanks and keeps U+200B, so trimming must not treat that character as a
    // blank.
    const auto annotations = Json::array({fixture::annotation("s1", {{"甲", " 原句一\u200B "}, {"乙", "原句二"}})});
    // The action line starting with △ holds the same altered text as the dialogue line below it,
    // yet it is left alone and does not make 改句二 ambiguous. The label 乙VO differs from the
    // annotated speaker 乙 and has to survive as written.
    const std::string chunk = "场1\r\n  甲（冷笑）: 改句一\r\n△ 乙：改句二\r\n乙VO：改句二\r\n";
    const auto report = check(chunk, annotations);
    ASSERT_EQ(report.hallucinated_dialogues, (Texts{"改句一", "改句二"}));

    const auto restored = restore_tampered_dialogues(chunk, report);
    ASSERT_TRUE(restored);
    // Everything after the colon is replaced (its blank and CR too); raw_text keeps the zero-width
    // character; untouched lines keep their CR; the final LF stays.
    EXPECT_EQ(restored->text, "场1\r\n  甲（冷笑）:原句一\u200B\n△ 乙：改句二\r\n乙VO：原句二\n");
    ASSERT_EQ(restored->records.size(), 2u);
    EXPECT_EQ(restored->records[0], (TamperRestoreRecord{2, "s1", "d_s1_000", "改句一", "原句一\u200B"}));
    EXPECT_EQ(restored->records[1].line_number, 4u);
    EXPECT_TRUE(check(restored->text, annotations).ok);
}

TEST(RestoreTampered, DeclinesWhenNotCertain) {
    const auto two = Json::array({fixture::annotation("s1", {{"小米", "第一句"}, {"小米", "第二句"}})});
    struct Case {
        std::string name, chunk;
    };
    const Case cases[] = {
        {"missing without an invented line", "小米：第一句"},
        {"altered text on two lines", "小米：第一句\n小米：改过\n大米：改过"},
        {"more missing than invented", "小米：改过"},
        {"only a metadata-labelled line holds it", "小米：第一句\n人物：改过\n情绪：改过"},
        {"nothing wrong", "小米：第一句\n小米：第二句"},
    };
    for (const auto& c : cases) EXPECT_FALSE(restore_tampered_dialogues(c.chunk, check(c.chunk, two))) << c.name;

    // A report whose raw text is blank restores the normalized text.
    ChunkValidationReport report;
    // Both counts are set to match the one-entry lists, because the function compares them with
    // the lists before it restores anything.
    report.missing_count = report.hallucinated_count = 1;
    report.missing_dialogues = {{"s1", "d1", "第一句", "  "}};
    report.hallucinated_dialogues = {"改过"};
    const auto restored = restore_tampered_dialogues("小米：改过", report);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->text, "小米：第一句");
    // Counts that disagree with their lists are refused instead of read past the end.
    report.hallucinated_count = report.missing_count = 2;
    EXPECT_FALSE(restore_tampered_dialogues("小米：改过", report));
}

TEST(PatchAppendMissing, AppendsGroupedByShot) {
    // The shots are given as s2 then s1 but come out as s1 then s2, while lines inside a shot keep
    // their annotated order. Only 画外音 keeps its label here; 小米 and 穆馨 become [待确认], which the
    // check accepts as a speaker.
    const auto annotations = Json::array(
        {fixture::annotation("s2", {{"小米", "第二句"}, {"画外音", "画外一句"}, {"穆馨", "在场一句"}}),
         fixture::annotation("s1", {{"小米", "第一句"}, {"小米", "第零句"}})});
    const std::string chunk = "小米：第一句";
    const auto patched = patch_append_missing(chunk, json_list(annotations));
    // 第一句 is already in the chunk, so s1 contributes only 第零句. The heading, the blank lines and
    // the shot comments must also get through the check below without counting as invented
    // dialogue.
    EXPECT_EQ(patched, "小米：第一句\n## ⚠ 自动补录台词（缺失台词已按 shot 分组追加；需人工归位）\n\n"
                       "<!-- s1 -->\n[待确认]：第零句\n\n"
                       "<!-- s2 -->\n[待确认]：第二句\n画外音：画外一句\n[待确认]：在场一句\n");
    EXPECT_TRUE(check(patched, annotations).ok);
}

TEST(PatchAppendMissing, ContainmentAnywhereCounts) {
    // 你好 is found inside 你好世界, so it is not appended even though the spoken line is longer. With
    // nothing to add the chunk comes back unchanged, without the heading.
    const auto annotations = Json::array({fixture::annotation("s1", {{"甲", "你好"}, {"乙", "再见"}})});
    EXPECT_EQ(patch_append_missing("甲：你好世界\n乙：再见", json_list(annotations)), "甲：你好世界\n乙：再见");
    EXPECT_EQ(patch_append_missing("", {}), "");
}

TEST(PatchAppendMissing, SpeakerFollowsTheDialogueId) {
    // Explicit ids, a later entry with the same id replacing the earlier one, and a default id.
    const auto annotations = Json::parse(R"([
        {"shot_id": "s1", "dialogue": [
            {"dialogue_id": "x", "speaker": "小米", "text": "一"},
            {"dialogue_id": "x", "speaker": "画外音"},
            {"speaker": " 画外音 ", "text": "二"},
            {"dialogue_id": "y", "speaker": "画外音啊", "text": "三"}
        ]}
    ])");
    EXPECT_EQ(patch_append_missing("", json_list(annotations)),
              "\n## ⚠ 自动补录台词（缺失台词已按 shot 分组追加；需人工归位）\n\n<!-- s1 -->\n画外音：一\n画外音：二\n[待确认]：三\n");
}

TEST(FailureMarker, Blocks) {
    const auto annotations = Json::array({fixture::annotation("s1", {{"小米", "必须保留"}})});
    ChunkValidationReport report;
    report.errors = {"源台词缺失: 1 条", "疑似新增/篡改台词: 1 条"};
    // The chunk index counts from 0 and the heading from 1, so 3 is shown as 4. Errors are joined
    // with "; " on one line.
    EXPECT_EQ(build_failure_marker(3, "小米：别的", json_list(annotations), &report),
              "\n## ⚠ 场段 4 自动生成失败，请手动补全\n\n"
              "校验错误: 源台词缺失: 1 条; 疑似新增/篡改台词: 1 条\n\n"
              "原始标注台词：\n- [s1] 必须保留\n\n"
              "<details>\n<summary>LLM 生成尝试（前 500 字）</summary>\n\n```\n小米：别的\n```\n</details>");
    // A blank attempt, no annotations and a null report each drop their section, leaving the
    // heading alone.
    EXPECT_EQ(build_failure_marker(0, " \n ", {}, nullptr), "\n## ⚠ 场段 1 自动生成失败，请手动补全\n");
    // A report without errors behaves like a null one: no error line is written.
    ChunkValidationReport clean;
    EXPECT_EQ(build_failure_marker(1, "", json_list(annotations), &clean),
              "\n## ⚠ 场段 2 自动生成失败，请手动补全\n\n原始标注台词：\n- [s1] 必须保留\n");

    std::string long_attempt;
    // 300 repeats of two characters give 600 characters in 1200 bytes. The limit counts
    // characters, so 250 repeats (1000 bytes) remain; a limit in bytes would keep far fewer.
    for (int i = 0; i < 300; ++i) long_attempt += "台\n";
    const auto marker = build_failure_marker(0, long_attempt, {}, nullptr);
    const auto start = marker.find("```\n") + 4;
    // The kept text itself ends in a line feed, so the search from the back finds the separate one
    // that precedes the closing fence. Searching forwards would risk cutting at the wrong place.
    const auto shown = marker.substr(start, marker.rfind("\n```") - start);
    EXPECT_EQ(velmora::core::char_count(shown), 500u);
    EXPECT_TRUE(long_attempt.starts_with(shown));
}

TEST(RetryContext, ChunkWithAMissingLineAndAStranger) {
    const auto annotations = Json::array({fixture::annotation("s1", {{"小米", "必须保留"}})});
    // One line causes several findings at once: its speaker is not annotated, its text is not in
    // the source, and the required sentence is absent, which makes recall 0%.
    const auto report = check("陌生人：别的台词", annotations);
    EXPECT_EQ(format_retry_context(report),
              "⚠ 上一轮校验发现问题，请重新生成本段剧本：\n\n"
              "- 台词召回率 0.00% 低于阈值 95.00%\n- 源台词缺失: 1 条\n- 疑似新增/篡改台词: 1 条\n- 未知 speaker: 1 行（警告）\n\n"
              "具体违规行：\n"
              "  第1行: speaker \"陌生人\" 不在已知角色列表中。请使用输入数据中出现的角色名或 \"[待确认]\"。\n\n"
              "以下台词在输出中缺失，请确保逐字复制: [\"必须保留\"]\n\n"
              "以下输出台词不在只读原文中，必须删除或改回原文: [\"别的台词\"]\n\n"
              "请修正以上问题后重新生成。");
}

TEST(RetryContext, ListsAreCappedAndCut) {
    ChunkValidationReport r;
    // Seven entries per list exceed each cap: five speaker lines, five garbage lines, and three
    // each of leaked, missing and invented texts are shown. Odd entries are forbidden speakers and
    // even ones unknown, so both messages appear within the first five.
    for (std::size_t i = 1; i <= 7; ++i) {
        r.forbidden_speaker_lines.push_back({i, "", i % 2 ? "系统" : "路人", i % 2 ? "forbidden" : "unknown"});
        r.garbage_lines.push_back({i, std::string(45, 'x'), i == 1 ? "code_fence" : "garbled_run"});
        r.meta_leak_lines.push_back({i, "注：", "meta_comment"});
        // The digit plus 30 characters makes 31, and the expected text stops at 九 after 30. The
        // garbage sample is likewise cut from 45 to 40.
        r.missing_dialogues.push_back({"s1", "d", fmt::format("{}一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", i), ""});
        // The first text holds a quote, a backslash and a line feed, which must come out escaped
        // so the list stays on one line. The repeated 编 is listed twice, not merged.
        r.hallucinated_dialogues.push_back(i == 1 ? "带\"引号\\和\n换行" : "编");
    }
    const auto text = format_retry_context(r);
    const auto lines = [&] {
        Texts out;
        for (auto l : script_lines(text)) out.emplace_back(l);
        return out;
    }();
    // No errors were set, so the bullet block is empty and its surrounding separators leave two
    // blank lines after the heading.
    const Texts expected = {
        "⚠ 上一轮校验发现问题，请重新生成本段剧本：",
        "",
        "",
        "具体违规行：",
        "  第1行: speaker \"系统\" 是禁止使用的。speaker 必须来自输入数据中的角色名，不确定时只能用 \"[待确认]\"。",
        "  第2行: speaker \"路人\" 不在已知角色列表中。请使用输入数据中出现的角色名或 \"[待确认]\"。",
        "  第3行: speaker \"系统\" 是禁止使用的。speaker 必须来自输入数据中的角色名，不确定时只能用 \"[待确认]\"。",
        "  第4行: speaker \"路人\" 不在已知角色列表中。请使用输入数据中出现的角色名或 \"[待确认]\"。",
        "  第5行: speaker \"系统\" 是禁止使用的。speaker 必须来自输入数据中的角色名，不确定时只能用 \"[待确认]\"。",
        "",
        "  第1行: 使用了 ``` 代码块围栏。请直接输出剧本正文，不要包裹在代码块中。",
        "  第2行: 包含乱码/异常字符 '" + std::string(40, 'x') + "'。请确保输出为纯简体中文文本。",
        "  第3行: 包含乱码/异常字符 '" + std::string(40, 'x') + "'。请确保输出为纯简体中文文本。",
        "  第4行: 包含乱码/异常字符 '" + std::string(40, 'x') + "'。请确保输出为纯简体中文文本。",
        "  第5行: 包含乱码/异常字符 '" + std::string(40, 'x') + "'。请确保输出为纯简体中文文本。",
        "",
        "  第1行: 包含解释性/元数据文本。请直接输出剧本正文，不要加前缀说明。",
        "  第2行: 包含解释性/元数据文本。请直接输出剧本正文，不要加前缀说明。",
        "  第3行: 包含解释性/元数据文本。请直接输出剧本正文，不要加前缀说明。",
        "",
        "以下台词在输出中缺失，请确保逐字复制: [\"1一二三四五六七八九十一二三四五六七八九十一二三四五六七八九\", "
        "\"2一二三四五六七八九十一二三四五六七八九十一二三四五六七八九\", \"3一二三四五六七八九十一二三四五六七八九十一二三四五六七八九\"]",
        "",
        "以下输出台词不在只读原文中，必须删除或改回原文: [\"带\\\"引号\\\\和\\n换行\", \"编\", \"编\"]",
        "",
        "请修正以上问题后重新生成。",
    };
    EXPECT_EQ(lines, expected);
}

// What the script command keeps after a repair must pass the chunk check it failed.
TEST(RepairRoundTrip, PatchedAndRestoredChunksPass) {
    struct Scene {
        std::string heading;
        Json annotations;
    };
    // The scenes include a shot without dialogue, a [待确认] speaker, and speakers annotated with a
    // suffix such as VO or （说明）. Each has four source lines.
    const std::vector<Scene> scenes = {
        {"场1-1 日 内 山洞",
         Json::array({fixture::annotation("shot_0017", {{"银湖", "人都到齐了吗"}, {"阿苍", "就差老六"}}, {"银湖", "阿苍"}),
                      fixture::annotation("shot_0018", {{"银湖", "这趟活你负责散毒", "d_shot_0018_002"}}, {"银湖"}),
                      fixture::annotation("shot_0019", {{"画外音", "三天之后，山下起了大雾"}})})},
        {"场2-3 夜 外 穆家庄园",
         Json::array({fixture::annotation("shot_0040", {{"穆馨", "你怎么来了？"}, {"凌旺", "我来接你回家。"}}, {"穆馨", "凌旺"}),
                      fixture::annotation("shot_0041", {}, {"凌旺"}),
                      fixture::annotation("shot_0042", {{"穆馨", "回不去了……"}, {"[待确认]", "少爷，车备好了！"}})})},
        {"场5-1 日 内 公司会议室",
         Json::array({fixture::annotation("s_0101", {{"总裁 VO", "这份合同，谁签的字？"}, {"秘书", "是……是我"}}),
                      fixture::annotation("s_0102", {{"系统（说明）", "检测到异常登录"}, {"总裁", "查，给我一查到底"}})})},
    };
    // A faithful chunk: heading, cast, an action and an on-screen line per shot, then its lines.
    auto write = [](const Scene& scene, auto&& mutate) {
        Texts out = {scene.heading, "人物：若干"};
        std::size_t n = 0;
        for (const auto& shot : scene.annotations) {
            out.push_back("△ 镜头推近");
            out.push_back("【字幕：" + shot["shot_id"].get<std::string>() + "】");
            for (const auto& line : shot["dialogue"]) {
                // The index runs across the whole scene and advances even when mutate drops the
                // line, so a given n means the same source line in each variant.
                auto text = mutate(n++, line["text"].get<std::string>());
                if (text) out.push_back(line["speaker"].get<std::string>() + "：" + *text);
            }
        }
        return fixture::lines(out) + "\n";
    };
    for (const auto& scene : scenes) {
        const auto total = extract_source_dialogues(json_list(scene.annotations)).size();
        // The unaltered chunk must pass first; otherwise a later failure could not be blamed on
        // the repair.
        ASSERT_TRUE(check(write(scene, [](std::size_t, std::string t) { return std::optional(t); }), scene.annotations).ok)
            << scene.heading;
        for (std::size_t k = 0; k < total; ++k) {
            // Starting k2 at k covers single lines as well as pairs: four lines give 10
            // combinations per scene.
            for (std::size_t k2 = k; k2 < total; ++k2) {
                const auto dropped = write(scene, [&](std::size_t n, std::string t) {
                    return n == k || n == k2 ? std::nullopt : std::optional(t);
                });
                const auto patched = patch_append_missing(dropped, json_list(scene.annotations));
                EXPECT_TRUE(check(patched, scene.annotations).ok) << patched;

                const auto altered = write(scene, [&](std::size_t n, std::string t) {
                    // The index in the suffix keeps two altered lines distinct, for instance "
                    // you0" and " you2". The source sentence is still contained in the altered
                    // line, yet the check must fail, so validation is stricter here than the
                    // containment test used for appending.
                    return std::optional(n == k || n == k2 ? t + fmt::format(" you{}", n) : t);
                });
                const auto report = check(altered, scene.annotations);
                ASSERT_FALSE(report.ok) << altered;
                const auto restored = restore_tampered_dialogues(altered, report);
                ASSERT_TRUE(restored) << altered;
                EXPECT_TRUE(check(restored->text, scene.annotations).ok) << restored->text;
                // The chunk was written with a final line feed, and restoring must not lose it.
                EXPECT_TRUE(restored->text.ends_with("\n"));
            }
        }
    }
}
