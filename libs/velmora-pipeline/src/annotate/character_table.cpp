/*
 * Locates and reads a work folder's character table and copies out its records. A missing or
 * non-array "characters" member yields an empty list, so callers cannot tell it from a table that
 * has no characters.
 */
#include "velmora/pipeline/annotate/character_table.hpp"

#include "velmora/core/io.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {

std::filesystem::path character_table_path(const std::filesystem::path& work_dir) {
    return work_dir / "structured_data" / "characters.json";
}

core::Result<core::Json> read_character_table(const std::filesystem::path& path) {
    return core::read_json_checked(path);
}

std::vector<core::Json> character_records(const core::Json& table) {
    const core::Json* characters = find_member(table, "characters");
    if (!characters || !characters->is_array()) return {};
    return std::vector<core::Json>(characters->begin(), characters->end());
}

}  // namespace velmora::pipeline
