/*
 * Sorts out speaker labels that name nobody, either because they are placeholders or because they
 * mark the text as not being a spoken line.
 */
#include "velmora/pipeline/annotate/speaker_labels.hpp"

#include <array>

#include "velmora/core/unicode.hpp"

namespace velmora::pipeline {

bool is_not_a_line_tag(std::string_view label) {
    const auto trimmed = core::trim_unicode(label);
    // Matches anywhere in the label, so "[误检]" counts too.
    return trimmed.find("误检") != std::string_view::npos || trimmed.find("非台词") != std::string_view::npos;
}

bool is_placeholder_or_not_a_line(std::string_view label) {
    static constexpr std::array<std::string_view, 7> kPlaceholders = {
        "", "[未知]", "待确认", "未识别", "[待确认]", "[画外音]", "[未识别]"};
    // Placeholders must match the whole trimmed label; a blank label matches the empty entry.
    const auto trimmed = core::trim_unicode(label);
    for (const auto placeholder : kPlaceholders)
        if (trimmed == placeholder) return true;
    return is_not_a_line_tag(label);
}

}  // namespace velmora::pipeline
