#pragma once
// A command run in-process with its standard output and error captured.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

}  // namespace velmora::cli::testing
