#pragma once
// The media steps of layer 0 and the media commands: the audio track, the probe record, scene and
// keyframe settings, keyframe grabs and audio cuts. What a later run reuses is written by ffmpeg
// to a temporary name beside the target and renamed on success, and a file of 0 bytes counts as
// missing, so a run killed mid-write never leaves a file that every later run trusts.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/scene_detect.hpp"
#include "velmora/media/shot.hpp"
#include "velmora/media/tools.hpp"

namespace velmora::media {

using SceneDetectionConfig = SceneDetectOptions;

struct KeyframeConfig {
    fs::path ffmpeg;
    Timeout timeout;
    std::uint32_t max_width = 768;
    std::uint32_t workers = 1;  // grabs running at once; 1 grabs in shot order, one at a time
};

struct KeyframeReport {
    std::uint64_t total = 0;
    std::uint64_t skipped = 0;
    std::uint64_t extracted = 0;

    bool operator==(const KeyframeReport&) const = default;
};

inline constexpr std::uint32_t kDefaultKeyframeWidth = 768;
inline constexpr const char* kMetadataFile = "metadata.json";
inline constexpr std::uint32_t kMaxKeyframeWorkers = 16;

// The cores this process may run on, at most 4, so a run leaves room for the rest of the machine.
std::uint32_t default_keyframe_workers();

// ".<name>.<pid>.tmp.<ext>" beside the target: ffmpeg chooses its output format by the extension.
fs::path media_temp_path(const fs::path& target);
// A regular file holding at least one byte.
bool media_file_present(const fs::path& path);
// Removes the temporaries in `folder` left by runs that are no longer alive (or by this process).
void remove_stale_media_temps(const fs::path& folder);
// Runs `argv`, whose last element must be media_temp_path(target), then renames the temporary
// over the target. The temporary is removed on every failure; output of 0 bytes is dropped, so
// the target stays missing.
Status run_into_file(Argv argv, const fs::path& target, Timeout limit);

// The 16 kHz mono track at layout.audio; an existing non-empty file is returned unchecked.
Result<fs::path> ensure_audio(const WorkLayout& layout, const fs::path& ffmpeg, double duration_seconds);
// structured_data/metadata.json when present, else the probe (PELLIX_FFPROBE_TIMEOUT, default
// 30 s) saved there. Output that is not JSON is a Json error naming the video.
Result<core::Json> load_or_probe_metadata(const WorkLayout& layout, const fs::path& ffprobe);
Result<core::Json> probe_media_json(const fs::path& ffprobe, const fs::path& video, Timeout limit);

// PELLIX_SCENE_THRESHOLD (0.35) and PELLIX_FFMPEG_SCENE_TIMEOUT_S (3600 s).
SceneDetectionConfig scene_detection_config(const fs::path& ffmpeg);
// PELLIX_FFMPEG_KEYFRAME_TIMEOUT_S (60 s), a width of 768 and PELLIX_KEYFRAME_WORKERS (the
// default above; a value that is not a whole number from 1 to 16 gives it with a warning).
KeyframeConfig keyframe_config(const fs::path& ffmpeg);

// keyframes/<id>.jpg; an id that is not a plain file name is refused.
Result<fs::path> keyframe_path(const WorkLayout& layout, const Shot& shot);
// Grabs the keyframes still missing (nothing at the name, or an empty file; anything else there,
// a folder too, counts as skipped), config.workers at a time, starting them in shot order and
// printing "keyframe {}/{} ({}/{})" as each ends, n counting the grabs ended so far. Every id is
// checked before the first grab. After a failed grab none is started, those running are waited
// for and kept, and the error is that of the first failed shot in shot order.
Result<KeyframeReport> extract_keyframes(const WorkLayout& layout, const std::vector<Shot>& shots,
                                         const KeyframeConfig& config);

// The arguments that cut [start, end) of a 16 kHz mono track into `output` (program first).
Argv audio_segment_args(const fs::path& ffmpeg, const fs::path& source, const fs::path& output, double start,
                        double end);
// Cuts [start, end) of the whole-track audio into `target`; an existing non-empty target is a
// cache and is returned as it is.
Result<fs::path> extract_audio_segment(const fs::path& ffmpeg, const fs::path& source, const fs::path& target,
                                       double start, double end);

}  // namespace velmora::media
