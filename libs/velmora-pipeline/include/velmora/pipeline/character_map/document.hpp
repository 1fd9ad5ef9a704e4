#pragma once
// The character map document (structured_data/character_map.json): the roster of an episode's
// speakers and one mapping row per dialogue row; its assembly, validation and writer.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/character_map/inputs.hpp"

namespace velmora::pipeline {

inline constexpr std::string_view kCharacterMapSchemaVersion = "1.0";

// Rows whose original_speaker is exactly "[待确认]" and whose speaker_type is exactly `type`.
std::uint64_t count_unresolved_mappings_of_type(std::span<const core::Json> mappings, std::string_view type);

bool scene_has_unresolved_row(const SceneGroups::value_type& group);

// Half away from zero at four decimals, as the document stores ratios.
double round_ratio4(double value);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string utc_timestamp_now();

// The document from the inputs' work_dir, dialogues and characters_json_present, the roster
// (copied), the mapping rows (taken over), the mode, the ratio and the two stats objects.
core::Json assemble_character_map(const BackfillInputs& inputs, std::span<const core::Json> roster,
                                  std::vector<core::Json> mappings, std::string_view mode, double narration_ratio,
                                  core::Json llm_calls, core::Json token_usage);

// The source block of a map over `dialogues`: scene_count, unresolved_input_count, work_dir,
// characters_json_present and generated_at (read now).
core::Json character_map_source(const BackfillInputs& inputs);

core::Status validate_character_map(const core::Json& map);

// Validates, then writes structured_data/character_map.json pretty and atomically.
core::Result<std::filesystem::path> write_character_map(const std::filesystem::path& work_dir, const core::Json& map);

}  // namespace velmora::pipeline
