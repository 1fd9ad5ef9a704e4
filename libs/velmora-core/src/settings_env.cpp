/*
 * Reads settings from the environment, with a fallback for a variable that is unset or unusable.
 * Text is trimmed before use, but numbers go to the strict parser as they are, so " 5" yields the
 * fallback.
 */
#include "velmora/core/settings_env.hpp"

#include <algorithm>
#include <limits>

#include "velmora/core/env.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::core {

std::string env_string_or(const std::string& name, std::string_view fallback) {
    const auto value = env_text(name);
    if (!value) return std::string(fallback);
    const auto trimmed = trim_unicode(*value);
    if (trimmed.empty()) return std::string(fallback);
    return std::string(trimmed);
}

std::uint32_t env_u32_or(const std::string& name, std::uint32_t fallback) {
    const auto value = env_text(name);
    if (!value) return fallback;
    const auto parsed = parse_u64_strict(*value);
    // The value is parsed at 64 bits and checked before narrowing: 4294967296 gives the fallback
    // instead of wrapping to 0.
    if (!parsed || *parsed > std::numeric_limits<std::uint32_t>::max()) return fallback;
    return static_cast<std::uint32_t>(*parsed);
}

std::uint64_t env_usize_or(const std::string& name, std::uint64_t fallback) {
    const auto value = env_text(name);
    if (!value) return fallback;
    return parse_u64_strict(*value).value_or(fallback);
}

bool env_flag_off(const std::string& name, std::string_view fallback) {
    const auto value = env_string_or(name, fallback);
    // The fallback goes through the same word list, and the comparison is exact, including case.
    return std::find(OFF_SWITCH_WORDS.begin(), OFF_SWITCH_WORDS.end(), value) != OFF_SWITCH_WORDS.end();
}

}  // namespace velmora::core
