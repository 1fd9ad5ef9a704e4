/*
 * Checks how a version and a build number become a list of numbers, and when an offered version
 * counts as newer than the built-in one. A newer version comes back trimmed; an equal, older or
 * malformed one gives no answer.
 */
#include "velmora/desktop/contracts/version_key.hpp"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

// The build breaks ties, so 0.4.26 with build 1 beats the built-in. Parts must fit 64 unsigned
// bits: 18446744073709551615 is accepted and one more is refused.
TEST(VersionKey, WorkedComparisonsAgainstTheBuiltIn) {
    struct Case {
        std::string version, build;
        std::optional<std::string> answer;
    } cases[] = {
        {"0.4.27", "0", "0.4.27"},
        {"0.4.26", "1", "0.4.26"},
        {"0.4.26", "0", std::nullopt},
        {"0.4.25", "99", std::nullopt},
        {"0.5", "0", "0.5"},
        {"1", "0", "1"},
        {"0.4.26-r2", "0", "0.4.26-r2"},
        {"0.4.26.0.5", "0", std::nullopt},
        {"0.4", "26", std::nullopt},
        {"0.4.27", "2.5", "0.4.27"},
        {"  0.4.27 ", "0", "0.4.27"},
        {"v0.4.27", "0", std::nullopt},
        {"0.4.27-beta", "0", std::nullopt},
        {"0..4", "0", std::nullopt},
        {"0.4.26-r", "0", std::nullopt},
        {"0.4.27", "-1", std::nullopt},
        {"0.4.27", "", std::nullopt},
        {"0.4.27.18446744073709551616", "0", std::nullopt},
        {"0.4.27.18446744073709551615", "0", "0.4.27.18446744073709551615"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(newer_version(c.version, c.build, "0.4.26"), c.answer) << c.version << " / " << c.build;
}

TEST(VersionKey, LeadingDigitReading) {
    EXPECT_EQ(parse_version_key("0.4.26", "0", true), (VersionKey{0, 4, 26, 0}));
    // With the flag set, digits at the start of a part suffice, so 2rc reads as 2; a part such as
    // x still fails.
    EXPECT_EQ(parse_version_key("1.2rc.3x", "7", true), (VersionKey{1, 2, 3, 7}));
    EXPECT_FALSE(parse_version_key("1.2rc", "0", false));
    EXPECT_FALSE(parse_version_key("1.x", "0", true));
    // The -r2 suffix replaces the separate build, so the last number is 2 and not 9.
    EXPECT_EQ(parse_version_key("0.4.26-r2", "9", false), (VersionKey{0, 4, 26, 2}));
}

}  // namespace
}  // namespace velmora::desktop
