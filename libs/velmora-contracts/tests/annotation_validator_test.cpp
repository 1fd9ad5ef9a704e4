/*
 * Tests the annotation validator at two levels: `check_annotation_schema` alone, and
 * `validate_annotation_output`, which also compares the annotations with the input shots. Most
 * inputs come from the fixture helpers, and some tests then erase or replace keys to create a
 * defect. Messages are compared as whole lists, so a change in wording or order fails a test. The
 * cases also separate errors, which make a result not ok, from warnings, which alone do not.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "annotations_fixture.hpp"
#include "velmora/contracts/script_validator.hpp"

using namespace velmora::contracts;
using fixture::Json;
using Texts = std::vector<std::string>;

namespace {
// Shared start of the schema messages, so the expected lists show only the path and the defect.
const std::string P = "JSON schema 校验失败: ";
}

TEST(AnnotationSchema, MessagesPerDefect) {
    struct Case {
        std::string document;
        Texts messages;
    };
    // Holds the other required shot keys but no `dialogue`, so the cases built on it report
    // dialogue defects only. In the format strings below, doubled braces stand for single ones.
    const auto complete = R"("shot_id": "s1", "shot_type": "中景", "scene_id": "S1", "characters": [], "visual_description": "")";
    // A missing key and a wrong value are separate findings. A shot without `dialogue` gets both
    // "is required" and "must be array", while a null one gets only the second. `dialogue_id`
    // works alike: absent gives two messages, while blank or numeric gives one. For `speaker` and
    // `text` only presence counts, so the entry with both set to null draws no message about them.
    // The valid last entry d1 adds nothing.
    const Case cases[] = {
        {"[]", {}},
        {R"({"shots": []})", {P + "$ must be array"}},
        {"null", {P + "$ must be array"}},
        {fmt::format(R"([{{{}, "dialogue": []}}, 5])", complete), {P + "$[1] must be object"}},
        {fmt::format(R"([{{{}}}])", complete), {P + "$[0].dialogue is required", P + "$[0].dialogue must be array"}},
        {R"([{"dialogue": null}])",
         {P + "$[0].shot_id is required", P + "$[0].shot_type is required", P + "$[0].scene_id is required",
          P + "$[0].characters is required", P + "$[0].visual_description is required",
          P + "$[0].dialogue must be array"}},
        {fmt::format(R"([{{{}, "dialogue": [
            {{"dialogue_id": "  ", "speaker": "a", "text": "t"}},
            {{"dialogue_id": 7, "speaker": "a", "text": "t"}},
            {{"speaker": null, "text": null}},
            "line",
            {{"dialogue_id": "d1", "speaker": "a", "text": "t"}}]}}])", complete),
         {P + "$[0].dialogue[0].dialogue_id must be a non-empty string",
          P + "$[0].dialogue[1].dialogue_id must be a non-empty string",
          P + "$[0].dialogue[2].dialogue_id is required",
          P + "$[0].dialogue[2].dialogue_id must be a non-empty string", P + "$[0].dialogue[3] must be object"}},
        {fmt::format(R"([{{{}, "dialogue": [{{"dialogue_id": "d"}}]}}])", complete),
         {P + "$[0].dialogue[0].speaker is required", P + "$[0].dialogue[0].text is required"}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_annotation_schema(Json::parse(c.document)), c.messages) << c.document;
}

// With nothing to cover, both rates read 100.00% and not 0, so an empty job passes the thresholds.
TEST(AnnotationOutput, EmptyInputAndEmptyOutputPass) {
    const auto r = validate_annotation_output({}, Json::array());
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.error_codes.empty());
    EXPECT_EQ(r.stats.shot_coverage, "100.00%");
    EXPECT_EQ(r.stats.dialogue_recall, "100.00%");
}

// An object at the top level is one schema error, and its "s1" key does not count as an
// annotation. The single input shot and its one line are therefore unannotated and missing, which
// puts both rates at 0.00%.
TEST(AnnotationOutput, DocumentThatIsAnObject) {
    const auto input = Json::array({fixture::input_shot("s1", {"你好"})});
    const auto r = validate_annotation_output(json_list(input), Json::parse(R"({"s1": {}})"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errors, (Texts{P + "$ must be array", "未标注的 shot: [\"s1\"]", "台词丢失/被改写 (1/1 条)，示例: [\"你好\"]",
                               "台词召回率 0.00% 低于阈值 95.00%", "shot 覆盖率 0.00% 低于阈值 100.00%"}));
    EXPECT_EQ(r.error_codes, (Texts{"JSON_SCHEMA_INVALID", "VALIDATION_FAILED"}));
    // Filled in field order: one shot in, none out, one dialogue in, none matched, one missing,
    // none hallucinated, one schema error.
    EXPECT_EQ(r.stats, (AnnotationValidationStats{1, 0, "0.00%", 1, 0, "0.00%", 1, 0, 1}));
}

TEST(AnnotationOutput, AnnotationWithoutDialogue) {
    const auto input = Json::array({fixture::input_shot("s1", {})});
    // The padded id " s1 " still matches input shot s1, which is why coverage stays at 100.00%
    // below despite the errors.
    auto doc = Json::array({fixture::annotation(" s1 ", {})});
    doc[0].erase("dialogue");
    doc[0].erase("scene_id");
    auto nameless = fixture::annotation("", {});
    nameless.erase("shot_id");
    doc.push_back(nameless);
    const auto r = validate_annotation_output(json_list(input), doc);
    EXPECT_EQ(r.errors, (Texts{P + "$[0].scene_id is required", P + "$[0].dialogue is required",
                               P + "$[0].dialogue must be array", P + "$[1].shot_id is required"}));
    // The warning groups absent fields by shot, so it counts 2 shots where `schema_errors` counts
    // 4 messages: three for the first annotation and one for the second. A shot without an id
    // appears as "?".
    EXPECT_EQ(r.warnings, (Texts{"字段不完整（2 个 shot）: 示例 [(\"s1\", [\"scene_id\", \"dialogue\"]), (\"?\", [\"shot_id\"])]"}));
    EXPECT_EQ(r.error_codes, (Texts{"JSON_SCHEMA_INVALID", "VALIDATION_FAILED"}));
    EXPECT_EQ(r.stats.schema_errors, 4u);
    EXPECT_EQ(r.stats.shot_coverage, "100.00%");
}

TEST(AnnotationOutput, LineMatching) {
    struct Case {
        std::string name;
        Texts input;
        Json annotated;  // the `dialogue` array of the one annotation
        // Expected counts, in this order in the rows below.
        std::size_t matched, missing, hallucinated;
        bool ok;
    };
    // One annotated line can satisfy a repeated input line, so two equal inputs give 2 matched. An
    // unmatched empty input line is not counted as missing, yet the result is not ok with 1 of 2
    // matched. An annotation without `text` does match it, but the absent key still fails the
    // result, while a blank `text` passes. An invented line is counted as hallucinated and leaves
    // the result ok.
    const Case cases[] = {
        {"white space and zero width", {" 你好\u200B世界 "}, Json::parse(R"([{"dialogue_id": "d", "speaker": "a", "text": "你好世界"}])"), 1, 0, 0, true},
        {"repeated input line", {"一样", "一样"}, Json::parse(R"([{"dialogue_id": "d", "speaker": "a", "text": "一样"}])"), 2, 0, 0, true},
        {"empty input line unmatched", {"", "台词"}, Json::parse(R"([{"dialogue_id": "d", "speaker": "a", "text": "台词"}])"), 1, 0, 0, false},
        {"empty input line matched by a line without text", {"", "台词"},
         Json::parse(R"([{"dialogue_id": "d", "speaker": "a", "text": "台词"}, {"dialogue_id": "e", "speaker": "a"}])"), 2, 0, 0, false},
        {"empty input line matched by an empty line", {"", "台词"},
         Json::parse(R"([{"dialogue_id": "d", "speaker": "a", "text": "台词"}, {"dialogue_id": "e", "speaker": "a", "text": " "}])"), 2, 0, 0, true},
        {"invented line only warns", {"台词"},
         Json::parse(R"([{"dialogue_id": "d", "speaker": "a", "text": "台词"}, {"dialogue_id": "e", "speaker": "a", "text": "脑补"}])"), 1, 0, 1, true},
    };
    for (const auto& c : cases) {
        const auto input = Json::array({fixture::input_shot("s1", c.input)});
        auto doc = Json::array({fixture::annotation("s1", {})});
        // Assigned as raw JSON, so a row can leave out `text` altogether.
        doc[0]["dialogue"] = c.annotated;
        const auto r = validate_annotation_output(json_list(input), doc);
        EXPECT_EQ(r.stats.dialogue_in, c.input.size()) << c.name;
        EXPECT_EQ(r.stats.dialogue_matched, c.matched) << c.name;
        EXPECT_EQ(r.stats.dialogue_missing, c.missing) << c.name;
        EXPECT_EQ(r.stats.dialogue_hallucinated, c.hallucinated) << c.name;
        EXPECT_EQ(r.ok, c.ok) << c.name;
    }
}

// 19 of 20 lines match, which is exactly the 95.00% threshold, so no recall message appears. The
// one altered line is an error all the same and fails the result; its new wording shows up
// separately as a warning.
TEST(AnnotationOutput, OneOfTwentyAlteredMeetsRecallButFails) {
    Texts input_texts;
    std::vector<fixture::Line> lines;
    for (int i = 0; i < 20; ++i) {
        input_texts.push_back(fmt::format("第{}句", i));
        lines.push_back({"甲", fmt::format("第{}句", i), fmt::format("d{}", i)});
    }
    lines[7].text = "第7句改";
    const auto input = Json::array({fixture::input_shot("s1", input_texts)});
    const auto r = validate_annotation_output(json_list(input), Json::array({fixture::annotation("s1", lines)}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.stats.dialogue_recall, "95.00%");
    EXPECT_EQ(r.errors, Texts{"台词丢失/被改写 (1/20 条)，示例: [\"第7句\"]"});
    EXPECT_EQ(r.warnings, Texts{"输出包含输入里没有的台词 (1 条)，可能是脑补，示例: [\"第7句改\"]"});
    EXPECT_EQ(r.error_codes, Texts{"VALIDATION_FAILED"});
}

// Four of five shots give 80.00%, which yields two errors: the missing id and the threshold. The
// shots have no dialogue, so recall plays no part.
TEST(AnnotationOutput, ShotCoverage) {
    auto input = Json::array();
    auto doc = Json::array();
    for (int i = 1; i <= 5; ++i) {
        input.push_back(fixture::input_shot(fmt::format("s{}", i), {}));
        if (i != 3) doc.push_back(fixture::annotation(fmt::format("s{}", i), {}));
    }
    const auto r = validate_annotation_output(json_list(input), doc);
    EXPECT_EQ(r.stats.shot_coverage, "80.00%");
    EXPECT_EQ(r.errors, (Texts{"未标注的 shot: [\"s3\"]", "shot 覆盖率 80.00% 低于阈值 100.00%"}));

    // Adding s3 last restores full coverage, so the order of annotations does not matter. The two
    // unknown shots raise `shot_out` to 5 + 2 = 7 and cause only a warning, which lists them
    // sorted, not as added, with the quote escaped.
    doc.push_back(fixture::annotation("s3", {}));
    doc.push_back(fixture::annotation("zz", {}));
    doc.push_back(fixture::annotation("a\"b", {}));
    const auto extra = validate_annotation_output(json_list(input), doc);
    EXPECT_TRUE(extra.ok);
    EXPECT_EQ(extra.stats.shot_coverage, "100.00%");
    EXPECT_EQ(extra.stats.shot_out, 7u);
    EXPECT_EQ(extra.warnings, Texts{"输出包含输入里没有的 shot_id: [\"a\\\"b\", \"zz\"]"});
}

// Pins the compact text in full, so reordering or renaming a key in `annotation_report_to_json`
// fails here, including inside the nested stats. Empty lists must appear as `[]`.
TEST(AnnotationOutput, ReportJsonKeepsKeyOrder) {
    const auto r = validate_annotation_output({}, Json::array());
    EXPECT_EQ(velmora::core::to_json_compact(annotation_report_to_json(r)),
              R"({"ok":true,"errors":[],"warnings":[],"stats":{"shot_in":0,"shot_out":0,"shot_coverage":"100.00%",)"
              R"("dialogue_in":0,"dialogue_matched":0,"dialogue_recall":"100.00%","dialogue_missing":0,)"
              R"("dialogue_hallucinated":0,"schema_errors":0},"error_codes":[]})");
}
