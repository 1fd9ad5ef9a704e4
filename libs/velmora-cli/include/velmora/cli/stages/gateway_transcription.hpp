#pragma once
// Layer-0 transcription through the gateway: the audio cut into overlapping windows, each window
// transcribed, checked by the segment quality gate and repaired span by span, cached under
// `.tmp_chunks`, and the window transcripts stitched into the three sentence documents.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/llm/client.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/pipeline/transcription/transcript_sentence.hpp"
#include "velmora/pipeline/transcription/transcription.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;

inline constexpr std::string_view kGatewaySignInMessage =
    "Gateway-only 发行版需要先登录 Velmora，禁止回退本机 Provider key";
inline constexpr std::string_view kChunkCacheDir = ".tmp_chunks";
inline constexpr std::string_view kPrimaryPhase = "primary";
inline constexpr std::string_view kLoopFallbackPhase = "loop fallback";

inline constexpr std::size_t kMaxRepairedSpans = 6;
inline constexpr unsigned kSpanRequests = 2;
inline constexpr std::uint64_t kGatewayAttemptCredits = 10;
inline constexpr std::string_view kOverRepairCapReason = "over per-chunk repair cap; original transcript kept";
inline constexpr std::string_view kStillInvalidReason = "still invalid after per-span retries; original transcript kept";

// A flagged span left as transcribed in an accepted window.
struct AsrUncertainSpan {
    std::string reason;
    std::size_t chunk_index = 0;
    double start_s = 0;
    double end_s = 0;
    std::size_t segment_count = 0;
    unsigned retries_used = 0;  // 0 over the repair cap, 2 after both retries failed

    bool operator==(const AsrUncertainSpan&) const = default;
};
core::Json asr_uncertain_span_to_json(const AsrUncertainSpan& span);

// The records of one transcription run; the transcript itself is in the documents.
struct GatewayTranscript {
    std::vector<core::Json> attempts;  // in the order they were made
    std::vector<pipeline::LoopCollapse> loop_collapses;
    std::vector<AsrUncertainSpan> uncertain_spans;
};

// Fails with the sign-in message unless VELMORA_USER_TOKEN holds more than white space.
core::Status require_gateway_sign_in();

// "chunk_{:04}.span_{:07}_{:07}" (milliseconds, rounded, not below 0), without an extension.
std::string span_file_stem(std::size_t chunk_index, double start, double end);

// The window's sentences from the cached reply or a gateway request, after the quality gate and
// span repair. Appends attempts and uncertain spans to `records`; writes the failure report to
// `_transcript_health.json` before each transcription error.
core::Result<std::vector<pipeline::TranscriptSentence>> transcribe_chunk(
    const media::WorkLayout& layout, const llm::LlmClient& client, const fs::path& ffmpeg, const fs::path& cache_dir,
    const pipeline::ChunkWindow& window, std::string_view phase, const fs::path& window_audio,
    const fs::path& reply_path, GatewayTranscript& records);

// Re-transcribes at most six flagged spans, two requests each, and merges what passes into the
// window transcript. `attempt` numbers the span attempts and is advanced for each one.
core::Result<std::vector<pipeline::TranscriptSentence>> repair_flagged_spans(
    const media::WorkLayout& layout, const llm::LlmClient& client, const fs::path& ffmpeg, const fs::path& cache_dir,
    const pipeline::ChunkWindow& window, std::string_view phase, const core::Json& reply,
    const std::vector<pipeline::UncertainSpan>& spans, GatewayTranscript& records, std::uint64_t& attempt);

// The health report of a failed window: no sentences, the run's attempts and collapses so far,
// and the window as the one quarantined chunk.
core::Status write_chunk_failure_report(const media::WorkLayout& layout, const GatewayTranscript& records,
                                        const pipeline::ChunkWindow& window, std::string_view phase,
                                        const core::Json* reply, std::string_view reason,
                                        std::string_view failure_kind);

// The whole run: sign-in, plan, windows one at a time, stitching, and the three identical
// sentence documents (sentences_raw.json, sentences.json, sentences_diarized.json).
core::Result<GatewayTranscript> transcribe_via_gateway(const media::WorkLayout& layout, const fs::path& ffmpeg,
                                                       double duration_seconds);

}  // namespace velmora::cli
