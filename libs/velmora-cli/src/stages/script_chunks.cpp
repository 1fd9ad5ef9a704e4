// Layer-2 chunk generation: the cached model call of one chunk, the worker waves of the first
// pass, and the usage sidecar of the run.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/stages/shared_routines.hpp"
#include "velmora/cli/stages/script.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/pipeline/script/cache_key.hpp"
#include "velmora/pipeline/script/payload.hpp"

namespace velmora::cli {

using core::Json;
using core::VelmoraError;

// Once poisoned_ is set, every append is refused with the same error instead of adding to a list
// that may be half changed. Nothing here clears the flag, so it lasts for the life of the object.
core::Status SharedUsageRecords::append(UsageRecord record) {
    std::lock_guard lock(mu_);
    if (poisoned_) return core::fail_message(std::string(kScriptUsageLockPoisoned));
    records_.push_back(std::move(record));
    return {};
}

// Returns a copy taken under the lock, so the caller can work on the records while other workers
// go on appending.
core::Result<std::vector<UsageRecord>> SharedUsageRecords::snapshot() const {
    std::lock_guard lock(mu_);
    if (poisoned_) return core::fail_message(std::string(kScriptUsageLockPoisoned));
    return records_;
}

// f runs with mu_ held, so it must not call append, snapshot or poisoned on the same object: the
// mutex would be locked twice by one thread.
void SharedUsageRecords::with_lock(const std::function<void(std::vector<UsageRecord>&)>& f) {
    std::lock_guard lock(mu_);
    try {
        f(records_);
    } catch (...) {
        // f may have stopped halfway through an edit, so the list is marked unusable before the
        // exception travels on to the caller.
        poisoned_ = true;
        throw;
    }
}

bool SharedUsageRecords::poisoned() const {
    std::lock_guard lock(mu_);
    return poisoned_;
}

namespace {

// A path that is already gone counts as success, because fs::remove reports a missing file through
// its return value and not through ec.
core::Status remove_cache_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(path, ec));
    return {};
}

// Looks at the entry itself, so a dangling symlink still counts as present and gets removed. A
// status that cannot be read counts as absent.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

using WorkerSlot = core::Result<std::string>;

// An exception leaving a thread function would end the whole process, so it is turned into an
// error in the slot. Each thread writes to its own slot only, which is why no lock is needed.
void chunk_worker_thread(const ScriptChunkWorker& worker, std::size_t index, WorkerSlot& slot) {
    try {
        slot = worker(index);
    } catch (...) {
        slot = core::fail_message(std::string(kScriptWorkerPanicked));
    }
}

}  // namespace

// Gives the 1-based number of the first scene in each chunk: chunks of 3, 2 and 4 scenes yield 1,
// 4 and 6. The sum runs in 64 bits and is capped at UINT32_MAX when stored, so it cannot wrap to a
// small number.
std::vector<std::uint32_t> chunk_scene_starts(const std::vector<pipeline::ScriptChunk>& chunks) {
    std::vector<std::uint32_t> starts;
    std::uint64_t next = 1;
    for (const auto& chunk : chunks) {
        starts.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(next, UINT32_MAX)));
        next += chunk.size();
    }
    return starts;
}

// Counts the reply at its full max_tokens limit on top of both prompts, so the estimate covers a
// reply of the longest permitted length.
std::uint64_t script_chunk_token_estimate(std::string_view system_prompt, std::string_view user_message,
                                          std::uint32_t max_tokens) {
    return saturating_add(saturating_add(ceil_thirds(system_prompt), max_tokens), ceil_thirds(user_message));
}

llm::RetryPolicy script_chunk_retry_policy(std::string_view provider) {
    return llm::provider_retry_policy(provider);
}

// Returns the cached text when it can be read, otherwise asks the model and stores the cleaned
// reply. With regenerate false, a cache hit ignores retry_context and touches neither the throttle
// nor the usage records.
core::Result<std::string> generate_script_chunk(const ScriptChunkContext& context, const fs::path& cache_dir,
                                                std::size_t chunk_index, bool regenerate,
                                                const std::optional<std::string>& retry_context) {
    const fs::path cache_path = cache_dir / pipeline::script_chunk_file_name(chunk_index);
    if (regenerate) {
        // The old text goes before the model is called, so a failed regeneration leaves no
        // outdated file for a later run to pick up as a hit.
        if (exists_no_follow(cache_path))
            if (auto ok = remove_cache_file(cache_path); !ok) return core::fail(std::move(ok.error()));
    } else if (exists_no_follow(cache_path)) {
        auto cached = core::read_text_file(cache_path);
        if (cached) return std::move(*cached);
        core::eprint_line(fmt::format("[layer2/script] cache corrupted, regenerating: {}", path_text(cache_path)));
        // The entry is looked up again because it may have vanished since the read failed; if it
        // is still there and cannot be removed, the chunk fails before any model call is made.
        if (exists_no_follow(cache_path))
            if (auto ok = remove_cache_file(cache_path); !ok) return core::fail(std::move(ok.error()));
    }

    const pipeline::ScriptGenerationPlan& plan = *context.plan;
    // An index outside the plan throws here; on a worker thread chunk_worker_thread turns that
    // into the kScriptWorkerPanicked error. context.scene_starts needs an entry for the same
    // index.
    const pipeline::ScriptChunk& scenes = plan.chunks.at(chunk_index);
    const Json payload = pipeline::build_script_payload(scenes, &plan.scene_state_by_id, context.episode,
                                                        context.scene_starts.at(chunk_index), plan.known_speakers,
                                                        pipeline::readable_layer_enabled());
    const std::string user_message = pipeline::build_script_user_message(payload, retry_context);

    llm::ChatRequest request;
    request.model = context.model;
    request.fallback_model = context.fallback_model;
    request.max_tokens = context.max_tokens;
    request.task = "generate-script-ost";
    request.messages = {{"system", Json(context.system_prompt)}, {"user", Json(user_message)}};
    request.estimated_tokens = script_chunk_token_estimate(context.system_prompt, user_message, context.max_tokens);

    auto outcome = llm::call_with_shared_throttle(*context.client, request, script_chunk_retry_policy(context.provider),
                                                  context.throttle);
    if (!outcome) return core::fail_message(outcome.error().display());
    // Usage is recorded before the text is written, so a call that was made is still counted when
    // the cache write fails.
    if (auto ok = context.usage->append(
            llm_usage_record(kScriptUsage.layer, context.provider, context.model, *outcome));
        !ok)
        return core::fail(std::move(ok.error()));

    std::string text = pipeline::clean_script_chunk(outcome->response.content);
    if (auto ok = core::atomic_write(cache_path, text); !ok) return core::fail(std::move(ok.error()));
    return text;
}

// Starts one thread for each index in the half-open range from first to end and returns the texts
// in index order. The number of threads equals the size of the range, so the caller must limit it.
core::Result<ScriptChunkResults> run_script_chunk_workers(const ScriptChunkWorker& worker, std::size_t first,
                                                          std::size_t end) {
    if (end <= first) return ScriptChunkResults{};
    const std::size_t count = end - first;
    // The slots get their full size up front because threads hold references into the vector, and
    // growing it would move them. Each starts as a failure, so a slot that was never written
    // cannot pass for a result.
    std::vector<WorkerSlot> slots(count, core::fail_message(std::string(kScriptWorkerPanicked)));
    std::optional<std::string> start_failure;
    {
        std::vector<std::jthread> threads;
        threads.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads.emplace_back(chunk_worker_thread, std::cref(worker), first + i, std::ref(slots[i]));
            } catch (const std::exception& e) {
                // No more threads are started, but those already running finish before the error
                // is returned. Their results are dropped in favour of this error.
                start_failure = fmt::format("script chunk worker could not start: {}", e.what());
                break;
            }
        }
    }  // every started thread is joined here, in chunk order
    if (start_failure) return core::fail_message(*start_failure);
    ScriptChunkResults results;
    results.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The failure with the lowest index wins, whichever thread finished first, and the
        // successful texts of the range are not returned.
        if (!slots[i]) return core::fail(std::move(slots[i].error()));
        results.emplace_back(first + i, std::move(*slots[i]));
    }
    return results;
}

core::Result<ScriptChunkResults> run_script_chunk_workers(const ScriptChunkContext& context, const fs::path& cache_dir,
                                                          std::size_t first, std::size_t end) {
    // Capturing by reference works because the call below joins its threads before it returns,
    // while context and cache_dir are still alive.
    const ScriptChunkWorker worker = [&](std::size_t index) {
        return generate_script_chunk(context, cache_dir, index, false);
    };
    return run_script_chunk_workers(worker, first, end);
}

// A setting of 0 is raised to 1, and the result never exceeds the number of chunks: 2 chunks with
// a setting of 3 give 2. No chunks give 0, which run_script_first_pass raises to 1.
std::size_t script_concurrency(std::size_t chunk_count) {
    const std::uint64_t wanted = std::max<std::uint64_t>(1, core::env_usize_or("PELLIX_SCRIPT_CONCURRENCY", 3));
    return static_cast<std::size_t>(std::min<std::uint64_t>(chunk_count, wanted));
}

// Works in waves: 7 chunks at a concurrency of 3 run as 0 to 2, 3 to 5, then 6. A wave starts only
// after the whole previous one succeeded, and the first failing wave ends the pass.
core::Result<std::vector<std::string>> run_script_first_pass(const ScriptChunkWorker& worker,
                                                             const std::vector<std::size_t>& scene_counts,
                                                             std::size_t concurrency) {
    const std::size_t total = scene_counts.size();
    // A step of 0 would keep the loop below at the same index forever.
    const std::size_t wave = std::max<std::size_t>(1, concurrency);
    std::vector<std::string> texts(total);
    std::size_t done = 0;
    for (std::size_t first = 0; first < total; first += wave) {
        auto results = run_script_chunk_workers(worker, first, std::min(first + wave, total));
        if (!results) return core::fail(std::move(results.error()));
        for (auto& [index, text] : *results) {
            texts[index] = std::move(text);
            ++done;
            // Progress is printed by the calling thread after the wave has joined, so lines come
            // in chunk order and never interleave.
            core::print_line(fmt::format("  [{}/{} done] script chunk #{} generated ({} scenes)", done, total,
                                         index + 1, scene_counts[index]));
        }
    }
    return texts;
}

// Appends to rows without clearing it, so one list can collect several chunks. The printed chunk
// number starts at 1, while chunk_index in the row stays zero-based.
void script_lines_to_json(const std::vector<contracts::TamperRestoreRecord>& records, std::size_t chunk_index,
                          std::vector<Json>& rows) {
    for (const auto& r : records) {
        core::print_line(fmt::format("script chunk {} tamper restored: {} {} -> {}", chunk_index + 1, r.dialogue_id,
                                     r.before_text, r.after_text));
        rows.push_back(Json{{"after_text", r.after_text},
                            {"before_text", r.before_text},
                            {"chunk_index", chunk_index},
                            {"dialogue_id", r.dialogue_id},
                            {"line_number", r.line_number},
                            {"mode", "source_text_restore"},
                            {"shot_id", r.shot_id}});
    }
}

// Collects the shot ids, leaving out empty ones: "s2", "", "s1", "s2" becomes "s1", "s2". The sort
// has to come first because std::unique only drops equal neighbours.
std::vector<std::string> sorted_unique_strings(const std::vector<contracts::SourceDialogue>& records) {
    std::vector<std::string> ids;
    for (const auto& r : records)
        if (!r.shot_id.empty()) ids.push_back(r.shot_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

core::Result<std::optional<fs::path>> write_script_usage(const fs::path& work_dir, const SharedUsageRecords& usage,
                                                         llm::SharedThrottle& throttle, double elapsed_seconds) {
    auto records = usage.snapshot();
    if (!records) return core::fail(std::move(records.error()));
    ThrottleStats stats;
    {
        // The guard lives only in this block, so the throttle is free again before the usage file
        // is written. If the figures are not an object, stats stays empty and the file is still
        // written.
        auto guard = throttle.lock();
        if (!guard) return core::fail_message(std::string(kScriptThrottleLockPoisoned));
        const Json figures = (*guard)->stats_json();
        if (figures.is_object())
            for (const auto& [key, value] : figures.items()) stats.emplace(key, value);
    }
    return write_stage_usage(work_dir, kScriptUsage.file, std::move(*records), stats, kScriptUsage.layer,
                             elapsed_seconds);
}

}  // namespace velmora::cli
