#pragma once
// Batch shots: the units of a layer-1 batch. A long or dense shot row of aligned_data.json is cut
// into virtual pieces "<id>_v001", "<id>_v002", ... that remember their shot under
// `_virtual_split_from`, so each unit stays within a duration and a line limit.
#include <cstddef>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// More pieces than this are never made of one row: the run length or piece duration grows
// instead, so an absurd duration or line count cannot exhaust memory.
inline constexpr std::size_t kMaxVirtualPieces = 10000;

// Rows within both limits pass unchanged; a row with lines is cut into runs of `max_dialogues`
// lines (1 when 0), each piece spanning its own lines; a row without lines is cut by time into
// max(floor(duration / max_duration_s) + 1, 2) equal pieces. Times are rounded to milliseconds.
std::vector<core::Json> split_long_shots(const std::vector<core::Json>& rows, double max_duration_s,
                                         std::size_t max_dialogues);

// Gives every line object of every annotation the id "d_{shot_id}_{position:03}", replacing a
// different value; returns how many ids it wrote. Annotations without a non-empty string
// `shot_id` or an array `dialogue` are left alone.
std::size_t assign_dialogue_ids(std::vector<core::Json>& annotations);

}  // namespace velmora::pipeline
