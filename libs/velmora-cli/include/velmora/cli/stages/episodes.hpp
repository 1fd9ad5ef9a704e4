#pragma once
// The episode stage of a process run, the LLM driver of the narrative episode analysis, and the
// joining of per-episode videos into one with its episode offsets.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/core/error.hpp"

namespace velmora::cli {

struct EpisodeSettings {
    std::size_t script_chars = 12000;   // PELLIX_EPISODE_SCRIPT_CHARS; 0 also means 12000
    std::string provider = "deepseek";  // PELLIX_EPISODE_PROVIDER
    std::string model = "deepseek-chat";
    std::uint32_t max_tokens = 4000;    // PELLIX_EPISODE_MAX_TOKENS
    bool narrative_enabled = false;     // PELLIX_ENABLE_NARRATIVE_EPISODES
};

EpisodeSettings read_episode_settings();

// Sends the script's start to the model and writes its proposal as <work_dir>/episode_offsets.json
// (never over usable offsets); returns that path.
core::Result<std::filesystem::path> analyze_narrative_episodes(const std::filesystem::path& work_dir,
                                                               const std::optional<std::filesystem::path>& script);

// Markers from the work folder's (or its parent's) offsets, else from an equal split of the given
// count, else the optional narrative analysis. Never fails: each failure is a warning.
void run_episodes_stage(const std::filesystem::path& work_dir, std::optional<std::uint32_t> episode_count);

struct ConcatResult {
    std::filesystem::path output;
    std::filesystem::path manifest;
};
// Joins the folder's episode videos in natural order with stream copy and writes
// episode_offsets.json beside the output.
core::Result<ConcatResult> concat_episode_videos(const std::filesystem::path& folder,
                                                 const std::optional<std::filesystem::path>& output);

}  // namespace velmora::cli
