/*
 * Runs an ffmpeg filter that logs the frames where the picture changes sharply, reads the cut
 * times back from that log, and turns them into shots that cover the video from zero to its end.
 * detect_shots drives the chain: check the duration, create the folders, run the tool, parse,
 * split. Fewer than two shots from the cuts means fixed windows are used instead. The functions
 * share no state and pass times in seconds.
 */
#include "velmora/media/scene_detect.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::media {

// NaN and infinity fail the isfinite test. Zero and negative durations pass, and both shot
// builders answer them with an empty list.
Status check_shot_duration(double duration) {
    if (std::isfinite(duration) && duration <= kMaxShotDurationSeconds) return {};
    return core::fail_message(fmt::format(
        "invalid video duration for shots: {} seconds (must be finite and at most one week)", duration));
}

// The null muxer discards the frames, so the showinfo log is the only result. The quotes inside
// the filter keep the comma of gt() from splitting it into two filters.
Argv scene_detect_args(const fs::path& ffmpeg, const fs::path& video, double threshold) {
    return {ffmpeg.string(), "-hide_banner", "-i", tool_path_arg(video), "-filter:v",
            fmt::format("select='gt(scene,{})',showinfo", core::format_fixed(threshold, 3)),
            "-an", "-f", "null", "-"};
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::vector<double> parse_scene_cuts(std::string_view log) {
    // The scan matches pts_time[:=]([0-9]+(?:\.[0-9]+)?), left to right, without overlaps.
    constexpr std::string_view key = "pts_time";
    std::vector<double> values;
    std::size_t pos = 0;
    while ((pos = log.find(key, pos)) != std::string_view::npos) {
        std::size_t i = pos + key.size();
        if (i >= log.size() || (log[i] != ':' && log[i] != '=') || i + 1 >= log.size() || !is_digit(log[i + 1])) {
            ++pos;
            continue;
        }
        const std::size_t begin = ++i;
        while (i < log.size() && is_digit(log[i])) ++i;
        // A dot counts only when a digit follows it: "12.5" gives 12.5, while "12." gives 12.
        if (i + 1 < log.size() && log[i] == '.' && is_digit(log[i + 1])) {
            i += 1;
            while (i < log.size() && is_digit(log[i])) ++i;
        }
        const auto value = core::parse_f64_strict(log.substr(begin, i - begin));
        if (value && std::isfinite(*value) && *value > 0) values.push_back(*value);
        pos = i;
    }
    std::sort(values.begin(), values.end());
    std::vector<double> cuts;
    // Each value is compared with the last cut kept, which relies on the sort: 1.0, 1.0006 and
    // 1.0012 leave 1.0 and 1.0012.
    for (double v : values)
        if (cuts.empty() || v - cuts.back() >= 0.001) cuts.push_back(v);
    return cuts;
}

namespace {
Shot make_shot(std::size_t number, double start, double end) {
    // The length comes from the rounded ends and is rounded again to drop binary noise: 0.3 - 0.1
    // is slightly under 0.2 before that.
    const double s = round_ms(start), e = round_ms(end);
    return Shot{shot_id(number), s, e, round_ms(e - s)};
}
}  // namespace

std::vector<Shot> shots_from_cuts(double duration, const std::vector<double>& cuts) {
    // An infinite duration would end the last shot at infinity, written as null.
    if (!check_shot_duration(duration)) return {};
    const double total = round_ms(std::max(duration, 0.0));
    if (!(total > 0)) return {};
    std::vector<double> bounds{0.0};
    for (double cut : cuts) {
        const double c = round_ms(cut);
        // Comparing after rounding prevents zero-length shots. With a total of 10, cuts 4, 4.0002
        // and 12 leave the bounds 0, 4 and 10.
        if (c > 0 && c < total && c > bounds.back()) bounds.push_back(c);
    }
    bounds.push_back(total);
    std::vector<Shot> shots;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) shots.push_back(make_shot(i + 1, bounds[i], bounds[i + 1]));
    return shots;
}

std::vector<Shot> fixed_interval_shots(double duration, std::optional<double> window) {
    if (!check_shot_duration(duration)) return {};
    const double total = duration > 0 ? duration : 0.0;
    if (!(total > 0)) return {};
    double step = 60.0;
    // NaN needs its own case because std::max(NaN, 1.0) returns NaN. The one-second floor keeps
    // the loop below advancing.
    if (window) step = std::isnan(*window) ? 1.0 : std::max(*window, 1.0);
    std::vector<Shot> shots;
    double t = 0;
    for (std::size_t number = 1; t < total; ++number) {
        const double end = std::min(t + step, total);
        // The last window is cut short at the total: 150 seconds with the default step gives 0-60,
        // 60-120 and 120-150.
        shots.push_back(Shot{shot_id(number), round_ms(t), round_ms(end), round_ms(end - t)});
        t = end;
    }
    return shots;
}

Result<std::vector<Shot>> detect_shots(const WorkLayout& layout, const SceneDetectOptions& options, double duration) {
    if (auto ok = check_shot_duration(duration); !ok) return core::fail(std::move(ok.error()));
    if (auto ok = layout.ensure_dirs(); !ok) return core::fail(std::move(ok.error()));
    auto output = run_command(scene_detect_args(options.ffmpeg, layout.video, options.threshold), options.timeout,
                              true, true);
    if (!output) return core::fail(std::move(output.error()));
    const std::string log = core::utf8_lossy(output->stdout + output->stderr);
    auto shots = shots_from_cuts(duration, parse_scene_cuts(log));
    // A single shot means no usable cut was found. The fallback may still return one shot, as for
    // a 45-second video.
    if (shots.size() >= 2) return shots;
    return fixed_interval_shots(duration);
}

}  // namespace velmora::media
