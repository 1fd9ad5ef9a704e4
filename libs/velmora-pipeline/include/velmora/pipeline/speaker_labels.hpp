#pragma once
// Speaker labels that name nobody, and one timed text segment read from a JSON row.
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// A label holding "误检" or "非台词": a detected line that is not a line at all.
bool is_not_a_line_tag(std::string_view label);
// One of "", "[未知]", "待确认", "未识别", "[待确认]", "[画外音]", "[未识别]" once trimmed, or a
// not-a-line tag. The bare "未知" and "画外音" are names here.
bool is_placeholder_or_not_a_line(std::string_view label);

struct TimedText {
    std::string text;  // trimmed, never empty
    double start = 0;
    double end = 0;

    bool operator==(const TimedText&) const = default;
};
// Nothing unless `text` is a string that is not blank; `start` and `end` read 0.0 unless numbers.
std::optional<TimedText> timed_text_from_value(core::Json value);

}  // namespace velmora::pipeline
