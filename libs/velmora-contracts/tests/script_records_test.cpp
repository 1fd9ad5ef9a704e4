/*
 * Checks that findings, reports and restore outcomes survive being written as JSON and read back,
 * and that the readers reject bad input with exact messages. Most reports come from the real
 * validators, and each goes through expect_round_trip, which compares the value read back with the
 * original. Field order is checked separately on the ordered JSON.
 */
#include <gtest/gtest.h>

#include "annotations_fixture.hpp"
#include "velmora/contracts/script_validator.hpp"

using namespace velmora::contracts;
using fixture::Json;
namespace core = velmora::core;

namespace {

// Goes through printed text rather than handing the JSON object straight to the reader, so
// escaping and number format are covered too. A failed ASSERT leaves only this helper; the calling
// test carries on.
template <class T, class From>
void expect_round_trip(const T& value, const OrderedJson& written, From&& from_json) {
    const auto reparsed = core::parse_json(core::to_json_pretty(written));
    ASSERT_TRUE(reparsed);
    const auto back = from_json(*reparsed);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, value);
}

// Relies on OrderedJson keeping insertion order, which makes the result the order in which fields
// are written.
std::vector<std::string> keys(const OrderedJson& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

}  // namespace

TEST(Records, ReportsRoundTripInFieldOrder) {
    const auto annotations = Json::array({fixture::annotation("s1", {{"小米", "必须保留"}, {"小米", "第二句"}})});
    const auto known = extract_known_speakers(json_list(annotations));
    const auto chunk = validate_chunk("好的，\n系统：第二句\n陌生人：别的\n坏\uFFFD", json_list(annotations), &known, 4, 0.5);
    ASSERT_FALSE(chunk.ok);
    const auto chunk_json = chunk_report_to_json(chunk);
    EXPECT_EQ(keys(chunk_json),
              (std::vector<std::string>{"chunk_index", "ok", "recall", "source_total", "matched_count", "missing_count",
                                        "hallucinated_count", "garbage_count", "forbidden_speaker_count",
                                        "meta_leak_count", "missing_dialogues", "hallucinated_dialogues",
                                        "garbage_lines", "forbidden_speaker_lines", "meta_leak_lines", "errors",
                                        "summary"}));
    EXPECT_EQ(core::to_json_compact(chunk_json["missing_dialogues"]),
              R"([{"shot_id":"s1","dialogue_id":"d_s1_000","text":"必须保留","raw_text":"必须保留"}])");
    EXPECT_EQ(core::to_json_compact(chunk_json["forbidden_speaker_lines"][0]),
              R"({"line_number":2,"text":"系统：第二句","speaker":"系统","reason":"forbidden"})");
    EXPECT_EQ(chunk_json["recall"].dump(), "0.5");
    expect_round_trip(chunk, chunk_json, chunk_report_from_json);

    const auto script = validate_annotations_script(json_list(annotations), "小米：必须保留\n小米：第二句", std::nullopt);
    const auto script_json = script_report_to_json(script);
    EXPECT_EQ(keys(script_json).back(), "summary");
    EXPECT_EQ(keys(script_json).front(), "ok");
    expect_round_trip(script, script_json, script_report_from_json);

    const auto annotation = validate_annotation_output({}, Json::object());
    expect_round_trip(annotation, annotation_report_to_json(annotation), annotation_report_from_json);

    // Built by hand, with no restore run; the record's fields are line number, shot id, dialogue
    // id, text before and text after.
    const TamperRestoreOutcome outcome{"甲：好\n", {{1, "s1", "d1", "坏", "好"}}};
    expect_round_trip(outcome, tamper_outcome_to_json(outcome), tamper_outcome_from_json);
}

TEST(Records, NullReasonAndReaderErrors) {
    // An absent reason is written as null instead of being left out, and it reads back as empty.
    const LineFinding finding{3, "x", std::nullopt};
    EXPECT_EQ(core::to_json_compact(line_finding_to_json(finding)), R"({"line_number":3,"text":"x","reason":null})");
    expect_round_trip(finding, line_finding_to_json(finding), line_finding_from_json);

    struct Case {
        std::string json, error;
    };
    const Case cases[] = {
        {"[]", "invalid type: array, expected struct SourceDialogue"},
        {R"({"shot_id":"s","dialogue_id":"d","text":"t"})", "missing field `raw_text`"},
        {R"({"shot_id":"s","dialogue_id":1,"text":"t","raw_text":"r"})", "invalid type: integer, expected a string for `dialogue_id`"},
    };
    for (const auto& c : cases) {
        const auto got = source_dialogue_from_json(Json::parse(c.json));
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error(), c.error) << c.json;
    }
    // A negative number is a valid JSON integer, so the reader must reject it by sign; converted
    // to an unsigned type it would wrap to a huge line number.
    const auto negative = tamper_record_from_json(
        Json::parse(R"({"line_number":-1,"shot_id":"","dialogue_id":"","before_text":"","after_text":""})"));
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error(), "invalid type: integer, expected an unsigned integer for `line_number`");
    // Several fields are missing, but only the first is named, and the message adds the list it
    // belongs to.
    const auto nested = tamper_outcome_from_json(Json::parse(R"({"text":"","records":[{"line_number":1}]})"));
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "missing field `shot_id` in `records`");
}
