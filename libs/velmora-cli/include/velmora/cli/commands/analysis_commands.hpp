#pragma once
// The side documents of a finished work folder: the model's rhythm analysis (`analysis.md`) and
// the storyboard table (`breakdown.csv`).
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velmora::cli {

// Characters of the user message / 3, rounded up, plus the reply limit.
std::uint64_t analysis_estimated_tokens(std::string_view user_message, std::uint32_t max_tokens);

// Creates dialogue_resolved.json by speaker resolution when the work folder has none; a failure
// only warns.
void auto_run_speaker_resolver(const std::filesystem::path& work_dir);

}  // namespace velmora::cli
