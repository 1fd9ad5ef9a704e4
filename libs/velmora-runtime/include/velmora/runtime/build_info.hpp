#pragma once
// The engine's version texts, stamped into error.json and the run history.
#include <string_view>

namespace velmora::runtime {

inline constexpr std::string_view kEngineVersion = "0.4.26";
inline constexpr std::string_view kGitSha = "unknown";

}  // namespace velmora::runtime
