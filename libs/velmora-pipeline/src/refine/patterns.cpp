/*
 * Compiles each line pattern once, on the first call of its accessor, and returns the same object
 * by reference afterwards. Function-local statics make that first compile thread-safe and
 * independent of static initialisation order.
 */
#include "patterns.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora::pipeline::refine_detail {

core::Regex compile_fixed(std::string_view pattern) {
    std::string why;
    auto re = core::Regex::compile(pattern, &why);
    if (!re) {
        std::fprintf(stderr, "fixed pattern does not compile: %s\n", why.c_str());
        std::abort();
    }
    return std::move(*re);
}

const core::Regex& speaker_line_regex() {
    // Group 1 is greedy and may itself hold parentheses, so 甲（怒）：走 gives the label 甲（怒）, which
    // name_and_mood_regex then splits.
    static const core::Regex re = compile_fixed("^([^：:\\n]{1,40})(?:（[^）]*）)?[：:](.+)$");
    return re;
}
const core::Regex& appendix_heading_regex() {
    static const core::Regex re = compile_fixed("^##\\s*\u26A0\uFE0F\\s*未匹配台词");
    return re;
}
const core::Regex& appendix_item_regex() {
    static const core::Regex re = compile_fixed("^-\\s*\\[(shot_\\d+)\\]\\s+(.+)$");
    return re;
}
const core::Regex& scene_heading_regex() {
    static const core::Regex re = compile_fixed("^场\\d+-\\d+");
    return re;
}
const core::Regex& name_and_mood_regex() {
    static const core::Regex re = compile_fixed("^(.+?)（([^）]+)）$");
    return re;
}

}  // namespace velmora::pipeline::refine_detail
