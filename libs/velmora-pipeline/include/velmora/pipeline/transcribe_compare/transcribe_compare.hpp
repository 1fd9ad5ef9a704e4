#pragma once
// Chunk-by-chunk comparison of a candidate transcription provider with the Whisper transcripts an
// earlier run left in a work directory, written as a JSON and a Markdown report.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/transcription/transcript_sentence.hpp"
#include "velmora/pipeline/common/lcs.hpp"

namespace velmora::pipeline {

// The Latin name token that stock subtitle credits carry (one of the five garbage markers).
inline constexpr std::string_view kCreditNameMarker = "yoyo";

struct CompareChunk {
    core::fs::path path;  // the chunk audio
    std::vector<TranscriptSentence> whisper;
    std::uint32_t index = 0;
};

struct ChunkCompareResult {
    std::uint32_t chunk_index = 0;
    core::fs::path chunk_path;
    std::vector<TranscriptSentence> whisper;
    std::vector<TranscriptSentence> candidate;  // empty when `error` is set
    std::optional<std::string> error;
    double elapsed_seconds = 0;
};

struct TranscribeCompareOptions {
    std::string provider;
    std::string model;
    std::optional<std::string> run_id;
    std::optional<core::fs::path> run_dir;  // also where the reports go
    std::optional<core::fs::path> diagnostics_jsonl;
    std::optional<core::fs::path> output_json;
    std::optional<core::fs::path> output_md;
    bool mock = false;
};

struct CompareReport {
    core::fs::path json_path;
    core::fs::path md_path;
    core::Json summary;
};

core::Result<std::string> default_compare_model(std::string_view provider);
core::Status check_compare_model(std::string_view provider, std::string_view model);

// `<work>/.tmp_chunks/chunk_<n>.mp3` (or `.wav`) in byte order of the names, at most `limit` of
// them (0 counts as 1), each with its Whisper transcript.
core::Result<std::vector<CompareChunk>> find_audio_chunks(const core::fs::path& work_dir, std::uint32_t limit);
core::Result<std::uint32_t> chunk_index_from_path(const core::fs::path& chunk);
// `<work>/.tmp_chunks/_transcripts/chunk_<nnnn>.sentences.json`.
core::fs::path whisper_transcript_path(const core::fs::path& work_dir, std::uint32_t index);
core::Result<std::vector<TranscriptSentence>> load_whisper_chunk_transcript(const core::fs::path& work_dir,
                                                                            std::uint32_t index);
// A JSON array of sentence objects; elements without a non-blank `text` are skipped.
core::Result<std::vector<TranscriptSentence>> load_transcript_texts(const core::fs::path& path);

// Non-overlapping, case-insensitive occurrences of the five garbage markers.
std::size_t count_garbage_markers(std::string_view text);
core::Json compare_chunk_metrics(const std::vector<TranscriptSentence>& whisper,
                                 const std::vector<TranscriptSentence>& candidate);
core::Json chunk_result_json(const ChunkCompareResult& result);
core::Json compare_summary(const std::vector<core::Json>& results);
std::string render_compare_markdown(const core::Json& report);

core::Result<CompareReport> compare_transcription_providers(const core::fs::path& work_dir,
                                                            const TranscribeCompareOptions& options,
                                                            const std::vector<ChunkCompareResult>& results);

}  // namespace velmora::pipeline
