#pragma once
// The roster carry-over stage: pushes the final character names of a run into every document
// (resolved dialogue, shot annotations, layer-3 roster, character map, script), with backups, a
// protected-field check and the report roster_carry_report.json.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/roster_carry/alias_plan.hpp"
#include "velmora/pipeline/roster_carry/script_rewrite.hpp"

namespace velmora::pipeline {

inline constexpr const char* kRosterCarryReportFile = "roster_carry_report.json";
inline constexpr std::string_view kRosterCarryBackupDir = "roster_carry_backups";

struct RosterCarryOutputChanges {
    std::uint64_t dialogue_resolved_speakers = 0;
    std::uint64_t shot_annotations_characters = 0;
    std::uint64_t shot_annotations_speakers = 0;
    std::uint64_t shot_annotations_visual_descriptions = 0;
    std::uint64_t unstable_texts = 0;
    std::uint64_t layer3_roster_merged = 0;
    std::uint64_t character_map_roster = 0;
    RosterCarryChanges script;
    std::string breakdown_csv = "untouched";

    core::OrderedJson to_json() const;
};

struct RosterCarryReport {
    std::uint32_t schema_version = 1;
    std::string status;
    std::optional<std::string> noop_reason;
    std::map<std::string, std::string> sources;
    std::vector<CanonicalGroup> groups;
    std::map<std::string, std::string> alias_to_canonical;
    std::vector<SkippedGroup> skipped;
    RosterCarryOutputChanges changes;
    std::optional<std::string> note_line;
    std::vector<std::string> backups;

    core::OrderedJson to_json() const;
    std::string summary_line() const;
};

struct RosterCarryOutcome {
    RosterCarryReport report;
    std::filesystem::path report_path;
    std::optional<AliasPlan> plan;  // applied runs only; product delivery rewrites the script with it
};

struct UserCharacterTable {
    core::OrderedJson document;
    std::string relative_path;
};

core::Result<RosterCarryOutcome> apply_roster_carry(const std::filesystem::path& work_dir);
core::Result<RosterCarryOutcome> write_roster_carry_report(const std::filesystem::path& work_dir,
                                                           std::string reason,
                                                           std::map<std::string, std::string> sources);
// Into <work_dir>/roster_carry_backups as "<label>_<unix seconds>", "_01" … when taken.
core::Result<std::filesystem::path> backup_for_roster_carry(const std::filesystem::path& work_dir,
                                                            const std::filesystem::path& file, std::string_view label);
// The path without the work-directory prefix, the whole path when it does not start with it.
std::string relative_display_path(const std::filesystem::path& work_dir, const std::filesystem::path& path);
// structured_data/characters.json, else characters.json; nothing when neither exists.
core::Result<std::optional<UserCharacterTable>> load_user_characters(const std::filesystem::path& work_dir);
// Same count and shot ids, and per annotation the same dialogue ids and texts.
core::Status check_protected_annotation_fields(const std::vector<core::OrderedJson>& before,
                                               const std::vector<core::OrderedJson>& after);

}  // namespace velmora::pipeline
