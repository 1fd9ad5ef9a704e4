/*
 * Cuts shot rows into batches, has an LLM annotate them on worker threads, and returns one flat
 * list of annotations in batch order. A worker first tries its batch's cache file, then sends at
 * most two requests, and finally builds a degraded answer from the input. Batches run in waves:
 * every thread of a wave is joined before the results are merged, because the short-context repair
 * needs the annotations of earlier batches. Errors and exceptions inside a worker end up in its
 * slot, and the first bad slot in batch order ends the run.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/stages/layer1.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/pipeline/annotate/annotate.hpp"

namespace velmora::cli {

using core::Json;

namespace {

// A missing or non-numeric value counts as 0.0, so a row without a duration adds nothing towards
// the batch's time limit.
double number_or_zero(const Json& row, const char* key) {
    if (!row.is_object()) return 0.0;
    const auto it = row.find(key);
    return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::size_t line_count(const Json& row) {
    if (!row.is_object()) return 0;
    const auto it = row.find("dialogues");
    return it != row.end() && it->is_array() ? it->size() : 0;
}

Json as_array(const std::vector<Json>& items) { return Json(items); }

std::string repair_warning(std::size_t repaired) { return fmt::format("短指令空上下文修复: {} 个 shot", repaired); }

// The short-command repair against the given earlier annotations; replaces the list when it
// repaired anything.
std::size_t apply_short_context_repair(const std::vector<Json>& previous, const Layer1Batch& batch,
                                       std::vector<Json>& annotations) {
    // The batch's shots are passed beside its annotations, and callers validate only after this
    // step, so the report describes the repaired list.
    auto repair = pipeline::repair_short_command_context(previous, batch.shots, annotations);
    if (repair.repaired == 0) return 0;
    annotations = std::move(repair.annotations);
    core::print_line(
        fmt::format("[layer1/native] batch {} short-context repaired={} shots", batch.batch_index + 1, repair.repaired));
    return repair.repaired;
}

// The index is padded to three digits: 7 gives batch_007.json. Two runs that share a directory
// also share these names, and only the stored key tells their contents apart.
fs::path cache_file(const fs::path& cache_dir, std::size_t index) {
    return cache_dir / fmt::format("batch_{:03}.json", index);
}

std::string string_or(const Json& doc, const char* key, std::string_view fallback) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Only a boolean true counts; a missing flag or one of another type reads as not degraded.
bool any_degraded(const std::vector<Json>& annotations) {
    for (const auto& a : annotations) {
        if (!a.is_object()) continue;
        const auto it = a.find("_degraded");
        if (it != a.end() && it->is_boolean() && it->get<bool>()) return true;
    }
    return false;
}

// Raw dumps are a debugging aid, so a failure to create the directory or write the file is only a
// warning and the batch goes on.
void dump_raw(const std::optional<fs::path>& dump_dir, std::size_t index, std::size_t attempt, const std::string& text) {
    if (!dump_dir) return;
    const fs::path path = *dump_dir / fmt::format("batch_{:03}.attempt{}.raw.txt", index, attempt);
    std::error_code ec;
    fs::create_directories(*dump_dir, ec);
    core::Status ok = ec ? core::Status(core::fail(core::VelmoraError::from_error_code(*dump_dir, ec)))
                         : core::atomic_write(path, text);
    if (!ok) core::eprint_line(fmt::format("warning: layer1 raw dump failed ({}): {}", path_text(path), ok.error().display()));
}

// Produces one batch's annotations and report. An unexpected value means the batch could not be
// processed at all; an answer that merely fails validation still comes back as a result, with
// report.ok false for the caller to check.
std::expected<BatchResult, std::string> worker_body(const WorkerInput& in) {
    const Layer1Calls& calls = *in.calls;
    const Layer1Batch& batch = *in.batch;
    const std::vector<Json>& previous = *in.previous;
    const std::size_t index = batch.batch_index;
    const std::string key = pipeline::annotate_cache_key(calls.system_prompt, batch, *in.context);
    const fs::path cache_path = cache_file(in.cache_dir, index);

    // A read error ends the batch here, while an empty result or a document that is not an object
    // falls through to a fresh request.
    auto cached = core::read_json_optional(cache_path);
    if (!cached) return std::unexpected(cached.error().display());
    if (*cached && (*cached)->is_object()) {
        const Json& doc = **cached;
        const auto stored_key = doc.find("cache_key");
        // The stored key must equal the one computed from the current prompt, batch and context.
        // On a mismatch the batch is asked again, and a clean answer overwrites the file.
        if (stored_key != doc.end() && stored_key->is_string() && stored_key->get<std::string>() == key) {
            BatchResult result;
            if (const auto it = doc.find("annotations"); it != doc.end() && it->is_array())
                result.annotations.assign(it->begin(), it->end());
            pipeline::assign_dialogue_ids(result.annotations);
            // The key is not computed from the previous annotations, so the repair runs again on a
            // hit, against the list given this time. The report is likewise rebuilt rather than
            // read from the file.
            const std::size_t repaired = apply_short_context_repair(previous, batch, result.annotations);
            result.report = contracts::validate_annotation_output(batch.shots, as_array(result.annotations));
            if (repaired) result.report.warnings.push_back(repair_warning(repaired));
            core::print_line(fmt::format("[layer1/native] cache hit batch_{:03} ({}/{})", index,
                                         string_or(doc, "provider", "unknown-provider"),
                                         string_or(doc, "model", "unknown-model")));
            return result;
        }
    }

    auto content = pipeline::build_annotate_batch_content(batch, *in.context);
    if (!content) return std::unexpected(content.error().display());
    // Reserves the estimated input plus the full output allowance: an estimate of 3000 with
    // max_tokens 1000 reserves 4000.
    const std::uint64_t reservation =
        pipeline::estimate_request_tokens(calls.system_prompt, *content, calls.provider) + calls.max_tokens;

    llm::ChatRequest request;
    request.model = calls.model;
    request.messages = {{"system", Json(calls.system_prompt)}, {"user", as_array(*content)}};
    request.fallback_model = calls.fallback_model;
    request.task = "annotate-shot";
    request.estimated_tokens = reservation;
    request.max_tokens = calls.max_tokens;
    llm::RetryPolicy policy = llm::provider_retry_policy(calls.provider);
    // The lower bound of 1 keeps a setting of 0 from becoming the downgrade threshold.
    policy.downgrade_after = std::max<std::uint64_t>(core::env_u32_or("PELLIX_ANNOTATE_RATE_LIMIT_FALLBACK_AFTER", 2), 1);

    BatchResult result;
    std::vector<std::string> reasons;
    bool succeeded = false;
    std::size_t attempts = 0;
    constexpr std::string_view kLabels[] = {"primary", "retry"};
    // Both rounds send the same request; the second runs only if the first answer could not be
    // parsed or failed validation. A failed call is different: it returns at once, with neither a
    // second round nor a degraded answer.
    for (std::string_view label : kLabels) {
        ++attempts;
        auto outcome = llm::call_with_shared_throttle(*calls.client, request, policy, calls.throttle);
        if (!outcome) return std::unexpected(outcome.error().display());
        // Recorded before the answer is parsed, so a rejected answer still counts in the usage.
        result.usage.push_back(llm_usage_record(kAnnotateUsage.layer, calls.provider, calls.model, *outcome));
        const std::string& text = outcome->response.content;
        dump_raw(in.dump_dir, index, attempts, text);

        std::optional<std::string> parse_failure;
        std::vector<Json> annotations;
        if (auto parsed = pipeline::parse_annotate_response(text)) {
            annotations = std::move(*parsed);
        } else {
            const std::string why = parsed.error().display();
            core::eprint_line(fmt::format("[layer1/native] batch_{:03} {} parse failed: {}", index, label, why));
            core::eprint_line(fmt::format("[layer1/native] raw LLM response (first 2000 chars): {}",
                                          core::truncate_chars(text, 2000)));
            parse_failure = fmt::format("JSON 解析失败: {}", why);
        }
        // After a parse failure the list is empty but still passes through these steps, which
        // leaves a matching result and report for the fallback below.
        annotations = pipeline::spread_unsplit_answers(batch.shots, annotations);
        if (const std::size_t changed = pipeline::assign_dialogue_ids(annotations))
            core::print_line(fmt::format("[layer1/native] batch_{:03} 台词编号按「第几镜第几句」改正 {} 条", index, changed));
        const std::size_t repaired = apply_short_context_repair(previous, batch, annotations);
        auto report = contracts::validate_annotation_output(batch.shots, as_array(annotations));
        if (repaired) report.warnings.push_back(repair_warning(repaired));
        // Kept even when the attempt is rejected, because the degraded build starts from the last
        // attempt's annotations.
        result.annotations = std::move(annotations);
        result.report = std::move(report);
        // The parse failure is tested separately, so an unreadable answer cannot pass even if the
        // empty list happens to validate.
        if (!parse_failure && result.report.ok) {
            if (attempts > 1)
                result.report.warnings.push_back(
                    fmt::format("layer1 重试成功: attempts={}, 首发失败: {}", attempts, fmt::join(reasons, " | ")));
            succeeded = true;
            break;
        }
        // Adds one reason per rejected attempt, and a parse failure takes precedence over
        // validation errors.
        reasons.push_back(parse_failure ? *parse_failure
                                        : fmt::format("校验失败：{}", fmt::join(result.report.errors, "; ")));
    }

    if (!succeeded) {
        std::vector<Json> degraded = pipeline::build_degraded_annotations(batch.shots, result.annotations);
        const std::size_t repaired = apply_short_context_repair(previous, batch, degraded);
        // This replaces the report of the last attempt, so the warnings have to be added after it.
        // Usage from both attempts stays in the result.
        result.report = contracts::validate_annotation_output(batch.shots, as_array(degraded));
        result.report.warnings.push_back("已启用降级方案：dialogue 字段从输入直接复制（绕过 LLM）");
        result.report.warnings.push_back(
            fmt::format("layer1 重试后仍失败: attempts={}, 原因: {}", attempts, fmt::join(reasons, " | ")));
        if (repaired) result.report.warnings.push_back(repair_warning(repaired));
        result.annotations = std::move(degraded);
    }
    // Also reached when the second attempt succeeded; the reasons then hold just the first
    // failure.
    if (attempts > 1)
        core::eprint_line(
            fmt::format("[layer1/native] batch_{:03} attempts={} 失败原因: {}", index, attempts, fmt::join(reasons, " | ")));

    // Only a valid result without degraded shots is cached. Storing a degraded one would make
    // later runs hit the cache instead of asking the model again.
    if (result.report.ok) {
        if (any_degraded(result.annotations)) {
            core::eprint_line(fmt::format("[layer1/native] batch_{:03} 降级不入缓存", index));
        } else {
            const Json stats = contracts::annotation_report_to_json(result.report)["stats"];
            const Json doc{{"annotations", as_array(result.annotations)},
                           {"cache_key", key},
                           {"model", calls.model},
                           {"provider", calls.provider},
                           {"stats", stats}};
            // A failed cache write fails the whole batch, although its annotations are ready.
            if (auto ok = core::atomic_write_json(cache_path, doc); !ok) return std::unexpected(ok.error().display());
        }
    }
    return result;
}

using WorkerOutcome = std::expected<BatchResult, std::string>;

// A worker never lets an exception out: it becomes the batch's error.
void layer1_worker_thread(const WorkerInput& input, WorkerOutcome& slot) {
    try {
        slot = worker_body(input);
    } catch (...) {
        slot = std::unexpected(std::string(kLayer1WorkerPanicked));
    }
}

}  // namespace

// Fills batches greedily in row order and closes the current one before a row that would exceed a
// limit. With max_dialogues 20 and rows of 12, 6 and 5 lines, the first two share a batch (18) and
// the third starts another, since 23 is over 20. A total equal to the limit still fits.
std::vector<Layer1Batch> split_annotation_batches(const std::vector<Json>& rows, const fs::path& keyframes,
                                                  double max_duration_s, std::size_t max_shots,
                                                  std::size_t max_dialogues) {
    std::vector<Layer1Batch> batches;
    Layer1Batch current;
    double duration = 0.0;
    std::size_t lines = 0;
    auto close = [&] {
        current.keyframes_dir = keyframes;
        // Taken before the push, so indexes start at 0 and match positions in the returned list.
        current.batch_index = batches.size();
        batches.push_back(std::move(current));
        current = Layer1Batch{};
        duration = 0.0;
        lines = 0;
    };
    for (const auto& row : rows) {
        const double d = number_or_zero(row, "duration");
        const std::size_t n = line_count(row);
        // The emptiness test lets a single row that exceeds a limit form its own batch; without it
        // an empty batch would be closed first.
        if (!current.shots.empty() &&
            (lines + n > max_dialogues || duration + d > max_duration_s || current.shots.size() >= max_shots))
            close();
        current.shots.push_back(row);
        duration += d;
        lines += n;
    }
    if (!current.shots.empty()) close();
    return batches;
}

// Runs one batch on the calling thread, with the same conversion of exceptions into errors as the
// threaded path.
std::expected<BatchResult, std::string> annotate_batch_worker(const WorkerInput& input) {
    WorkerOutcome slot = std::unexpected(std::string(kLayer1WorkerPanicked));
    layer1_worker_thread(input, slot);
    return slot;
}

core::Result<std::vector<Json>> run_layer1_batches(const Layer1Calls& calls, const std::vector<Layer1Batch>& batches,
                                                   const fs::path& cache_dir, const std::optional<fs::path>& dump_dir,
                                                   const BatchContext& context, std::vector<UsageRecord>& usage,
                                                   std::string_view phase) {
    // A concurrency of 0 becomes 1. Ten batches with four workers run as waves of 4, 4 and 2.
    const std::size_t workers = std::clamp<std::size_t>(calls.concurrency, 1, kMaxBatchConcurrency);
    std::vector<Json> accumulated;
    const std::vector<Json> none;
    for (std::size_t start = 0; start < batches.size(); start += workers) {
        const std::size_t count = std::min(workers, batches.size() - start);
        // A lone worker can read the accumulated list, which changes only after the join. Parallel
        // workers get an empty list, since their direct predecessors may still be running; their
        // repair against real history happens in the merge loop.
        const std::vector<Json>& previous = workers == 1 ? accumulated : none;
        // Both vectors get their final size here and outlive the threads, which hold references to
        // their elements. Resizing them while threads run would leave those references dangling.
        std::vector<WorkerInput> inputs(count);
        std::vector<WorkerOutcome> slots(count, std::unexpected(std::string(kLayer1WorkerPanicked)));
        {
            std::vector<std::jthread> threads;
            threads.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                inputs[i] = WorkerInput{&calls, &batches[start + i], &previous, cache_dir, &context, dump_dir};
                try {
                    threads.emplace_back(layer1_worker_thread, std::cref(inputs[i]), std::ref(slots[i]));
                } catch (const std::exception& e) {
                    threads.clear();  // joins the ones already running
                    return core::fail_message(fmt::format("layer1 worker thread could not start: {}", e.what()));
                }
            }
        }  // joined here, in batch order
        // All slots are checked before any is merged, so the loop below can dereference them
        // freely.
        for (std::size_t i = 0; i < count; ++i) {
            if (!slots[i])
                return core::fail_message(fmt::format("native annotate {} batch {} failed: {}", phase,
                                                      batches[start + i].batch_index, slots[i].error()));
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Layer1Batch& batch = batches[start + i];
            BatchResult& result = *slots[i];
            for (auto& record : result.usage) usage.push_back(std::move(record));
            // Runs in batch order, so each batch sees the finished annotations of all batches
            // before it, including those from its own wave.
            if (const std::size_t repaired = apply_short_context_repair(accumulated, batch, result.annotations)) {
                auto report = contracts::validate_annotation_output(batch.shots, as_array(result.annotations));
                // The fresh report knows nothing of the worker's warnings, so they are carried
                // over before it replaces the old one.
                for (auto& w : result.report.warnings) report.warnings.push_back(std::move(w));
                report.warnings.push_back(repair_warning(repaired));
                result.report = std::move(report);
            }
            // Degraded answers face this check too: a fallback that does not validate stops the
            // run.
            if (!result.report.ok)
                return core::fail_message(fmt::format("native annotate {} batch {} failed: {}", phase,
                                                      batch.batch_index, fmt::join(result.report.errors, "; ")));
            for (auto& a : result.annotations) {
                // Entries that are not objects cannot take the tags and are appended as they are.
                if (a.is_object()) {
                    a["_batch_index"] = batch.batch_index;
                    a["_batch_phase"] = std::string(phase);
                }
                accumulated.push_back(std::move(a));
            }
            core::print_line(fmt::format("[layer1/native] {} batch {}/{} ok ({} shots)", phase, batch.batch_index + 1,
                                         batches.size(), batch.shots.size()));
        }
    }
    return accumulated;
}

}  // namespace velmora::cli
