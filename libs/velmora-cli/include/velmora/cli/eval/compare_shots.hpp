#pragma once
// How far the engine's scene cuts agree with the retained adaptive detector: boundaries matched
// greedily within a tolerance, and the report `compare-shots` writes.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/media/shot.hpp"

namespace velmora::cli {

// The end of every shot but the last, rounded to milliseconds.
std::vector<double> shot_boundaries(const std::vector<media::Shot>& shots);

struct NearestBoundary {
    std::size_t index = 0;
    double distance = 0;
};
// Among the boundaries not matched yet, the one closest to `target`; on equal distances the earlier.
std::optional<NearestBoundary> nearest_unmatched_boundary(const std::vector<double>& boundaries,
                                                          const std::vector<bool>& matched, double target);
// The boundaries never matched, in order, rounded to milliseconds.
std::vector<double> unmatched_native_boundaries(const std::vector<double>& boundaries, const std::vector<bool>& matched);

core::Json compare_shot_boundaries(const std::filesystem::path& video, double duration, double threshold,
                                   double tolerance, const std::vector<media::Shot>& native,
                                   const std::vector<media::Shot>& pyscenedetect,
                                   const std::filesystem::path& native_path,
                                   const std::filesystem::path& pyscenedetect_path);

}  // namespace velmora::cli
