#pragma once
// The single-step media commands of layer 0 (probe-media, extract-audio, fallback-shots,
// detect-shots, extract-keyframes, align-data) and the retained Python scene detector.
#include <filesystem>
#include <optional>

#include "velmora/core/error.hpp"
#include "velmora/media/tools.hpp"

namespace velmora::cli {

// The duration option when given; else the tools are located and the (cached) probe is read.
core::Result<double> video_duration(const media::WorkLayout& layout, const std::optional<double>& duration_seconds);

// Runs the retained scene detector, which writes a shot list to `output`.
core::Status detect_shots_pyscenedetect(const std::filesystem::path& video, const std::filesystem::path& output,
                                        double duration_seconds);

}  // namespace velmora::cli
