#pragma once
// The transcript health check: sentences whose text is unusable are quarantined and listed in
// `_transcript_health.json`; the rest go to `sentences_clean.json`.
#include <cstddef>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr const char* kTranscriptHealthFile = "_transcript_health.json";
inline constexpr const char* kCleanSentencesFile = "sentences_clean.json";

// A burst of quarantined sentences worth transcribing again.
struct RetranscribeWarning {
    double start_s = 0;
    double end_s = 0;
    double garbage_rate = 0;  // at most 1
    std::size_t quarantined_count = 0;
    std::size_t total_sentences = 0;

    bool operator==(const RetranscribeWarning&) const = default;
};

struct TranscriptHealth {
    std::vector<core::Json> quarantined;  // {"garbage_chars", "index", "text"}
    std::vector<RetranscribeWarning> retranscribe_warnings;
    // Filled by the layer-0 transcription before writing; the scan leaves them empty.
    std::vector<core::Json> loop_collapses;
    std::vector<core::Json> transcription_attempts;
    std::vector<core::Json> quarantined_chunks;
    std::vector<core::Json> asr_uncertain_spans;
    std::size_t total_sentences = 0;
};

struct HealthPaths {
    core::fs::path health;
    core::fs::path clean;
};

// Quarantines sentences holding C0 control characters or U+FFFD, or blank text; runs of three or
// more quarantined sentences spanning 5 s or more, denser than 0.3 per second, become warnings.
TranscriptHealth scan_transcript_garbage(const std::vector<core::Json>& sentences);
// The sentences whose position is not the `index` of a quarantine entry (non-negative integers).
std::vector<core::Json> filter_quarantined_sentences(const std::vector<core::Json>& sentences,
                                                     const std::vector<core::Json>& quarantined);

core::Json retranscribe_warning_to_json(const RetranscribeWarning& warning);
core::Json transcript_health_to_json(const TranscriptHealth& health, double scanned_at);

// `work_dir` is the video's output folder; its `structured_data` and `structured_data/keyframes`
// folders are created first. Returns the path of `_transcript_health.json`.
core::Result<core::fs::path> write_transcript_health(const core::fs::path& work_dir, const TranscriptHealth& health);
// The health file, then the sentences without the quarantined ones. The health file stays when
// the second write fails.
core::Result<HealthPaths> write_clean_sentences(const core::fs::path& work_dir,
                                                const std::vector<core::Json>& sentences,
                                                const TranscriptHealth& health);

}  // namespace velmora::pipeline
