#pragma once
// File services around dialogue_resolved.json shared by every stage that rewrites speakers:
// loading, writing, numbered backups, restoring, the protected-field check, and the roster of
// the character map. Rows stay insertion-ordered objects, so a rewrite keeps each row's keys.
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr const char* kDialogueResolvedBackupDir = "dialogue_resolved_backups";
inline constexpr const char* kCharacterMapRelativePath = "structured_data/character_map.json";

using DialogueRows = std::vector<core::OrderedJson>;

// <work_dir>/structured_data/character_map.json
std::filesystem::path character_map_path(const std::filesystem::path& work_dir);

// The rows of <work_dir>/dialogue_resolved.json; the I/O or JSON error names the file.
core::Result<DialogueRows> load_dialogue_resolved(const std::filesystem::path& work_dir);

// Writes the rows pretty and atomically; returns the written path.
core::Result<std::filesystem::path> write_dialogue_resolved(const std::filesystem::path& work_dir,
                                                            std::span<const core::OrderedJson> rows);

// Copies dialogue_resolved.json byte for byte to dialogue_resolved_backups/
// "dialogue_resolved_<secs>.json" ("_01", "_02" … when taken); returns the copy.
core::Result<std::filesystem::path> backup_dialogue_resolved(const std::filesystem::path& work_dir);

// The backup with the greatest file name (byte order) among names of at least 18 bytes that
// begin with "dialogue_resolved_"; the extension is not checked.
core::Result<std::filesystem::path> latest_dialogue_resolved_backup(const std::filesystem::path& work_dir);

// Copies `backup` (or the newest backup) over dialogue_resolved.json and returns the source.
// A source that is not a JSON array is refused; the current file is first kept as
// dialogue_resolved_backups/pre_restore_<secs>.json, a name the newest-backup rule never picks.
core::Result<std::filesystem::path> restore_dialogue_resolved(const std::filesystem::path& work_dir,
                                                              const std::optional<std::filesystem::path>& backup);

// Same row count, and "text", "raw_text", "dialogue_id" and "shot_id" unchanged in every row.
core::Status check_protected_dialogue_fields(std::span<const core::OrderedJson> before,
                                             std::span<const core::OrderedJson> after);

// The character map document at `path`, any JSON value (validation is the caller's step).
core::Result<core::Json> load_character_map(const std::filesystem::path& path);

// The map's "roster" rows; a map that is no object, or a missing or non-array roster, gives none.
std::vector<core::Json> character_map_roster(const core::Json& map);

}  // namespace velmora::pipeline
