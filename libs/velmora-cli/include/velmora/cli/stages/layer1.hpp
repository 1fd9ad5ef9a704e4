#pragma once
// Layer 1: every shot annotated by a multimodal model in batches of keyframes and transcript
// lines, run in waves of worker threads, graded by the quality gate and, when dirty, re-annotated
// in two recovery phases. `run_annotate_native` is the handler of `annotate-native` and the
// entry point of the `process` pipeline.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/cli/program/args.hpp"
#include "velmora/cli/program/stage_usage.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/llm/billing.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/throttle.hpp"
#include "velmora/pipeline/annotate/prompt.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;

using Layer1Batch = pipeline::AnnotateBatch;
using BatchContext = pipeline::AnnotateSettings;

inline constexpr std::size_t kMaxBatchConcurrency = 8;
inline constexpr std::string_view kLayer1WorkerPanicked = "layer1 batch worker panicked";
inline constexpr std::string_view kLayer1ThrottlePoisoned = "layer1 throttle lock poisoned";

// ---- stage ----------------------------------------------------------------------------------

// PELLIX_BATCH_CONCURRENCY as it stands (no trimming): an unsigned decimal with an optional "+";
// unset, unreadable or 0 give 1, above 8 gives 8.
std::size_t read_batch_concurrency();

// Nothing when PELLIX_LAYER1_RAW_DUMP is off; layer1_debug for "primary", layer1_debug/<label>
// otherwise. Not created here.
std::optional<fs::path> layer1_debug_dir(const fs::path& work_dir, std::string_view phase);

// structured_data/characters.json, then characters.json: the first non-empty list (the
// "characters" array, or the document itself when it is an array). Never fails.
std::vector<core::Json> load_layer1_characters(const fs::path& work_dir);
void attach_characters_to_batches(std::vector<Layer1Batch>& batches, const std::vector<core::Json>& characters);

struct Layer1Outputs {
    std::vector<core::Json> annotations;  // as read back after the scene state
    core::Json report;
};
// Subtitle filter, shot_annotations.json, scene state, read-back, layer1_quality_report.json.
core::Result<Layer1Outputs> write_layer1_outputs(const fs::path& work_dir, std::vector<core::Json> annotations);

// ---- batches and workers --------------------------------------------------------------------

// Rows in order; a batch closes before a row that would pass a limit (or when it holds
// `max_shots`), so only a single oversized row can exceed them.
std::vector<Layer1Batch> split_annotation_batches(const std::vector<core::Json>& rows, const fs::path& keyframes,
                                                  double max_duration_s, std::size_t max_shots,
                                                  std::size_t max_dialogues);

// What every batch call of a stage shares.
struct Layer1Calls {
    const llm::LlmClient* client = nullptr;
    std::shared_ptr<llm::SharedThrottle> throttle;
    std::string provider;
    std::string model;
    std::string fallback_model;
    std::uint32_t max_tokens = 16000;
    std::string system_prompt;  // empty with the gateway client
    std::size_t concurrency = 1;
};

struct BatchResult {
    std::vector<core::Json> annotations;
    contracts::AnnotationValidationReport report;
    std::vector<UsageRecord> usage;
};

struct WorkerInput {
    const Layer1Calls* calls = nullptr;
    const Layer1Batch* batch = nullptr;
    const std::vector<core::Json>* previous = nullptr;
    fs::path cache_dir;
    const BatchContext* context = nullptr;
    std::optional<fs::path> dump_dir;
};

// Cache, up to two attempts, degraded fallback; the error is the batch's message.
std::expected<BatchResult, std::string> annotate_batch_worker(const WorkerInput& input);

// Waves of at most `calls.concurrency` threads, results taken in batch order. Annotations gain
// `_batch_index` and `_batch_phase`; usage records go to `usage`.
core::Result<std::vector<core::Json>> run_layer1_batches(const Layer1Calls& calls,
                                                         const std::vector<Layer1Batch>& batches,
                                                         const fs::path& cache_dir,
                                                         const std::optional<fs::path>& dump_dir,
                                                         const BatchContext& context, std::vector<UsageRecord>& usage,
                                                         std::string_view phase);

// ---- quality gate and recovery ----------------------------------------------------------------

bool layer1_is_dirty(const core::Json& report);
// Dirty for a reason other than unknown speakers alone.
bool layer1_degradation_dirty(const core::Json& report);
std::string layer1_quality_summary(const core::Json& report);
bool needs_targeted_recovery(const core::Json& annotation);

std::vector<Layer1Batch> build_recovery_batches(const std::vector<core::Json>& rows, const fs::path& keyframes,
                                                const std::vector<core::Json>& annotations, double max_duration_s,
                                                std::size_t max_shots, std::size_t max_dialogues);
std::vector<Layer1Batch> build_targeted_recovery_batches(const std::vector<core::Json>& rows,
                                                         const fs::path& keyframes,
                                                         const std::vector<core::Json>& annotations,
                                                         const std::vector<core::Json>& characters);

// Recovered entries replace the current ones in place; the three documents are rewritten.
core::Result<Layer1Outputs> merge_recovered_annotations(const fs::path& work_dir,
                                                        const std::vector<core::Json>& current,
                                                        const std::vector<core::Json>& recovered);

struct RecoveryPlan {
    std::uint64_t shots = 0;
    std::uint64_t scenes = 0;
    std::uint64_t script_segments = 1;
};
RecoveryPlan estimate_recovery_plan(const std::vector<core::Json>& rows, const std::vector<core::Json>& annotations);

struct NoBudget {};
using BudgetAnswer = std::variant<NoBudget, llm::RecoveryBudget, std::string>;
BudgetAnswer query_recovery_budget(const llm::LlmClient& client, const RecoveryPlan& plan);

struct RecoveryInput {
    const fs::path* work_dir = nullptr;
    const std::vector<core::Json>* rows = nullptr;
    fs::path keyframes;
    const std::vector<core::Json>* characters = nullptr;
    const Layer1Calls* calls = nullptr;
    const BatchContext* context = nullptr;
    std::vector<UsageRecord>* usage = nullptr;
};
// The decision after the primary pass; leaves the final documents in place or fails the stage.
core::Status run_layer1_recovery(const RecoveryInput& input, Layer1Outputs& outputs);

}  // namespace velmora::cli
