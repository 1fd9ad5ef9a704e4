#pragma once
// Cutting a video into shots: ffmpeg's scene-change filter, the cut times read from its log,
// contiguous shots covering the whole video, and fixed windows when no usable cut is found.
#include <optional>
#include <string_view>
#include <vector>

#include "velmora/media/command.hpp"
#include "velmora/media/shot.hpp"
#include "velmora/media/tools.hpp"

namespace velmora::media {

struct SceneDetectOptions {
    fs::path ffmpeg;
    Timeout timeout;
    double threshold = 0.35;
};

// The longest video the shot builders accept: one week.
inline constexpr double kMaxShotDurationSeconds = 7 * 24 * 3600.0;

// Refuses a duration that is NaN, infinite or longer than a week, which the window builder
// could not finish; 0 and negative durations pass (they simply give no shots).
Status check_shot_duration(double duration_seconds);

Argv scene_detect_args(const fs::path& ffmpeg, const fs::path& video, double threshold);
// Every pts_time value above 0, ascending, values within 1 ms of the last kept one dropped.
std::vector<double> parse_scene_cuts(std::string_view log);
// Contiguous shots from 0 to the duration split at the cuts; a duration check_shot_duration
// refuses gives no shots.
std::vector<Shot> shots_from_cuts(double duration, const std::vector<double>& cuts);
// Windows of `window` seconds (at least 1; 60 when absent). A duration check_shot_duration
// refuses gives no windows.
std::vector<Shot> fixed_interval_shots(double duration, std::optional<double> window = std::nullopt);
// Runs the scene filter; fewer than two shots from its cuts falls back to 60 s windows.
Result<std::vector<Shot>> detect_shots(const WorkLayout& layout, const SceneDetectOptions& options, double duration);

}  // namespace velmora::media
