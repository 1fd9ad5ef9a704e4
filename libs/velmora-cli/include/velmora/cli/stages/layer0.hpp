#pragma once
// Layer 0: probe, audio, gateway transcript, transcript health, shots, alignment and keyframes of
// one video, in that order; the first error ends the stage. `run_layer0_native` is both the
// handler of `transcribe-native` and the entry point of the `process` pipeline, which passes a
// record holding only the video and the output root.
#include <filesystem>
#include <optional>
#include <vector>

#include "velmora/cli/program/args.hpp"
#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/pipeline/transcription/transcript_health.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;

core::Status run_layer0_native(TranscribeNativeArgs args);
core::Status run_transcript_health(TranscriptHealthArgs args);

// The given programs; where either is missing both are located and the located one fills the gap.
core::Result<media::MediaTools> resolve_media_tools(const std::optional<fs::path>& ffmpeg,
                                                    const std::optional<fs::path>& ffprobe);

struct TranscriptSource {
    fs::path path;
    std::vector<core::Json> sentences;
};
// sentences_diarized.json when it exists in the folder, else sentences.json, read as a JSON array.
core::Result<TranscriptSource> load_transcript_source(const fs::path& structured_dir);
// A JSON array document of sentences; any other shape is a Json error naming the file.
core::Result<std::vector<core::Json>> read_sentence_array(const fs::path& path);
// The uncertain spans of the earlier _transcript_health.json, when it has a list of them.
void carry_uncertain_spans(const fs::path& structured_dir, pipeline::TranscriptHealth& health);

}  // namespace velmora::cli
