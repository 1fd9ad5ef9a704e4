#pragma once
// The user message of one layer-1 request: an optional summary of earlier batches, an
// introduction, one label and keyframe image per batch shot, and the batch's structured data
// (known characters, shots with their aligned lines) as a fenced JSON block.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

struct AnnotateBatch {
    std::vector<core::Json> shots;             // batch shots, in order
    std::filesystem::path keyframes_dir;       // keyframe of a shot: "<id>.jpg" in it
    std::optional<std::vector<core::Json>> characters;  // character table records; empty = absent
    std::optional<core::Json> previous_context;          // what earlier batches established
    std::size_t batch_index = 0;
};

struct AnnotateSettings {
    std::string image_detail = "low";
    std::string provider = "gemini";
    std::string model = "gemini-3-flash-preview";
    std::string base_url;
    std::size_t previous_context_max_chars = 1200;  // budget of the summary part, in characters
};

// One identity hint of a character from one `visual_evidence` entry; nothing when the entry
// has no non-blank string `visual_id`.
std::optional<core::Json> character_visual_evidence(bool body_only_auto_merge, const core::Json& entry);
// The compact form of a character record that the model and the cache key see.
core::Json character_prompt_entry(const core::Json& record);
std::vector<core::Json> character_prompt_entries(const std::optional<std::vector<core::Json>>& records);

// One element of a shot's `dialogues` as the model sees it, with its position's line id.
core::Json prompt_dialogue_entry(std::string_view shot_id, std::size_t position, const core::Json& line);
core::Json prompt_shot_entry(const core::Json& shot);

// "{first start:.1}s - {last end:.1}s"; "0.0s - 0.0s" without shots.
std::string batch_time_range(const AnnotateBatch& batch);

core::Json text_part(std::string text);
core::Json image_part(std::string_view jpeg_bytes, const std::string& detail);

// The content parts of the batch's user message. A missing keyframe gives a labelled note; one
// that exists but cannot be read is an I/O error naming it. A shot id that could lead out of the
// keyframe folder is never looked up and counts as missing.
core::Result<std::vector<core::Json>> build_annotate_batch_content(const AnnotateBatch& batch,
                                                                   const AnnotateSettings& settings);

}  // namespace velmora::pipeline
