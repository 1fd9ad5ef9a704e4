#pragma once
// Layer-0 transcription helpers: the chunk plan, reply filters, the segment quality gate, loop
// detection and the stitching of overlapping chunk transcripts. Pure functions, no I/O.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/pipeline/transcription/transcript_sentence.hpp"

namespace velmora::pipeline {

inline constexpr double kChunkSeconds = 600.0;
inline constexpr double kChunkOverlapSeconds = 1.5;
// The volunteer subtitling site whose stock credit lines the speech model invents on silence.
inline constexpr std::string_view kSubtitleCreditDomain = "amara.org";
inline constexpr std::string_view kQualityGateReason = "transcription segment failed quality gate";

struct ChunkWindow {
    std::size_t index = 0;
    double start = 0;
    double end = 0;

    bool operator==(const ChunkWindow&) const = default;
};

struct QualityFailedSegment {
    std::size_t segment_index = 0;  // position in the reply's `segments`, counting every element
    std::string text;               // as received, untrimmed; empty when not a string
    double start_s = 0;
    double end_s = 0;
    double compression_ratio = 0;
    double avg_logprob = 0;
    double no_speech_prob = 0;
    std::string reason{kQualityGateReason};
};

struct UncertainSpan {
    double start = 0;
    double end = 0;
    std::size_t segment_count = 0;

    bool operator==(const UncertainSpan&) const = default;
};

// Sentence indexes [first, end) of one decoding loop.
struct LoopRun {
    std::size_t first = 0;
    std::size_t end = 0;

    bool operator==(const LoopRun&) const = default;
};

struct LoopCollapse {
    std::size_t chunk_index = 0;
    std::size_t removed = 0;  // run length minus one
    double start = 0;         // start of the run's first sentence
    double end = 0;           // end of the run's last sentence

    bool operator==(const LoopCollapse&) const = default;
};

struct CollapsedSentences {
    std::vector<TranscriptSentence> sentences;
    std::vector<LoopCollapse> collapses;
};

// 600 s windows overlapping by 1.5 s, the last ending at the duration; empty unless the duration
// is finite and positive.
std::vector<ChunkWindow> plan_transcription_chunks(double duration);

// Filler and stock phrases the speech model produces on music or silence (whole-text match after
// trimming, lower-casing and stripping trailing ! . ！ 。).
bool is_hallucination_text(std::string_view text);

// The reply's segments (or its whole `text` when it has none) as sentences shifted by `offset`,
// blank and hallucinated texts dropped.
std::vector<TranscriptSentence> segments_from_transcription(const core::Json& reply, double offset);

bool segment_fails_quality_gate(const core::Json& segment);
std::vector<QualityFailedSegment> quality_failed_segments(const core::Json& reply, double offset);
// The record under its own keys, for the attempt and failure reports.
core::Json quality_failed_segment_to_json(const QualityFailedSegment& segment);

// Failed segments at most 2 s apart merged into spans, in time order.
std::vector<UncertainSpan> group_uncertain_spans(const std::vector<QualityFailedSegment>& failed);

// Replaces the sentences starting inside [window_start - 1 ms, window_end - 1 ms) with `fresh`,
// then orders everything by start (stable; survivors before fresh ones on equal starts).
std::vector<TranscriptSentence> merge_sorted_sentences(std::vector<TranscriptSentence> current,
                                                       double window_start, double window_end,
                                                       std::vector<TranscriptSentence> fresh);

// The text without white space and zero-width characters, lower-cased character by character.
std::string segment_loop_key(std::string_view text);
std::vector<LoopRun> find_segment_loops(const std::vector<TranscriptSentence>& sentences);
bool has_segment_loop(const std::vector<TranscriptSentence>& sentences);
// Keeps the first sentence of every loop run and records what was removed.
CollapsedSentences collapse_segment_loops(std::vector<TranscriptSentence> sentences, std::size_t chunk_index);
// {"chunk_index", "collapsed_count", "end_s", "start_s"} as the health report lists it.
core::Json loop_collapse_to_json(const LoopCollapse& collapse);

// Joins the chunk transcripts in order and cuts from each sentence the text that the sentence
// before it (at most 3 s earlier) already ends with.
std::vector<TranscriptSentence> stitch_chunk_sentences(std::vector<std::vector<TranscriptSentence>> chunks);

}  // namespace velmora::pipeline
