/*
 * Locates ffmpeg and ffprobe, lays out the output folders of a video, and builds the argument
 * lists and time limits for the tools. Only the duration probe runs a command here; the other
 * builders return arguments for their caller to run. Media paths pass through tool_path_arg before
 * they enter an argument list. Building a layout touches no disk, so ensure_dirs has to succeed
 * before anything is written into it.
 */
#include "velmora/media/tools.hpp"

#include <cmath>

#include <fmt/format.h>

#include "velmora/config/paths.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::media {

using core::VelmoraError;

// Both tools are required. ffmpeg is looked up first, so it is the one named when both are absent.
Result<MediaTools> MediaTools::locate() {
    auto ffmpeg = config::find_tool("ffmpeg");
    if (!ffmpeg) return core::fail_message("ffmpeg not found on PATH");
    auto ffprobe = config::find_tool("ffprobe");
    if (!ffprobe) return core::fail_message("ffprobe not found on PATH");
    return MediaTools{*ffmpeg, *ffprobe};
}

WorkLayout WorkLayout::from_output_dir(const fs::path& video, const fs::path& output_dir) {
    const auto structured = output_dir / "structured_data";
    return WorkLayout{video, output_dir, structured, structured / "keyframes", output_dir / "audio.wav"};
}

Result<WorkLayout> WorkLayout::for_video(const fs::path& video, const std::optional<fs::path>& output_root) {
    auto dir = config::output_dir_for_video(video, output_root);
    if (!dir) return core::fail(std::move(dir.error()));
    return from_output_dir(video, *dir);
}

Status WorkLayout::ensure_dirs() const {
    // Folders that already exist are not an error, so repeated calls are harmless. A failure stops
    // the loop and leaves the folders made so far.
    for (const auto* dir : {&output_dir, &structured_data, &keyframes}) {
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) return core::fail(VelmoraError::from_error_code(*dir, ec));
    }
    return {};
}

// A file named "-intro.mp4" in /work is passed as /work/-intro.mp4, which ffmpeg cannot take for
// an option.
std::string tool_path_arg(const fs::path& path) {
    if (path.is_absolute()) return path.string();
    std::error_code ec;
    auto abs = fs::absolute(path, ec);
    // Without a current folder, "./" still keeps the name from reading as an option or protocol.
    if (ec) return (fs::path(".") / path).string();
    return abs.string();
}

Argv ffprobe_args(const fs::path& ffprobe, const fs::path& input) {
    return {ffprobe.string(), "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
            tool_path_arg(input)};
}

Result<double> probe_duration(const fs::path& ffprobe, const fs::path& video) {
    const auto limit = timeout_from_env("PELLIX_FFPROBE_TIMEOUT", 30.0);
    auto out = run_command_capture_stdout(ffprobe_args(ffprobe, video), limit, kProbeOutputCap);
    if (!out) return core::fail(std::move(out.error()));
    auto doc = core::parse_json(*out);
    if (!doc) return core::fail(VelmoraError::json_error(video, doc.error().message, doc.error().line, doc.error().column));
    const double duration = probe_duration_from_json(*doc);
    // Zero stands for a missing, unreadable or non-finite duration, so this one test covers those
    // cases and negative values too.
    if (!(duration > 0))
        return core::fail_message(fmt::format("invalid duration from ffprobe: {}", core::utf8_lossy(video.native())));
    return duration;
}

double probe_duration_from_json(const core::Json& doc) {
    if (!doc.is_object()) return 0;
    const auto format = doc.find("format");
    if (format == doc.end() || !format->is_object()) return 0;
    const auto duration = format->find("duration");
    if (duration == format->end()) return 0;
    double value = 0;
    if (duration->is_number()) {
        value = duration->get<double>();
    } else if (duration->is_string()) {
        // ffprobe prints the duration as a string such as "12.500000". Text that does not parse,
        // such as "N/A", counts as zero.
        value = core::parse_f64_strict(duration->get_ref<const std::string&>()).value_or(0.0);
    }
    return std::isfinite(value) ? value : 0;
}

// The -y flag overwrites an earlier file without a prompt, which a child reading /dev/null could
// not answer.
Argv extract_audio_args(const fs::path& ffmpeg, const fs::path& video, const fs::path& wav) {
    return {ffmpeg.string(), "-y", "-i", tool_path_arg(video), "-vn", "-ac", "1", "-ar", "16000",
            "-acodec", "pcm_s16le", tool_path_arg(wav)};
}

Timeout audio_extract_timeout(double duration_seconds) {
    // Three times the length, but at least 300 seconds: 60 seconds of video gets 300 and 600 gets
    // 1800. An unknown length gets an hour.
    const double fallback = duration_seconds > 0 ? std::max(3.0 * duration_seconds, 300.0) : 3600.0;
    return timeout_from_env("PELLIX_FFMPEG_AUDIO_TIMEOUT_S", fallback);
}

Argv frame_grab_args(const fs::path& ffmpeg, const fs::path& video, const Shot& shot, const fs::path& image,
                     std::uint32_t max_width) {
    // The midpoint lies farthest from the cuts at both ends: a shot from 4 to 10 is grabbed at
    // 7.000. Placing -ss before -i makes ffmpeg seek in the input instead of decoding everything
    // up to that time. The scale filter only shrinks: with a limit of 640, 1920x1080 becomes
    // 640x360 and a 320-wide video keeps its width.
    const double middle = (shot.start + shot.end) * 0.5;
    return {ffmpeg.string(), "-y", "-ss", core::format_fixed(middle, 3), "-i", tool_path_arg(video),
            "-frames:v", "1", "-vf", fmt::format("scale='min({},iw)':'-2'", max_width),
            "-q:v", "2", tool_path_arg(image)};
}

}  // namespace velmora::media
