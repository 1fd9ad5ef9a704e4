#pragma once
// Which names of a run are aliases of which canonical name: planned once per roster carry from
// the character map's roster, the resolved dialogue, the shot annotations and the user's table.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

struct VoiceSplit {
    std::string base;
    std::string suffix;  // "OS"/"VO"/"os"/"vo" with the white space before it; empty when none

    bool operator==(const VoiceSplit&) const = default;
};
// Looks only at the last two bytes, so any name ending in one of the marks is split.
VoiceSplit split_voice_suffix(std::string_view name);
bool starts_with_metadata_prefix(std::string_view name);

struct CanonicalGroup {
    std::string canonical;
    std::vector<std::string> aliases;  // sorted by bytes, never empty
    std::string character_map_canonical;
    std::string chosen_by;  // "user_characters", "on_screen_nameplate", "dialogue_resolved_count", "tie_character_map"
    std::map<std::string, std::uint64_t> counts;
    std::vector<std::string> co_occurrence_removed;

    core::OrderedJson to_json() const;
    bool operator==(const CanonicalGroup&) const = default;
};

struct SkippedGroup {
    std::string canonical_name;
    std::string reason;
    std::string detail;
    std::optional<std::string> member;
    std::vector<std::string> shots;

    core::OrderedJson to_json() const;
    bool operator==(const SkippedGroup&) const = default;
};

struct AliasPlan {
    std::vector<CanonicalGroup> groups;
    std::vector<SkippedGroup> skipped;
    std::map<std::string, std::string> alias_to_canonical;
    std::set<std::string> kept_names;  // protected spans of the free-text rewrite
};

using UsedAliases = std::set<std::string>;

// Pure; ill-typed values count as absent.
AliasPlan plan_alias_groups(const core::OrderedJson& character_map, std::span<const core::OrderedJson> dialogue_rows,
                            std::span<const core::OrderedJson> shot_annotations,
                            const std::optional<core::OrderedJson>& user_characters);

// The canonical name with the name's voice suffix kept when the trimmed name's base is an alias
// (recorded in `used`); nothing otherwise.
std::optional<std::string> carry_roster_name(const AliasPlan& plan, std::string_view name, UsedAliases& used);

// Trimmed string items of an array, empty ones dropped; anything else gives an empty list.
std::vector<std::string> json_string_list(const core::OrderedJson* value);

}  // namespace velmora::pipeline
