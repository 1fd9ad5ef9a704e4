#pragma once
// The two producers of the character map: the voice-over fast path (no model) and the full
// assembly from the Stage 1 roster and the Stage 2 choices.
#include <cstdint>
#include <span>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/pipeline/character_map/inputs.hpp"

namespace velmora::pipeline {

// "VO" for "VO" and "旁白", "SYSTEM" for "系统", "UNRESOLVED" for "[待确认]", "CHAR" otherwise.
std::string_view speaker_type_for_name(std::string_view speaker);

// Every unresolved line goes to 旁白; every named line keeps its speaker. Mode "vo_fast_path".
core::Json build_vo_fast_path_map(const BackfillInputs& inputs, double narration_ratio, double threshold);

// One mapping row per dialogue row: named lines carried, unresolved lines take the Stage 2 row of
// their dialogue id (the last one wins) or stay unresolved. Mode "full_pipeline".
core::Json build_full_character_map(const BackfillInputs& inputs, std::span<const core::Json> roster,
                                    std::span<const core::Json> stage2_rows, double narration_ratio,
                                    std::uint64_t stage1_calls, std::uint64_t stage2_calls, core::Json token_usage);

}  // namespace velmora::pipeline
