#pragma once
// A model's proposal of where the script's story breaks into episodes: the request (prompt and
// script excerpt), the reading of the reply, and the record stored for review. The proposal names
// scenes, not times, so it is never placed into the script.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr std::size_t kDefaultEpisodeScriptChars = 12000;

struct NarrativeEpisodeRequest {
    std::filesystem::path script_path;
    std::filesystem::path output_path;
    std::string prompt;   // system message
    std::string excerpt;  // user message
};

struct NarrativeEpisodeOptions {
    std::optional<std::filesystem::path> script_path;
    std::optional<std::filesystem::path> output_path;  // default <work_dir>/episode_offsets.json
    std::size_t char_limit = 0;                        // 0 means kDefaultEpisodeScriptChars
};

std::string build_narrative_episode_prompt();

// Fails with "episode_offsets.json already holds usable boundaries: {}" when the file reads as
// offsets: the record must never replace boundaries a person or the concatenation wrote.
core::Status refuse_usable_offsets(const std::filesystem::path& path);

core::Result<NarrativeEpisodeRequest> prepare_narrative_episodes(const std::filesystem::path& work_dir,
                                                                 const NarrativeEpisodeOptions& options);
// The non-empty list of proposed boundaries in a reply: fenced, bare or cut out of prose.
core::Result<std::vector<core::Json>> parse_episode_boundary_response(std::string_view reply);
// Writes {strategy "narrative_analysis", episodes null, script_path, offsets, analyzed_at}.
core::Result<std::filesystem::path> narrative_analysis_record(const NarrativeEpisodeRequest& request,
                                                              const std::vector<core::Json>& items);

}  // namespace velmora::pipeline
