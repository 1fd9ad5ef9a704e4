#include "velmora/cli/eval/compare_shots.hpp"

#include <cmath>

#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/commands/media_commands.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/stages/layer0.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/media/media_steps.hpp"
#include "velmora/media/scene_detect.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;
using core::Json;
using media::round_ms;

std::vector<double> shot_boundaries(const std::vector<media::Shot>& shots) {
    std::vector<double> out;
    for (std::size_t i = 0; i + 1 < shots.size(); ++i) out.push_back(round_ms(shots[i].end));
    return out;
}

std::optional<NearestBoundary> nearest_unmatched_boundary(const std::vector<double>& boundaries,
                                                          const std::vector<bool>& matched, double target) {
    std::optional<NearestBoundary> best;
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
        if (i < matched.size() && matched[i]) continue;
        const double distance = std::abs(boundaries[i] - target);
        if (!best || distance < best->distance) best = NearestBoundary{i, distance};
    }
    return best;
}

std::vector<double> unmatched_native_boundaries(const std::vector<double>& boundaries,
                                                const std::vector<bool>& matched) {
    std::vector<double> out;
    for (std::size_t i = 0; i < boundaries.size(); ++i)
        if (i >= matched.size() || !matched[i]) out.push_back(round_ms(boundaries[i]));
    return out;
}

Json compare_shot_boundaries(const fs::path& video, double duration, double threshold, double tolerance,
                             const std::vector<media::Shot>& native, const std::vector<media::Shot>& pyscenedetect,
                             const fs::path& native_path, const fs::path& pyscenedetect_path) {
    const auto n = shot_boundaries(native);
    const auto p = shot_boundaries(pyscenedetect);
    std::vector<bool> matched(n.size(), false);
    Json matches = Json::array(), missing = Json::array();
    double max_delta = 0;
    for (double boundary : p) {
        const auto best = nearest_unmatched_boundary(n, matched, boundary);
        if (best && best->distance <= tolerance) {
            matched[best->index] = true;
            const double delta = round_ms(best->distance);
            max_delta = std::max(max_delta, delta);
            matches.push_back(Json{{"pyscenedetect", round_ms(boundary)},
                                   {"native", round_ms(n[best->index])},
                                   {"delta_seconds", delta}});
        } else {
            missing.push_back(round_ms(boundary));
        }
    }
    const auto extra = unmatched_native_boundaries(n, matched);
    const bool compatible = missing.empty() && extra.empty();
    return Json{
        {"schema_version", 1},
        {"video", path_text(video)},
        {"duration_seconds", round_ms(duration)},
        {"native", Json{{"algorithm", "ffmpeg_scene_filter"},
                        {"threshold", threshold},
                        {"shots_path", path_text(native_path)},
                        {"shot_count", native.size()},
                        {"boundaries", n}}},
        {"pyscenedetect", Json{{"algorithm", "AdaptiveDetector"},
                               {"shots_path", path_text(pyscenedetect_path)},
                               {"shot_count", pyscenedetect.size()},
                               {"boundaries", p}}},
        {"comparison", Json{{"tolerance_seconds", tolerance},
                            {"matched_boundaries", std::move(matches)},
                            {"missing_in_native", std::move(missing)},
                            {"extra_native", extra},
                            {"max_delta_seconds", round_ms(max_delta)}}},
        {"summary", Json{{"compatible_within_tolerance", compatible},
                         {"native_count", native.size()},
                         {"pyscenedetect_count", pyscenedetect.size()},
                         {"count_delta", static_cast<long long>(native.size()) -
                                             static_cast<long long>(pyscenedetect.size())}}},
    };
}

Status run_compare_shots(CompareShotsArgs args) {
    std::error_code ec;
    const fs::path video = fs::canonical(args.video, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(args.video, ec));
    if (auto ok = make_output_root_absolute(args.output_root); !ok) return ok;
    auto layout = media::WorkLayout::for_video(video, args.output_root);
    if (!layout) return core::fail(std::move(layout.error()));
    if (auto ok = layout->ensure_dirs(); !ok) return ok;
    fs::path ffmpeg;
    if (args.ffmpeg) {
        ffmpeg = *args.ffmpeg;
    } else {
        auto tools = media::MediaTools::locate();
        if (!tools) return core::fail(std::move(tools.error()));
        ffmpeg = tools->ffmpeg;
    }
    double duration = 0;
    if (args.duration_seconds) {
        duration = *args.duration_seconds;
    } else {
        auto tools = resolve_media_tools(ffmpeg, args.ffprobe);
        if (!tools) return core::fail(std::move(tools.error()));
        auto metadata = media::load_or_probe_metadata(*layout, tools->ffprobe);
        if (!metadata) return core::fail(std::move(metadata.error()));
        duration = media::probe_duration_from_json(*metadata);
    }
    auto scene = media::scene_detection_config(ffmpeg);
    if (args.threshold) scene.threshold = *args.threshold;
    auto native = media::detect_shots(*layout, scene, duration);
    if (!native) return core::fail(std::move(native.error()));

    const fs::path compare_dir = layout->structured_data / "shot_compare";
    fs::create_directories(compare_dir, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(compare_dir, ec));
    const fs::path native_path = compare_dir / "native_ffmpeg_shots.json";
    if (auto ok = media::write_shots(native_path, *native); !ok) return ok;
    const fs::path python_path = compare_dir / "pyscenedetect_shots.json";
    if (auto ok = detect_shots_pyscenedetect(video, python_path, duration); !ok) return ok;
    auto python = media::read_shots(python_path);
    if (!python) return core::fail(std::move(python.error()));

    const auto report = compare_shot_boundaries(video, duration, scene.threshold, args.tolerance_seconds, *native,
                                                *python, native_path, python_path);
    const fs::path report_path = args.report.value_or(compare_dir / "shot_compare_report.json");
    if (auto ok = core::atomic_write_json(report_path, report); !ok) return ok;
    const auto& flag = report["summary"]["compatible_within_tolerance"];
    core::print_line(fmt::format("shot comparison written: {} (native={} pyscenedetect={} compatible={})",
                                 path_text(report_path), native->size(), python->size(),
                                 flag.is_boolean() && flag.get<bool>() ? "true" : "false"));
    return {};
}

}  // namespace velmora::cli
