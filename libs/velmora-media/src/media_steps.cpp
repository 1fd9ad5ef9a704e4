#include "velmora/media/media_steps.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/path_component.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::media {

using core::VelmoraError;

namespace {

bool process_alive(long long pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The pid of a name of the form ".<name>.<pid>.tmp.<ext>", or nothing.
std::optional<long long> temp_owner(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return std::nullopt;
    const auto tmp = name.rfind(".tmp.");
    if (tmp == std::string::npos || tmp == 0) return std::nullopt;
    const auto dot = name.rfind('.', tmp - 1);
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return core::parse_i64_strict(std::string_view(name).substr(dot + 1, tmp - dot - 1));
}

}  // namespace

fs::path media_temp_path(const fs::path& target) {
    return target.parent_path() /
           ("." + target.filename().native() + "." + std::to_string(::getpid()) + ".tmp" + target.extension().native());
}

bool media_file_present(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void remove_stale_media_temps(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        const auto pid = temp_owner(entry.path().filename().native());
        if (!pid || (*pid != ::getpid() && process_alive(*pid))) continue;
        std::error_code ignored;
        if (entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
    }
}

Status run_into_file(Argv argv, const fs::path& target, Timeout limit) {
    const auto temp = media_temp_path(target);
    auto ran = run_command_quiet(argv, limit);
    std::error_code ec;
    if (!ran) {
        fs::remove(temp, ec);
        return ran;
    }
    // Nothing written (a grab past the last frame): the target stays missing, as if never made.
    if (!media_file_present(temp)) {
        fs::remove(temp, ec);
        return {};
    }
    fs::rename(temp, target, ec);
    if (ec) {
        const auto error = VelmoraError::from_error_code(target, ec);
        fs::remove(temp, ec);
        return core::fail(error);
    }
    return {};
}

Result<fs::path> ensure_audio(const WorkLayout& layout, const fs::path& ffmpeg, double duration_seconds) {
    if (media_file_present(layout.audio)) return layout.audio;
    if (auto ok = layout.ensure_dirs(); !ok) return core::fail(std::move(ok.error()));
    remove_stale_media_temps(layout.output_dir);
    auto argv = extract_audio_args(ffmpeg, layout.video, media_temp_path(layout.audio));
    if (auto ok = run_into_file(std::move(argv), layout.audio, audio_extract_timeout(duration_seconds)); !ok)
        return core::fail(std::move(ok.error()));
    return layout.audio;
}

Result<core::Json> probe_media_json(const fs::path& ffprobe, const fs::path& video, Timeout limit) {
    auto out = run_command_capture_stdout(ffprobe_args(ffprobe, video), limit);
    if (!out) return core::fail(std::move(out.error()));
    auto doc = core::parse_json(*out);
    if (!doc)
        return core::fail(VelmoraError::json_error(video, doc.error().message, doc.error().line, doc.error().column));
    return std::move(*doc);
}

Result<core::Json> load_or_probe_metadata(const WorkLayout& layout, const fs::path& ffprobe) {
    const auto path = layout.structured_data / kMetadataFile;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return core::read_json_checked(path);
    if (auto ok = layout.ensure_dirs(); !ok) return core::fail(std::move(ok.error()));
    auto doc = probe_media_json(ffprobe, layout.video, timeout_from_env("PELLIX_FFPROBE_TIMEOUT", 30.0));
    if (!doc) return doc;
    if (auto ok = core::atomic_write_json(path, *doc); !ok) return core::fail(std::move(ok.error()));
    return doc;
}

SceneDetectionConfig scene_detection_config(const fs::path& ffmpeg) {
    SceneDetectionConfig config;
    config.ffmpeg = ffmpeg;
    config.timeout = timeout_from_env("PELLIX_FFMPEG_SCENE_TIMEOUT_S", 3600.0);
    config.threshold = core::env_f64_or("PELLIX_SCENE_THRESHOLD", 0.35);
    return config;
}

KeyframeConfig keyframe_config(const fs::path& ffmpeg) {
    return KeyframeConfig{ffmpeg, timeout_from_env("PELLIX_FFMPEG_KEYFRAME_TIMEOUT_S", 60.0), kDefaultKeyframeWidth};
}

Result<fs::path> keyframe_path(const WorkLayout& layout, const Shot& shot) {
    if (auto ok = core::check_path_component(shot.id, "shot id"); !ok) return core::fail(std::move(ok.error()));
    return layout.keyframes / (shot.id + ".jpg");
}

Result<KeyframeReport> extract_keyframes(const WorkLayout& layout, const std::vector<Shot>& shots,
                                         const KeyframeConfig& config) {
    if (auto ok = layout.ensure_dirs(); !ok) return core::fail(std::move(ok.error()));
    std::vector<std::pair<const Shot*, fs::path>> todo;
    for (const auto& shot : shots) {
        auto path = keyframe_path(layout, shot);
        if (!path) return core::fail(std::move(path.error()));
        if (!media_file_present(*path)) todo.emplace_back(&shot, std::move(*path));
    }
    if (!todo.empty()) remove_stale_media_temps(layout.keyframes);
    KeyframeReport report;
    report.total = shots.size();
    report.skipped = report.total - todo.size();
    for (std::size_t n = 1; n <= todo.size(); ++n) {
        const auto& [shot, path] = todo[n - 1];
        auto argv = frame_grab_args(config.ffmpeg, layout.video, *shot, media_temp_path(path), config.max_width);
        if (auto ok = run_into_file(std::move(argv), path, config.timeout); !ok) return core::fail(std::move(ok.error()));
        core::print_line(fmt::format("keyframe {}/{} ({}/{})", report.skipped + n, report.total, n, todo.size()));
    }
    report.extracted = todo.size();
    return report;
}

Argv audio_segment_args(const fs::path& ffmpeg, const fs::path& source, const fs::path& output, double start,
                        double end) {
    const double length = std::max(end - start, 0.0);
    return {ffmpeg.string(), "-y", "-ss", core::format_fixed(start, 3), "-t", core::format_fixed(length, 3), "-i",
            tool_path_arg(source), "-vn", "-ac", "1", "-ar", "16000", "-acodec", "pcm_s16le", tool_path_arg(output)};
}

Result<fs::path> extract_audio_segment(const fs::path& ffmpeg, const fs::path& source, const fs::path& target,
                                       double start, double end) {
    if (media_file_present(target)) return target;
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return core::fail(VelmoraError::from_error_code(target.parent_path(), ec));
    }
    remove_stale_media_temps(target.parent_path());
    const double length = std::max(end - start, 0.0);
    auto argv = audio_segment_args(ffmpeg, source, media_temp_path(target), start, end);
    if (auto ok = run_into_file(std::move(argv), target, audio_extract_timeout(length)); !ok)
        return core::fail(std::move(ok.error()));
    return target;
}

}  // namespace velmora::media
