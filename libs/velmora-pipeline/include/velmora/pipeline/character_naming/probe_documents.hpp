#pragma once
// Reading the person probe's documents: face clusters in "characters_visual.json" of a
// "character_probe*" folder, body clusters in "character_probe_body/persons_visual.json".
// The worker writes them; the engine only reads, leniently about values.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr std::string_view kProbeDirPrefix = "character_probe";
inline constexpr std::string_view kFaceProbeFile = "characters_visual.json";
inline constexpr std::string_view kBodyProbeFile = "persons_visual.json";

// Cluster objects by trimmed id text.
using VisualIndex = std::map<std::string, core::Json>;

// A string trimmed; any other value as its compact JSON text with the quotes at both ends
// stripped, then trimmed (the number 12 reads as "12", null as "null").
std::string visual_id_text(const core::Json& value);
// visual_id_text of each element of an array, blank ones dropped, duplicates kept; else empty.
std::vector<std::string> visual_id_list(const core::Json& value);

// The object rows of document[array_key] under their trimmed string id_key; a later row of one
// id replaces the earlier one; rows whose id is not a non-blank string are left out.
VisualIndex index_rows_by_id(const std::optional<core::Json>& document, std::string_view array_key,
                             std::string_view id_key);

// The object elements of a non-empty "samples" array; otherwise one sample per non-blank
// "sample_frames" element, {"frame", "crop"} with the crop at the same position (or "").
std::vector<core::Json> cluster_samples(const core::Json& cluster);

// Whether the path's metadata can be read (links followed).
bool probe_path_exists(const std::filesystem::path& path);

// character_probe_face/characters_visual.json when it exists; else the smallest existing
// "<character_probe*>/characters_visual.json" of the work directory; nothing when none exists.
core::Result<std::optional<std::filesystem::path>> find_face_probe(const std::filesystem::path& work_dir);
std::filesystem::path body_probe_path(const std::filesystem::path& work_dir);

}  // namespace velmora::pipeline
