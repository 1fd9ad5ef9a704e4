#pragma once
// The line patterns of the script that more than one refine step matches against.
#include <string_view>

#include "velmora/core/regex.hpp"

namespace velmora::pipeline::refine_detail {

// The patterns are fixed, so a failure to compile is a programming error: it aborts.
core::Regex compile_fixed(std::string_view pattern);

// Group 1 the label (at most 40 characters, no colon), group 2 the text after the colon.
const core::Regex& speaker_line_regex();
const core::Regex& appendix_heading_regex();
// Group 1 the shot identifier, group 2 the dialogue text.
const core::Regex& appendix_item_regex();
const core::Regex& scene_heading_regex();
// Group 1 the name, group 2 the mood inside the trailing full-width parentheses.
const core::Regex& name_and_mood_regex();

}  // namespace velmora::pipeline::refine_detail
