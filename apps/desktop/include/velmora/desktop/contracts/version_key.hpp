#pragma once
// Version keys: "version.build" split at "." and "-r" into numbers, the first four compared.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

using VersionKey = std::array<std::uint64_t, 4>;

// With `leading_digits`, each part only has to start with a digit (its leading run is read);
// without it, each part must be all digits. Any bad part, or one past 2^64-1, gives nothing.
std::optional<VersionKey> parse_version_key(std::string_view version, std::string_view build, bool leading_digits);
// The trimmed published version when its key is above the built-in one (read with build "0").
std::optional<std::string> newer_version(std::string_view published_version, std::string_view published_build,
                                         std::string_view builtin_version);

}  // namespace velmora::desktop
