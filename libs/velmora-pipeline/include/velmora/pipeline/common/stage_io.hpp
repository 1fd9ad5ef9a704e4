#pragma once
// File services shared by the scene-analysis stages: list documents and the backup taken before
// a stage rewrites the speakers of shot_annotations.json.
#include <filesystem>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr std::string_view kAnnotationBackupDir = "shot_annotations_backups";

// The elements of a JSON array file; a read failure is the I/O error and a parse failure or
// another top-level kind the JSON error, each naming the file.
core::Result<std::vector<core::Json>> read_json_list(const std::filesystem::path& path);

// Copies `source` byte for byte to the first free name of "<stem>.json", "<stem>_01.json",
// "<stem>_02.json" … ("_100" follows "_99") in `dir`, which must exist; `extension` replaces
// ".json" (empty: none). The copy is written whole to a temp file that then claims the name in
// one step, so a copy made meanwhile by another process is never overwritten; returns the copy.
core::Result<std::filesystem::path> copy_to_free_backup_name(const std::filesystem::path& dir,
                                                             std::string_view stem,
                                                             const std::filesystem::path& source,
                                                             std::string_view extension = ".json");

// Copies `file` byte for byte into <work_dir>/shot_annotations_backups as
// "<label>_<unix seconds>.json" ("_01", "_02" … added when the name is taken); returns the copy.
core::Result<std::filesystem::path> backup_before_rewrite(const std::filesystem::path& work_dir,
                                                          const std::filesystem::path& file,
                                                          std::string_view label);

}  // namespace velmora::pipeline
