#pragma once
// Records and report of the layer-1 A/B test: one record per (batch, model) step, the per-model
// cost and quality summary, the recommendation for the candidate model and the Markdown digest.
// All maps are plain JSON objects, so their keys come out sorted.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/cli/program/stage_usage.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/json.hpp"

namespace velmora::cli {

inline constexpr std::string_view kAbCandidateModel = "gpt-5-mini";
inline constexpr std::string_view kAbStatusFinished = "finished";
inline constexpr std::string_view kAbStatusBudgetStopped = "budget_stopped";

// `--models` split at ",", each piece trimmed, empty pieces dropped; order and repeats kept.
std::vector<std::string> split_ab_models(std::string_view text);

// Quality counts over the merged annotations of one reply.
core::Json ab_batch_quality(const std::vector<core::Json>& annotations,
                            const contracts::AnnotationValidationReport& validation);

// {errors, ok, stats, warnings}: the validator's report without its error codes.
core::Json ab_validation_value(const contracts::AnnotationValidationReport& validation);

// The record of a step whose request could not be built or whose call failed.
core::Json ab_failed_record(std::string_view model, std::size_t batch_index, std::string_view error);

struct AbReply {
    std::string raw_response;
    std::vector<core::Json> annotations;  // merged; empty when the reply did not parse
    std::optional<std::string> parse_error;
    contracts::AnnotationValidationReport validation;
};
// The record of a step that got a reply (without `batch_file` and `elapsed_seconds`).
core::Json ab_reply_record(std::string_view model, std::size_t batch_index, const AbReply& reply);

// One row of the report's `batches` list.
core::Json summarize_ab_batch(const core::Json& record);

// model -> row, for every listed model (a model listed twice has one row counting both runs).
// Usage records belong to a model by the name it was configured with, not the name a reply gave.
core::Json summarize_ab_models(const std::vector<std::string>& models, const std::vector<UsageRecord>& usage,
                               const std::vector<core::Json>& records, std::uint64_t total_batches);

struct AbRecommendation {
    std::string decision;  // "candidate_ok", "not_recommended" or "blocked"
    std::string reason;
    core::Json to_value() const;
};
// `status` is the run's; a budget stop before the candidate's first step blocks it.
AbRecommendation recommend_ab_candidate(const core::Json& summary, std::string_view status);

// The text of report.md, lines joined by "\n" with no final newline.
std::string render_ab_report_markdown(const core::Json& report);

}  // namespace velmora::cli
