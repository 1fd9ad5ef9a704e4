/*
 * Builds a character map for a work folder's dialogue rows and, unless told not to, applies it.
 * run_layer1_6_backfill loads the environment and inputs, then lets the narration ratio choose
 * between a fast map and run_native_backfill. The second route makes one model call to refine the
 * roster, then up to one per scene to map its unresolved rows, reusing cache files for scenes
 * already answered. The refined roster goes into each scene's prompt, so the first pass must
 * finish before the second starts. A model reply that cannot be read weakens the result but does
 * not stop the run.
 */
#include "velmora/cli/stages/backfill.hpp"
#include "velmora/cli/stages/shared_routines.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/cli/program/stage_usage.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/character_map/character_map.hpp"
#include "velmora/pipeline/common/json_fields.hpp"
#include "velmora/pipeline/common/reply_json.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;
using core::Json;
using core::VelmoraError;

namespace {

constexpr std::string_view kTag = "[layer1.6/native]";
constexpr std::string_view kStage1Prompt = "stage1_aggregate.md";
constexpr std::string_view kStage2Prompt = "stage2_select.md";
constexpr std::string_view kStage1Task = "resolve-character-aggregate";
constexpr std::string_view kStage2Task = "resolve-character-select";

// Unsigned multiplication wraps silently, so the limit is tested by division first, and a zero a
// is excluded to avoid dividing by it. A product that would not fit becomes the largest 64-bit
// value.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Uses the steady clock, so a change of the system time during a run cannot distort the figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string fixed2(double value) { return core::format_fixed(value, 2); }

void say(const std::string& text) { core::print_line(fmt::format("{} {}", kTag, text)); }
void warn(const std::string& text) { core::eprint_line(fmt::format("{} {}", kTag, text)); }

// Counts distinct scene_id values: rows with the ids 1, 1 and 2 give two scenes.
std::size_t count_scenes_with_rows(const pipeline::BackfillInputs& inputs) {
    std::set<std::string> ids;
    for (const auto& row : inputs.dialogues) ids.insert(pipeline::text_field(row, "scene_id"));
    return ids.size();
}

// With the Gateway provider the system prompt is an empty string, so hashing it would tell nothing
// and a fixed label is used. Other providers get 12 hex digits of the prompt's hash, so editing
// the prompt file changes the label.
std::string prompt_label(const llm::LlmClient& client, std::string_view stage2_system) {
    if (client.is_gateway()) return std::string(kGatewayPromptLabel);
    return pipeline::prompt_sha256_hex(stage2_system, 12);
}

// Figures that are not a JSON object give an empty map instead of an error.
ThrottleStats throttle_stats(const llm::Throttle& throttle) {
    ThrottleStats stats;
    const Json figures = throttle.stats_json();
    if (figures.is_object())
        for (const auto& [key, value] : figures.items()) stats.emplace(key, value);
    return stats;
}

// The scene's cached rows, or nothing when no cache file exists yet.
core::Result<std::optional<std::vector<Json>>> read_scene_cache(const fs::path& path) {
    auto doc = core::read_json_optional(path);
    if (!doc) return core::fail(std::move(doc.error()));
    if (!*doc) return std::optional<std::vector<Json>>{};
    // A cache file of the wrong shape is an error and not a miss: run_native_backfill stops on it
    // and leaves the file as it is.
    if (!(*doc)->is_array())
        return core::fail(core::json_shape_error(path, "expected a JSON array of mapping rows, found " +
                                                           core::json_type_name(**doc)));
    return std::optional<std::vector<Json>>(std::vector<Json>((*doc)->begin(), (*doc)->end()));
}

}  // namespace

// Reads the process environment at the moment of the call, so load_engine_env has to run first for
// values from .env files to count.
BackfillSettings BackfillSettings::from_env() {
    BackfillSettings s;
    s.provider = core::env_string_or("PELLIX_BACKFILL_PROVIDER", "openai");
    s.model = core::env_string_or("PELLIX_BACKFILL_MODEL", "gpt-4o");
    // Falls back to the model chosen one line above, so setting only the main model moves both.
    s.fallback_model = core::env_string_or("PELLIX_BACKFILL_MODEL_FALLBACK", s.model);
    s.stage1_output_tokens = core::env_u32_or("PELLIX_BACKFILL_STAGE1_OUTPUT_TOKENS", 4096);
    s.stage2_output_tokens = core::env_u32_or("PELLIX_BACKFILL_STAGE2_OUTPUT_TOKENS", 2048);
    s.stage1_max_tokens = core::env_usize_or("PELLIX_BACKFILL_STAGE1_MAX_TOKENS", 32000);
    s.scene_batch_tokens = core::env_usize_or("PELLIX_BACKFILL_SCENE_BATCH_TOKENS", 8000);
    s.throttle_preset = core::env_string_or("PELLIX_BACKFILL_THROTTLE_PRESET", "normal");
    return s;
}

double read_narration_threshold() {
    const double value = core::env_f64_or("PELLIX_BACKFILL_NARRATION_THRESHOLD", kDefaultNarrationThreshold);
    // "nan" parses as a number but compares false with every ratio, which would silently force
    // the model passes.
    return std::isnan(value) ? kDefaultNarrationThreshold : value;
}

// Splits at commas, trims each piece and drops empty ones: "a, b,,a" gives the set {a, b}. The
// loop condition allows start to equal the size, which happens after a trailing comma; that last
// piece is empty and is dropped. Empty text gives an empty set, which makes filter_scene_groups
// keep nothing.
std::set<std::string> parse_scene_selection(std::string_view text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        const std::string_view piece = core::trim_unicode(text.substr(start, end - start));
        if (!piece.empty()) out.emplace(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Ids must match exactly. A selected id that has no group is ignored without a message.
pipeline::SceneGroups filter_scene_groups(const pipeline::SceneGroups& groups, const std::set<std::string>& selection) {
    pipeline::SceneGroups kept;
    for (const auto& [id, rows] : groups)
        if (selection.contains(id)) kept.emplace(id, rows);
    return kept;
}

// Works on code points and not bytes, so a multi-byte letter becomes a single underscore: "sc 1/é"
// gives "sc_1__". Only an empty id gets the stand-alone name "scene".
std::string sanitize_file_stem(std::string_view scene_id) {
    std::string out;
    for (const char32_t c : core::decode_utf8(scene_id)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    return out.empty() ? std::string("scene") : out;
}

// Allows two characters per budgeted token, so 32000 tokens let 64000 characters through. The
// marker is added after the cut, so a shortened message ends up longer than the limit by the
// marker's length.
std::string cap_stage1_message(std::string message, std::uint64_t budget_tokens) {
    const std::uint64_t limit = saturating_mul(budget_tokens, 2);
    if (core::char_count(message) <= limit) return message;
    // The limit is below the message's own character count at this point, so the narrowing cast
    // loses nothing.
    std::string cut = core::truncate_chars(message, static_cast<std::size_t>(limit));
    cut += pipeline::kPromptCutMarker;
    return cut;
}

// For the Gateway provider this succeeds with an empty string and never looks at the disk, so
// callers must accept an empty system prompt. For others, a failed existence check is reported the
// same way as a missing file.
core::Result<std::string> load_backfill_prompt(const fs::path& resource_root, std::string_view name,
                                               llm::LlmProvider provider) {
    if (provider == llm::LlmProvider::Gateway) return std::string();
    const fs::path path = resource_root / "prompts" / "backfill" / fs::path(std::string(name));
    std::error_code ec;
    if (!fs::exists(path, ec) || ec)
        return core::fail_message(
            fmt::format("missing local backfill prompt for non-Gateway provider: {}", path_text(path)));
    return core::read_text_file(path);
}

// Both passes send their requests through here with the same throttle, so they share its limits.
// The token estimate travels with the request and must be worked out by the caller beforehand. On
// failure only the displayed text of the error is kept, so callers cannot tell causes apart by
// kind.
core::Result<llm::LlmCallOutcome> backfill_chat(llm::Throttle& throttle, const llm::LlmClient& client,
                                                std::string_view provider, std::string_view model,
                                                std::string_view fallback_model, std::uint32_t max_tokens,
                                                std::string_view system, std::string_view user, std::string_view task,
                                                std::uint64_t estimated_tokens) {
    llm::ChatRequest request;
    request.model = std::string(model);
    request.messages = {llm::ChatMessage{"system", Json(std::string(system))},
                        llm::ChatMessage{"user", Json(std::string(user))}};
    request.fallback_model = std::string(fallback_model);
    request.task = std::string(task);
    request.estimated_tokens = estimated_tokens;
    request.max_tokens = max_tokens;

    llm::RetryPolicy policy = llm::provider_retry_policy(provider);

    auto outcome = llm::call_with_retry(client, request, policy, &throttle);
    if (!outcome) return core::fail_message(outcome.error().display());
    return std::move(*outcome);
}

// Failures fall into two groups. Setup, prompt loading, the Stage 1 call and cache reads or writes
// end the run with an error. A failed Stage 2 call, an unreadable reply or a failed usage write
// gives a warning and the work goes on. The start time comes from the caller, so the recorded
// seconds include loading the inputs.
core::Result<Json> run_native_backfill(const BackfillNativeArgs& args, const fs::path& resource_root,
                                       const pipeline::BackfillInputs& inputs, double narration_ratio,
                                       std::chrono::steady_clock::time_point started) {
    const BackfillSettings settings = BackfillSettings::from_env();
    auto client = llm::llm_client_for_provider(settings.provider);
    if (!client) return core::fail_message(client.error().display());

    // The preset table knows only some providers; say which name it lacks rather than the table's
    // generic complaint.
    if (!llm::throttle_preset(settings.provider, "safe"))
        return core::fail_message(
            fmt::format("no throttle presets for backfill provider: {}", core::terminal_text(settings.provider)));
    // The "safe" preset above serves only to test whether the provider is known; the preset that
    // takes effect is the configured one.
    auto throttle = llm::Throttle::create(settings.provider, settings.throttle_preset,
                                          std::string(kBackfillThrottleLabel));
    if (!throttle) return core::fail_message(throttle.error());

    const std::vector<Json> initial_roster = pipeline::build_initial_roster(inputs);
    std::size_t characters = 0;
    for (const auto& entry : initial_roster)
        if (pipeline::text_field(entry, "speaker_type") == "CHAR") ++characters;
    say(fmt::format("initial roster: {} items (characters={})", initial_roster.size(), characters));

    pipeline::SceneGroups groups = pipeline::group_dialogues_by_scene(inputs);
    // A scene selection narrows the second pass only. The roster and the unresolved count below
    // still come from the full inputs.
    if (args.scenes) groups = filter_scene_groups(groups, parse_scene_selection(*args.scenes));

    std::size_t unresolved = 0;
    for (const auto& row : inputs.dialogues)
        if (pipeline::is_unresolved_row(row)) ++unresolved;
    say(fmt::format("unresolved: {} dialogues in {} scenes", unresolved, groups.size()));

    std::vector<UsageRecord> usage;
    std::uint64_t stage1_calls = 0;
    std::uint64_t stage2_calls = 0;
    // Appends to usage by reference, so it must not be called after usage is moved into
    // write_stage_usage.
    const auto record = [&](const llm::LlmCallOutcome& outcome) {
        usage.push_back(llm_usage_record(kBackfillUsage.layer, settings.provider, settings.model, outcome));
    };

    // Starts as the initial roster, so the second pass has a usable one when Stage 1 is skipped or
    // its reply cannot be read.
    std::vector<Json> roster = initial_roster;
    if (unresolved > 0) {
        auto system = load_backfill_prompt(resource_root, kStage1Prompt, client->provider());
        if (!system) return core::fail(std::move(system.error()));
        const std::string user =
            cap_stage1_message(pipeline::build_stage1_prompt(inputs, initial_roster), settings.stage1_max_tokens);
        // Adds prompt, reserved output and the already capped user message: 500, 4096 and 3000
        // tokens would give 7596.
        const std::uint64_t estimate =
            saturating_add(saturating_add(pipeline::estimate_tokens(*system), settings.stage1_output_tokens),
                           pipeline::estimate_tokens(user));
        auto reply = backfill_chat(*throttle, *client, settings.provider, settings.model, settings.fallback_model,
                                   settings.stage1_output_tokens, *system, user, kStage1Task, estimate);
        // Unlike a Stage 2 failure, a failed call here ends the run before any scene is asked.
        if (!reply) return core::fail(std::move(reply.error()));
        // Counted and recorded before the reply is parsed, because an unreadable reply has used
        // tokens too.
        ++stage1_calls;
        record(*reply);
        if (auto value = pipeline::extract_llm_json(reply->response.content))
            roster = pipeline::parse_stage1_roster(*value, initial_roster);
        else
            warn(fmt::format("Stage 1 parse failed; using initial roster: {}", value.error().display()));
    }
    say(fmt::format("roster after Stage 1: {}", roster.size()));

    // Loaded ahead of the cache lookups because its label goes into each scene's request. A
    // missing prompt file therefore stops the run even if cache files exist for the scenes.
    auto stage2_system = load_backfill_prompt(resource_root, kStage2Prompt, client->provider());
    if (!stage2_system) return core::fail(std::move(stage2_system.error()));
    const std::string label = prompt_label(*client, *stage2_system);
    const fs::path cache_dir = args.work_dir / kBackfillCacheDir;
    {
        std::error_code ec;
        fs::create_directories(cache_dir, ec);
        if (ec) return core::fail(VelmoraError::from_error_code(cache_dir, ec));
    }

    std::vector<Json> mappings;
    for (const auto& [scene_id, rows] : groups) {
        const auto request =
            pipeline::build_stage2_prompt(inputs, roster, scene_id, rows, label, settings.scene_batch_tokens);
        // Scenes with nothing unresolved add no mappings, make no call and get no cache file.
        if (request.unresolved_ids.empty()) continue;

        // The key is part of the name, so a request with a different key looks for another file
        // and the older one stays on disk. The id is sanitized first: "ep1/s2" becomes
        // "scene_ep1_s2_" plus the key.
        const fs::path cache_file =
            cache_dir / fmt::format("scene_{}_{}.json", sanitize_file_stem(scene_id), request.cache_key);
        auto cached = read_scene_cache(cache_file);
        if (!cached) return core::fail(std::move(cached.error()));
        // A hit skips the call, the call counter and the usage record, so the totals describe only
        // the work of this run.
        if (*cached) {
            say(fmt::format("cache hit scene {}", core::terminal_text(scene_id)));
            for (auto& row : **cached) mappings.push_back(std::move(row));
            continue;
        }

        const std::uint64_t estimate =
            saturating_add(saturating_add(pipeline::estimate_tokens(*stage2_system), settings.stage2_output_tokens),
                           request.estimated_tokens);
        auto reply = backfill_chat(*throttle, *client, settings.provider, settings.model, settings.fallback_model,
                                   settings.stage2_output_tokens, *stage2_system, request.user_message, kStage2Task,
                                   estimate);
        // Stays an empty object if the call or the parsing fails, so parse_stage2_mappings still
        // runs for the scene and the loop can continue.
        Json answer = Json::object();
        // Rows from a failed call or an unreadable reply serve this run only: cached, they would
        // answer the scene as unresolved in every later run and it would never be asked again.
        bool answered = false;
        if (!reply) {
            warn(fmt::format("Stage 2 failed for {}: {}", core::terminal_text(scene_id), reply.error().display()));
        } else {
            ++stage2_calls;
            record(*reply);
            if (auto value = pipeline::extract_llm_json(reply->response.content)) {
                answer = std::move(*value);
                answered = true;
            } else {
                warn(fmt::format("Stage 2 parse failed for {}: {}", core::terminal_text(scene_id),
                                 value.error().display()));
                warn(fmt::format("Stage 2 raw LLM response (first {} chars): {}", kBackfillRawExcerptChars,
                                 core::terminal_text(
                                     core::truncate_chars(reply->response.content, kBackfillRawExcerptChars))));
            }
        }

        std::vector<Json> scene_rows = pipeline::parse_stage2_mappings(rows, roster, answer);
        if (answered) {
            // The cache gets a copy of the rows, which must be taken before the loop below moves
            // them out. Each scene is saved as soon as it is answered, so a later failure does not
            // lose it.
            if (auto ok = core::atomic_write_json(cache_file, Json(scene_rows)); !ok) return core::fail(std::move(ok.error()));
        }
        for (auto& row : scene_rows) mappings.push_back(std::move(row));
        say(fmt::format("scene {} processed ({} unresolved)", core::terminal_text(scene_id),
                        request.unresolved_ids.size()));
    }

    // Runs after the last call so that the throttle figures cover both passes. If no call got a
    // reply, usage is empty and no file is written. A failed write does not cost the caller the
    // map.
    if (auto written = write_stage_usage(args.work_dir, kBackfillUsage.file, std::move(usage),
                                         throttle_stats(*throttle), kBackfillUsage.layer, seconds_since(started));
        !written)
        warn_usage_write_failed(kBackfillUsage, written.error());

    // These totals are configured budgets times calls, not measured tokens. With the default
    // settings, one Stage 1 call and three Stage 2 calls give 32000 + 3 * 8000 = 56000 input and
    // 4096 + 3 * 2048 = 10240 output. The counts per call go to the usage file instead.
    Json token_usage = Json::object();
    token_usage["input_tokens"] = saturating_add(saturating_mul(settings.scene_batch_tokens, stage2_calls),
                                                 saturating_mul(settings.stage1_max_tokens, stage1_calls));
    token_usage["output_tokens"] = saturating_add(saturating_mul(settings.stage1_output_tokens, stage1_calls),
                                                  saturating_mul(settings.stage2_output_tokens, stage2_calls));
    token_usage["estimated_cost_usd"] = 0.0;

    return pipeline::build_full_character_map(inputs, roster, mappings, narration_ratio, stage1_calls, stage2_calls,
                                              std::move(token_usage));
}

// Returns no path for a dry run, the report's path when applying the map produced one, and the
// map's path otherwise.
core::Result<std::optional<fs::path>> run_layer1_6_backfill(const BackfillNativeArgs& args) {
    const auto started = std::chrono::steady_clock::now();
    auto layout = config::discover_project_layout();
    if (!layout) return core::fail(std::move(layout.error()));
    // Must come before read_narration_threshold and BackfillSettings::from_env, which read the
    // environment these files fill.
    if (auto ok = load_engine_env(layout->root); !ok) return core::fail(std::move(ok.error()));

    auto inputs = pipeline::load_backfill_inputs(args.work_dir);
    if (!inputs) return core::fail(std::move(inputs.error()));
    say(fmt::format("dialogues: {}", inputs->dialogues.size()));

    const double threshold = read_narration_threshold();
    const double ratio = inputs->narration_ratio();
    say(fmt::format("narration_ratio: {}", fixed2(ratio)));

    // Leaves before a map is built or a model client is created, but after the inputs have loaded,
    // so bad inputs still fail a dry run.
    if (args.dry_run) {
        say(fmt::format("dry-run: roster={} unresolved_scenes={} no writes", pipeline::build_initial_roster(*inputs).size(),
                        count_scenes_with_rows(*inputs)));
        return std::optional<fs::path>{};
    }

    Json map;
    // A ratio equal to the threshold takes the fast path. The comparison uses the full values
    // while the messages show two decimals, so close figures can look equal in the output.
    if (ratio >= threshold) {
        say(fmt::format("VO fast path triggered (ratio {} >= threshold {})", fixed2(ratio), fixed2(threshold)));
        map = pipeline::build_vo_fast_path_map(*inputs, ratio, threshold);
    } else {
        say(fmt::format("full_pipeline mode (ratio {} < threshold {})", fixed2(ratio), fixed2(threshold)));
        auto built = run_native_backfill(args, layout->resource_root, *inputs, ratio, started);
        if (!built) return core::fail(std::move(built.error()));
        map = std::move(*built);
    }

    // The map is written before it is applied, and apply_character_map is given the folder and not
    // the map. If applying fails, the written map stays on disk.
    auto map_path = pipeline::write_character_map(args.work_dir, map);
    if (!map_path) return core::fail(std::move(map_path.error()));
    say(fmt::format("character_map written: {}", path_text(*map_path)));

    if (args.no_apply) {
        say("--no-apply: dialogue_resolved.json not modified");
        return std::optional<fs::path>(*map_path);
    }

    auto report = pipeline::apply_character_map(args.work_dir, pipeline::ApplyCharacterMapOptions{});
    if (!report) return core::fail(std::move(report.error()));
    // Applying can succeed without producing a report; the map's path is returned then.
    if (*report) {
        say(fmt::format("speaker backfill report written: {}", path_text(**report)));
        return *report;
    }
    return std::optional<fs::path>(*map_path);
}

}  // namespace velmora::cli
