/*
 * Checks the pure functions behind the A/B report on hand-built JSON, with no engine or network.
 * The tests follow the order of the data: a model list is split, annotations are counted into
 * quality figures, batch records shrink to report rows, usage and records add up per model, and
 * that summary feeds the recommendation and the Markdown text. Figures are small enough to check
 * by hand. Tests that need prices set them through a ScopedEnv, because the summary reads its
 * price table and exchange rate from the environment.
 */
#include <gtest/gtest.h>

#include "velmora/cli/eval/ab_report.hpp"
#include "velmora/runtime/usage.hpp"
#include "velmora/testsupport/scoped_env.hpp"

using namespace velmora;
using cli::UsageRecord;
using core::Json;

namespace {

// Builds one usage entry whose configured name and reply name can differ, which lets a test show
// which of the two a call is counted under.
UsageRecord usage(const std::string& configured, const std::string& reply_model, std::uint64_t in, std::uint64_t out) {
    UsageRecord r("layer_1_ab", configured);
    r.input_tokens = in;
    r.output_tokens = out;
    r.metadata["configured_model"] = configured;
    r.metadata["actual_model"] = reply_model;
    return r;
}

// Leaves the quality key out when none is given, so such a record lacks the key instead of holding
// a null.
Json record(const std::string& model, bool ok, Json quality = nullptr) {
    Json r{{"model", model}, {"ok", ok}, {"batch_index", 0}};
    if (!quality.is_null()) r["quality"] = std::move(quality);
    return r;
}

}  // namespace

TEST(AbReport, ModelsSplitTrimsDropsEmptiesAndKeepsRepeats) {
    // The pieces are " a ", " b", "", "a " and "". Trimming comes before the empty check, and the
    // second "a" stays because a model may be listed twice.
    EXPECT_EQ(cli::split_ab_models(" a , b,,a ,"), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(cli::split_ab_models(" , ").empty());
    EXPECT_TRUE(cli::split_ab_models("").empty());
    // Only commas separate names; a slash or an inner blank belongs to the name.
    EXPECT_EQ(cli::split_ab_models("m/x y"), (std::vector<std::string>{"m/x y"}));
}

TEST(AbReport, QualityCountsPlaceholderBytesAndExactPendingSpeaker) {
    // The last three entries make up the 3 empty_character_shots: an empty list, a string where a
    // list belongs, and no characters key. The first entry also holds a number among its names,
    // which must not upset the count. Of its three speakers only the exact marker counts as
    // unknown; the one with a leading blank does not.
    const std::vector<Json> annotations{
        Json{{"characters", Json::array({"角色", "角色A", "人物1", "角", "小明", 7})},
             {"dialogue", Json::array({Json{{"speaker", "[待确认]"}}, Json{{"speaker", " [待确认]"}},
                                       Json{{"speaker", "角色A"}}})}},
        Json{{"characters", Json::array()}},
        Json{{"characters", "角色A"}},
        Json::object(),
    };
    contracts::AnnotationValidationReport validation;
    // These two figures are copied from the validation stats, not counted from the annotations.
    // They differ from each other so that a swap would show.
    validation.stats.dialogue_missing = 3;
    validation.stats.schema_errors = 2;
    EXPECT_EQ(cli::ab_batch_quality(annotations, validation),
              (Json{{"dialogue_missing", 3},
                    {"empty_character_shots", 3},
                    {"placeholder_character_names", 3},
                    {"schema_errors", 2},
                    {"unknown_speakers", 1}}));
}

TEST(AbReport, BatchSummaryTakesErrorThenParseErrorAndDefaults) {
    // Both error keys are set here, and error has to win over parse_error.
    const Json failed{{"batch_file", "f"}, {"batch_index", 2}, {"error", "boom"}, {"model", "m"}, {"ok", false},
                      {"parse_error", "ignored"}};
    EXPECT_EQ(cli::summarize_ab_batch(failed)["error"], "boom");
    // A null parse_error must come out as a null error that is still present as a key.
    const Json parsed{{"parse_error", nullptr}, {"ok", true}};
    const Json row = cli::summarize_ab_batch(parsed);
    EXPECT_TRUE(row.contains("error"));
    EXPECT_TRUE(row["error"].is_null());
    EXPECT_EQ(row["ok"], true);
    // A record with no keys still gives a full row: ok becomes false and the other fields null, so
    // readers of the report can rely on the keys.
    const Json empty = cli::summarize_ab_batch(Json::object());
    EXPECT_EQ(empty, (Json{{"batch_file", nullptr}, {"batch_index", nullptr}, {"error", nullptr}, {"model", nullptr},
                           {"ok", false}, {"quality", nullptr}, {"validation", nullptr}}));
}

TEST(AbReport, ModelRowsSumByConfiguredNameAndRoundFromUnroundedFigures) {
    testsupport::ScopedEnv env;
    // Prices are USD per million tokens: 2500 x 1.0 / 1e6 + 5000 x 2.0 / 1e6 = 0.0025 + 0.01 =
    // 0.0125 USD a call. Model "u" is left out on purpose of the unpriced checks below.
    env.set("PELLIX_PRICE_USD_JSON", R"({"a": {"input": 1.0, "output": 2.0}})").set("PELLIX_USD_TO_CNY", "10");
    // 0.0125 USD per call -> 0.125 CNY; two calls 0.25 CNY over 2 batches of 40.
    const std::vector<UsageRecord> calls{usage("a", "a-2024-07-18", 2500, 5000), usage("a", "a", 2500, 5000),
                                         usage("u", "u", 10, 0)};
    const std::vector<Json> records{
        record("a", true, Json{{"unknown_speakers", 2}, {"placeholder_character_names", -1}, {"schema_errors", 1.5}}),
        record("a", false, Json{{"unknown_speakers", 1}, {"empty_character_shots", 4}}),
        Json{{"model", "u"}, {"ok", false}, {"error", "x"}},
    };
    // "a" is listed twice but gets one row, hence three rows for four names. "idle" has neither
    // calls nor records and still gets a row.
    const Json summary = cli::summarize_ab_models({"a", "u", "idle", "a"}, calls, records, 40);
    ASSERT_EQ(summary.size(), 3u);
    const Json& a = summary["a"];
    // The first call was answered as "a-2024-07-18", yet both calls land in row "a".
    EXPECT_EQ(a["api_calls"], 2);
    EXPECT_EQ(a["input_tokens"], 5000);
    EXPECT_EQ(a["output_tokens"], 10000);
    EXPECT_DOUBLE_EQ(a["cost_usd"].get<double>(), 0.025);
    EXPECT_DOUBLE_EQ(a["cost_cny"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(a["avg_batch_cny"].get<double>(), 0.125);
    // The projection is the average per measured batch times the total: 0.25 / 2 = 0.125, then
    // 0.125 x 40 = 5.0.
    EXPECT_DOUBLE_EQ(a["projected_full_cny"].get<double>(), 5.0);
    // Failed batches are measured too, so "a" has two measured and one passed.
    EXPECT_EQ(a["measured_batches"], 2);
    EXPECT_EQ(a["pass_batches"], 1);
    EXPECT_EQ(a["unknown_speakers"], 3);
    // A negative count (-1) and a fractional one (1.5, next line) add nothing to the sums.
    EXPECT_EQ(a["placeholder_character_names"], 0);
    EXPECT_EQ(a["schema_errors"], 0);
    EXPECT_EQ(a["empty_character_shots"], 4);
    EXPECT_EQ(a["unpriced"], false);
    EXPECT_EQ(summary["u"]["unpriced"], true);
    EXPECT_EQ(summary["u"]["measured_batches"], 1);
    // A zero amount must stay a float, so that it is written as 0.0 and not as 0.
    EXPECT_TRUE(summary["u"]["cost_cny"].is_number_float());
    EXPECT_EQ(summary["idle"]["api_calls"], 0);
    // A model without calls is not reported as unpriced, although "idle" has no entry in the price
    // table.
    EXPECT_EQ(summary["idle"]["unpriced"], false);
    EXPECT_TRUE(summary["idle"]["projected_full_cny"].is_number_float());
}

TEST(AbReport, ProjectionOfHalfAYuanOverTwoOfFortyBatches) {
    testsupport::ScopedEnv env;
    // 2000 x 25.0 / 1e6 = 0.05 USD, or 0.5 CNY at a rate of 10. Two batches average 0.25, and 40
    // of them give 10.0.
    env.set("PELLIX_PRICE_USD_JSON", R"({"a": {"input": 25.0}})").set("PELLIX_USD_TO_CNY", "10");
    const Json summary = cli::summarize_ab_models({"a"}, {usage("a", "a", 2000, 0)},
                                                  {record("a", true), record("a", true)}, 40);
    EXPECT_DOUBLE_EQ(summary["a"]["avg_batch_cny"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(summary["a"]["projected_full_cny"].get<double>(), 10.0);
    const Json report{{"summary", summary}};
    // The cost column shows four decimals and the projection two.
    EXPECT_NE(cli::render_ab_report_markdown(report).find("| `a` | 2/2 | ¥0.5000 | ¥10.00 | 2000 | 0 | false |"),
              std::string::npos);
}

TEST(AbReport, RecommendationRulesInOrder) {
    auto row = [](int measured, int passed, bool unpriced) {
        return Json{{"measured_batches", measured}, {"pass_batches", passed}, {"unpriced", unpriced}};
    };
    struct Case {
        const char* name;
        Json summary;
        const char* status;
        const char* decision;
        const char* reason;
    };
    // Rows with several possible outcomes fix the order of the rules. "b" is the second of the
    // sorted keys a, b, z, and fails with 2 passes out of 3. An unpriced candidate with the same 2
    // of 3 is reported as unpriced, so that check comes before the pass count. Zero measured
    // batches block the candidate only when the budget stopped the run; in a finished run 0 of 0
    // passes.
    const std::vector<Case> cases{
        {"no summary", nullptr, "finished", "blocked", "no summary"},
        {"single other model", Json{{"gpt-4o-mini", row(1, 1, false)}}, "finished", "blocked",
         "candidate model did not run"},
        {"second sorted key", Json{{"z", row(1, 1, false)}, {"b", row(3, 2, false)}, {"a", row(1, 1, false)}},
         "finished", "not_recommended", "b validation pass count too low"},
        {"unpriced before pass counts", Json{{"gpt-5-mini", row(3, 2, true)}, {"a", row(1, 1, false)}}, "finished",
         "not_recommended", "gpt-5-mini is unpriced locally"},
        {"zero batches pass the gate", Json{{"gpt-5-mini", row(0, 0, false)}}, "finished", "candidate_ok",
         "gpt-5-mini meets native AB gate"},
        {"budget stop before the candidate ran", Json{{"gpt-5-mini", row(0, 0, false)}, {"a", row(1, 1, false)}},
         "budget_stopped", "blocked", "candidate model did not run"},
        {"budget stop after the candidate ran", Json{{"gpt-5-mini", row(1, 1, false)}}, "budget_stopped",
         "candidate_ok", "gpt-5-mini meets native AB gate"},
        {"missing counts are zero", Json{{"gpt-5-mini", Json::object()}}, "finished", "candidate_ok",
         "gpt-5-mini meets native AB gate"},
    };
    for (const auto& c : cases) {
        const auto r = cli::recommend_ab_candidate(c.summary, c.status);
        EXPECT_EQ(r.decision, c.decision) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
    }
    // An empty name is no candidate (it can only sort first, so it needs to be alone).
    const auto r = cli::recommend_ab_candidate(Json{{"", row(1, 1, false)}}, "finished");
    EXPECT_EQ(r.decision, "blocked");
}

TEST(AbReport, MarkdownSectionsAndDefaults) {
    const Json minimal = Json::object();
    // Without a summary or recommendation their sections are left out entirely, while the header
    // lines stay with empty or zero values.
    EXPECT_EQ(cli::render_ab_report_markdown(minimal),
              "# Layer 1 AB Report\n\n- status: ``\n- source: ``\n- work_dir: ``\n- provider: ``\n"
              "- batches: `0` / total `0`\n- budget_cny: `¥0.00`\n");
    // The summary lists "b" before "a", but the table comes out in sorted key order. Missing row
    // fields print as zero or false, and the text ends right after the reason, without a newline.
    const Json report{{"status", "finished"},
                      {"source", "native-layer1-ab"},
                      {"work_dir", "w"},
                      {"provider", "fake"},
                      {"batch_count", 1},
                      {"total_batches", 3},
                      {"budget_cny", 30.0},
                      {"summary", Json{{"b", Json{{"unpriced", true}}}, {"a", Json::object()}}},
                      {"recommendation", Json{{"decision", "blocked"}, {"reason", "why"}}}};
    EXPECT_EQ(cli::render_ab_report_markdown(report),
              "# Layer 1 AB Report\n\n- status: `finished`\n- source: `native-layer1-ab`\n- work_dir: `w`\n"
              "- provider: `fake`\n- batches: `1` / total `3`\n- budget_cny: `¥30.00`\n\n## Summary\n"
              "| model | pass | cost CNY | projected full CNY | input | output | unpriced |\n"
              "|---|---:|---:|---:|---:|---:|---|\n"
              "| `a` | 0/0 | ¥0.0000 | ¥0.00 | 0 | 0 | false |\n"
              "| `b` | 0/0 | ¥0.0000 | ¥0.00 | 0 | 0 | true |\n\n"
              "## Recommendation\n- decision: `blocked`\n- reason: why");
}
