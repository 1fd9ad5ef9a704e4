#pragma once
// episode_offsets.json: the seconds of the source video at which each episode after the first
// begins. The reader takes either the boundaries form or the per-episode lengths; the writer
// splits a known source duration into equal episodes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr const char* kEpisodeOffsetsFile = "episode_offsets.json";

struct EpisodeBoundary {
    std::string source;
    double timecode = 0.0;
    std::uint32_t episode = 0;

    bool operator==(const EpisodeBoundary&) const = default;
};

// Seconds from a JSON number, or from a string holding seconds or "h:m:s".
core::Result<double> parse_time_value(const core::Json* value);
// Sorted by timecode (stable); every episode 2 or more and every timecode strictly increasing.
core::Result<std::vector<EpisodeBoundary>> validate_episode_boundaries(std::vector<EpisodeBoundary> boundaries);
core::Result<std::vector<EpisodeBoundary>> parse_episode_offsets(const std::filesystem::path& path);

// True when the file holds the proposal of the narrative analysis ("strategy": "narrative_analysis"):
// it names scenes, not times, so it is no source of boundaries.
bool is_narrative_analysis_file(const std::filesystem::path& path);

// The largest numeric shot end, else the duration in structured_data/metadata.json; to the millisecond.
core::Result<double> load_source_duration(const std::filesystem::path& work_dir);
// The boundary objects of episodes 2 .. count of an equal split of `duration` seconds.
core::Json equal_duration_segments(std::uint32_t count, double duration);

struct EqualSplitOptions {
    std::optional<std::filesystem::path> output;  // default <work_dir>/episode_offsets.json
    std::uint32_t episode_count = 0;
};
// Writes the equal split of the source into episode_offsets.json and returns its path.
core::Result<std::filesystem::path> write_equal_duration_boundaries(const std::filesystem::path& work_dir,
                                                                    const EqualSplitOptions& options);

}  // namespace velmora::pipeline
