#pragma once
// Reading the character table `structured_data/characters.json` that character naming writes.
// The table is mostly model-written and never validated: readers take what they need and fall
// back to defaults for missing or ill-typed values.
#include <filesystem>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

std::filesystem::path character_table_path(const std::filesystem::path& work_dir);

// The whole table; a missing, unreadable or non-JSON file is an error naming it.
core::Result<core::Json> read_character_table(const std::filesystem::path& path);

// The records of the table's "characters" array, in order; empty when the table is not an
// object or "characters" is missing or not an array. Records are not checked.
std::vector<core::Json> character_records(const core::Json& table);

}  // namespace velmora::pipeline
