/*
 * Exercises the detectors that flag bad script lines and the validators that combine their
 * findings with dialogue matching. The first two tests feed single lines to one detector at a
 * time; the later ones pair source dialogues, built by sources() or read from annotation JSON,
 * with a whole script and check the resulting report. Known speakers are passed by pointer, and a
 * null pointer turns the unknown-speaker check off. Summaries and error texts are compared
 * literally, so wording, order and number format are all pinned here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "annotations_fixture.hpp"
#include "velmora/contracts/script_validator.hpp"

using namespace velmora::contracts;
using fixture::Json;

namespace {

// Ids come from the position, so equal texts stay separate entries: the second one gets d_s1_001.
// The normalized text sits next to the raw one, as in the records read from annotations.
std::vector<SourceDialogue> sources(const std::vector<std::string>& texts) {
    std::vector<SourceDialogue> out;
    for (std::size_t i = 0; i < texts.size(); ++i)
        out.push_back({"s1", default_dialogue_id("s1", i), normalize(texts[i]), texts[i]});
    return out;
}

// Reduces findings to their positions, so one comparison checks both which lines were hit and
// their order.
std::vector<std::size_t> line_numbers(const std::vector<LineFinding>& findings) {
    std::vector<std::size_t> out;
    for (const auto& f : findings) out.push_back(f.line_number);
    return out;
}

}  // namespace

TEST(LineChecks, GarbageFenceAndMetaLeak) {
    struct Case {
        std::string line;
        std::optional<std::string> garbage;  // reason, or none
        bool fence;
        bool meta;
    };
    // The garbled_run rows fix the limit: three Thai characters in a row are reported, two are
    // not. Each é stands alone between ASCII letters, and Chinese quotes, ellipses and dashes pass
    // even when adjacent. Meta phrases count at the start of a line, after optional indentation,
    // but not once a speaker or a subtitle bracket precedes them.
    const Case cases[] = {
        {"主角（惊讶）：你好，世界！", std::nullopt, false, false},
        {"主角：坏\uFFFD字", "replacement_char", false, false},
        {"主角：你好 \u0E00\u0E01\u0E02 世界", "garbled_run", false, false},
        {"主角：你好 \u0E00\u0E01 世界", std::nullopt, false, false},
        {"主角：\u00E9t\u00E9 caf\u00E9", std::nullopt, false, false},
        {"主角：あいう", "garbled_run", false, false},
        {"主角：好\U0001F600\U0001F600\U0001F600", "garbled_run", false, false},
        {"主角：“引号”……——", std::nullopt, false, false},
        {"```markdown", std::nullopt, true, false},
        {"  ```", std::nullopt, true, false},
        {"好的，以下是剧本：", std::nullopt, false, true},
        {"  注:这是说明", std::nullopt, false, true},
        {"根据以上内容", std::nullopt, false, true},
        {"主角：好的，我们走", std::nullopt, false, false},
        {"【字幕：注：以下是画面】", std::nullopt, false, false},
        {"【字幕：8:30 AM】", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const auto script = "场1-1 日 内 客厅\n" + c.line + "\r\n";
        const auto garbage = detect_garbage_lines(script);
        if (c.garbage) {
            ASSERT_EQ(garbage.size(), 1u) << c.line;
            EXPECT_EQ(garbage[0], (LineFinding{2, normalize(c.line), c.garbage})) << c.line;
        } else {
            EXPECT_TRUE(garbage.empty()) << c.line;
        }
        // Fences have their own detector and are absent from detect_garbage_lines;
        // validate_dialogues is what puts both into one garbage list.
        EXPECT_EQ(detect_code_fence_lines(script).size(), c.fence ? 1u : 0u) << c.line;
        const auto meta = detect_meta_leak_lines(script);
        EXPECT_EQ(meta.size(), c.meta ? 1u : 0u) << c.line;
        if (c.meta) {
            EXPECT_EQ(meta[0].reason, "meta_comment");
        }
    }
}

TEST(ForbiddenSpeakers, ForbiddenUnknownAndLockedNames) {
    const SpeakerSet role = {"角色"};
    // Holds the forbidden name only together with its note, so that exact label is exempt while
    // the bare name is not.
    const SpeakerSet locked = {"系统（说明）", "主角"};
    // A forbidden name cannot be allowed by listing it bare: the row using this set still expects
    // "forbidden".
    const SpeakerSet bare_system = {"系统"};
    struct Case {
        std::string line;
        const SpeakerSet* known;
        std::optional<std::pair<std::string, std::string>> finding;  // speaker, reason
    };
    // The note is cut before the forbidden check, so 系统（说明） is reported as 系统 unless the whole
    // label is known. Forbidden wins over unknown, as the assistant row with a known set shows.
    // Actions, headings, cast lines and subtitles give no speaker, even where a colon follows a
    // forbidden name.
    const Case cases[] = {
        {"system：你好", nullptr, std::pair{"system", "forbidden"}},
        {"assistant：你好", nullptr, std::pair{"assistant", "forbidden"}},
        {"user：你好", nullptr, std::pair{"user", "forbidden"}},
        {"开发者：你好", nullptr, std::pair{"开发者", "forbidden"}},
        {"developer：你好", nullptr, std::pair{"developer", "forbidden"}},
        {"系统：你好", nullptr, std::pair{"系统", "forbidden"}},
        {"陌生人：你好", nullptr, std::nullopt},
        {"陌生人：你好", &role, std::pair{"陌生人", "unknown"}},
        {"[待确认]：你好", &role, std::nullopt},
        {"系统（说明）：一句台词", &locked, std::nullopt},
        {"系统：一句台词", &locked, std::pair{"系统", "forbidden"}},
        {"系统（说明）：一句台词", nullptr, std::pair{"系统", "forbidden"}},
        {"assistant（备注）：一句台词", &role, std::pair{"assistant", "forbidden"}},
        {"系统：一句台词", &bare_system, std::pair{"系统", "forbidden"}},
        {"主角 VO：你好", &locked, std::nullopt},
        {"△ 系统：启动", nullptr, std::nullopt},
        {"场1-1：日 内", &role, std::nullopt},
        {"人物：主角", &role, std::nullopt},
        {"【字幕：系统：提示】", &role, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = detect_forbidden_speakers("\n" + c.line, c.known);
        if (!c.finding) {
            EXPECT_TRUE(found.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.line;
        EXPECT_EQ(found[0], (SpeakerFinding{2, c.line, c.finding->first, c.finding->second})) << c.line;
    }
}

TEST(ValidateDialogues, WorkedExamples) {
    {
        // One of two source lines is found, so recall is 1/2 = 0.5. Passing no threshold applies
        // the default of 95%, which the summary names.
        const auto r = validate_dialogues(sources({"你好", "再见"}), "主角：你好", nullptr, std::nullopt);
        EXPECT_FALSE(r.ok);
        EXPECT_DOUBLE_EQ(r.recall, 0.5);
        EXPECT_EQ(r.missing_count, 1u);
        EXPECT_EQ(r.missing_dialogues[0].text, "再见");
        EXPECT_EQ(r.summary, "校验失败: 台词召回不足: 50.00% < 阈值 95%; 源台词缺失: 1 条");
    }
    {
        const auto script = fixture::lines({"好的，以下是剧本：", "系统：你好", "主角：你好", "主角：坏\uFFFD", "```"});
        const auto r = validate_dialogues(sources({"你好"}), script, nullptr, std::nullopt);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.forbidden_speaker_count, 1u);
        EXPECT_EQ(r.garbage_count, 2u);
        EXPECT_EQ(line_numbers(r.garbage_lines), (std::vector<std::size_t>{4, 5}));
        EXPECT_EQ(r.garbage_lines[1].reason, "code_fence");
        EXPECT_EQ(r.meta_leak_count, 1u);
        // The damaged line's text is not a source line.
        EXPECT_EQ(r.hallucinated_dialogues, (std::vector<std::string>{"坏\uFFFD"}));
        EXPECT_EQ(r.summary, "校验失败: 台词召回优秀: 100.00%; 疑似新增台词: 1 条，建议抽检; 垃圾行: 2 条; "
                             "禁止speaker: 1 行; 元数据泄漏: 1 行");
    }
    {
        // An unknown speaker is only a warning: it is listed, but it leaves the count at 0, the
        // result ok and the summary unchanged.
        const SpeakerSet known = {"主角"};
        const auto r = validate_dialogues(sources({"你好"}), "陌生人：你好", &known, std::nullopt);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.forbidden_speaker_count, 0u);
        ASSERT_EQ(r.forbidden_speaker_lines.size(), 1u);
        EXPECT_EQ(r.forbidden_speaker_lines[0].reason, "unknown");
        EXPECT_EQ(r.summary, "校验通过: 台词召回优秀: 100.00%");
    }
    {
        // With no source lines there is nothing to miss, so recall is defined as 1.0 instead of
        // dividing zero by zero.
        const auto r = validate_dialogues({}, "", nullptr, std::nullopt);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.recall, 1.0);
        EXPECT_EQ(r.summary, "校验通过: 台词召回优秀: 100.00%");
    }
}

TEST(ValidateDialogues, OneAlteredLineOfAHundred) {
    std::vector<std::string> texts, script;
    for (int i = 0; i < 100; ++i) texts.push_back(fmt::format("第{}句台词", i));
    // Must be set before sources() copies the texts; the script gets its altered version of the
    // same line further down.
    texts[42] = "这趟活你负责散毒";
    auto source = sources(texts);
    // Distinct ids show that the report returns the source record itself, not one rebuilt from its
    // position.
    source[42].shot_id = "shot_0018";
    source[42].dialogue_id = "d_shot_0018_002";
    for (const auto& t : texts) script.push_back("银湖：" + t);
    script[42] = "银湖：这趟活 you 负责散毒";

    // 99 of 100 lines match, so recall is well above 95%, yet the check fails. The altered line
    // counts on both sides: its source is missing and its new wording is invented.
    const auto r = validate_dialogues(source, fixture::lines(script), nullptr, std::nullopt);
    EXPECT_DOUBLE_EQ(r.recall, 0.99);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.missing_count, 1u);
    EXPECT_EQ(r.missing_dialogues, std::vector<SourceDialogue>{source[42]});
    EXPECT_EQ(r.hallucinated_count, 1u);
    EXPECT_EQ(r.hallucinated_dialogues, std::vector<std::string>{"这趟活 you 负责散毒"});
    EXPECT_EQ(r.summary, "校验失败: 台词召回优秀: 99.00%; 源台词缺失: 1 条; 疑似新增台词: 1 条，建议抽检");
}

TEST(ValidateDialogues, MatchingIsBySetAndInventedLinesAreCapped) {
    // A source line that occurs twice is matched twice by one script line.
    const auto twice = validate_dialogues(sources({"一样", "一样"}), "甲：一样", nullptr, std::nullopt);
    EXPECT_TRUE(twice.ok);
    EXPECT_EQ(twice.matched_count, 2u);

    // 150 different invented lines plus one repeat. Both the list and its count stop at 100,
    // keeping the first ones in script order, so the last entry is 编造99. Recall is 1.0 here, so
    // invented lines alone are enough to fail.
    std::vector<std::string> script;
    for (int i = 0; i < 150; ++i) script.push_back(fmt::format("甲：编造{}", i));
    script.push_back("甲：编造0");
    const auto r = validate_dialogues({}, fixture::lines(script), nullptr, std::nullopt);
    EXPECT_EQ(r.hallucinated_count, 100u);
    ASSERT_EQ(r.hallucinated_dialogues.size(), 100u);
    EXPECT_EQ(r.hallucinated_dialogues.back(), "编造99");
    EXPECT_EQ(r.recall, 1.0);
    EXPECT_FALSE(r.ok);
}

TEST(ValidateDialogues, PercentagesRoundTiesToEven) {
    // 5/8 = 62.5 %: the chunk summary writes it without decimals, ties to even.
    std::vector<std::string> texts = {"一", "二", "三", "四", "五", "六", "七", "八"};
    std::vector<std::string> script;
    for (int i = 0; i < 5; ++i) script.push_back("甲：" + texts[i]);
    const auto annotations = Json::array({fixture::annotation("s1", {{"甲", "一"}, {"甲", "二"}, {"甲", "三"},
                                                                      {"甲", "四"}, {"甲", "五"}, {"甲", "六"},
                                                                      {"甲", "七"}, {"甲", "八"}})});
    const auto c = validate_chunk(fixture::lines(script), json_list(annotations), nullptr, 0, std::nullopt);
    // Rounding half up would give 63% here. The error text keeps two decimals and so shows the
    // exact 62.50%.
    EXPECT_EQ(c.summary, "recall=62%<95%; 缺失=3");
    EXPECT_EQ(c.errors[0], "台词召回率 62.50% 低于阈值 95.00%");
    // A caller's own threshold shows in the texts.
    const auto lax = validate_chunk(fixture::lines(script), json_list(annotations), nullptr, 0, 0.625);
    EXPECT_EQ(lax.summary, "recall=62%; 缺失=3");
    EXPECT_EQ(lax.errors, std::vector<std::string>{"源台词缺失: 3 条"});
}

// The two texts order their parts differently: errors put missing lines before invented ones and
// the summary does the reverse. Unknown speakers come last in errors but before the meta leak in
// the summary.
TEST(ValidateChunk, ErrorsAndSummaryInTheirOrders) {
    const auto annotations = Json::array({fixture::annotation("s1", {{"小米", "必须保留"}})});
    const auto known = extract_known_speakers(json_list(annotations));
    {
        // The chunk index is handed through to the report as given. The unknown speaker appears in
        // errors marked as a warning, although forbidden_speaker_count stays 0.
        const auto c = validate_chunk("陌生人：别的台词", json_list(annotations), &known, 2, std::nullopt);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.chunk_index, 2u);
        EXPECT_EQ(c.missing_count, 1u);
        EXPECT_EQ(c.forbidden_speaker_count, 0u);
        ASSERT_FALSE(c.forbidden_speaker_lines.empty());
        EXPECT_EQ(c.forbidden_speaker_lines[0].reason, "unknown");
        EXPECT_EQ(c.errors, (std::vector<std::string>{"台词召回率 0.00% 低于阈值 95.00%", "源台词缺失: 1 条",
                                                      "疑似新增/篡改台词: 1 条", "未知 speaker: 1 行（警告）"}));
        EXPECT_EQ(c.summary, "recall=0%<95%; 疑似新增=1; 缺失=1; 未知speaker=1(warn)");
    }
    {
        // Three lines carry forbidden speakers: errors name each distinct speaker once, while the
        // summary counts all 3 lines. Their text still matches the source, so recall is 100%.
        const auto script = fixture::lines({"注：草稿", "系统：必须保留", "system：必须保留", "系统：必须保留",
                                            "甲：\u0E00\u0E01\u0E02"});
        const auto c = validate_chunk(script, json_list(annotations), &known, 0, std::nullopt);
        // "注" and "甲" are unknown speakers; "草稿" and the Thai run are invented lines.
        EXPECT_EQ(c.errors, (std::vector<std::string>{"疑似新增/篡改台词: 2 条", "垃圾行: 1 条",
                                                      "禁止 speaker: {\"系统\", \"system\"}", "元数据泄漏: 1 行",
                                                      "未知 speaker: 2 行（警告）"}));
        EXPECT_EQ(c.summary, "recall=100%; 疑似新增=2; 垃圾行=1; 禁止speaker=3; 未知speaker=2(warn); 元数据泄漏=1");
    }
    {
        // The annotated label with its note becomes a known speaker, which lets that label
        // through. Dropping the note in the script leaves the dialogue matched, so the forbidden
        // speaker is the only error.
        const Json locked = Json::array({fixture::annotation("s1", {{"系统（说明）", "一句台词"}})});
        const auto locked_known = extract_known_speakers(json_list(locked));
        const auto pass = validate_chunk("系统（说明）：一句台词", json_list(locked), &locked_known, 0, std::nullopt);
        EXPECT_TRUE(pass.ok);
        EXPECT_TRUE(pass.forbidden_speaker_lines.empty());
        EXPECT_TRUE(pass.errors.empty());
        EXPECT_EQ(pass.summary, "recall=100%");
        const auto fail = validate_chunk("系统：一句台词", json_list(locked), &locked_known, 0, std::nullopt);
        EXPECT_FALSE(fail.ok);
        EXPECT_EQ(fail.forbidden_speaker_count, 1u);
        EXPECT_EQ(fail.errors, std::vector<std::string>{"禁止 speaker: {\"系统\"}"});
    }
}

TEST(ValidateChunk, OnScreenTextIsNeverAFinding) {
    const auto annotations = Json::array({fixture::annotation("s1", {{"穆馨", "你好"}, {"凌旺", "走吧"}})});
    const auto known = extract_known_speakers(json_list(annotations));
    // Several subtitles hold more than one colon. Read as dialogue, 【字幕 would become an unknown
    // speaker and the rest an invented line, and the chunk would fail.
    const auto script = fixture::lines({"场1-1 日 外 穆家庄园", "人物：凌旺，穆馨", "△ 凌旺推门", "【字幕：地点：穆家庄园】",
                                        "穆馨：你好", "【字幕：8:30 AM】", "  【字幕：缩进的一行】",
                                        "【字幕:半角冒号做分隔】", "【字幕：行尾有空格】  ", "凌旺：走吧"});
    const auto c = validate_chunk(script, json_list(annotations), &known, 0, std::nullopt);
    EXPECT_TRUE(c.ok) << c.summary;
    EXPECT_TRUE(c.forbidden_speaker_lines.empty());
    EXPECT_TRUE(c.garbage_lines.empty());
    EXPECT_TRUE(c.meta_leak_lines.empty());
    EXPECT_EQ(extract_script_dialogues(script), (std::vector<std::string>{"你好", "走吧"}));
}

TEST(ValidateAnnotationsScript, UsesTheAnnotationsOwnSpeakers) {
    // 配角 has no dialogue here and is named only in the characters list. The caller passes no
    // speaker set, since the function takes the names from the annotations.
    const auto annotations = Json::array({fixture::annotation("s1", {{"主角", "你好"}}, {"配角"})});
    EXPECT_TRUE(validate_annotations_script(json_list(annotations), "配角：你好", std::nullopt).ok);
    // 路人 is in neither the characters nor the dialogue, so it is listed as unknown without failing
    // the script; the forbidden name AI below does fail it.
    const auto r = validate_annotations_script(json_list(annotations), "路人：你好", std::nullopt);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.forbidden_speaker_lines.size(), 1u);
    EXPECT_EQ(r.forbidden_speaker_lines[0].reason, "unknown");
    EXPECT_FALSE(validate_annotations_script(json_list(annotations), "AI：你好", std::nullopt).ok);
}
