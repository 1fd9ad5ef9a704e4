#include "velmora/core/path_component.hpp"

#include <fmt/format.h>

#include "velmora/core/unicode.hpp"

namespace velmora::core {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// Control characters escaped, so the refusal itself can't garble a terminal.
std::string shown(std::string_view name) {
    std::string out;
    for (char32_t c : decode_utf8(name)) {
        if (is_control(c)) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += encode_utf8(c);
    }
    return out;
}

}  // namespace

Status check_path_component(std::string_view name, std::string_view what) {
    bool bad = name.empty() || name == "." || name == "..";
    for (char32_t c : decode_utf8(name))
        if (c == '/' || c == '\\' || is_control(c)) bad = true;
    if (!bad) return {};
    return fail_message(fmt::format("invalid {}: \"{}\" (must be a plain name without separators, "
                                    "control characters, \".\" or \"..\")",
                                    what, shown(name)));
}

}  // namespace velmora::core
