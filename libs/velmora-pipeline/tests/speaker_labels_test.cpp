/*
 * Checks through two tables which speaker labels count as a not-a-line tag or as a placeholder,
 * and how a JSON row turns into trimmed text with a start and an end.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/speaker_labels.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

TEST(SpeakerLabels, PlaceholdersAndNotALineTags) {
    struct Case {
        const char* label;
        bool not_a_line;
        bool placeholder;
    };
    // Brackets can decide the result: [未知] and [画外音] are placeholders, while the bare words are
    // not. Each label tagged as not a line also counts as a placeholder.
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

TEST(SpeakerLabels, TimedTextFromValue) {
    struct Case {
        const char* row;
        std::optional<TimedText> out;
    };
    // A time that is absent or a string reads as 0.0, and negative times are kept. Blank text,
    // text that is not a string and a row that is not an object give nullopt.
    const Case cases[] = {
        {R"({"text":" 你好 ","start":1,"end":2.5})", TimedText{"你好", 1.0, 2.5}},
        {R"({"text":"a","start":"1.5"})", TimedText{"a", 0.0, 0.0}},
        {R"({"text":"a","start":-3,"end":-1})", TimedText{"a", -3.0, -1.0}},
        {R"({"text":" \u3000 ","start":1})", std::nullopt},
        {R"({"text":5})", std::nullopt},
        {R"(["text"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(timed_text_from_value(Json::parse(c.row)), c.out) << c.row;
}
