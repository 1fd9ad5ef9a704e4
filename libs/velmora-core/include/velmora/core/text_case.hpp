#pragma once
// Full Unicode case mapping (ICU root rules: no locale tailoring), e.g. "ß" upper-cases to "SS".
#include <string>
#include <string_view>

namespace velmora::core {

// Invalid UTF-8 is mapped as U+FFFD.
std::string to_lower_unicode(std::string_view text);
std::string to_upper_unicode(std::string_view text);
// The first scalar value upper-cased, the rest unchanged.
std::string upper_first_unicode(std::string_view text);

}  // namespace velmora::core
