#pragma once
// The speaker resolution stage: whole-episode identification when the gateway offers it, the rule
// resolver otherwise, then taking back guesses made only from the line before when layer 1 was
// unreliable about speakers.
#include <filesystem>

#include "velmora/core/error.hpp"

namespace velmora::cli {

// The path of dialogue_resolved.json. Errors come only from locating the engine and from the rule
// resolver.
core::Result<std::filesystem::path> resolve_speakers(const std::filesystem::path& work_dir);

// Rows marked for review whose only evidence is "scene_continuity:last_speaker" go back to their
// original speaker and the report is recounted. Failures become a warning line.
void revert_last_speaker_guesses(const std::filesystem::path& work_dir);

// Runs the stage only when dialogue_resolved.json is absent; a failure becomes a warning line.
void auto_run_speaker_resolver(const std::filesystem::path& work_dir);

// layer1_quality_report.json holds a number "unknown_speaker_ratio" of at least 0.5.
bool layer1_speakers_unreliable(const std::filesystem::path& work_dir);

}  // namespace velmora::cli
