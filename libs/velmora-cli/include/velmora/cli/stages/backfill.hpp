#pragma once
// Layer 1.6: fills the speakers still "[待确认]" in dialogue_resolved.json through a character map,
// built without a model when one voice dominates, otherwise by two model passes (a roster
// aggregation, then one speaker choice per scene, cached in backfill_cache).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "velmora/cli/program/args.hpp"
#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/llm/throttle.hpp"
#include "velmora/pipeline/character_map/inputs.hpp"

namespace velmora::cli {

inline constexpr std::string_view kBackfillThrottleLabel = "layer1.6/backfill";
inline constexpr std::string_view kBackfillCacheDir = "backfill_cache";
inline constexpr std::string_view kGatewayPromptLabel = "gw-v1";
inline constexpr std::size_t kBackfillRawExcerptChars = 2000;
inline constexpr double kDefaultNarrationThreshold = 0.7;

// The model passes' settings, read once at their start.
struct BackfillSettings {
    std::string provider = "openai";
    std::string model = "gpt-4o";
    std::string fallback_model = "gpt-4o";
    std::uint32_t stage1_output_tokens = 4096;
    std::uint32_t stage2_output_tokens = 2048;
    std::uint64_t stage1_max_tokens = 32000;
    std::uint64_t scene_batch_tokens = 8000;
    std::string throttle_preset = "normal";

    static BackfillSettings from_env();
};

// PELLIX_BACKFILL_NARRATION_THRESHOLD; unset or not a number gives 0.7.
double read_narration_threshold();

// The stage: nothing after a dry run, else the backfill report's path when the map was applied,
// else the written map's path. Errors are those of the failing step, unchanged.
core::Result<std::optional<std::filesystem::path>> run_layer1_6_backfill(const BackfillNativeArgs& args);

// Stage 1 and Stage 2 against the model; the character map of mode "full_pipeline".
core::Result<core::Json> run_native_backfill(const BackfillNativeArgs& args, const std::filesystem::path& resource_root,
                                             const pipeline::BackfillInputs& inputs, double narration_ratio,
                                             std::chrono::steady_clock::time_point started);

// One throttled, retrying chat call with a system and a user message.
core::Result<llm::LlmCallOutcome> backfill_chat(llm::Throttle& throttle, const llm::LlmClient& client,
                                                std::string_view provider, std::string_view model,
                                                std::string_view fallback_model, std::uint32_t max_tokens,
                                                std::string_view system, std::string_view user, std::string_view task,
                                                std::uint64_t estimated_tokens);

// Empty with the gateway client (the gateway holds the prompts); prompts/backfill/<name> otherwise.
core::Result<std::string> load_backfill_prompt(const std::filesystem::path& resource_root, std::string_view name,
                                               llm::LlmProvider provider);

// --scenes split at ",", pieces trimmed, empty pieces dropped.
std::set<std::string> parse_scene_selection(std::string_view text);
// The groups whose id is selected; unknown ids are ignored.
pipeline::SceneGroups filter_scene_groups(const pipeline::SceneGroups& groups, const std::set<std::string>& selection);
// ASCII letters, digits and "-" kept, anything else "_"; "scene" when empty.
std::string sanitize_file_stem(std::string_view scene_id);
// Longer than twice the budget (in characters): cut there and marked.
std::string cap_stage1_message(std::string message, std::uint64_t budget_tokens);

}  // namespace velmora::cli
