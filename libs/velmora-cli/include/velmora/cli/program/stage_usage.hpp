#pragma once
// One usage record per model call of a stage, and the stage's usage sidecar
// (usage.<stage>-native.json) in the work directory.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/runtime/usage.hpp"

namespace velmora::cli {

using runtime::UsageRecord;
using ThrottleStats = std::map<std::string, core::Json>;

// What a usage record takes from one chat call's outcome.
struct ChatCallFacts {
    std::string reply_model;  // the model the reply names (the requested one when it names none)
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::string model;  // the model the call was finally made with
    std::optional<std::string> downgraded_from;
    std::uint64_t rate_limit_hits = 0;
};

// The stages that keep usage sidecars: layer label, file name, and the tag of their warning.
struct StageUsage {
    std::string_view layer;
    std::string_view file;
    std::string_view tag;
};
inline constexpr StageUsage kAnnotateUsage{"layer_1", "usage.annotate-native.json", "[layer1/native]"};
inline constexpr StageUsage kBackfillUsage{"layer_1_6_backfill", "usage.backfill-native.json", "[layer1.6/native]"};
inline constexpr StageUsage kScriptUsage{"layer_2_script", "usage.script-native.json", "[layer2/script]"};
inline constexpr StageUsage kAnalysisUsage{"layer_2_analysis", "usage.analysis-native.json", "[layer2/analysis]"};
inline constexpr StageUsage kResidualRefineUsage{"layer_2_6_residual_refine", "usage.refine-unresolved-native.json",
                                                 "[layer2.6/native]"};
inline constexpr StageUsage kRefineUsage{"layer_3_refine", "usage.refine-native.json", "[layer3/native]"};
inline constexpr std::string_view kAbTestLayer = "layer_1_ab";

// The record of one call: tokens from the reply, and the metadata provider, configured_model,
// actual_model, downgraded_from (only when downgraded) and rate_limit_hits (only when not 0).
UsageRecord llm_usage_record(std::string_view layer, std::string_view provider, std::string_view configured_model,
                             const ChatCallFacts& call);

// The same from an outcome shaped like the LLM client's retrying call.
template <class Outcome>
    requires requires(const Outcome& o) {
        o.response.model;
        o.response.usage.prompt_tokens;
        o.response.usage.completion_tokens;
        o.model;
        o.downgraded_from;
        o.rate_limit_hits;
    }
UsageRecord llm_usage_record(std::string_view layer, std::string_view provider, std::string_view configured_model,
                             const Outcome& o) {
    return llm_usage_record(layer, provider, configured_model,
                            ChatCallFacts{o.response.model, o.response.usage.prompt_tokens,
                                          o.response.usage.completion_tokens, o.model, o.downgraded_from,
                                          o.rate_limit_hits});
}

// Writes the records with the stage's seconds and throttle figures to <work_dir>/<file_name> with
// status "finished". Nothing is written (and an older file stays) when there are no records.
core::Result<std::optional<std::filesystem::path>> write_stage_usage(
    const std::filesystem::path& work_dir, std::string_view file_name, std::vector<UsageRecord> records,
    const std::optional<ThrottleStats>& throttle_stats, std::string_view layer, double elapsed_seconds);

// "<tag> warning: usage write failed: {}" on standard error; the stage goes on.
void warn_usage_write_failed(const StageUsage& stage, const core::VelmoraError& error);

}  // namespace velmora::cli
