#pragma once
// Base URLs get "/path" appended, so trailing slashes come off first.
#include <string>
#include <string_view>

namespace velmora::llm {

inline std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace velmora::llm
