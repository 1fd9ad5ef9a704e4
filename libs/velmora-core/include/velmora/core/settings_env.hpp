#pragma once
// Typed readers of tuning values from environment variables. They never fail: an unset variable,
// one that is not UTF-8, or one that does not parse gives the caller's default.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::core {

// The only words that switch an optional stage off (compared exactly, after trimming).
inline constexpr std::array<std::string_view, 5> OFF_SWITCH_WORDS = {"0", "no", "off", "skip", "false"};

// Trimmed by Unicode White_Space; a blank value counts as unset.
std::string env_string_or(const std::string& name, std::string_view fallback);
// Whole text, untrimmed: an optional '+', then ASCII digits within the type's range.
std::uint32_t env_u32_or(const std::string& name, std::uint32_t fallback);
std::uint64_t env_usize_or(const std::string& name, std::uint64_t fallback);
// True when env_string_or(name, fallback) is one of OFF_SWITCH_WORDS.
bool env_flag_off(const std::string& name, std::string_view fallback);

}  // namespace velmora::core
