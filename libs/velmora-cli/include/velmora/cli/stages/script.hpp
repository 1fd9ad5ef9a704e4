#pragma once
// Layer 2: the screenplay-style script written by a model chunk by chunk. The first pass runs the
// chunk requests on worker threads in waves over a shared throttle and a chunk cache; validation,
// repairs, retries and every file write then run one chunk at a time on the command's thread.
// `run_script_native` is the handler of `script`; `run_generate` (the layer-2 bundle) calls it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/cli/program/args.hpp"
#include "velmora/cli/program/stage_usage.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/llm/throttle.hpp"
#include "velmora/pipeline/script/plan.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;

inline constexpr std::string_view kScriptWorkerPanicked = "script chunk worker panicked";
inline constexpr std::string_view kScriptUsageLockPoisoned = "script usage record lock poisoned";
inline constexpr std::string_view kScriptThrottleLockPoisoned = "script throttle lock poisoned";
inline constexpr std::string_view kNoScriptChunks = "no script chunks could be built from annotations";
inline constexpr std::string_view kScriptValidationFailed =
    "native script validation failed; formal script was not overwritten";
inline constexpr std::string_view kScriptRunReportFile = "_script_validation_report.json";

// The usage records of one run, shared by the chunk workers. A holder that leaves by an exception
// poisons it, as a crashed worker would, and every later use fails.
class SharedUsageRecords {
public:
    core::Status append(UsageRecord record);
    core::Result<std::vector<UsageRecord>> snapshot() const;
    // Runs `f` with the lock held; an exception out of `f` poisons the list and is rethrown.
    void with_lock(const std::function<void(std::vector<UsageRecord>&)>& f);
    bool poisoned() const;

private:
    mutable std::mutex mu_;
    std::vector<UsageRecord> records_;
    bool poisoned_ = false;
};

// What every chunk call of a run needs; the plan is read-only and outlives the run.
struct ScriptChunkContext {
    const llm::LlmClient* client = nullptr;
    std::string provider;
    std::string model;
    std::string fallback_model;
    std::uint32_t max_tokens = 16384;
    std::string system_prompt;  // empty with the gateway client
    const pipeline::ScriptGenerationPlan* plan = nullptr;
    std::vector<std::uint32_t> scene_starts;  // per chunk
    std::uint32_t episode = 1;
    std::shared_ptr<llm::SharedThrottle> throttle;
    std::shared_ptr<SharedUsageRecords> usage;
};

// 1 plus the scenes of all earlier chunks, per chunk.
std::vector<std::uint32_t> chunk_scene_starts(const std::vector<pipeline::ScriptChunk>& chunks);

// ceil(chars(system)/3) + max_tokens + ceil(chars(user)/3), saturating.
std::uint64_t script_chunk_token_estimate(std::string_view system_prompt, std::string_view user_message,
                                          std::uint32_t max_tokens);

// Label = provider, 4 attempts, 30 s base delay, 1800 s throttle wait, the fallback model after
// 2 rate-limit replies unless the provider is exactly "gemini".
llm::RetryPolicy script_chunk_retry_policy(std::string_view provider);

// One chunk's text: from the cache file chunk_{:03}.md unless `regenerate`, else from the model
// (the reply cleaned, then cached). An unreadable cache file is reported and regenerated.
core::Result<std::string> generate_script_chunk(const ScriptChunkContext& context, const fs::path& cache_dir,
                                                std::size_t chunk_index, bool regenerate,
                                                const std::optional<std::string>& retry_context = std::nullopt);

using ScriptChunkWorker = std::function<core::Result<std::string>(std::size_t chunk_index)>;
using ScriptChunkResults = std::vector<std::pair<std::size_t, std::string>>;

// One wave: a thread per chunk index in [first, end), all ended before this returns; results in
// chunk order, or the first error in chunk order ("script chunk worker panicked" for a thread
// that threw).
core::Result<ScriptChunkResults> run_script_chunk_workers(const ScriptChunkWorker& worker, std::size_t first,
                                                          std::size_t end);
core::Result<ScriptChunkResults> run_script_chunk_workers(const ScriptChunkContext& context, const fs::path& cache_dir,
                                                          std::size_t first, std::size_t end);

// min(chunks, max(1, PELLIX_SCRIPT_CONCURRENCY default 3)).
std::size_t script_concurrency(std::size_t chunk_count);

// The first pass: waves of `concurrency` chunks, the done lines printed after each wave in chunk
// order. `scene_counts` gives the scenes of each chunk for those lines.
core::Result<std::vector<std::string>> run_script_first_pass(const ScriptChunkWorker& worker,
                                                             const std::vector<std::size_t>& scene_counts,
                                                             std::size_t concurrency);

// Prints a "tamper restored" line per record and appends its restore row.
void script_lines_to_json(const std::vector<contracts::TamperRestoreRecord>& records, std::size_t chunk_index,
                          std::vector<core::Json>& rows);
// The non-empty shot ids, sorted by bytes, each once.
std::vector<std::string> sorted_unique_strings(const std::vector<contracts::SourceDialogue>& records);

// Nothing when no model call was made.
core::Result<std::optional<fs::path>> write_script_usage(const fs::path& work_dir, const SharedUsageRecords& usage,
                                                         llm::SharedThrottle& throttle, double elapsed_seconds);

// ---- validation steps -------------------------------------------------------------------------

struct ChunkCandidate {
    std::string text;
    contracts::ChunkValidationReport report;
};

// Restores altered dialogue lines and adopts the result only when re-validation leaves nothing
// missing or hallucinated; returns the adopted records (empty when nothing was adopted).
std::vector<contracts::TamperRestoreRecord> apply_chunk_tamper_restore(ChunkCandidate& candidate,
                                                                       contracts::JsonList annotations,
                                                                       const contracts::SpeakerSet& known,
                                                                       std::size_t chunk_index);

// Whether a regenerated attempt replaces the best so far. A NaN recall never wins.
bool retry_attempt_wins(const contracts::ChunkValidationReport& attempt, const contracts::ChunkValidationReport& best);

// How a run ends: A clean success, B some chunk failed, C every chunk passed but the whole
// script did not.
enum class ScriptBranch { Clean, Partial, WholeFailed };
ScriptBranch script_branch(bool full_report_ok, bool any_chunk_failed);

// ---- records ----------------------------------------------------------------------------------

// Writes `bytes` to <folder>/<name><ext>, or to the first of <name>_01<ext>, <name>_02<ext>… not
// taken. The name is claimed in one step: a file another run wrote meanwhile keeps its name.
core::Result<fs::path> write_free_candidate(const fs::path& folder, std::string_view name, std::string_view ext,
                                            std::string_view bytes);

core::Result<fs::path> write_script_candidate(const fs::path& work_dir, std::string_view text, std::string_view label);
core::Result<fs::path> write_failed_chunk_report(const fs::path& work_dir, std::size_t chunk_index,
                                                 std::string_view best_text, contracts::JsonList annotations,
                                                 const contracts::ChunkValidationReport& report);
core::Result<fs::path> write_patched_chunk_candidate(const fs::path& work_dir, std::size_t chunk_index,
                                                     std::string_view text);
std::string failed_chunk_report_text(std::size_t chunk_index, std::string_view best_text,
                                     contracts::JsonList annotations, const contracts::ChunkValidationReport& report);

// A validator record as a JSON map (sorted keys).
core::Json sorted_json(const core::OrderedJson& value);

// ---- the command --------------------------------------------------------------------------------

// The work directory joined with its default script file name.
fs::path default_script_path(const fs::path& work_dir);

// --episode, else episode_offsets.json's "episodes" when a whole number below 2^32, else 1.
std::uint32_t script_episode_number(const fs::path& work_dir, std::optional<std::uint32_t> option);

}  // namespace velmora::cli
