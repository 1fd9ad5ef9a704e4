#pragma once
// Longest common subsequence, the text-likeness measure of the transcript comparison and the
// subtitle filter.
#include <cstddef>
#include <string_view>

namespace velmora::pipeline {

// Longest common subsequence of the two texts' characters, by the two-row dynamic programme.
std::size_t lcs_length(std::u32string_view a, std::u32string_view b);

}  // namespace velmora::pipeline
