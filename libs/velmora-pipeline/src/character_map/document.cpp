/*
 * Puts the character map document together, computes its statistics and checks it before it is
 * stored. assemble_character_map receives finished mappings from either builder, counts them by
 * type and adds a description of the inputs. The validation is shared by the writer here and by
 * the apply step, so a map has to pass the same test on its way to disk and back. Small helpers
 * for rounding and for spotting unresolved rows serve the neighbouring steps too.
 */
#include "velmora/pipeline/character_map/document.hpp"

#include <chrono>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/character_map/dialogue_rows.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

// The comparison is exact and untrimmed, and a missing or non-string value never matches.
bool string_member_is(const core::Json& row, std::string_view key, std::string_view expected) {
    const auto* value = find_member(row, key);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

// Counts only rows that were unresolved before the backfill. A speaker carried over from the input
// has its own name as original_speaker and is left out, so the result measures what the backfill
// did.
std::uint64_t count_unresolved_mappings_of_type(std::span<const core::Json> mappings, std::string_view type) {
    std::uint64_t n = 0;
    for (const auto& row : mappings)
        if (string_member_is(row, "original_speaker", kUnresolvedSpeaker) && string_member_is(row, "speaker_type", type))
            ++n;
    return n;
}

// One unresolved row is enough to keep a scene; group_dialogues_by_scene drops the groups for
// which this is false.
bool scene_has_unresolved_row(const SceneGroups::value_type& group) {
    for (const auto& row : group.second)
        if (is_unresolved_row(row)) return true;
    return false;
}

// Shared by the map and the report, so their ratios have the same precision. Two thirds becomes
// 0.6667.
double round_ratio4(double value) { return core::round_half_away(value, 4); }

std::string utc_timestamp_now() { return core::rfc3339_utc(core::now()); }

// Describes the inputs before any mapping. Scenes are counted by distinct scene_id, and scenes
// without unresolved rows count as well.
core::Json character_map_source(const BackfillInputs& inputs) {
    std::set<std::string> scenes;
    std::uint64_t unresolved = 0;
    for (const auto& row : inputs.dialogues) {
        scenes.insert(text_field(row, "scene_id"));
        if (is_unresolved_row(row)) ++unresolved;
    }
    core::Json source = core::Json::object();
    source["work_dir"] = core::utf8_lossy(inputs.work_dir.string());
    source["characters_json_present"] = inputs.characters_json_present;
    source["scene_count"] = static_cast<std::uint64_t>(scenes.size());
    source["unresolved_input_count"] = unresolved;
    // The timestamp makes two maps built from the same inputs differ, so whole documents cannot be
    // compared for equality.
    source["generated_at"] = utc_timestamp_now();
    return source;
}

// Takes the mappings by value because it moves them into the document at the end. All counting has
// to happen before that, since moved rows no longer hold their fields.
core::Json assemble_character_map(const BackfillInputs& inputs, std::span<const core::Json> roster,
                                  std::vector<core::Json> mappings, std::string_view mode, double narration_ratio,
                                  core::Json llm_calls, core::Json token_usage) {
    const auto vo = count_unresolved_mappings_of_type(mappings, "VO");
    const auto system = count_unresolved_mappings_of_type(mappings, "SYSTEM");
    const auto os = count_unresolved_mappings_of_type(mappings, "OS");
    const auto chars = count_unresolved_mappings_of_type(mappings, "CHAR");
    const auto remaining = count_unresolved_mappings_of_type(mappings, "UNRESOLVED");
    // This count overlaps with the ones above: a flagged row that was unresolved is also counted
    // under its speaker_type. Unlike them, it does not look at original_speaker.
    std::uint64_t hallucinations = 0;
    for (const auto& row : mappings)
        if (const auto* flag = find_member(row, "roster_hallucination"); flag != nullptr && flag->is_boolean() && flag->get<bool>())
            ++hallucinations;

    core::Json source = character_map_source(inputs);
    core::Json stats = core::Json::object();
    // Read from source before source is moved into the map further down.
    stats["total_unresolved_input"] = source["unresolved_input_count"];
    // With four unresolved rows mapped to CHAR, CHAR, VO and UNRESOLVED, this is 3 and
    // unresolved_remaining is 1. A speaker_type outside the five counted ones would appear in
    // neither.
    stats["resolved_count"] = chars + os + system + vo;
    stats["vo_count"] = vo;
    stats["system_count"] = system;
    stats["os_count"] = os;
    stats["char_count"] = chars;
    stats["unresolved_remaining"] = remaining;
    stats["hallucination_count"] = hallucinations;
    stats["llm_calls"] = std::move(llm_calls);
    stats["token_usage"] = std::move(token_usage);

    core::Json map = core::Json::object();
    map["schema_version"] = std::string(kCharacterMapSchemaVersion);
    map["mode"] = std::string(mode);
    map["narration_ratio"] = round_ratio4(narration_ratio);
    map["source"] = std::move(source);
    map["roster"] = core::Json(std::vector<core::Json>(roster.begin(), roster.end()));
    map["mappings"] = core::Json::array();
    for (auto& row : mappings) map["mappings"].push_back(std::move(row));
    map["stats"] = std::move(stats);
    return map;
}

// Checks that the required keys are present and that the version matches, but not the types of
// roster, mappings or stats. Code that reads those must still test for arrays. The keys source and
// narration_ratio are not required.
core::Status validate_character_map(const core::Json& map) {
    if (!map.is_object()) return core::fail_message("character_map must be a JSON object");
    for (const char* key : {"schema_version", "mode", "roster", "mappings", "stats"})
        if (!map.contains(key)) return core::fail_message(fmt::format("character_map missing required key: {}", key));
    // The version has to be a string; a JSON number is rejected.
    if (!string_member_is(map, "schema_version", kCharacterMapSchemaVersion))
        return core::fail_message("unsupported character_map schema_version; expected 1.0");
    return {};
}

core::Result<fs::path> write_character_map(const fs::path& work_dir, const core::Json& map) {
    // Validates first, so a malformed map cannot replace one that is already stored.
    if (auto ok = validate_character_map(map); !ok) return core::fail(ok.error());
    const fs::path path = character_map_path(work_dir);
    if (auto st = core::atomic_write_json(path, map, true); !st) return core::fail(st.error());
    return path;
}

}  // namespace velmora::pipeline
