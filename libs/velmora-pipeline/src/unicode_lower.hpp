#pragma once
// Unicode lower-case mapping for the transcript filters (library-private).
#include <string>
#include <string_view>

namespace velmora::pipeline::detail {

// Full lower-case mapping of the whole text, context included (a final capital sigma becomes ς).
std::string lower_text(std::string_view text);
// Full lower-case mapping of one character on its own (Σ always becomes σ; İ becomes two characters).
std::u32string lower_char(char32_t c);

}  // namespace velmora::pipeline::detail
