#pragma once
// Speaker labels that name nobody: placeholders of an unknown speaker and not-a-line tags.
#include <string_view>

namespace velmora::pipeline {

// A label holding "误检" or "非台词": a detected line that is not a line at all.
bool is_not_a_line_tag(std::string_view label);
// One of "", "[未知]", "待确认", "未识别", "[待确认]", "[画外音]", "[未识别]" once trimmed, or a
// not-a-line tag. The bare "未知" and "画外音" are names here.
bool is_placeholder_or_not_a_line(std::string_view label);

}  // namespace velmora::pipeline
