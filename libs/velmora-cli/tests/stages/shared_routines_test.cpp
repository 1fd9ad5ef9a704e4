/*
 * Pins exact results of small helpers that turn text into a file name part, pick rows by model,
 * flatten usage buckets and list a usage tally. Malformed entries sit among good ones in the row
 * and bucket tests, so a helper must skip them and keep the order of the rest. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include "velmora/cli/commands/usage_report.hpp"
#include "velmora/cli/stages/shared_routines.hpp"

using namespace velmora;
using core::Json;
using namespace cli;

// A non-ASCII character becomes one underscore, not one per byte: the two three-byte characters
// before "x" give "__x". Only a whole result of "", "." or ".." collapses to "_"; "..." stays.
TEST(SharedRoutines, SanitizeFileComponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"gpt-4.1_mini", "gpt-4.1_mini"},
        {"a b/c", "a_b_c"},
        {"模型x", "__x"},
        {"..", "_"},
        {".", "_"},
        {"", "_"},
        {"...", "..."},
        {"../x", ".._x"},
        {"a\\b:c", "a_b_c"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_file_component(text), expected) << text;
}

TEST(SharedRoutines, FilterByModel) {
    const std::vector<Json> rows = {
        Json{{"model", "m1"}, {"i", 0}}, Json{{"model", 1}, {"i", 1}}, Json{{"i", 2}},
        Json{{"model", "m2"}, {"i", 3}}, Json{{"model", "m1"}, {"i", 4}}, Json("m1"),
    };
    const auto picked = filter_by_model(rows, "m1");
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0]["i"], 0);
    EXPECT_EQ(picked[1]["i"], 4);
    // The row whose model is the number 1 must not match the text "1".
    EXPECT_TRUE(filter_by_model(rows, "1").empty());
}

TEST(SharedRoutines, ResultsObjectsAndTheUsageReportThatUsesThem) {
    const std::vector<Json> buckets = {
        Json::parse(R"({"results": [{"a": 1}, 2, "x", null, [3], {"a": 2}]})"),
        Json::parse(R"({"results": {"a": 9}})"), Json::parse(R"({"other": []})"), Json::parse(R"([{"a": 9}])"),
        Json::parse(R"({"results": [{"a": 3}]})"),
    };
    EXPECT_EQ(Json(results_objects(buckets)), Json::parse(R"([{"a": 1}, {"a": 2}, {"a": 3}])"));

    const Json report{{"data", buckets}};
    EXPECT_EQ(usage_report_results(report), results_objects(buckets));
    EXPECT_TRUE(usage_report_results(Json{{"data", {{"a", 1}}}}).empty());
    EXPECT_TRUE(usage_report_results(Json::array()).empty());
}

TEST(SharedRoutines, UsageTallyRowsInNameOrder) {
    // Braces fill input, output, requests in that order; the map puts alpha before zeta.
    const std::map<std::string, UsageTally> tally = {{"zeta", {1, 2, 3}}, {"alpha", {10, 20, 1}}};
    EXPECT_EQ(core::to_json_compact(Json(usage_tally_rows(tally))),
              R"([{"input_tokens":10,"output_tokens":20,"requests":1},{"input_tokens":1,"output_tokens":2,"requests":3}])");
}
