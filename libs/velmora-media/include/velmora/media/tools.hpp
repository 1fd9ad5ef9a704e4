#pragma once
// ffmpeg and ffprobe: locating them, the duration probe, the audio and keyframe command lines,
// and a video's work folders. File paths are handed to the tools in absolute form, so a name
// starting with "-" or holding "proto:" can't turn into an option or a protocol.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "velmora/core/json.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/shot.hpp"

namespace velmora::media {

namespace fs = std::filesystem;

struct MediaTools {
    fs::path ffmpeg;
    fs::path ffprobe;

    // "ffmpeg not found on PATH" / "ffprobe not found on PATH" (the engine's bin folders are
    // searched first all the same).
    static Result<MediaTools> locate();
};

// The per-video paths of one work directory.
struct WorkLayout {
    fs::path video;
    fs::path output_dir;
    fs::path structured_data;  // output_dir/structured_data
    fs::path keyframes;        // structured_data/keyframes
    fs::path audio;            // output_dir/audio.wav

    static WorkLayout from_output_dir(const fs::path& video, const fs::path& output_dir);
    // The work directory named after the video (fails where the video can't be made canonical).
    static Result<WorkLayout> for_video(const fs::path& video, const std::optional<fs::path>& output_root);

    // Output, structured_data, keyframes in turn; the first failure names its folder.
    Status ensure_dirs() const;
};

// A path as a tool argument: absolute, lexically (the file need not exist).
std::string tool_path_arg(const fs::path& path);

Argv ffprobe_args(const fs::path& ffprobe, const fs::path& input);
// Runs the probe (PELLIX_FFPROBE_TIMEOUT, default 30 s) and reads the duration; 0 or less is
// "invalid duration from ffprobe: {}".
Result<double> probe_duration(const fs::path& ffprobe, const fs::path& video);
// format.duration as a number or a decimal string; 0 when missing, unreadable or not finite.
double probe_duration_from_json(const core::Json& doc);

Argv extract_audio_args(const fs::path& ffmpeg, const fs::path& video, const fs::path& wav);
// Three times the duration, at least 300 s (3600 s for an unknown duration), unless
// PELLIX_FFMPEG_AUDIO_TIMEOUT_S holds a usable number.
Timeout audio_extract_timeout(double duration_seconds);
Argv frame_grab_args(const fs::path& ffmpeg, const fs::path& video, const Shot& shot, const fs::path& image,
                     std::uint32_t max_width);

}  // namespace velmora::media
