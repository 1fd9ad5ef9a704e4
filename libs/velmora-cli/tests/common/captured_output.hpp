#pragma once
// A command run in-process with its standard output and error captured.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"

namespace velmora::cli::testing {

struct Outcome {
    core::Status status;
    std::string out;
    std::string err;
};

template <class F>
Outcome capture(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o{f(), "", ""};
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
}

inline bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

// Complete lines only: text after the last newline is left out.
inline std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start))
        lines.push_back(out.substr(start, nl - start));
    return lines;
}

}  // namespace velmora::cli::testing
