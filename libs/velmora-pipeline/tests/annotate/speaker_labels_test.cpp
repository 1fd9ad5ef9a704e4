/*
 * Compares two label checks over one table: whether a label marks text that is not a spoken line,
 * and the wider check that also accepts placeholders and blanks.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/annotate/speaker_labels.hpp"

using namespace velmora;
using namespace pipeline;

TEST(SpeakerLabels, PlaceholdersAndNotALineTags) {
    struct Case {
        const char* label;
        bool not_a_line;
        bool placeholder;
    };
    // Labels are trimmed first. Brackets matter for some: "[未知]" and "[画外音]" are placeholders
    // while their bare forms are not, yet "待确认" matches either way.
    const Case cases[] = {
        {"", false, true},          {"  ", false, true},         {" [待确认] ", false, true},
        {"待确认", false, true},     {"未识别", false, true},      {"[未识别]", false, true},
        {"[未知]", false, true},     {"[画外音]", false, true},    {"未知", false, false},
        {"画外音", false, false},    {"[未标注]", false, false},   {"误检非台词", true, true},
        {"（非台词）", true, true},  {" 误检 ", true, true},       {"林夏", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_not_a_line_tag(c.label), c.not_a_line) << c.label;
        EXPECT_EQ(is_placeholder_or_not_a_line(c.label), c.placeholder) << c.label;
    }
}
