/*
 * Computes the length of the longest common subsequence of two strings, keeping two table rows
 * sized by b.
 */
#include "velmora/pipeline/common/lcs.hpp"

#include <algorithm>
#include <vector>

namespace velmora::pipeline {

std::size_t lcs_length(std::u32string_view a, std::u32string_view b) {
    std::vector<std::size_t> previous(b.size() + 1, 0), current(b.size() + 1, 0);
    for (char32_t ca : a) {
        for (std::size_t j = 0; j < b.size(); ++j)
            current[j + 1] = ca == b[j] ? previous[j] + 1 : std::max(previous[j + 1], current[j]);
        std::swap(previous, current);
    }
    // The last swap left the finished row in previous; with an empty a it is still all zeros.
    return previous[b.size()];
}

}  // namespace velmora::pipeline
