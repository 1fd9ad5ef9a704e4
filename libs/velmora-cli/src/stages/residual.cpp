// Layer 2.6: the review of speaker placeholders left in a finished script, and applying a stored
// review map. Neither command changes the script itself: the result is a new candidate file.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/cli/program/stage_usage.hpp"
#include "velmora/cli/stages/refine.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/reply_json.hpp"
#include "velmora/pipeline/refine/residual.hpp"
#include "velmora/pipeline/refine/script_markdown.hpp"

namespace velmora::cli {

using core::Json;

namespace {

constexpr std::size_t kDryRunListed = 20;
// Both head limits are character counts passed to read_text_head. They bound how much of each
// context file goes into the prompt.
constexpr std::size_t kCharacterMapHead = 20000;
constexpr std::size_t kBackfillReportHead = 12000;

// The one place that builds this path. run_refine_unresolved writes the map here and
// run_apply_unresolved_review reads it back, so the two commands must keep sharing it.
fs::path review_map_path(const fs::path& work_dir) {
    return work_dir / "structured_data" / std::string(pipeline::kUnresolvedReviewMapFile);
}

}  // namespace

// Works in two halves: the model's review is stored as a map, then the map is applied to make a
// candidate. Because the map is saved in between, the second half can be repeated later by
// run_apply_unresolved_review without another model call.
Status run_refine_unresolved(RefineUnresolvedArgs args) {
    const auto started = std::chrono::steady_clock::now();
    const fs::path& work = args.work_dir;
    auto script_path = pipeline::find_script_markdown(work, std::nullopt);
    if (!script_path) return core::fail(std::move(script_path.error()));
    auto text = core::read_text_file(*script_path);
    if (!text) return core::fail(std::move(text.error()));
    const auto lines = pipeline::find_placeholder_lines(*text);
    core::print_line(fmt::format("[layer2.6/native] final script unresolved speakers: {}", lines.size()));

    // Handled before project discovery and env loading, so a dry run needs no provider settings
    // and makes no call. With 25 placeholder lines it lists 20 and then prints "... 5 more"; with
    // exactly 20 the tail line is left out.
    if (args.dry_run) {
        for (std::size_t i = 0; i < std::min(lines.size(), kDryRunListed); ++i)
            core::print_line(fmt::format("  {} line {}: {}", lines[i].occurrence_id, lines[i].line_no, lines[i].text));
        if (lines.size() > kDryRunListed) core::print_line(fmt::format("  ... {} more", lines.size() - kDryRunListed));
        return {};
    }
    // Ends successfully without a call. No review map is written in this case, so one left by an
    // earlier run stays as it is.
    if (lines.empty()) {
        core::print_line("[layer2.6/native] no residual unresolved speakers");
        return {};
    }

    auto layout = config::discover_project_layout();
    if (!layout) return core::fail(std::move(layout.error()));
    if (auto ok = load_engine_env(layout->root); !ok) return ok;
    const std::string refine_provider = core::env_string_or("PELLIX_REFINE_PROVIDER", "deepseek");
    // Residual settings fall back to the refine settings and then to the built-in default. If only
    // PELLIX_REFINE_MODEL is set, to "m1" say, both the model and its fallback become "m1". The
    // throttle preset has no residual setting and comes from the refine one.
    const std::string provider = core::env_string_or("PELLIX_RESIDUAL_PROVIDER", refine_provider);
    const std::string refine_model = core::env_string_or("PELLIX_REFINE_MODEL", "deepseek-chat");
    const std::string model = core::env_string_or("PELLIX_RESIDUAL_MODEL", refine_model);
    const std::string fallback = core::env_string_or("PELLIX_RESIDUAL_MODEL_FALLBACK", model);
    const std::uint32_t max_tokens = core::env_u32_or("PELLIX_RESIDUAL_MAX_TOKENS", 8192);
    const std::string preset = core::env_string_or("PELLIX_REFINE_THROTTLE_PRESET", "normal");
    if (auto ok = check_throttle_provider(provider); !ok) return ok;
    auto client = llm::llm_client_for_provider(provider);
    if (!client) return core::fail_message(client.error().display());
    auto throttle = llm::Throttle::create(provider, preset, std::string("layer2.6/residual"));
    if (!throttle) return core::fail_message(throttle.error());

    // Both context files are optional: a missing one adds empty text to the payload, but one that
    // exists and cannot be read stops the command before the call.
    auto character_map = read_text_head(work / "structured_data" / "character_map.json", kCharacterMapHead);
    if (!character_map) return core::fail(std::move(character_map.error()));
    auto backfill = read_text_head(work / "character_backfill_report.json", kBackfillReportHead);
    if (!backfill) return core::fail(std::move(backfill.error()));

    const std::string payload = pipeline::build_residual_payload(*text, lines, *character_map, *backfill);
    auto reply = refine_chat_json(*client, *throttle, provider, model, fallback, max_tokens, payload,
                                  "refine-unresolved");
    // There is just one call here, so a failed call or an unparsable reply ends the command, and a
    // stored map is not overwritten.
    if (!reply) return core::fail(std::move(reply.error()));
    auto value = pipeline::extract_llm_json(reply->response.content);
    if (!value) return core::fail(std::move(value.error()));

    // Accepts two reply shapes. For {"mappings": [...]} the inner value is taken; for a bare
    // array, or an object without that key, the whole reply is stored as the mappings.
    Json mappings = *value;
    if (value->is_object())
        if (const auto it = value->find("mappings"); it != value->end()) mappings = *it;
    std::string source_name = script_path->filename().string();
    // File names can hold bytes that are not UTF-8, but JSON strings cannot. Such a name is
    // dropped so that the map can still be written.
    if (!core::is_valid_utf8(source_name)) source_name.clear();
    const Json review_map{{"generated_by", "velmora-native residual_speaker_review"},
                          {"mappings", mappings},
                          {"schema_version", "1.0"},
                          {"source_script", source_name},
                          {"total_unresolved_input", lines.size()}};
    const fs::path map_path = review_map_path(work);
    if (auto ok = core::atomic_write_json(map_path, review_map); !ok) return ok;
    core::print_line(fmt::format("[layer2.6/native] review map: {}", path_text(map_path)));

    // Same copy as in refine.cpp: figures that are not an object leave the stats empty.
    ThrottleStats stats;
    const Json figures = throttle->stats_json();
    if (figures.is_object())
        for (const auto& [key, item] : figures.items()) stats.emplace(key, item);
    std::vector<UsageRecord> usage{llm_usage_record(kResidualRefineUsage.layer, provider, model, *reply)};
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The review map is already saved, so a usage write failure is only a warning and the
    // candidate step still runs.
    if (auto written = write_stage_usage(work, kResidualRefineUsage.file, std::move(usage), stats,
                                         kResidualRefineUsage.layer, elapsed);
        !written)
        warn_usage_write_failed(kResidualRefineUsage, written.error());

    // Placed after the map and usage are written, so skipping the apply step loses nothing that
    // the call produced.
    if (args.no_apply) return {};
    // Uses the map in memory, the same value that was just stored. The minimum confidence is
    // applied at this step and is not saved in the map, so a later apply can use another
    // threshold.
    auto candidate = pipeline::apply_unresolved_review(work, *script_path, review_map, args.min_confidence);
    if (!candidate) return core::fail(std::move(candidate.error()));
    core::print_line(fmt::format("[layer2.6/native] refined candidate: {}", path_text(*candidate)));
    return {};
}

// The second half of run_refine_unresolved on its own. It locates the script with the same lookup
// and needs the stored map: a missing or unreadable one is an error, not an empty review.
Status run_apply_unresolved_review(ApplyUnresolvedReviewArgs args) {
    auto script_path = pipeline::find_script_markdown(args.work_dir, std::nullopt);
    if (!script_path) return core::fail(std::move(script_path.error()));
    auto review_map = core::read_json_checked(review_map_path(args.work_dir));
    if (!review_map) return core::fail(std::move(review_map.error()));
    auto candidate = pipeline::apply_unresolved_review(args.work_dir, *script_path, *review_map, args.min_confidence);
    if (!candidate) return core::fail(std::move(candidate.error()));
    core::print_line(fmt::format("refined candidate written: {}", path_text(*candidate)));
    return {};
}

}  // namespace velmora::cli
