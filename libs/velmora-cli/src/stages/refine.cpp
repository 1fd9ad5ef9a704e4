// Layer 3: the refine command, its model call, and applying an edits file without a model.
#include "velmora/cli/stages/refine.hpp"
#include "velmora/cli/stages/shared_routines.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/cli/program/stage_usage.hpp"
#include "velmora/cli/stages/script.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/reply_json.hpp"
#include "velmora/pipeline/refine/payloads.hpp"
#include "velmora/pipeline/refine/script_markdown.hpp"

namespace velmora::cli {

using core::Json;

namespace {

// A status error of whatever kind counts as absent, so a file that cannot be examined, for example
// behind a directory without search permission, is treated like a missing one instead of failing
// the command. fs::status follows symbolic links, so a link with no target is absent too.
bool exists_by_metadata(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    return !ec && fs::exists(st);
}

// The steady clock does not jump when the system time is set, so the elapsed figure cannot turn
// negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Copies the top-level members of the throttle's JSON figures into the map that write_stage_usage
// takes. Figures that are not a JSON object give an empty map, not an error.
ThrottleStats throttle_stats(const llm::Throttle& throttle) {
    ThrottleStats stats;
    const Json figures = throttle.stats_json();
    if (figures.is_object())
        for (const auto& [key, value] : figures.items()) stats.emplace(key, value);
    return stats;
}

// The script is replaced in place unless an output elsewhere was asked for.
bool refines_in_place(const fs::path& script, const std::optional<fs::path>& output) {
    if (!output) return true;
    std::error_code ec;
    // The comparison is on the files themselves, so a relative path or a link to the script still
    // counts as in place. An output that does not exist yet sets ec and gives false, which means
    // it is treated as a separate file and no pre-refine copy is made.
    return fs::equivalent(script, *output, ec);
}

// The text the refine read, kept before the script file is replaced, so a bad pass can be undone.
core::Status keep_pre_refine_copy(const fs::path& work_dir, std::string_view text) {
    auto path = write_script_candidate(work_dir, text, "pre-refine");
    if (!path) return core::fail(std::move(path.error()));
    core::print_line(fmt::format("[layer3/native] pre-refine copy: {}", path_text(*path)));
    return {};
}

// The JSON of a segment or appendix reply as an edit set, or the reason it is not one.
core::Result<pipeline::RefineEdits> edits_from_reply(std::string_view reply) {
    // There are two ways to fail, text with no usable JSON and JSON that is not an edit set. Both
    // come back as one error, which lets run_refine_native skip that reply and carry on.
    auto value = pipeline::extract_llm_json(reply);
    if (!value) return core::fail(std::move(value.error()));
    return pipeline::parse_refine_edits(*value);
}

}  // namespace

// Builds the one request shape shared by the roster, segment, appendix and residual calls. They
// differ in user text, task label and token limit, while the system text is the same for all four.
llm::ChatRequest refine_chat_request(std::string_view model, std::string_view fallback_model,
                                     std::uint32_t max_tokens, std::string_view user_text, std::string_view task) {
    llm::ChatRequest request;
    request.model = std::string(model);
    request.messages = {{"system", Json(std::string(kRefineSystemText))}, {"user", Json(std::string(user_text))}};
    request.fallback_model = std::string(fallback_model);
    request.task = std::string(task);
    request.max_tokens = max_tokens;
    // The estimate covers the system text, the user text and the whole reply allowance, not the
    // reply's real length. With max_tokens at 8192, even a tiny payload is estimated at 8192 plus
    // the share of the two texts.
    request.estimated_tokens =
        saturating_add(saturating_add(ceil_thirds(kRefineSystemText), max_tokens), ceil_thirds(user_text));
    return request;
}

// Sends one request under the provider's retry policy and through the caller's throttle. Passing
// the same Throttle to successive calls is what makes its figures cover the whole command. The
// client's error type is flattened to its display text, so callers handle a single error type.
core::Result<llm::LlmCallOutcome> refine_chat_json(const llm::LlmClient& client, llm::Throttle& throttle,
                                                   std::string_view provider, std::string_view model,
                                                   std::string_view fallback_model, std::uint32_t max_tokens,
                                                   std::string_view user_text, std::string_view task) {
    const llm::ChatRequest request = refine_chat_request(model, fallback_model, max_tokens, user_text, task);
    llm::RetryPolicy policy = llm::provider_retry_policy(provider);
    auto outcome = llm::call_with_retry(client, request, policy, &throttle);
    if (!outcome) return core::fail_message(outcome.error().display());
    return std::move(*outcome);
}

// The copy under structured_data takes precedence over the one in the work directory. The first
// file that exists decides the result: if it cannot be read or parsed, that is an error and the
// second is not tried. With neither present the call succeeds with an empty optional.
core::Result<std::optional<Json>> load_refine_characters(const fs::path& work_dir) {
    for (const fs::path& path : {work_dir / "structured_data" / "characters.json", work_dir / "characters.json"}) {
        if (!exists_by_metadata(path)) continue;
        auto doc = core::read_json_checked(path);
        if (!doc) return core::fail(std::move(doc.error()));
        return std::optional<Json>(std::move(*doc));
    }
    return std::optional<Json>();
}

// Reads an optional context file for a prompt. A missing file gives an empty string and success,
// while a file that exists but cannot be read is an error. The limit counts characters, not bytes,
// so multi-byte text is not cut short by its encoding.
core::Result<std::string> read_text_head(const fs::path& path, std::size_t max_chars) {
    if (!exists_by_metadata(path)) return std::string();
    auto text = core::read_text_file(path);
    if (!text) return core::fail(std::move(text.error()));
    if (core::char_count(*text) <= max_chars) return std::move(*text);
    return core::truncate_chars(*text, max_chars);
}

// Looks up the "safe" preset only to learn whether the provider has presets at all. The preset the
// user chose is a separate matter, settled later by Throttle::create. Running this first gives an
// unknown provider a clear message before a client is built.
core::Status check_throttle_provider(std::string_view provider) {
    if (llm::throttle_preset(provider, "safe")) return {};
    return core::fail_message(fmt::format("no throttle presets for provider \"{}\"", provider));
}

// Works in two passes: first the four members are checked to be lists, then the entries of each
// are converted. A keep_as_system of the wrong type is therefore reported before a bad entry
// inside corrections. The caller gets either a complete edit set or an error.
core::Result<pipeline::RefineEdits> read_refine_edits_file(const fs::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return core::fail(std::move(doc.error()));
    // An absent key, or a document that is not an object, counts as an empty list, so an edits
    // file may hold just the members it needs. A key that is present with null is not an array and
    // is rejected.
    auto member = [&](const char* key) -> core::Result<std::vector<Json>> {
        if (!doc->is_object()) return std::vector<Json>{};
        const auto it = doc->find(key);
        if (it == doc->end()) return std::vector<Json>{};
        if (!it->is_array())
            return core::fail(core::VelmoraError::json_error(
                path, fmt::format("{}: invalid type: {}, expected a sequence", key,
                                  pipeline::describe_json_value(*it))));
        return std::vector<Json>(it->begin(), it->end());
    };
    // Conversion errors know neither the file nor the member, so both are added here.
    auto wrap = [&](const char* key, const std::string& message) {
        return core::fail(core::VelmoraError::json_error(path, fmt::format("{}: {}", key, message)));
    };
    pipeline::RefineEdits edits;
    auto corrections = member("corrections");
    if (!corrections) return core::fail(std::move(corrections.error()));
    auto insertions = member("insertions");
    if (!insertions) return core::fail(std::move(insertions.error()));
    auto suspected = member("suspected_errors");
    if (!suspected) return core::fail(std::move(suspected.error()));
    auto keep = member("keep_as_system");
    if (!keep) return core::fail(std::move(keep.error()));
    auto c = pipeline::corrections_from_value(std::move(*corrections));
    if (!c) return wrap("corrections", c.error());
    auto i = pipeline::insertions_from_value(std::move(*insertions));
    if (!i) return wrap("insertions", i.error());
    auto s = pipeline::suspected_errors_from_value(std::move(*suspected));
    if (!s) return wrap("suspected_errors", s.error());
    auto k = pipeline::keep_as_system_from_value(std::move(*keep));
    if (!k) return wrap("keep_as_system", k.error());
    edits.corrections = std::move(*c);
    edits.insertions = std::move(*i);
    edits.suspected_errors = std::move(*s);
    edits.keep_as_system = std::move(*k);
    return edits;
}

// Runs the roster call, then one call per segment, then the appendix call, and merges the edits
// into a single write at the end. The script file is not touched until all calls are done, so a
// failed call leaves it as it was.
Status run_refine_native(RefineNativeArgs args) {
    const auto started = std::chrono::steady_clock::now();
    const fs::path& work = args.work_dir;
    auto layout = config::discover_project_layout();
    if (!layout) return core::fail(std::move(layout.error()));
    // Must come before the env lookups below, which supply the provider, models and limits.
    if (auto ok = load_engine_env(layout->root); !ok) return ok;

    auto script_path = pipeline::find_script_markdown(work, args.script);
    if (!script_path) return core::fail(std::move(script_path.error()));
    auto text = core::read_text_file(*script_path);
    if (!text) return core::fail(std::move(text.error()));
    const pipeline::RefineScript script = pipeline::parse_refine_script(*text);
    core::print_line(fmt::format("[layer3/native] unresolved: {}, appendix: {}", script.unresolved.size(),
                                 script.appendix.size()));
    const bool in_place = refines_in_place(*script_path, args.output);

    // With nothing unresolved and no appendix, the command ends before provider settings are read,
    // so it needs no client. It still goes through write_refined_script with empty edits, so the
    // script and changelog are produced as in a full run.
    if (script.unresolved.empty() && script.appendix.empty()) {
        if (in_place)
            if (auto ok = keep_pre_refine_copy(work, *text); !ok) return ok;
        auto paths = pipeline::write_refined_script(*script_path, {}, args.output);
        if (!paths) return core::fail(std::move(paths.error()));
        core::print_line("[layer3/native] no LLM refine needed");
        core::print_line(fmt::format("refined script written: {}", path_text(paths->script)));
        core::print_line(fmt::format("refine changelog written: {}", path_text(paths->change_log)));
        return {};
    }

    const std::string provider = core::env_string_or("PELLIX_REFINE_PROVIDER", "deepseek");
    const std::string model = core::env_string_or("PELLIX_REFINE_MODEL", "deepseek-chat");
    // Without its own setting the fallback is the chosen model, not the built-in default.
    const std::string fallback = core::env_string_or("PELLIX_REFINE_MODEL_FALLBACK", model);
    const std::uint32_t roster_limit = core::env_u32_or("PELLIX_REFINE_ROSTER_MAX_TOKENS", 4096);
    const std::uint32_t segment_limit = core::env_u32_or("PELLIX_REFINE_SEGMENT_MAX_TOKENS", 8192);
    const std::string preset = core::env_string_or("PELLIX_REFINE_THROTTLE_PRESET", "normal");
    if (auto ok = check_throttle_provider(provider); !ok) return ok;
    auto client = llm::llm_client_for_provider(provider);
    if (!client) return core::fail_message(client.error().display());
    auto throttle = llm::Throttle::create(provider, preset, std::string("layer3/refine"));
    if (!throttle) return core::fail_message(throttle.error());
    std::vector<UsageRecord> usage;

    auto characters = load_refine_characters(work);
    if (!characters) return core::fail(std::move(characters.error()));

    const std::string roster_payload = pipeline::json_text_or_empty(pipeline::build_roster_payload(script, *characters));
    auto roster_reply = refine_chat_json(*client, *throttle, provider, model, fallback, roster_limit, roster_payload,
                                         "refine-roster");
    // A roster failure ends the command, because the roster's display text goes into each later
    // payload.
    if (!roster_reply) return core::fail(std::move(roster_reply.error()));
    usage.push_back(llm_usage_record(kRefineUsage.layer, provider, model, *roster_reply));
    auto roster = pipeline::extract_llm_json(roster_reply->response.content);
    if (!roster) return core::fail(std::move(roster.error()));
    const fs::path roster_path = work / "structured_data" / std::string(kLayer3RosterFile);
    // The roster is saved before the segment calls, so it remains on disk for inspection if one of
    // them fails.
    if (auto ok = core::atomic_write_json(roster_path, *roster); !ok) return ok;
    const std::string roster_display = pipeline::format_roster_display(*roster);
    core::print_line(fmt::format("[layer3/native] roster written: {}", path_text(roster_path)));

    const std::size_t max_scenes =
        core::env_usize_or("PELLIX_REFINE_SEGMENT_MAX_SCENES", pipeline::kDefaultRefineSegmentMaxScenes);
    const std::size_t overlap = core::env_usize_or("PELLIX_REFINE_SEGMENT_OVERLAP", pipeline::kDefaultRefineSegmentOverlap);
    const auto segments = pipeline::plan_refine_segments(script, max_scenes, overlap);
    std::vector<pipeline::RefineEdits> collected;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto payload = pipeline::build_segment_payload(segments[i], roster_display, script);
        // A segment without a payload costs no model call, yet it still counts in the i/total
        // numbers printed below.
        if (!payload) continue;
        auto reply = refine_chat_json(*client, *throttle, provider, model, fallback, segment_limit, *payload,
                                      "refine-speaker-segment");
        // A failed call ends the command, whereas a reply that cannot be parsed, handled below,
        // loses only that segment's edits.
        if (!reply) return core::fail(std::move(reply.error()));
        // Usage is recorded before parsing, since the tokens were spent even if the reply turns
        // out to be unusable.
        usage.push_back(llm_usage_record(kRefineUsage.layer, provider, model, *reply));
        auto edits = edits_from_reply(reply->response.content);
        if (!edits) {
            core::eprint_line(fmt::format("[layer3/native] segment {} parse failed: {}", i + 1, edits.error().display()));
            continue;
        }
        core::print_line(fmt::format("[layer3/native] segment {}/{} corrections: {}", i + 1, segments.size(),
                                     edits->corrections.size()));
        collected.push_back(std::move(*edits));
    }

    // The appendix shares the segment token limit and the same tolerance: an unparsable reply is
    // reported and the segment edits are still applied.
    if (const auto payload = pipeline::build_appendix_payload(script.appendix, roster_display, script)) {
        auto reply = refine_chat_json(*client, *throttle, provider, model, fallback, segment_limit, *payload,
                                      "refine-appendix");
        if (!reply) return core::fail(std::move(reply.error()));
        usage.push_back(llm_usage_record(kRefineUsage.layer, provider, model, *reply));
        auto edits = edits_from_reply(reply->response.content);
        if (!edits) {
            core::eprint_line(fmt::format("[layer3/native] appendix parse failed: {}", edits.error().display()));
        } else {
            core::print_line(fmt::format("[layer3/native] appendix insertions: {}", edits->insertions.size()));
            collected.push_back(std::move(*edits));
        }
    }

    // Segments can overlap, so their edit sets are combined here before anything is written. If no
    // reply could be parsed, the input is an empty list.
    const pipeline::RefineEdits merged = pipeline::merge_segment_edits(collected);
    // The copy must succeed before the write below, which would otherwise replace the only file
    // holding the text that was read.
    if (in_place)
        if (auto ok = keep_pre_refine_copy(work, *text); !ok) return ok;
    auto paths = pipeline::write_refined_script(*script_path, merged, args.output);
    if (!paths) return core::fail(std::move(paths.error()));

    // The refined script is already written at this point, so a usage file that cannot be saved
    // gives a warning instead of a failed command.
    if (auto written = write_stage_usage(work, kRefineUsage.file, std::move(usage), throttle_stats(*throttle),
                                         kRefineUsage.layer, seconds_since(started));
        !written)
        warn_usage_write_failed(kRefineUsage, written.error());

    core::print_line(fmt::format("[layer3/native] applied corrections: {}, insertions: {}, keep_as_system: {}",
                                 merged.corrections.size(), merged.insertions.size(), merged.keep_as_system.size()));
    core::print_line(fmt::format("refined script written: {}", path_text(paths->script)));
    core::print_line(fmt::format("refine changelog written: {}", path_text(paths->change_log)));
    return {};
}

// Applies a prepared edits file without project discovery, env settings or a client. The edits are
// parsed in full first, so a malformed file returns an error before write_refined_script is
// reached.
Status run_refine_native_apply(RefineNativeApplyArgs args) {
    auto script_path = pipeline::find_script_markdown(args.work_dir, args.script);
    if (!script_path) return core::fail(std::move(script_path.error()));
    auto edits = read_refine_edits_file(args.corrections);
    if (!edits) return core::fail(std::move(edits.error()));
    auto paths = pipeline::write_refined_script(*script_path, *edits, args.output);
    if (!paths) return core::fail(std::move(paths.error()));
    core::print_line(fmt::format("refined script written: {}", path_text(paths->script)));
    core::print_line(fmt::format("refine changelog written: {}", path_text(paths->change_log)));
    return {};
}

}  // namespace velmora::cli
