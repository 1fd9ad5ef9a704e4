/*
 * Turns a video into transcript, shot, alignment and keyframe files. The native path prepares the
 * work layout, probes the video, extracts audio, transcribes through the gateway, scans the
 * sentences for garbage, detects shots and aligns the remaining sentences to them. The legacy path
 * lets a worker produce sentences and shots, then applies the same scan and alignment. Another
 * entry only rescans existing sentences. Steps pass data on through the work directory as well as
 * in memory, and a failed step ends the run, except that an unusable earlier health report is
 * ignored.
 */
#include "velmora/cli/stages/layer0.hpp"

#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/program/engine_env.hpp"
#include "velmora/cli/stages/gateway_transcription.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/media/media_steps.hpp"
#include "velmora/media/scene_detect.hpp"
#include "velmora/pipeline/transcription/sentence_alignment.hpp"
#include "velmora/pybridge/manifest.hpp"
#include "velmora/pybridge/worker_run.hpp"

namespace velmora::cli {

using core::Json;
using core::VelmoraError;

// A given path wins over a located one, and the lookup runs only when at least one is missing.
// With ffmpeg given and ffprobe absent, locate() must succeed, after which the given ffmpeg is
// kept and only ffprobe comes from the lookup. With both given, a failing lookup cannot matter.
core::Result<media::MediaTools> resolve_media_tools(const std::optional<fs::path>& ffmpeg,
                                                    const std::optional<fs::path>& ffprobe) {
    if (ffmpeg && ffprobe) return media::MediaTools{*ffmpeg, *ffprobe};
    auto located = media::MediaTools::locate();
    if (!located) return located;
    return media::MediaTools{ffmpeg.value_or(located->ffmpeg), ffprobe.value_or(located->ffprobe)};
}

// Only the top-level shape is checked here. An empty array is valid and gives an empty vector, and
// the elements are copied without looking at their fields.
core::Result<std::vector<Json>> read_sentence_array(const fs::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return core::fail(std::move(doc.error()));
    if (!doc->is_array())
        return core::fail(core::json_shape_error(path, "expected a JSON array of sentences, found " +
                                                           core::json_type_name(*doc)));
    return std::vector<Json>(doc->begin(), doc->end());
}

core::Result<TranscriptSource> load_transcript_source(const fs::path& structured_dir) {
    fs::path path = structured_dir / "sentences_diarized.json";
    std::error_code ec;
    // symlink_status does not follow links, so a dangling sentences_diarized.json still counts as
    // present. The read then fails visibly instead of falling back to the plain sentences without
    // notice. The chosen path is returned with the sentences so that the health line can name it.
    if (!fs::exists(fs::symlink_status(path, ec))) path = structured_dir / "sentences.json";
    auto sentences = read_sentence_array(path);
    if (!sentences) return core::fail(std::move(sentences.error()));
    return TranscriptSource{path, std::move(*sentences)};
}

// A rescan sees only sentences, so uncertain spans found during recognition have to come from the
// earlier report. This is best effort: a missing or unreadable report, a root that is no object,
// or a key that is no array leaves the health as it was. Callers run it before
// write_clean_sentences so that the spans are part of the health handed over.
void carry_uncertain_spans(const fs::path& structured_dir, pipeline::TranscriptHealth& health) {
    const fs::path path = structured_dir / pipeline::kTranscriptHealthFile;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    auto doc = core::read_json_checked(path);
    if (!doc || !doc->is_object()) return;
    const auto spans = doc->find("asr_uncertain_spans");
    if (spans == doc->end() || !spans->is_array()) return;
    health.asr_uncertain_spans.assign(spans->begin(), spans->end());
}

namespace {

// Callers pass the filtered sentences, which keeps quarantined text out of the aligned file.
core::Status write_aligned(const fs::path& path, const std::vector<media::Shot>& shots,
                           const std::vector<Json>& sentences) {
    return core::atomic_write_json(path,
                                   pipeline::aligned_shots_to_json(pipeline::align_sentences_to_shots(shots, sentences)));
}

std::string health_line(const TranscriptSource& source, const pipeline::TranscriptHealth& health) {
    return fmt::format("[layer0/native] transcript health: source={} total={} quarantined={} warning_windows={}",
                       path_text(source.path), health.total_sentences, health.quarantined.size(),
                       health.retranscribe_warnings.size());
}

}  // namespace

core::Status run_layer0_native(TranscribeNativeArgs args) {
    // Finding no project layout is tolerated and merely skips loading the environment, but a
    // layout whose environment fails to load ends the run.
    if (auto project = config::discover_project_layout()) {
        if (auto ok = load_engine_env(project->python_root); !ok) return ok;
    }
    std::error_code ec;
    // canonical() needs an existing file, so a missing video fails here before any output
    // directory is created. It also resolves links, so the layout is derived from the real path.
    const fs::path video = fs::canonical(args.video, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(args.video, ec));
    if (auto ok = make_output_root_absolute(args.output_root); !ok) return ok;
    auto layout = media::WorkLayout::for_video(video, args.output_root);
    if (!layout) return core::fail(std::move(layout.error()));
    if (auto ok = layout->ensure_dirs(); !ok) return ok;
    auto tools = resolve_media_tools(args.ffmpeg, args.ffprobe);
    if (!tools) return core::fail(std::move(tools.error()));

    auto metadata = media::load_or_probe_metadata(*layout, tools->ffprobe);
    if (!metadata) return core::fail(std::move(metadata.error()));
    // An explicit duration replaces the probed one. Audio, transcription and shot detection all
    // receive this same value, so they work with one length.
    const double duration = args.duration_seconds.value_or(media::probe_duration_from_json(*metadata));

    auto audio = media::ensure_audio(*layout, tools->ffmpeg, duration);
    if (!audio) return core::fail(std::move(audio.error()));
    core::print_line(fmt::format("[layer0/native] audio ready: {}", path_text(*audio)));

    auto transcript = transcribe_via_gateway(*layout, tools->ffmpeg, duration);
    if (!transcript) return core::fail(std::move(transcript.error()));

    // The sentences are read back from disk rather than taken from the transcript result, which
    // means a diarized file takes precedence when there is one.
    auto source = load_transcript_source(layout->structured_data);
    if (!source) return core::fail(std::move(source.error()));
    auto health = pipeline::scan_transcript_garbage(source->sentences);
    // The scan knows only the sentences. Loop collapses, attempts and uncertain spans come from
    // the transcription that just ran, and both lists are cleared first so that they hold nothing
    // but its entries.
    health.loop_collapses.clear();
    for (const auto& c : transcript->loop_collapses) health.loop_collapses.push_back(pipeline::loop_collapse_to_json(c));
    health.transcription_attempts = transcript->attempts;
    health.asr_uncertain_spans.clear();
    for (const auto& s : transcript->uncertain_spans) health.asr_uncertain_spans.push_back(asr_uncertain_span_to_json(s));
    auto paths = pipeline::write_clean_sentences(layout->output_dir, source->sentences, health);
    if (!paths) return core::fail(std::move(paths.error()));
    // The full list went into the clean-sentence step above. Alignment uses this copy, filtered
    // with the same quarantine list, so the report and the aligned data agree.
    const auto clean = pipeline::filter_quarantined_sentences(source->sentences, health.quarantined);

    auto scene = media::scene_detection_config(tools->ffmpeg);
    if (args.scene_threshold) scene.threshold = *args.scene_threshold;
    auto shots = media::detect_shots(*layout, scene, duration);
    if (!shots) return core::fail(std::move(shots.error()));
    const fs::path shots_path = layout->structured_data / "shots.json";
    // Shots are stored before alignment and keyframes, so a failure in either still leaves
    // shots.json behind.
    if (auto ok = media::write_shots(shots_path, *shots); !ok) return ok;

    const fs::path aligned_path = layout->structured_data / "aligned_data.json";
    if (auto ok = write_aligned(aligned_path, *shots, clean); !ok) return ok;

    // Keyframes come last because nothing else here depends on them. Skipping them leaves the
    // transcript, shot and alignment files complete.
    if (args.skip_keyframes) {
        core::print_line("[layer0/native] skip keyframes");
    } else {
        auto config = media::keyframe_config(tools->ffmpeg);
        if (args.max_width) config.max_width = *args.max_width;
        auto report = media::extract_keyframes(*layout, *shots, config);
        if (!report) return core::fail(std::move(report.error()));
        core::print_line(fmt::format("[layer0/native] keyframes extracted={} skipped={} total={}", report->extracted,
                                     report->skipped, report->total));
    }
    core::print_line(fmt::format("[layer0/native] shots written count={}", shots->size()));
    core::print_line(health_line(*source, health));
    core::print_line(fmt::format("[layer0/native] wrote {}, {}, {}, {}, {}", path_text(paths->health),
                                 path_text(paths->clean), path_text(shots_path), path_text(aligned_path),
                                 path_text(layout->keyframes)));
    return {};
}

core::Status run_transcript_health(TranscriptHealthArgs args) {
    if (auto ok = make_output_root_absolute(args.output_root); !ok) return ok;
    auto layout = media::WorkLayout::for_video(args.video, args.output_root);
    if (!layout) return core::fail(std::move(layout.error()));
    // The default is the plain sentences.json, without the preference for the diarized file that
    // load_transcript_source applies. Shots and alignment are not touched, so aligned_data.json
    // keeps its previous content after a rescan.
    const fs::path path = args.sentences.value_or(layout->structured_data / "sentences.json");
    auto sentences = read_sentence_array(path);
    if (!sentences) return core::fail(std::move(sentences.error()));
    auto health = pipeline::scan_transcript_garbage(*sentences);
    carry_uncertain_spans(layout->structured_data, health);
    auto paths = pipeline::write_clean_sentences(layout->output_dir, *sentences, health);
    if (!paths) return core::fail(std::move(paths.error()));
    core::print_line(fmt::format("transcript health: total={} quarantined={} warning_windows={}",
                                 health.total_sentences, health.quarantined.size(),
                                 health.retranscribe_warnings.size()));
    core::print_line(fmt::format("health report written: {}", path_text(paths->health)));
    core::print_line(fmt::format("clean sentences written: {}", path_text(paths->clean)));
    return {};
}

// Only the video and output root are carried over. The remaining native options keep their struct
// defaults.
core::Status run_transcribe(TranscribeArgs args) {
    TranscribeNativeArgs native;
    native.video = std::move(args.video);
    native.output_root = std::move(args.output_root);
    return run_layer0_native(std::move(native));
}

// The retained worker transcribes and cuts the video; the engine then checks and aligns.
core::Status run_transcribe_legacy(TranscribeArgs args) {
    // Both paths are made absolute before the argument list is built, so the worker and the layout
    // derived afterwards refer to the same places.
    auto video = absolute_path(args.video);
    if (!video) return core::fail(std::move(video.error()));
    args.video = std::move(*video);
    if (auto ok = make_output_root_absolute(args.output_root); !ok) return ok;
    std::vector<std::string> words{"transcribe", args.video.native()};
    push_opt_arg(words, "--output-root", args.output_root);
    auto workers = pybridge::discover_worker_layout();
    if (!workers) return core::fail(std::move(workers.error()));
    // The worker has to finish first, since the steps below read the files it leaves in the
    // structured data directory.
    if (auto ok = pybridge::run_worker(*workers, words); !ok) return ok;

    auto layout = media::WorkLayout::for_video(args.video, args.output_root);
    if (!layout) return core::fail(std::move(layout.error()));
    auto source = load_transcript_source(layout->structured_data);
    if (!source) return core::fail(std::move(source.error()));
    auto health = pipeline::scan_transcript_garbage(source->sentences);
    // There is no in-memory transcript on this path, so uncertain spans can only be taken from a
    // report already on disk.
    carry_uncertain_spans(layout->structured_data, health);
    auto paths = pipeline::write_clean_sentences(layout->output_dir, source->sentences, health);
    if (!paths) return core::fail(std::move(paths.error()));
    const auto clean = pipeline::filter_quarantined_sentences(source->sentences, health.quarantined);

    // Shots are read, not detected, here. That is why the closing summary lists three paths and
    // leaves out shots.json and the keyframes.
    auto shots = media::read_shots(layout->structured_data / "shots.json");
    if (!shots) return core::fail(std::move(shots.error()));
    core::print_line(fmt::format("[layer0/native] shots written count={}", shots->size()));
    const fs::path aligned_path = layout->structured_data / "aligned_data.json";
    if (auto ok = write_aligned(aligned_path, *shots, clean); !ok) return ok;
    core::print_line(health_line(*source, health));
    core::print_line(fmt::format("[layer0/native] wrote {}, {}, {}", path_text(paths->health),
                                 path_text(paths->clean), path_text(aligned_path)));
    return {};
}

}  // namespace velmora::cli
