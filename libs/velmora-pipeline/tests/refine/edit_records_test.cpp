/*
 * Pins down how JSON values become correction, insertion and suspected-error records, and how a
 * bad value is described. A record may come as an object with named fields or as an array in field
 * order, and the list readers apply the same rules to each element. Error texts are compared word
 * for word, so a change of wording in the readers breaks these tests.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/refine/edit_records.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;

namespace {

// Success is folded into the text "ok", so a case that wrongly parses shows up as a plain string
// mismatch.
std::string correction_error(const char* json) {
    const auto r = correction_from_json(Json::parse(json));
    return r ? "ok" : r.error();
}

}  // namespace

TEST(EditRecords, CorrectionFromObjectAndArray) {
    const Correction expected{12, "李四", std::nullopt, "high", "称呼"};
    // The object leaves out corrected_mood, which reads as no mood, and carries an unknown key
    // with nested content, which is ignored.
    EXPECT_EQ(*correction_from_json(Json::parse(
                  R"({"line_idx":12,"corrected_speaker":"李四","confidence":"high","evidence":"称呼","extra":[1,{"a":2}]})")),
              expected);
    // In the array form the mood cannot be left out, because position decides the field; null
    // marks it as absent.
    EXPECT_EQ(*correction_from_json(Json::parse(R"([12,"李四",null,"high","称呼"])")), expected);
    EXPECT_EQ(correction_from_json(Json::parse(R"([12,"李四","怒","high","称呼"])"))->corrected_mood, "怒");
    EXPECT_EQ(correction_from_json(Json::parse(
                  R"({"line_idx":1,"corrected_speaker":" 甲 ","corrected_mood":null,"confidence":"","evidence":""})"))
                  ->corrected_speaker,
              " 甲 ");  // texts are kept as received
}

TEST(EditRecords, ReadingErrors) {
    // Arrays need exactly five elements, and too few and too many are worded differently. If
    // several fields are missing, the first in field order is named: without line_idx and
    // corrected_speaker, line_idx is reported. The index must be a non-negative integer, so 2.0 is
    // refused although it is whole. 18446744073709551616 is 2^64, one more than 64 bits hold, so
    // it arrives as a floating point number and fails by type, while -1 fails by value.
    const std::pair<const char*, const char*> cases[] = {
        {R"([12,"李四","high","称呼"])", "invalid length 4, expected struct Correction with 5 elements"},
        {R"([12,"李四",null,"high","称呼","多"])", "invalid length 6, expected fewer elements in array"},
        {R"({"line_idx":1,"corrected_speaker":"a","confidence":"h"})", "missing field `evidence`"},
        {R"({"evidence":"e","confidence":"h"})", "missing field `line_idx`"},
        {R"({"line_idx":-1,"corrected_speaker":"a","confidence":"h","evidence":"e"})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"line_idx":2.0,"corrected_speaker":"a","confidence":"h","evidence":"e"})",
         "invalid type: floating point `2.0`, expected usize"},
        {R"({"line_idx":"2","corrected_speaker":"a","confidence":"h","evidence":"e"})",
         R"(invalid type: string "2", expected usize)"},
        {R"({"line_idx":18446744073709551616,"corrected_speaker":"a","confidence":"h","evidence":"e"})",
         "invalid type: floating point `1.8446744073709552e19`, expected usize"},
        {R"({"line_idx":1,"corrected_speaker":true,"confidence":"h","evidence":"e"})",
         "invalid type: boolean `true`, expected a string"},
        {R"({"line_idx":1,"corrected_speaker":"a","corrected_mood":3,"confidence":"h","evidence":"e"})",
         "invalid type: integer `3`, expected a string"},
        {R"({"line_idx":1,"corrected_speaker":"a","confidence":["h"],"evidence":{}})",
         "invalid type: sequence, expected a string"},  // "confidence" comes before "evidence"
        {R"("x")", R"(invalid type: string "x", expected struct Correction)"},
        {"7", "invalid type: integer `7`, expected struct Correction"},
        {"null", "invalid type: null, expected struct Correction"},
        {R"([[1],"a",null,"h","e"])", "invalid type: sequence, expected usize"},
        {R"([1,"a",null,"h",{}])", "invalid type: map, expected a string"},
    };
    for (const auto& [json, message] : cases) EXPECT_EQ(correction_error(json), message) << json;

    // An insertion has five elements, so the sixth one here is refused.
    const auto short_insertion = insertion_from_json(Json::parse(R"(["shot_1","走","甲",3,"e","x"])"));
    EXPECT_EQ(short_insertion.error(), "invalid length 6, expected fewer elements in array");
    // Unlike corrected_mood, an insertion's speaker is not optional: null is an error, while an
    // empty string is accepted.
    EXPECT_EQ(insertion_from_json(Json::parse(R"({"shot_id":"s","text":"t","speaker":null,"insert_after_line":1,"evidence":"e"})"))
                  .error(),
              "invalid type: null, expected a string");
    EXPECT_EQ(suspected_error_from_json(Json(1.5)).error(), "invalid type: floating point `1.5`, expected struct SuspectedError");
    EXPECT_EQ(suspected_error_from_json(Json::parse(R"([1,"a","b"])")).error(),
              "invalid length 3, expected struct SuspectedError with 4 elements");
    // The escaped quote and newline in original_speaker are valid string content, so reading goes
    // on and stops at the number in corrected_speaker.
    EXPECT_EQ(suspected_error_from_json(Json::parse(R"({"line_idx":1,"original_speaker":"a\"\n","corrected_speaker":2,"evidence":"e"})"))
                  .error(),
              "invalid type: integer `2`, expected a string");
}

TEST(EditRecords, Lists) {
    EXPECT_TRUE(corrections_from_value({})->empty());
    const auto insertions = insertions_from_value(Json::parse(
        R"([["shot_1","走","甲",3,"e"],{"shot_id":"shot_2","text":"来","speaker":"","insert_after_line":0,"evidence":""}])"));
    ASSERT_TRUE(insertions);
    EXPECT_EQ((*insertions)[0], (Insertion{"shot_1", "走", "甲", 3, "e"}));
    EXPECT_EQ((*insertions)[1].shot_id, "shot_2");

    // One bad element fails the whole list, and the first one decides the message: the third has 3
    // of 4 elements, and the bad fourth is not reported.
    const auto third_fails = suspected_errors_from_value(
        Json::parse(R"([[1,"a","b","e"],[2,"a","b","e"],[3,"a","b"],[-4]])"));
    ASSERT_FALSE(third_fails);
    EXPECT_EQ(third_fails.error(), "invalid length 3, expected struct SuspectedError with 4 elements");

    // The order is kept as given, neither sorted nor changed. The last number is 2^64 - 1, the
    // largest value that fits.
    EXPECT_EQ(*keep_as_system_from_value(Json::parse("[3,0,18446744073709551615]")),
              (std::vector<std::uint64_t>{3, 0, 18446744073709551615ull}));
    // This reader is strict about numbers written as strings; parse_refine_edits accepts "4" in
    // the same list.
    EXPECT_EQ(keep_as_system_from_value(Json::parse(R"([3,"4"])")).error(), R"(invalid type: string "4", expected usize)");
    EXPECT_EQ(keep_as_system_from_value(Json::parse("[-1]")).error(), "invalid value: integer `-1`, expected usize");
}

TEST(EditRecords, DescribesValues) {
    // Signed and unsigned numbers are both called integers. Strings are shown quoted with JSON
    // escapes, so a newline stays visible as \n, and containers are named by kind without their
    // content.
    const std::pair<Json, const char*> cases[] = {
        {Json(), "null"},
        {Json(false), "boolean `false`"},
        {Json(-3), "integer `-3`"},
        {Json(3u), "integer `3`"},
        {Json(0.5), "floating point `0.5`"},
        {Json("a\"b\n"), R"(string "a\"b\n")"},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(describe_json_value(value), text) << value.dump();
}
