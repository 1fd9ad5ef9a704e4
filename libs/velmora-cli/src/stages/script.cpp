// The layer-2 script command: plan, first pass on worker threads, per-chunk validation with
// repairs and retries, whole-script validation, run report, and the formal script only when the
// result can stand.
#include "velmora/cli/stages/script.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <set>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/cli/stages/speaker_resolve.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/pipeline/render/asr_notes.hpp"
#include "velmora/pipeline/render/render.hpp"
#include "velmora/pipeline/script/cache_key.hpp"

namespace velmora::cli {

using core::Json;
using contracts::ChunkValidationReport;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The separator goes between parts only, so an empty list gives an empty string and a single part
// comes back unchanged.
std::string join_texts(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Prints zero-based indices as they are, so {0, 2} becomes "[0, 2]". The per-chunk progress lines
// print i + 1 instead, so index 2 here is chunk 3 there.
std::string index_list(const std::vector<std::size_t>& indices) {
    std::string out = "[";
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(indices[i]);
    }
    return out + "]";
}

// Describes the best candidate after the attempt was judged, not the attempt itself. If the
// attempt lost, the row repeats the earlier best recall.
Json retry_entry(std::size_t chunk_index, std::size_t attempt, const ChunkValidationReport& best) {
    return Json{{"attempt", attempt},
                {"best_so_far_recall", best.recall},
                {"chunk_index", chunk_index},
                {"ok_after_retry", best.ok}};
}

}  // namespace

fs::path default_script_path(const fs::path& work_dir) {
    return work_dir / fs::path(pipeline::default_script_filename(work_dir));
}

// An explicit option is returned as given. Otherwise the number comes from "episodes" in
// episode_offsets.json, and a missing or unreadable file, a missing key, a fraction, a negative or
// a value above 4294967295 all lead to the default instead of an error.
std::uint32_t script_episode_number(const fs::path& work_dir, std::optional<std::uint32_t> option) {
    if (option) return *option;
    auto doc = core::read_json_optional(work_dir / "episode_offsets.json");
    if (!doc || !*doc || !(*doc)->is_object()) return pipeline::DEFAULT_EPISODE_NUMBER;
    const auto it = (*doc)->find("episodes");
    if (it == (*doc)->end()) return pipeline::DEFAULT_EPISODE_NUMBER;
    // Unsigned must be tested first, because is_number_integer is true for unsigned values as
    // well. Reading a very large unsigned value as int64 could turn it negative.
    if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        if (n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
    } else if (it->is_number_integer()) {
        const auto n = it->get<std::int64_t>();
        if (n >= 0 && n <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(n);
    }
    return pipeline::DEFAULT_EPISODE_NUMBER;
}

// Tries to repair altered dialogues and keeps the repair only if the new text validates with
// nothing missing and nothing hallucinated. Otherwise the candidate stays untouched and the list
// is empty. The caller must have filled candidate.report first, since the repair works from it.
std::vector<contracts::TamperRestoreRecord> apply_chunk_tamper_restore(ChunkCandidate& candidate,
                                                                       contracts::JsonList annotations,
                                                                       const contracts::SpeakerSet& known,
                                                                       std::size_t chunk_index) {
    auto restored = contracts::restore_tampered_dialogues(candidate.text, candidate.report);
    if (!restored) return {};
    auto report = contracts::validate_chunk(restored->text, annotations, &known, chunk_index, std::nullopt);
    // Checks two counts, not ok, so an accepted repair can still fail for another reason, such as
    // garbage lines. One hallucinated line left after the repair is enough to reject it.
    if (report.missing_count != 0 || report.hallucinated_count != 0) return {};
    // Text and report are replaced together, because later decisions read the report as a
    // description of exactly this text.
    candidate.text = std::move(restored->text);
    candidate.report = std::move(report);
    return std::move(restored->records);
}

// Decides whether a retry replaces the best candidate so far. Ties go to the existing one: equal
// counts with equal recall return false.
bool retry_attempt_wins(const ChunkValidationReport& attempt, const ChunkValidationReport& best) {
    // Comes before the ok test, so an attempt without a usable recall is refused even if it is
    // marked ok. If the best recall is NaN, the comparisons below are false and only an ok attempt
    // can win.
    if (std::isnan(attempt.recall)) return false;
    if (attempt.ok) return true;
    // Higher recall wins only if none of the three defect counts got worse. With equal counts,
    // 0.95 beats 0.90; with one more leaked line, it does not win here.
    if (attempt.garbage_count <= best.garbage_count && attempt.forbidden_speaker_count <= best.forbidden_speaker_count &&
        attempt.meta_leak_count <= best.meta_leak_count && attempt.recall > best.recall)
        return true;
    // Fewer garbage lines are enough if recall does not drop. Going from 1 to 0 at an unchanged
    // recall of 0.90 wins, though the rule above needs a strict gain.
    return attempt.garbage_count < best.garbage_count && attempt.recall >= best.recall;
}

// Threads are used for the first pass only. Validation, repairs and retries then run chunk by
// chunk in index order on this thread, which is why the result lists below need no locking and
// stay in script order.
Status run_script_native(ScriptNativeArgs args) {
    const auto started = std::chrono::steady_clock::now();
    const fs::path& work = args.work_dir;

    auto layout = config::discover_project_layout();
    if (!layout) return core::fail(std::move(layout.error()));
    if (auto ok = load_engine_env(layout->root); !ok) return ok;
    auto_run_speaker_resolver(work);

    ScriptChunkContext context;
    context.provider = core::env_string_or("PELLIX_LAYER2_PROVIDER", "gemini");
    if (!llm::throttle_preset(context.provider, "safe"))
        return core::fail_message(fmt::format("no throttle presets for provider \"{}\"", context.provider));
    auto client = llm::llm_client_for_provider(context.provider);
    if (!client) return core::fail_message(client.error().display());
    // The context holds plain pointers to the local client and, further down, the local plan. Both
    // must outlive each use of the context, so it must not be kept beyond this function.
    context.client = &*client;
    // The prompt file is needed only for a client that is not a gateway. For a gateway the system
    // prompt stays as constructed and a missing file does no harm.
    if (!client->is_gateway()) {
        auto prompt = core::read_text_file(layout->resource_root / "prompts" / "script_gen.md");
        if (!prompt) return core::fail(std::move(prompt.error()));
        context.system_prompt = std::move(*prompt);
    }

    pipeline::ScriptPlanOptions limits;
    // A command argument wins over the env setting, which wins over the built-in limit. The limits
    // affect how the plan is cut, so they must be settled before it is loaded.
    limits.shots_per_chunk = args.shots_per_chunk.value_or(
        core::env_usize_or("PELLIX_SCRIPT_CHUNK_MAX_SHOTS", pipeline::kDefaultScriptChunkMaxShots));
    limits.max_dialogues_per_chunk = args.dialogues_per_chunk.value_or(
        core::env_usize_or("PELLIX_SCRIPT_CHUNK_MAX_DIALOGUES", pipeline::kDefaultScriptChunkMaxDialogues));
    auto plan = pipeline::load_script_plan(work, limits);
    if (!plan) return core::fail(std::move(plan.error()));
    // Stops before a cache directory is chosen or a call is made; the loops and the join below can
    // then rely on at least one chunk.
    if (plan->chunks.empty()) return core::fail_message(std::string(kNoScriptChunks));
    const std::size_t total = plan->chunks.size();

    context.model = core::env_string_or("PELLIX_SCRIPT_MODEL", "gemini-3-flash-preview");
    context.fallback_model = core::env_string_or("PELLIX_SCRIPT_MODEL_FALLBACK", "gemini-3.1-flash-lite");
    context.max_tokens = core::env_u32_or("PELLIX_SCRIPT_MAX_TOKENS", 16384);
    const std::uint64_t retries = core::env_usize_or("PELLIX_L2_VALIDATION_RETRIES", 2);
    const std::string preset = core::env_string_or("PELLIX_LAYER2_THROTTLE_PRESET", "normal");
    context.episode = script_episode_number(work, args.episode);
    context.plan = &*plan;
    context.scene_starts = chunk_scene_starts(plan->chunks);

    const fs::path script_path = args.output.value_or(default_script_path(work));
    // Computed only once the model, limits, plan and system prompt are known, as all of them are
    // inputs to the choice of directory. Moving it earlier would pass in unfinished values.
    const fs::path cache_dir =
        pipeline::script_chunk_cache_dir(work, script_path, context.model, limits.shots_per_chunk,
                                         limits.max_dialogues_per_chunk, total, plan->annotations,
                                         context.system_prompt);
    core::print_line(fmt::format("script chunk cache: {}", path_text(cache_dir)));

    auto throttle = llm::Throttle::create(context.provider, preset, std::string("layer2/script"));
    if (!throttle) return core::fail_message(throttle.error());
    // Throttle and usage records are held by shared pointers because the worker threads and the
    // later retries all go through the same two objects. The usage written at the end therefore
    // covers both phases.
    context.throttle = std::make_shared<llm::SharedThrottle>(std::move(*throttle));
    context.usage = std::make_shared<SharedUsageRecords>();

    const std::size_t concurrency = script_concurrency(total);
    core::print_line(fmt::format("script concurrency: {} ({} chunks)", concurrency, total));

    std::vector<std::size_t> scene_counts;
    for (const auto& chunk : plan->chunks) scene_counts.push_back(chunk.size());
    // Captures by reference and can run on several threads at once, so the context must not be
    // modified while the first pass is running.
    const ScriptChunkWorker worker = [&](std::size_t index) {
        return generate_script_chunk(context, cache_dir, index, false);
    };
    auto first_pass = run_script_first_pass(worker, scene_counts, concurrency);
    // A first-pass error ends the command here, before validation starts. A chunk with poor text
    // is not an error at this point and is dealt with in the loop below.
    if (!first_pass) return core::fail(std::move(first_pass.error()));

    const auto chunk_annotations = pipeline::flatten_chunk_annotations(plan->chunks);
    const contracts::SpeakerSet known(plan->known_speakers.begin(), plan->known_speakers.end());

    std::vector<std::string> final_texts;
    std::vector<ChunkValidationReport> chunk_reports;
    std::vector<std::size_t> failed;
    Json retry_rows = Json::array();
    std::vector<Json> restore_rows;
    Json patched_rows = Json::array();
    Json diagnostics = Json::array();

    for (std::size_t i = 0; i < total; ++i) {
        const contracts::JsonList annotations = chunk_annotations[i];
        ChunkCandidate best{(*first_pass)[i], {}};
        // The report must be in place before the repair on the next line, which reads it.
        best.report = contracts::validate_chunk(best.text, annotations, &known, i, std::nullopt);
        script_lines_to_json(apply_chunk_tamper_restore(best, annotations, known, i), i, restore_rows);
        // Taken after the repair, so a gain reported later is due to retries and not to restored
        // dialogues.
        const double first_recall = best.report.recall;

        // Stops at the first ok result. With 2 retries a chunk gets at most three texts, counting
        // the first pass; with 0 the first text is final. The feedback is rebuilt from the best
        // candidate each round, not from the latest attempt.
        for (std::uint64_t attempt = 1; attempt <= retries && !best.report.ok; ++attempt) {
            const std::string feedback = contracts::format_retry_context(best.report);
            auto text = generate_script_chunk(context, cache_dir, i, true, feedback);
            // A call that fails ends the whole command, unlike a text that merely fails
            // validation.
            if (!text) return core::fail(std::move(text.error()));
            ChunkCandidate next{std::move(*text), {}};
            next.report = contracts::validate_chunk(next.text, annotations, &known, i, std::nullopt);
            // Repairs made to an attempt are held apart until it wins, so the run report does not
            // list repairs from texts that were thrown away.
            std::vector<Json> attempt_rows;
            script_lines_to_json(apply_chunk_tamper_restore(next, annotations, known, i), i, attempt_rows);
            if (retry_attempt_wins(next.report, best.report)) {
                best = std::move(next);
                for (auto& row : attempt_rows) restore_rows.push_back(std::move(row));
            }
            retry_rows.push_back(retry_entry(i, attempt, best.report));
        }

        // A reference into best, valid until the report is moved away at the end of the loop body.
        // The uses of r must stay above that move.
        const auto& r = best.report;
        // A patch is tried only when missing dialogues are the sole counted defect, because
        // appending lines cannot remove garbage, forbidden speakers, leaks or hallucinations.
        if (r.garbage_count == 0 && r.forbidden_speaker_count == 0 && r.meta_leak_count == 0 && r.missing_count > 0 &&
            r.hallucinated_count == 0) {
            const std::string patched = contracts::patch_append_missing(best.text, annotations);
            if (patched != best.text) {
                const auto patched_report = contracts::validate_chunk(patched, annotations, &known, i, std::nullopt);
                // The patched text goes to its own file for a person to look at. It does not
                // replace best.text, so the chunk is still judged by its unpatched report, even if
                // patched_ok is true.
                auto path = write_patched_chunk_candidate(work, i, patched);
                if (!path) return core::fail(std::move(path.error()));
                core::print_line(fmt::format("script chunk {} patched candidate saved: {}", i + 1, path_text(*path)));
                patched_rows.push_back(Json{
                    {"chunk_index", i},
                    {"hallucinated_count", r.hallucinated_count},
                    {"missing_count", r.missing_count},
                    {"missing_ratio",
                     static_cast<double>(r.missing_count) / static_cast<double>(std::max<std::size_t>(r.source_total, 1))},
                    {"mode", "candidate_only"},
                    {"patched_ok", patched_report.ok},
                    {"patched_summary", patched_report.summary},
                    {"path", path_text(*path)}});
            }
        }

        // The failed list drives the run report, the branch choice and the failure markers below.
        // The best text is still kept, so final_texts has an entry at each chunk index.
        if (!r.ok) {
            failed.push_back(i);
            auto path = write_failed_chunk_report(work, i, best.text, annotations, r);
            if (!path) return core::fail(std::move(path.error()));
            diagnostics.push_back(Json{{"chunk_index", i}, {"path", path_text(*path)}});
            if (r.recall > first_recall)
                core::print_line(fmt::format("script chunk {} kept best candidate (recall {}% -> {}%)", i + 1,
                                             core::format_fixed(first_recall * 100.0, 0),
                                             core::format_fixed(r.recall * 100.0, 0)));
        }

        const fs::path native = work / pipeline::kScriptChunkCacheDir / "native" / pipeline::script_chunk_file_name(i);
        // Written for failed chunks as well; the ok flag in the line printed next tells them
        // apart.
        if (auto ok = core::atomic_write(native, best.text); !ok) return ok;
        core::print_line(fmt::format("script chunk {}/{} validated ({} scenes, starts 场{}-{}, ok={})", i + 1, total,
                                     scene_counts[i], context.episode, context.scene_starts[i],
                                     r.ok ? "true" : "false"));
        final_texts.push_back(std::move(best.text));
        chunk_reports.push_back(std::move(best.report));
    }

    const std::string full_text = join_texts(final_texts, "\n\n");
    const auto sources = contracts::extract_source_dialogues(plan->annotations);
    // Checks the joined text against the dialogues of the whole plan. This is separate from the
    // chunk results, so the full text can pass while a chunk has failed.
    const auto full = contracts::validate_dialogues(sources, full_text, &known, std::nullopt);

    // Done before the run report because the report names the usage file. If the write fails, the
    // path stays empty, the report holds null and the run continues.
    std::optional<fs::path> usage_path;
    if (auto written = write_script_usage(work, *context.usage, *context.throttle, seconds_since(started)); !written)
        core::eprint_line(fmt::format("[layer2/script] warning: usage write failed: {}", written.error().display()));
    else
        usage_path = *written;

    Json chunk_report_rows = Json::array();
    for (const auto& report : chunk_reports) chunk_report_rows.push_back(sorted_json(contracts::chunk_report_to_json(report)));
    // "ok" requires both the whole-script check and no failed chunk, while
    // "requires_manual_review" looks at failed chunks alone. "auto_patched_chunks" is a constant
    // empty list, in line with patches being saved only as candidates.
    const Json run_report{
        {"auto_patched_chunks", Json::array()},
        {"chunk_reports", chunk_report_rows},
        {"failed_chunk_diagnostics", diagnostics},
        {"failed_chunk_indices", Json(failed)},
        {"full_report", sorted_json(contracts::script_report_to_json(full))},
        {"ok", full.ok && failed.empty()},
        {"patched_candidates", patched_rows},
        {"requires_manual_review", !failed.empty()},
        {"retries", retry_rows},
        {"script_usage_path", usage_path ? Json(path_text(*usage_path)) : Json(nullptr)},
        {"summary", full.summary},
        {"tamper_restores", Json(restore_rows)}};
    // Written before the branch is taken, so the report also exists for a run that ends in
    // failure.
    if (auto ok = core::atomic_write_json(work / std::string(kScriptRunReportFile), run_report); !ok) return ok;

    switch (script_branch(full.ok, !failed.empty())) {
        // The only case that writes the formal script without also saving candidates. The empty
        // set passed first means no shots are recorded as unwritten.
        case ScriptBranch::Clean: {
            if (auto ok = pipeline::write_unwritten_script_shots(work, {}); !ok) return ok;
            if (auto ok = core::atomic_write(script_path, full_text); !ok) return ok;
            core::print_line(fmt::format("script written: {}", path_text(script_path)));
            core::print_line(fmt::format("script validation: {}", full.summary));
            return {};
        }
        case ScriptBranch::Partial: {
            // Two candidates are built in chunk order. With 4 chunks and index 2 failed, partial
            // has four parts, the third being a marker built from the failed text and its report,
            // and clean has the three passed texts.
            std::vector<std::string> partial;
            std::vector<std::string> clean;
            for (std::size_t i = 0; i < total; ++i) {
                const bool chunk_failed = std::find(failed.begin(), failed.end(), i) != failed.end();
                if (chunk_failed) {
                    partial.push_back(
                        contracts::build_failure_marker(i, final_texts[i], chunk_annotations[i], &chunk_reports[i]));
                } else {
                    partial.push_back(final_texts[i]);
                    clean.push_back(final_texts[i]);
                }
            }
            auto partial_path = write_script_candidate(work, join_texts(partial, "\n\n"), "partial-success");
            if (!partial_path) return core::fail(std::move(partial_path.error()));
            auto clean_path = write_script_candidate(work, join_texts(clean, "\n\n"), "clean-passed-chunks-only");
            if (!clean_path) return core::fail(std::move(clean_path.error()));
            core::print_line(fmt::format("script candidate written: {}", path_text(*partial_path)));
            core::print_line(fmt::format("script clean candidate written: {}", path_text(*clean_path)));
            const std::size_t passed = total - failed.size();
            if (full.missing_count > 0) {
                // Duplicate ids collapse in the set, so a dialogue reported missing twice is
                // recorded once.
                const auto ids = sorted_unique_strings(full.missing_dialogues);
                const std::set<std::string> id_set(ids.begin(), ids.end());
                if (auto ok = pipeline::write_unwritten_script_shots(work, id_set); !ok) return ok;
                if (!id_set.empty())
                    if (auto csv = pipeline::write_breakdown_csv(work); !csv) return core::fail(std::move(csv.error()));
                if (auto ok = core::atomic_write(script_path, full_text); !ok) return ok;
                core::print_line(fmt::format("script partial success: {}/{} chunks passed; failed chunks {}", passed,
                                             total, index_list(failed)));
            } else {
                if (auto ok = pipeline::write_unwritten_script_shots(work, {}); !ok) return ok;
                core::print_line(fmt::format(
                    "script partial success: {}/{} chunks passed; failed chunks {}; formal script was not overwritten",
                    passed, total, index_list(failed)));
            }
            core::print_line(fmt::format("script validation: {}", full.summary));
            return {};
        }
        case ScriptBranch::WholeFailed: {
            // Clears the unwritten shots and saves the text as a candidate; script_path is not
            // written in this case. The error is returned last, after the text and its summary are
            // available to the user.
            if (auto ok = pipeline::write_unwritten_script_shots(work, {}); !ok) return ok;
            auto path = write_script_candidate(work, full_text, "native-validation-failed");
            if (!path) return core::fail(std::move(path.error()));
            core::print_line(fmt::format("script candidate written: {}", path_text(*path)));
            core::print_line(fmt::format("script validation failed: {}", full.summary));
            return core::fail_message(std::string(kScriptValidationFailed));
        }
    }
    return {};
}

}  // namespace velmora::cli
