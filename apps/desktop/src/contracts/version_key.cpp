/*
 * Decides whether a published version is newer than the built-in one by turning each into a
 * fixed-length key of numbers and comparing the keys. A version that cannot be parsed yields no
 * update rather than an error.
 */
#include "velmora/desktop/contracts/version_key.hpp"

#include <vector>

#include "velmora/core/unicode.hpp"

namespace velmora::desktop {

namespace {

// With leading_digits set, "3beta" reads as 3; otherwise digits must fill the whole part. A part
// that does not start with a digit fails in both modes.
std::optional<std::uint64_t> read_part(std::string_view part, bool leading_digits) {
    std::size_t n = 0;
    while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    if (!leading_digits && n != part.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(part[i] - '0');
        // Tested before multiplying, because value * 10 + digit fits in 64 bits exactly when value
        // is within this bound.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// "1.2.3-r4" with build "5" splits into 1, 2, 3, 4, 5 and keeps {1,2,3,4}; "1.2" with build "7"
// gives {1,2,7,0}. Pieces past the fourth must still parse, so an empty build fails.
std::optional<VersionKey> parse_version_key(std::string_view version, std::string_view build, bool leading_digits) {
    const std::string joined =
        std::string(core::trim_unicode(version)) + "." + std::string(core::trim_unicode(build));
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = joined.find('.', start);
        const std::string_view piece =
            std::string_view(joined).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        std::size_t from = 0;
        while (true) {
            const std::size_t r = piece.find("-r", from);
            const auto part = piece.substr(from, r == std::string_view::npos ? std::string_view::npos : r - from);
            const auto value = read_part(part, leading_digits);
            if (!value) return std::nullopt;
            numbers.push_back(*value);
            if (r == std::string_view::npos) break;
            from = r + 2;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    VersionKey key{0, 0, 0, 0};
    for (std::size_t i = 0; i < key.size() && i < numbers.size(); ++i) key[i] = numbers[i];
    return key;
}

std::optional<std::string> newer_version(std::string_view published_version, std::string_view published_build,
                                         std::string_view builtin_version) {
    const auto published = parse_version_key(published_version, published_build, false);
    if (!published) return std::nullopt;
    // Build "0" makes "1.2.3" into {1,2,3,0}, so a published "1.2.3" with build "4" counts as
    // newer.
    const auto builtin = parse_version_key(builtin_version, "0", true);
    if (!builtin) return std::nullopt;
    if (*published > *builtin) return std::string(core::trim_unicode(published_version));
    return std::nullopt;
}

}  // namespace velmora::desktop
