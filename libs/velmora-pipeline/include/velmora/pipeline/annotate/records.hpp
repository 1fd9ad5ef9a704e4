#pragma once
// Shot annotations: one model answer per batch shot, kept as generic JSON objects (keys sorted)
// so that keys the model adds survive every later rewrite. The document is the array
// `shot_annotations.json` at the top of the work directory.
//
// Keys: shot_id, shot_type, camera_movement, scene_id, scene_location, characters (array of
// names), dialogue (array of lines: dialogue_id, speaker, text, optional start/end and
// speaker_evidence), visual_description, emotion, macro_emotion, narrative_function,
// on_screen_text, subtitle_text, scene_atmosphere, character_state; internal keys _batch_index,
// _degraded, _context_repaired, _context_repair_source_shot_id, _context_repair_reason.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// Placeholders. Each test that looks at them has its own set: see is_usable_label and
// is_unusable_speaker (context repair) and the quality gate, which counts only kPendingSpeaker.
inline constexpr std::string_view kPendingSpeaker = "[待确认]";  // default speaker of rebuilt lines
inline constexpr std::string_view kToConfirm = "待确认";
inline constexpr std::string_view kUnannotated = "[未标注]";  // default of missing degraded fields
inline constexpr std::string_view kNotAnnotated = "未标注";

// Marks of the short-command context repair.
inline constexpr std::string_view kContextRepairReason = "short_command_inherited_previous_context";
inline constexpr std::string_view kContextRepairEvidence = "short_context_repair:last_speaker";

inline constexpr std::string_view kShotAnnotationsFile = "shot_annotations.json";

// "d_{shot}_{position:03}": the canonical id of a line from its place in its annotation.
std::string annotation_dialogue_id(std::string_view shot_id, std::size_t position);

std::filesystem::path shot_annotations_path(const std::filesystem::path& work_dir);
// Pretty, keys sorted, "[]" when empty; written atomically.
core::Status write_shot_annotations(const std::filesystem::path& path, const std::vector<core::Json>& annotations);
// The array's elements as they stand; a file that is missing, not JSON or not an array, or
// holding an element that is not an object or whose "shot_id" is there but not text, is an error
// naming it.
core::Result<std::vector<core::Json>> read_shot_annotations(const std::filesystem::path& path);

}  // namespace velmora::pipeline
