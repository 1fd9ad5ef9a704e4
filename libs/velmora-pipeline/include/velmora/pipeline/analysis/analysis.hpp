#pragma once
// The rhythm statistics of a run (shot lengths, shot types, scene changes, the sequence of
// narrative functions and emotions) and the user message that asks a model to analyse them;
// also the grouping of consecutive annotations into scenes that the script and episode stages use.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/common/json_scalar.hpp"

namespace velmora::pipeline {

// At most this many entries in each of the two sequences.
inline constexpr std::size_t kAnalysisSequenceLimit = 200;

// Shots of structured_data/shots.json by the scalar text of their `id`; shots without one are
// left out and a later shot replaces an earlier one of the same key.
using ShotMap = std::map<std::string, core::Json>;
ShotMap index_shots_by_id(std::span<const core::Json> shots);

// Seconds of `format.duration` of an ffprobe document (a string or a number); 0 when missing,
// unreadable or not finite.
double metadata_duration(const core::Json& probe);

// Scene objects {scene_id "S01"…, scene_location, start, end, shots}: a new scene opens when the
// scene id or location text differs from the scene's first annotation or the integer
// `_batch_index` changes.
std::vector<core::Json> group_by_scene(std::span<const core::Json> annotations, const ShotMap& shots);

// The nine statistics keys; see build_analysis_user_message for how they are sent.
core::Json compute_analysis_stats(std::span<const core::Json> annotations, const ShotMap& shots,
                                  double video_duration_s, std::size_t scene_count);

// Reads shot_annotations.json, structured_data/shots.json and structured_data/metadata.json.
core::Result<core::Json> load_analysis_stats(const std::filesystem::path& work_dir);

// The statistics as pretty JSON in a json code block after the fixed request sentence.
std::string build_analysis_user_message(const core::Json& stats);

}  // namespace velmora::pipeline
