/*
 * Decides where episode boundaries come from and applies them to a work folder. Boundaries can be
 * read from an offsets file, made by an equal-duration split, or, as a separate record that leaves
 * the script alone, suggested by a language model. run_episodes_stage tries these sources in order
 * as part of a longer pipeline and turns failures into warnings. run_episodes and
 * run_episodes_native serve explicit commands and return their errors instead.
 */
#include "velmora/cli/stages/episodes.hpp"

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/pipeline_log.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/retry.hpp"
#include "velmora/pipeline/episodes/markers.hpp"
#include "velmora/pipeline/episodes/narrative.hpp"
#include "velmora/pipeline/episodes/offsets.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSkipLine =
    "native narrative episodes skipped: enable PELLIX_ENABLE_NARRATIVE_EPISODES=1 to run optional narrative episode "
    "analysis";

// Present as a source of boundaries: a narrative record names scenes, not times, so it counts as absent.
bool offsets_present(const fs::path& path) {
    // The error code overload keeps a failed lookup from throwing; such a path counts as absent.
    std::error_code ec;
    return fs::exists(path, ec) && !pipeline::is_narrative_analysis_file(path);
}

// Finds the offsets path one level above the work folder, without checking that the file exists.
// For "/data/show/ep1/" the result lies in "/data/show"; for the relative "ep1" it lies in ".";
// the root directory has no level above it and yields nothing.
std::optional<fs::path> parent_offsets(const fs::path& work_dir) {
    fs::path dir = work_dir.lexically_normal();
    // Normalizing keeps a trailing slash, which leaves the path without a file name. Taking the
    // parent once just drops that slash; without this step "/data/show/ep1/" would give
    // "/data/show/ep1" as its own parent.
    if (!dir.has_filename()) dir = dir.parent_path();
    if (dir.empty() || dir == dir.root_path()) return std::nullopt;
    const fs::path parent = dir.parent_path();
    return (parent.empty() ? fs::path(".") : parent) / pipeline::kEpisodeOffsetsFile;
}

void print_markers_line(const fs::path& report, bool dry_run) {
    core::print_line((dry_run ? "episode boundaries report written (dry-run): " : "episode markers applied: ") +
                     path_text(report));
}

// Markers from an offsets file; a failure becomes the stage's warning.
void markers_or_warn(const fs::path& work_dir, const fs::path& offsets, std::string_view warning) {
    // Leaves the script path and dry-run option at their defaults, so the stage always applies
    // markers for real.
    pipeline::EpisodeMarkerOptions options;
    options.offsets_path = offsets;
    auto report = pipeline::build_episode_boundaries(work_dir, options);
    if (report) print_markers_line(*report, false);
    else core::warn_stage(work_dir, std::string(warning) + report.error().display());
}

// Into the work folder's own offsets file.
pipeline::EqualSplitOptions equal_split(std::uint32_t count) {
    pipeline::EqualSplitOptions options;
    options.episode_count = count;
    return options;
}

}  // namespace

// Read afresh on each call, so the stage and the narrative analysis both see the environment as it
// is at that moment.
EpisodeSettings read_episode_settings() {
    EpisodeSettings s;
    s.script_chars = core::env_usize_or("PELLIX_EPISODE_SCRIPT_CHARS", 12000);
    // A limit of zero would leave no script text to analyze, so it is treated as unset.
    if (s.script_chars == 0) s.script_chars = 12000;
    s.provider = core::env_string_or("PELLIX_EPISODE_PROVIDER", "deepseek");
    // A set PELLIX_EPISODE_MODEL decides alone, even when blank.
    auto chosen = core::env_text("PELLIX_EPISODE_MODEL");
    if (!chosen) chosen = core::env_text("PELLIX_REFINE_MODEL");
    // If PELLIX_EPISODE_MODEL holds just spaces and PELLIX_REFINE_MODEL names a model, the trimmed
    // text is empty and the result is "deepseek-chat"; the refine model is not consulted.
    const std::string model = chosen ? std::string(core::trim_unicode(*chosen)) : std::string();
    s.model = model.empty() ? "deepseek-chat" : model;
    s.max_tokens = core::env_u32_or("PELLIX_EPISODE_MAX_TOKENS", 4000);
    const std::string enabled = core::env_string_or("PELLIX_ENABLE_NARRATIVE_EPISODES", "0");
    // Anything other than these four spellings leaves the analysis off.
    s.narrative_enabled = enabled == "1" || enabled == "on" || enabled == "yes" || enabled == "true";
    return s;
}

// Builds the prompt and excerpt, sends one chat call under the provider's retry policy, and stores
// the parsed boundaries as a record. The returned path is that record, not an offsets file;
// offsets_present skips such records, so a later stage run does not mistake one for real
// boundaries.
core::Result<fs::path> analyze_narrative_episodes(const fs::path& work_dir, const std::optional<fs::path>& script) {
    const EpisodeSettings settings = read_episode_settings();
    pipeline::NarrativeEpisodeOptions options;
    options.script_path = script;
    options.char_limit = settings.script_chars;
    auto request = pipeline::prepare_narrative_episodes(work_dir, options);
    if (!request) return std::unexpected(request.error());
    // Refused before the paid request, and again by the writer.
    if (auto refused = pipeline::refuse_usable_offsets(request->output_path); !refused)
        return std::unexpected(refused.error());

    auto client = llm::llm_client_for_provider(settings.provider);
    if (!client) return core::fail_message(client.error().display());

    llm::ChatRequest chat;
    chat.model = settings.model;
    chat.messages = {{"system", request->prompt}, {"user", request->excerpt}};
    // The gateway sends its default task; the generic completions route serves this call.
    if (!client->is_gateway()) chat.task = "episode-boundaries";
    // Counts one token per four characters of excerpt plus the full reply limit. An excerpt of
    // 12000 characters with the default limit gives 3000 + 4000 = 7000.
    chat.estimated_tokens = core::char_count(request->excerpt) / 4 + settings.max_tokens;
    chat.max_tokens = settings.max_tokens;
    llm::RetryPolicy policy = llm::provider_retry_policy(settings.provider);
    auto outcome = llm::call_with_retry(*client, chat, policy, nullptr);
    if (!outcome) return core::fail_message(outcome.error().display());

    auto items = pipeline::parse_episode_boundary_response(outcome->response.content);
    if (!items) return std::unexpected(items.error());
    return pipeline::narrative_analysis_record(*request, *items);
}

// The first source that applies ends the stage, even if it then fails: a broken own offsets file
// produces a warning and does not fall through to the parent's file or a split. Returning void
// reflects that the surrounding pipeline goes on regardless.
void run_episodes_stage(const fs::path& work_dir, std::optional<std::uint32_t> episode_count) {
    const fs::path own = work_dir / pipeline::kEpisodeOffsetsFile;
    if (offsets_present(own)) {
        markers_or_warn(work_dir, own, "native episodes failed but process-native continues: ");
        return;
    }
    // The parent's file covers work folders that sit beside a joined video and its manifest. It
    // ranks below the folder's own file.
    if (const auto parent = parent_offsets(work_dir); parent && offsets_present(*parent)) {
        markers_or_warn(work_dir, *parent, "native episodes failed but process-native continues: ");
        return;
    }
    // A requested count matters when neither offsets file is present. The split is saved as the
    // folder's own offsets file, so a later run takes the first branch and does not split again.
    if (episode_count) {
        auto offsets = pipeline::write_equal_duration_boundaries(work_dir, equal_split(*episode_count));
        if (!offsets) {
            core::warn_stage(work_dir, "native auto episodes failed but process-native continues: " +
                                           offsets.error().display());
            return;
        }
        markers_or_warn(work_dir, *offsets, "native auto episodes failed but process-native continues: ");
        return;
    }
    // The model-based analysis is the last resort and needs the environment switch, since it sends
    // a request. It writes its record and applies no markers.
    if (read_episode_settings().narrative_enabled) {
        auto record = analyze_narrative_episodes(work_dir, std::nullopt);
        if (record) core::print_line("episode narrative analysis written: " + path_text(*record));
        else core::warn_stage(work_dir, "native narrative episodes failed but process-native continues: " +
                                            record.error().display());
        return;
    }
    // Reaching this point means no offsets, no count and no opt-in. That is a normal outcome, so
    // it goes to the pipeline log and not out as a warning.
    core::append_pipeline_log_or_warn(work_dir, kSkipLine);
}

// Unlike the stage, this passes the offsets and script options on unchanged and does not search
// the parent folder itself.
Status run_episodes_native(EpisodesNativeArgs args) {
    auto report = pipeline::build_episode_boundaries(
        args.work_dir, {.offsets_path = args.offsets, .script_path = args.script, .dry_run = args.dry_run});
    if (!report) return std::unexpected(report.error());
    print_markers_line(*report, args.dry_run);
    return {};
}

// Three modes: without the auto flag, markers come from offsets; with it and a count, from an
// equal split; with it and no count, the script goes to the model for a narrative record.
Status run_episodes(EpisodesArgs args) {
    if (!args.auto_)
        return run_episodes_native(
            {.work_dir = args.work_dir, .offsets = args.offsets, .script = args.script, .dry_run = args.dry_run});
    if (args.episode_count) {
        // The equal split always goes to the work folder's own offsets file, whatever --offsets says.
        auto offsets = pipeline::write_equal_duration_boundaries(args.work_dir, equal_split(*args.episode_count));
        if (!offsets) return std::unexpected(offsets.error());
        core::print_line("episode offsets generated: " + path_text(*offsets));
        // The dry-run flag applies to this step alone. The offsets file has to be generated first
        // either way, because the boundaries are built from it.
        auto report = pipeline::build_episode_boundaries(
            args.work_dir, {.offsets_path = *offsets, .script_path = args.script, .dry_run = args.dry_run});
        if (!report) return std::unexpected(report.error());
        print_markers_line(*report, args.dry_run);
        return {};
    }
    // No markers are applied in this mode, so the script stays unchanged with or without the
    // dry-run flag.
    auto record = analyze_narrative_episodes(args.work_dir, args.script);
    if (!record) return std::unexpected(record.error());
    core::print_line("episode narrative analysis written: " + path_text(*record));
    if (args.dry_run) core::print_line("dry-run: narrative analysis sidecar written; script unchanged");
    return {};
}

}  // namespace velmora::cli
