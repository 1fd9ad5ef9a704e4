/*
 * Annotates shots in batches through a language model and stores annotations, scene state and a
 * quality report. Aligned rows are split where too long, grouped into batches, given the character
 * list and sent under one shared throttle. The results are filtered, written, read back and
 * graded, and a dirty grade starts a recovery pass with the same calls, context and usage records.
 * The outer entry then resolves speakers, which needs finished annotations and only warns on
 * failure.
 */
#include "velmora/cli/stages/layer1.hpp"

#include <fmt/format.h>

#include <chrono>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/contracts/user_characters.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/pipeline/annotate/annotate.hpp"
#include "velmora/pipeline/roster_carry/roster_carry.hpp"
#include "velmora/pipeline/scene_state/scene_state.hpp"
#include "velmora/pipeline/subtitle_filter/subtitle_filter.hpp"

namespace velmora::cli {

using core::Json;
using core::VelmoraError;

namespace {

core::Status ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(dir, ec));
    return {};
}

core::Result<std::vector<Json>> read_aligned_rows(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    // A path that cannot be examined gets the same message as a missing one. Broken JSON and a
    // wrong root type are reported separately below.
    if (ec || !fs::exists(path, ec)) return core::fail_message(fmt::format("aligned_data.json not found: {}", path_text(path)));
    auto doc = core::read_json_checked(path);
    if (!doc) return core::fail(std::move(doc.error()));
    if (!doc->is_array())
        return core::fail(core::json_shape_error(path, "expected a JSON array of shot rows, found " +
                                                           core::json_type_name(*doc)));
    return std::vector<Json>(doc->begin(), doc->end());
}

core::Status install_user_characters(const fs::path& work_dir, const Json& table) {
    const fs::path structured = work_dir / "structured_data";
    if (auto ok = ensure_dir(structured); !ok) return ok;
    const fs::path target = structured / "characters.json";
    std::error_code ec;
    // Looking at the link itself means a dangling link also counts as an existing table. A failed
    // backup returns before the write, so the old table is never replaced without a copy.
    if (fs::exists(fs::symlink_status(target, ec))) {
        auto backup = pipeline::backup_for_roster_carry(work_dir, target, "characters.json");
        if (!backup) return core::fail(std::move(backup.error()));
        core::print_line(fmt::format("existing character table backed up: {}", path_text(*backup)));
    }
    if (auto ok = core::atomic_write_json(target, table); !ok) return ok;
    core::print_line(fmt::format("character table installed: {}", path_text(target)));
    return {};
}

// Having no shots is a valid result. The annotations, scene state and quality report are still
// written, the report being computed from zero annotations, so readers find the usual files
// instead of stale or absent ones.
core::Status write_empty_outputs(const fs::path& work_dir) {
    if (auto ok = pipeline::write_shot_annotations(pipeline::shot_annotations_path(work_dir), {}); !ok) return ok;
    if (auto ok = ensure_dir(work_dir / "structured_data"); !ok) return ok;
    if (auto ok = core::atomic_write(work_dir / "structured_data" / "scene_state.json", "[]"); !ok) return ok;
    if (auto ok = core::atomic_write_json(work_dir / "layer1_quality_report.json", pipeline::layer1_quality_gate({}));
        !ok)
        return ok;
    core::print_line("[layer1/native] empty annotation output written");
    return {};
}

// Accepts either a bare array or an object with a "characters" array. Every other case, including
// unreadable JSON, gives an empty vector, which the caller takes as a signal to try its next
// location.
std::vector<Json> character_list_in(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    auto doc = core::read_json_checked(path);
    if (!doc) return {};
    const Json* list = nullptr;
    if (doc->is_array()) {
        list = &*doc;
    } else if (doc->is_object()) {
        const auto it = doc->find("characters");
        if (it != doc->end() && it->is_array()) list = &*it;
    }
    if (!list || list->empty()) return {};
    // The list pointer refers into doc, so the elements are copied out before doc is destroyed.
    return std::vector<Json>(list->begin(), list->end());
}

// A steady clock keeps the elapsed time right even if the system time is changed during a run.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The result stays between 1 and kMaxBatchConcurrency: 0 becomes 1, and a value one above the
// limit becomes the limit. The comparison happens in 64 bits, before the cast to size_t.
std::size_t read_batch_concurrency() {
    const std::uint64_t n = core::env_usize_or("PELLIX_BATCH_CONCURRENCY", 1);
    if (n == 0) return 1;
    return n > kMaxBatchConcurrency ? kMaxBatchConcurrency : static_cast<std::size_t>(n);
}

// No directory means no raw dump. The primary phase writes straight into layer1_debug and any
// other phase gets a subdirectory, so a phase called "retry" would use layer1_debug/retry and
// leave the primary dumps alone.
std::optional<fs::path> layer1_debug_dir(const fs::path& work_dir, std::string_view phase) {
    if (core::env_flag_off("PELLIX_LAYER1_RAW_DUMP", "on")) return std::nullopt;
    const fs::path base = work_dir / "layer1_debug";
    if (phase == "primary") return base;
    return base / std::string(phase);
}

std::vector<Json> load_layer1_characters(const fs::path& work_dir) {
    // The first location with a non-empty list wins and the two are never merged. An empty or
    // malformed table in structured_data therefore falls through to the one in the work directory
    // root.
    for (const fs::path& path : {work_dir / "structured_data" / "characters.json", work_dir / "characters.json"}) {
        auto list = character_list_in(path);
        if (list.empty()) continue;
        core::print_line(fmt::format("[layer1/native] characters: {} ({} items)", path_text(path), list.size()));
        return list;
    }
    return {};
}

void attach_characters_to_batches(std::vector<Layer1Batch>& batches, const std::vector<Json>& characters) {
    if (characters.empty()) return;
    // Each batch receives its own copy of the whole list, not just the characters in its shots.
    for (auto& batch : batches) batch.characters = characters;
}

core::Result<Layer1Outputs> write_layer1_outputs(const fs::path& work_dir, std::vector<Json> annotations) {
    // Filtering has to precede the write so that the stored annotations are the filtered ones.
    const auto counts = pipeline::filter_subtitle_dialogues(annotations);
    if (counts.kept + counts.moved > 0) core::print_line(pipeline::subtitle_filter_message(counts));
    const fs::path doc = pipeline::shot_annotations_path(work_dir);
    if (auto ok = pipeline::write_shot_annotations(doc, annotations); !ok) return core::fail(std::move(ok.error()));
    // This step is given only the work directory, so the annotations must already be on disk when
    // it is called.
    if (auto scene = pipeline::write_scene_state(work_dir); !scene) return core::fail(std::move(scene.error()));
    // Reading the file back makes the returned annotations and the report describe the stored
    // form, not the in-memory values from before the write.
    auto back = pipeline::read_shot_annotations(doc);
    if (!back) return core::fail(std::move(back.error()));
    Layer1Outputs out{std::move(*back), Json()};
    out.report = pipeline::layer1_quality_gate(out.annotations);
    if (auto ok = core::atomic_write_json(work_dir / "layer1_quality_report.json", out.report); !ok)
        return core::fail(std::move(ok.error()));
    return out;
}

Status run_annotate_native(AnnotateArgs args) {
    const auto started = std::chrono::steady_clock::now();
    // This refers into args, so args must not be moved from while the function still uses work.
    const fs::path& work = args.work_dir;

    // The table is checked before anything is written, so a bad one leaves the work directory
    // untouched. Installation waits until the project layout and environment have loaded as well.
    std::optional<Json> user_table;
    if (args.characters) {
        auto table = contracts::read_user_characters(*args.characters);
        if (!table) return core::fail(std::move(table.error()));
        // The file as given is installed; the check only guards against a bad table.
        auto raw = core::read_json_checked(*args.characters);
        if (!raw) return core::fail(std::move(raw.error()));
        user_table = std::move(*raw);
    }

    auto layout = config::discover_project_layout();
    if (!layout) return core::fail(std::move(layout.error()));
    if (auto ok = load_engine_env(layout->root); !ok) return ok;

    // Installing comes before load_layer1_characters, which looks in structured_data first and so
    // picks up the new table.
    if (user_table) {
        if (auto ok = install_user_characters(work, *user_table); !ok) return ok;
    }

    auto rows = read_aligned_rows(work / "structured_data" / "aligned_data.json");
    if (!rows) return core::fail(std::move(rows.error()));
    // This count is taken before splitting. The split result then replaces the rows, so the
    // batches and the recovery pass both work with split shots, and later counts can be higher.
    core::print_line(fmt::format("[layer1/native] input shots: {}", rows->size()));

    *rows = pipeline::split_long_shots(*rows, core::env_f64_or("PELLIX_SCENE_FALLBACK_SHOT_S", 60.0), 50);
    core::print_line(fmt::format("[layer1/native] after split: {} shots", rows->size()));

    const fs::path keyframes = work / "structured_data" / "keyframes";
    auto batches = split_annotation_batches(*rows, keyframes, 600.0, 25, 80);
    // With nothing to annotate the run succeeds at this point, without creating a client or a
    // throttle and without writing usage figures.
    if (batches.empty()) return write_empty_outputs(work);

    const std::vector<Json> characters = load_layer1_characters(work);
    attach_characters_to_batches(batches, characters);

    Layer1Calls calls;
    calls.provider = core::env_string_or("PELLIX_LAYER1_PROVIDER", "gemini");
    calls.model = core::env_string_or("PELLIX_ANNOTATE_MODEL", "gemini-3-flash-preview");
    calls.fallback_model = core::env_string_or("PELLIX_ANNOTATE_MODEL_FALLBACK", "gemini-3.1-flash-lite");
    calls.max_tokens = core::env_u32_or("PELLIX_ANNOTATE_MAX_TOKENS", 16000);
    const std::string image_detail = core::env_string_or("PELLIX_ANNOTATE_IMAGE_DETAIL_EXPERIMENT", "low");
    const std::string preset = core::env_string_or("PELLIX_THROTTLE_PRESET", "safe");
    calls.concurrency = read_batch_concurrency();

    auto client = llm::llm_client_for_provider(calls.provider);
    if (!client) return core::fail_message(client.error().display());
    // calls keeps a plain pointer to the local client, which therefore has to stay alive and in
    // place through the batches and the recovery.
    calls.client = &*client;

    // The prompt file is read only for a client that is not a gateway. For a gateway,
    // system_prompt keeps its default and a missing file does not matter.
    if (!client->is_gateway()) {
        auto prompt = core::read_text_file(layout->resource_root / "prompts" / "annotate_batch.md");
        if (!prompt) return core::fail(std::move(prompt.error()));
        calls.system_prompt = std::move(*prompt);
    }

    BatchContext context;
    context.image_detail = image_detail;
    // Provider and model repeat what calls holds, so a change to one has to be made in both.
    context.provider = calls.provider;
    context.model = calls.model;
    context.base_url = client->base_url();
    context.previous_context_max_chars = core::env_usize_or("PELLIX_PREVIOUS_CONTEXT_MAX_CHARS", 1200);

    const fs::path cache_dir = work / "annotate_cache";
    if (auto ok = ensure_dir(cache_dir); !ok) return ok;
    auto throttle = llm::Throttle::create(calls.provider, preset, std::string("layer1/native"));
    if (!throttle) return core::fail_message(throttle.error());
    // Shared ownership lets all users of calls work against one throttle, whose figures are read
    // under its lock at the end.
    calls.throttle = std::make_shared<llm::SharedThrottle>(std::move(*throttle));
    // Primary and recovery passes both add to this list, so it is handed over only after both are
    // done.
    std::vector<UsageRecord> usage;

    core::print_line(fmt::format("[layer1/native] batch concurrency: {} ({} batches)", calls.concurrency, batches.size()));
    // A failure here returns before write_layer1_outputs runs, so results of an earlier run are
    // not overwritten by a partial set.
    auto annotations =
        run_layer1_batches(calls, batches, cache_dir, layer1_debug_dir(work, "primary"), context, usage, "primary");
    if (!annotations) return core::fail(std::move(annotations.error()));

    auto outputs = write_layer1_outputs(work, std::move(*annotations));
    if (!outputs) return core::fail(std::move(outputs.error()));

    if (layer1_is_dirty(outputs->report)) {
        // The input holds pointers to locals of this function and is valid only during the call.
        // outputs is passed by reference, so the count printed at the end reflects what recovery
        // left in it.
        RecoveryInput recovery{&work, &*rows, keyframes, &characters, &calls, &context, &usage};
        if (auto ok = run_layer1_recovery(recovery, *outputs); !ok) return ok;
    }

    // The figures are copied inside a scope of their own, which releases the lock before the usage
    // file is written. Figures that are not an object leave the stats empty.
    ThrottleStats stats;
    {
        auto guard = calls.throttle->lock();
        if (!guard) return core::fail_message(std::string(kLayer1ThrottlePoisoned));
        const Json figures = (*guard)->stats_json();
        if (figures.is_object())
            for (const auto& [key, value] : figures.items()) stats.emplace(key, value);
    }
    // The annotations are already stored by now, so a failed usage write only produces a warning.
    // The elapsed time runs from the start of the function and includes any recovery.
    if (auto written = write_stage_usage(work, kAnnotateUsage.file, std::move(usage), stats, kAnnotateUsage.layer,
                                         seconds_since(started));
        !written)
        warn_usage_write_failed(kAnnotateUsage, written.error());

    core::print_line(fmt::format("[layer1/native] annotations written: {} ({} shots)",
                                 path_text(pipeline::shot_annotations_path(work)), outputs->annotations.size()));
    return {};
}

Status run_annotate(AnnotateArgs args) {
    // The path is copied because args is moved into the next call, while the speaker step still
    // needs it.
    const fs::path work = args.work_dir;
    if (auto ok = run_annotate_native(std::move(args)); !ok) return ok;
    // Speaker resolution also runs after an empty annotation result, since that counts as success.
    // Its own failure is printed and the annotate status stays successful.
    if (auto resolved = run_speaker_resolve(WorkDirArgs{work}); !resolved)
        core::eprint_line(
            fmt::format("warning: native speaker resolver failed after annotate: {}", resolved.error().display()));
    return {};
}

}  // namespace velmora::cli
