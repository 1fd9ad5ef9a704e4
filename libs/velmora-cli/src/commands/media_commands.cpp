/*
 * Runs the single media steps of the command line: probing, audio extraction, shot lists,
 * keyframes and the joining of sentences to shots. Each handler resolves what it needs, calls the
 * media or pipeline code and prints its result only after success; the first failure goes back to
 * the caller and ends the step. The handlers hand data on through the structured_data folder of
 * the work layout. Both shot commands write shots.json there, and keyframe extraction and
 * alignment read it by default, so one of the shot commands has to run first unless another shot
 * list is given.
 */
#include "velmora/cli/commands/media_commands.hpp"

#include <chrono>

#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/stages/layer0.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/media/media_steps.hpp"
#include "velmora/media/scene_detect.hpp"
#include "velmora/pipeline/transcription/sentence_alignment.hpp"
#include "velmora/pybridge/manifest.hpp"
#include "velmora/pybridge/worker_run.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;

// A given duration is returned as it is, zero and negative values included, before any tool is
// looked up. That lets a caller who knows the length work without ffprobe; otherwise the length is
// read from the metadata JSON.
core::Result<double> video_duration(const media::WorkLayout& layout, const std::optional<double>& duration_seconds) {
    if (duration_seconds) return *duration_seconds;
    auto tools = media::MediaTools::locate();
    if (!tools) return core::fail(std::move(tools.error()));
    auto metadata = media::load_or_probe_metadata(layout, tools->ffprobe);
    if (!metadata) return core::fail(std::move(metadata.error()));
    return media::probe_duration_from_json(*metadata);
}

core::Status detect_shots_pyscenedetect(const fs::path& video, const fs::path& output, double duration_seconds) {
    // The duration goes out as text with three decimals, so 12.5 becomes 12.500. native() gives a
    // std::string on POSIX systems, which this list relies on.
    const std::vector<std::string> words{"detect-shots-pyscenedetect", video.native(), "--output", output.native(),
                                         "--duration-seconds", core::format_fixed(duration_seconds, 3)};
    auto workers = pybridge::discover_worker_layout();
    if (!workers) return core::fail(std::move(workers.error()));
    return pybridge::run_worker(*workers, words);
}

namespace {

// The work folder of the video under an absolute output root.
core::Result<media::WorkLayout> layout_for(const fs::path& video, std::optional<fs::path> output_root) {
    // The by-value copy of the option is what the helper works on, so the caller's arguments keep
    // the path as it was typed.
    if (auto ok = make_output_root_absolute(output_root); !ok) return core::fail(std::move(ok.error()));
    return media::WorkLayout::for_video(video, output_root);
}

// Adds folder creation to layout_for. The handlers that write into structured_data themselves
// start here; audio and keyframe extraction call layout_for alone.
core::Result<media::WorkLayout> prepared_layout(const fs::path& video, const std::optional<fs::path>& output_root) {
    auto layout = layout_for(video, output_root);
    if (!layout) return layout;
    if (auto ok = layout->ensure_dirs(); !ok) return core::fail(std::move(ok.error()));
    return layout;
}

// An explicit path skips the lookup, so a failing locate() does not matter then. Shot detection
// avoids the lookup completely only when a duration is given too, because video_duration may need
// ffprobe.
core::Result<fs::path> ffmpeg_or_located(const std::optional<fs::path>& ffmpeg) {
    if (ffmpeg) return *ffmpeg;
    auto tools = media::MediaTools::locate();
    if (!tools) return core::fail(std::move(tools.error()));
    return tools->ffmpeg;
}

}  // namespace

// Needs no work layout: the probe reads the video path directly and the JSON goes to the console,
// not to a file written here.
Status run_probe_media(VideoOnlyArgs args) {
    auto tools = media::MediaTools::locate();
    if (!tools) return core::fail(std::move(tools.error()));
    auto probe = media::probe_media_json(tools->ffprobe, args.video, std::chrono::seconds(30));
    if (!probe) return core::fail(std::move(probe.error()));
    core::print_line(core::to_json_pretty(*probe));
    return {};
}

Status run_extract_audio(ExtractAudioArgs args) {
    auto tools = media::MediaTools::locate();
    if (!tools) return core::fail(std::move(tools.error()));
    auto layout = layout_for(args.video, args.output_root);
    if (!layout) return core::fail(std::move(layout.error()));
    // The metadata has to come before the audio, because ensure_audio is given the duration read
    // from it.
    auto metadata = media::load_or_probe_metadata(*layout, tools->ffprobe);
    if (!metadata) return core::fail(std::move(metadata.error()));
    auto audio = media::ensure_audio(*layout, tools->ffmpeg, media::probe_duration_from_json(*metadata));
    if (!audio) return core::fail(std::move(audio.error()));
    core::print_line(fmt::format("audio written: {}", path_text(*audio)));
    return {};
}

// Builds the shot list from the duration and the window length alone; the picture content plays no
// part, so ffmpeg is not needed.
Status run_fallback_shots(FallbackShotsArgs args) {
    auto layout = prepared_layout(args.video, args.output_root);
    if (!layout) return core::fail(std::move(layout.error()));
    auto duration = video_duration(*layout, args.duration_seconds);
    if (!duration) return core::fail(std::move(duration.error()));
    const auto shots = media::fixed_interval_shots(*duration, args.window_seconds);
    // run_detect_shots writes the same path, so the command that ran last decides which shots the
    // later steps see.
    const fs::path path = layout->structured_data / "shots.json";
    if (auto ok = media::write_shots(path, shots); !ok) return ok;
    core::print_line(fmt::format("fallback shots written: {} ({} shots)", path_text(path), shots.size()));
    return {};
}

Status run_detect_shots(DetectShotsArgs args) {
    auto layout = prepared_layout(args.video, args.output_root);
    if (!layout) return core::fail(std::move(layout.error()));
    auto duration = video_duration(*layout, args.duration_seconds);
    if (!duration) return core::fail(std::move(duration.error()));
    auto ffmpeg = ffmpeg_or_located(args.ffmpeg);
    if (!ffmpeg) return core::fail(std::move(ffmpeg.error()));
    auto config = media::scene_detection_config(*ffmpeg);
    // Only a given option replaces the configured threshold. The closing message prints the value
    // in force, for example 0.3 as 0.300.
    if (args.threshold) config.threshold = *args.threshold;
    auto shots = media::detect_shots(*layout, config, *duration);
    if (!shots) return core::fail(std::move(shots.error()));
    const fs::path path = layout->structured_data / "shots.json";
    if (auto ok = media::write_shots(path, *shots); !ok) return ok;
    core::print_line(fmt::format("detected shots written: {} ({} shots, threshold={})", path_text(path), shots->size(),
                                 core::format_fixed(config.threshold, 3)));
    return {};
}

Status run_extract_keyframes(ExtractKeyframesArgs args) {
    auto layout = layout_for(args.video, args.output_root);
    if (!layout) return core::fail(std::move(layout.error()));
    // The list is read before ffmpeg is looked up, so an unreadable shot list is reported first,
    // whatever tools are installed.
    auto shots = media::read_shots(args.shots.value_or(layout->structured_data / "shots.json"));
    if (!shots) return core::fail(std::move(shots.error()));
    auto ffmpeg = ffmpeg_or_located(args.ffmpeg);
    if (!ffmpeg) return core::fail(std::move(ffmpeg.error()));
    auto config = media::keyframe_config(*ffmpeg);
    if (args.max_width) config.max_width = *args.max_width;
    auto report = media::extract_keyframes(*layout, *shots, config);
    if (!report) return core::fail(std::move(report.error()));
    core::print_line(fmt::format("keyframes extracted: {} skipped: {} total: {}", report->extracted, report->skipped,
                                 report->total));
    return {};
}

Status run_align_data(AlignDataArgs args) {
    auto layout = prepared_layout(args.video, args.output_root);
    if (!layout) return core::fail(std::move(layout.error()));
    auto shots = media::read_shots(args.shots.value_or(layout->structured_data / "shots.json"));
    if (!shots) return core::fail(std::move(shots.error()));
    // Both inputs are read before aligned_data.json is written, so a missing or broken list leaves
    // an earlier result untouched.
    auto sentences = read_sentence_array(args.sentences.value_or(layout->structured_data / "sentences.json"));
    if (!sentences) return core::fail(std::move(sentences.error()));
    const auto rows = pipeline::align_sentences_to_shots(*shots, *sentences);
    const fs::path path = layout->structured_data / "aligned_data.json";
    if (auto ok = core::atomic_write_json(path, pipeline::aligned_shots_to_json(rows)); !ok) return ok;
    // Counts rows, not dialogues: three shots with 2, 0 and 1 dialogues are reported as 2/3.
    std::size_t with_dialogues = 0;
    for (const auto& row : rows) with_dialogues += row.dialogues.empty() ? 0 : 1;
    core::print_line(fmt::format("aligned data written: {} ({}/{} shots with dialogues)", path_text(path),
                                 with_dialogues, rows.size()));
    return {};
}

}  // namespace velmora::cli
