#pragma once
// The side documents of a finished work folder: the model's rhythm analysis (`analysis.md`) and
// the storyboard table (`breakdown.csv`).
#include <cstdint>
#include <string_view>

namespace velmora::cli {

// Characters of the user message / 3, rounded up, plus the reply limit.
std::uint64_t analysis_estimated_tokens(std::string_view user_message, std::uint32_t max_tokens);

}  // namespace velmora::cli
