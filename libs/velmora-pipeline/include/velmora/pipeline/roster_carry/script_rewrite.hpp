#pragma once
// Carrying the alias plan into text: the script's speaker labels, cast lines and action lines,
// free texts of the annotations, and the note line that tells the reader which names were unified.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/core/json.hpp"
#include "velmora/pipeline/roster_carry/alias_plan.hpp"

namespace velmora::pipeline {

inline constexpr std::string_view kRosterNotePrefix = "（人名已统一——";

struct RosterCarryChanges {
    std::uint64_t dialogue_lines = 0;
    std::uint64_t cast_lines = 0;
    std::uint64_t action_lines = 0;
    std::uint64_t unstable_texts = 0;
    bool note_appended = false;

    core::OrderedJson to_json() const;
    bool operator==(const RosterCarryChanges&) const = default;
};

struct ScriptRewrite {
    std::string text;
    RosterCarryChanges changes;
};

struct FreeTextOutcome {
    enum class Kind { Unchanged, Changed, Unstable };
    Kind kind = Kind::Unchanged;
    std::string text;  // Changed only
};

// The rewrite a delivered script gets from a run's plan, note line included when a line changed.
ScriptRewrite carry_roster_into_script_text(std::string_view text, const AliasPlan& plan);
// Labels, cast and action lines; earlier note lines dropped; CR kept per line.
ScriptRewrite rewrite_script_names(std::string_view text, const AliasPlan& plan, UsedAliases& used);
// A rewrite that would itself still hold an alias is unstable and left to the caller to skip.
FreeTextOutcome carry_roster_into_free_text(std::string_view text, const AliasPlan& plan, UsedAliases& used);
// Longest spans first; kept names protect what they cover; aliases of one character are left
// alone. Nothing when no alias is replaced.
std::optional<std::string> replace_alias_occurrences(std::string_view text, const AliasPlan& plan,
                                                     std::set<std::string>& replaced);
std::optional<std::string> build_roster_note_line(const AliasPlan& plan, const UsedAliases& used);
ScriptRewrite append_note_line(std::string text, RosterCarryChanges changes, const std::optional<std::string>& note);

}  // namespace velmora::pipeline
