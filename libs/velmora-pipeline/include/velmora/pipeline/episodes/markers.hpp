#pragma once
// Episode marker lines in the script: one marker in front of the scene heading whose scene
// starts nearest to each boundary, and structured_data/episode_boundaries.json reporting them.
// Old markers (and the blank lines around them) are removed first, so a rerun replaces them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/episodes/offsets.hpp"

namespace velmora::pipeline {

// "════════════════ 第 {} 集 ════════════════"
std::string episode_marker_line(std::uint32_t episode);
// Trimmed line tests with Unicode \s, \d and \b.
bool is_scene_heading(std::string_view line);
bool is_episode_marker(std::string_view line);

struct SceneAnchor {
    std::string heading;  // trimmed
    double start = 0.0;   // of the scene at the same position; 0.0 past the end of the scene list
    std::size_t line = 0; // among the script's lines once old markers are gone
};

struct SnappedScript {
    std::string text;
    std::vector<core::Json> placed;  // {episode, timecode, source, snapped_scene_heading, snap_delta_s}
};

// The explicit path unchanged; else "<stem>+拉片.md" when it exists; else the newest "+拉片.md" file.
core::Result<std::filesystem::path> resolve_episode_script_path(const std::filesystem::path& work_dir,
                                                                const std::optional<std::filesystem::path>& script);

// Reads shot_annotations.json and structured_data/shots.json for the scene starts.
core::Result<SnappedScript> snap_boundaries_to_scenes(std::string_view script, const std::filesystem::path& work_dir,
                                                      const std::vector<EpisodeBoundary>& boundaries);

struct EpisodeMarkerOptions {
    std::optional<std::filesystem::path> offsets_path;  // default <work_dir>/episode_offsets.json
    std::optional<std::filesystem::path> script_path;
    bool dry_run = false;
};
// Places the markers (the script is left alone on a dry run) and returns the report's path.
core::Result<std::filesystem::path> build_episode_boundaries(const std::filesystem::path& work_dir,
                                                             const EpisodeMarkerOptions& options);

}  // namespace velmora::pipeline
