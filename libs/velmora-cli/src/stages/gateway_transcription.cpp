/*
 * Transcribes a recording through the gateway window by window and writes the stitched sentences
 * to disk. transcribe_via_gateway plans the windows and handles looping output, transcribe_chunk
 * gets one window's sentences from a cached reply or a new request, and repair_flagged_spans
 * requests again just the stretches that the quality gate rejected. They share one
 * GatewayTranscript, which collects attempts, uncertain spans and collapsed loops, and which also
 * feeds the failure report. Replies are cached under names built from chunk index and span times,
 * so a rerun can resume without repeating finished requests.
 */
#include "velmora/cli/stages/gateway_transcription.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/llm/gateway.hpp"
#include "velmora/media/media_steps.hpp"
#include "velmora/pipeline/transcription/transcript_health.hpp"

namespace velmora::cli {

using core::Json;
using core::VelmoraError;
using pipeline::ChunkWindow;
using pipeline::TranscriptSentence;

namespace {

using Sentences = std::vector<TranscriptSentence>;

std::string secs1(double x) { return core::format_fixed(x, 1); }

// One reply read from the cache or one request sent.
struct Attempt {
    // The field order matters: the attempts are built by position, so inserting or moving a field
    // silently shifts the values at each place that creates one.
    std::size_t chunk_index = 0;
    double start_s = 0;
    double end_s = 0;
    std::string phase;
    std::uint64_t attempt = 1;
    unsigned retry = 0;
    bool gateway = false;
    // A view, not a copy. The values given here are string literals, and each attempt is turned
    // into JSON on the spot.
    std::string_view result;
    std::optional<std::string> reason;
    std::vector<std::string> request_ids;
    std::optional<std::string> request_id;

    // Missing reasons and ids become explicit nulls, so each entry has the same keys. Credits are
    // counted per gateway attempt whatever its result, including failed requests; a cache read
    // costs 0.
    Json to_json() const {
        Json ids = Json::array();
        for (const auto& id : request_ids) ids.push_back(id);
        return Json{{"chunk_index", chunk_index},
                    {"start_s", start_s},
                    {"end_s", end_s},
                    {"phase", phase},
                    {"attempt", attempt},
                    {"retry", retry},
                    {"source", gateway ? "gateway" : "cache"},
                    {"result", result},
                    {"reason", reason ? Json(*reason) : Json(nullptr)},
                    {"request_id", request_id ? Json(*request_id) : Json(nullptr)},
                    {"request_ids", std::move(ids)},
                    {"credits", gateway ? kGatewayAttemptCredits : 0}};
    }
};

// A failed request returns no reply object to take an id from, so the last id collected during the
// call stands in for it.
std::optional<std::string> last_id(const std::vector<std::string>& ids) {
    if (ids.empty()) return std::nullopt;
    return ids.back();
}

// A reversed range counts as zero length, so it cannot subtract from a sum: 12 to 10 gives 0, not
// -2.
double length_of(double start, double end) { return std::max(end - start, 0.0); }

std::string quality_message(std::string_view phase, std::size_t index, unsigned retries) {
    return fmt::format("Gateway transcription {} chunk {} invalid after {} quality retries: {}", phase, index,
                       retries, pipeline::kQualityGateReason);
}

std::string request_message(std::string_view phase, std::size_t index, std::string_view error) {
    return fmt::format("Gateway transcription {} failed for chunk {}: {}", phase, index, error);
}

// The failure report goes to disk first; an error writing it takes the place of `message`.
core::Status fail_after_report(const media::WorkLayout& layout, const GatewayTranscript& records,
                               const ChunkWindow& window, std::string_view phase, const Json* reply,
                               std::string_view reason, std::string_view kind, std::string message) {
    // Both ways out carry an error, so callers read failed.error() without testing the status
    // first.
    if (auto ok = write_chunk_failure_report(layout, records, window, phase, reply, reason, kind); !ok) return ok;
    return core::fail_message(std::move(message));
}

// A file that is already gone is not an error: fs::remove reports that through its return value
// and leaves the error code clear.
core::Status remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(path, ec));
    return {};
}

// Looks at the path itself without following a link, so a dangling symlink counts as present and
// the reader then reports it, instead of the path passing for a cache miss.
bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

core::Json asr_uncertain_span_to_json(const AsrUncertainSpan& span) {
    return Json{{"chunk_index", span.chunk_index}, {"start_s", span.start_s},
                {"end_s", span.end_s},             {"segment_count", span.segment_count},
                {"retries_used", span.retries_used}, {"reason", span.reason}};
}

// Checks that the token variable is set and not blank. Whether the gateway accepts it shows up
// with the first request.
core::Status require_gateway_sign_in() {
    if (core::env_nonblank("VELMORA_USER_TOKEN")) return {};
    return core::fail_message(std::string(kGatewaySignInMessage));
}

// Builds the cache name shared by a span's audio and its reply. Index 3 from 12.5 to 18.25 seconds
// gives "chunk_0003.span_0012500_0018250". The name depends on nothing else, so a rerun that finds
// the same span finds its cached reply.
std::string span_file_stem(std::size_t chunk_index, double start, double end) {
    auto millis = [](double seconds) -> long long {
        const double ms = std::round(seconds * 1000.0);
        // Negative and non-finite times become 0, because converting a NaN or an infinity to an
        // integer is undefined.
        return std::isfinite(ms) && ms > 0 ? static_cast<long long>(ms) : 0;
    };
    return fmt::format("chunk_{:04}.span_{:07}_{:07}", chunk_index, millis(start), millis(end));
}

// Writes the health file for a run that is about to stop. It holds the attempts and loop collapses
// gathered so far, from earlier windows too, and a single quarantined chunk: the one that failed.
core::Status write_chunk_failure_report(const media::WorkLayout& layout, const GatewayTranscript& records,
                                        const ChunkWindow& window, std::string_view phase, const Json* reply,
                                        std::string_view reason, std::string_view failure_kind) {
    pipeline::TranscriptHealth health;
    for (const auto& c : records.loop_collapses) health.loop_collapses.push_back(pipeline::loop_collapse_to_json(c));
    health.transcription_attempts = records.attempts;
    Json segments = Json::array();
    // A null reply means the request itself failed, so there are no segments to list and the array
    // stays empty.
    if (reply)
        for (const auto& s : pipeline::quality_failed_segments(*reply, window.start))
            segments.push_back(pipeline::quality_failed_segment_to_json(s));
    health.quarantined_chunks.push_back(Json{{"chunk_index", window.index},
                                             {"start_s", window.start},
                                             {"end_s", window.end},
                                             {"phase", phase},
                                             {"failure_kind", failure_kind},
                                             {"reason", reason},
                                             {"segments", std::move(segments)}});
    auto written = pipeline::write_transcript_health(layout.output_dir, health);
    if (!written) return core::fail(std::move(written.error()));
    return {};
}

// Returns the window's sentences with times shifted by window.start, so they refer to the whole
// recording. A cached reply goes through the same quality gate as a new one, and either may lead
// into span repair. On failure the report is written before the error is returned.
core::Result<Sentences> transcribe_chunk(const media::WorkLayout& layout, const llm::LlmClient& client,
                                         const fs::path& ffmpeg, const fs::path& cache_dir, const ChunkWindow& window,
                                         std::string_view phase, const fs::path& window_audio,
                                         const fs::path& reply_path, GatewayTranscript& records) {
    // Logs an attempt for the whole window, which is number 1 with retry 0; the span repair
    // numbers its own attempts from 2.
    const auto record = [&](bool gateway, std::string_view result, std::optional<std::string> reason,
                            std::vector<std::string> ids, std::optional<std::string> id) {
        records.attempts.push_back(Attempt{window.index, window.start, window.end, std::string(phase), 1, 0, gateway,
                                           result, std::move(reason), std::move(ids), std::move(id)}
                                       .to_json());
    };
    // Written as a negated comparison so that a NaN length also counts as empty. Such a window has
    // no length to weigh unresolved spans against, so flagged output in it fails outright.
    const bool empty_window = !(length_of(window.start, window.end) > 0);
    const std::string gate_reason(pipeline::kQualityGateReason);

    if (file_exists(reply_path)) {
        auto reply = core::read_json_checked(reply_path);
        if (!reply) return core::fail(std::move(reply.error()));
        const auto flagged = pipeline::quality_failed_segments(*reply, window.start);
        // No flagged segments means the cached reply is used as it stands, without any request.
        if (flagged.empty()) {
            record(false, "passed", std::nullopt, {}, std::nullopt);
            return pipeline::segments_from_transcription(*reply, window.start);
        }
        record(false, "quality_failed", gate_reason, {}, std::nullopt);
        const auto spans = pipeline::group_uncertain_spans(flagged);
        if (spans.empty() || empty_window) {
            // Deleted so that the next run asks the gateway again; a kept file would lead to this
            // same failure each time.
            if (auto ok = remove_file(reply_path); !ok) return core::fail(std::move(ok.error()));
            auto failed = fail_after_report(layout, records, window, phase, &*reply, gate_reason, "quality_failed",
                                            quality_message(phase, window.index, 0));
            return core::fail(std::move(failed.error()));
        }
        // Number 1 went to the whole-window reply just recorded, even though it came from the
        // cache.
        std::uint64_t attempt = 2;
        return repair_flagged_spans(layout, client, ffmpeg, cache_dir, window, phase, *reply, spans, records, attempt);
    }

    // Filled by the call through a reference, and read below after a failure as well, so the ids
    // of unsuccessful requests still reach the log.
    std::vector<std::string> ids;
    auto sent = llm::transcribe_audio_via_gateway(client, window_audio, ids);
    if (!sent) {
        const std::string error = sent.error().display();
        record(true, "request_failed", error, ids, last_id(ids));
        auto failed = fail_after_report(layout, records, window, phase, nullptr, error, "request_failed",
                                        request_message(phase, window.index, error));
        return core::fail(std::move(failed.error()));
    }
    const Json& reply = sent->reply;
    const auto flagged = pipeline::quality_failed_segments(reply, window.start);
    if (!flagged.empty()) {
        record(true, "quality_failed", gate_reason, ids, sent->request_id);
        const auto spans = pipeline::group_uncertain_spans(flagged);
        // With nothing to repair, the flagged reply is not cached, so the next run starts with a
        // new request for this window.
        if (spans.empty() || empty_window) {
            auto failed = fail_after_report(layout, records, window, phase, &reply, gate_reason, "quality_failed",
                                            quality_message(phase, window.index, 0));
            return core::fail(std::move(failed.error()));
        }
        // The flagged reply is saved before the repair starts. If the repair is interrupted, the
        // next run reads this file, derives the spans from it again and reuses the span replies
        // already stored, without paying for the whole window twice.
        if (auto ok = core::atomic_write_json(reply_path, reply); !ok) return core::fail(std::move(ok.error()));
        std::uint64_t attempt = 2;
        return repair_flagged_spans(layout, client, ffmpeg, cache_dir, window, phase, reply, spans, records, attempt);
    }
    record(true, "passed", std::nullopt, ids, sent->request_id);
    // Cached once it has passed the gate, so a rerun takes the cache branch above.
    if (auto ok = core::atomic_write_json(reply_path, reply); !ok) return core::fail(std::move(ok.error()));
    return pipeline::segments_from_transcription(reply, window.start);
}

// Starts from the full flagged transcript and merges in a new transcription for each span that can
// be repaired. Spans that cannot are left with their original text and listed as uncertain, as
// long as they make up no more than half of the window. The attempt counter belongs to the caller
// and advances with each recorded cache read or request.
core::Result<Sentences> repair_flagged_spans(const media::WorkLayout& layout, const llm::LlmClient& client,
                                             const fs::path& ffmpeg, const fs::path& cache_dir,
                                             const ChunkWindow& window, std::string_view phase, const Json& reply,
                                             const std::vector<pipeline::UncertainSpan>& spans,
                                             GatewayTranscript& records, std::uint64_t& attempt) {
    const std::string span_phase = fmt::format("{} span", phase);
    const std::string gate_reason(pipeline::kQualityGateReason);
    // Console lines count chunks from index + 1, while file names, reports and error messages use
    // window.index itself.
    const std::size_t shown_index = window.index + 1;
    Sentences transcript = pipeline::segments_from_transcription(reply, window.start);
    std::vector<AsrUncertainSpan> unresolved;

    const auto record = [&](const pipeline::UncertainSpan& span, unsigned retry, bool gateway, bool passed,
                            std::vector<std::string> ids, std::optional<std::string> id) {
        records.attempts.push_back(Attempt{window.index, span.start, span.end, span_phase, attempt++, retry, gateway,
                                           passed ? "passed" : "quality_failed",
                                           passed ? std::nullopt : std::optional<std::string>(gate_reason),
                                           std::move(ids), std::move(id)}
                                       .to_json());
    };

    for (std::size_t k = 1; k <= spans.size(); ++k) {
        const auto& span = spans[k - 1];
        const auto keep = [&](unsigned retries, std::string_view reason) {
            unresolved.push_back(AsrUncertainSpan{std::string(reason), window.index, span.start, span.end,
                                                  span.segment_count, retries});
        };
        // Limits the requests spent on one badly damaged window. Spans past the cap are recorded
        // with 0 retries, and their length still counts toward the half-window limit below.
        if (k > kMaxRepairedSpans) {
            core::print_line(fmt::format(
                "[layer0/native] transcription chunk {} span {}-{}s kept as-is (over the per-chunk repair cap)",
                shown_index, secs1(span.start), secs1(span.end)));
            keep(0, kOverRepairCapReason);
            continue;
        }
        const std::string stem = span_file_stem(window.index, span.start, span.end);
        // Cut from the full recording, not from the window's audio, because span times are already
        // relative to the whole recording. For the same reason the span replies are shifted by
        // span.start and not by window.start.
        auto audio = media::extract_audio_segment(ffmpeg, layout.audio, cache_dir / (stem + ".wav"), span.start,
                                                  span.end);
        if (!audio) return core::fail(std::move(audio.error()));
        const fs::path reply_path = cache_dir / (stem + ".response.json");

        std::optional<Sentences> repaired;
        if (file_exists(reply_path)) {
            auto cached = core::read_json_checked(reply_path);
            if (!cached) return core::fail(std::move(cached.error()));
            const bool passed = pipeline::quality_failed_segments(*cached, span.start).empty();
            // Retry 0 marks a reply taken from the cache; the requests below count from 1.
            record(span, 0, false, passed, {}, std::nullopt);
            if (passed) {
                repaired = pipeline::segments_from_transcription(*cached, span.start);
            } else if (auto ok = remove_file(reply_path); !ok) {
                return core::fail(std::move(ok.error()));
            }
        }
        // Skipped entirely when the cache supplied a good reply. Just a quality failure moves on
        // to the next round; a failed request ends the whole chunk with an error.
        for (unsigned retry = 1; !repaired && retry <= kSpanRequests; ++retry) {
            std::vector<std::string> ids;
            auto sent = llm::transcribe_audio_via_gateway(client, *audio, ids);
            if (!sent) {
                const std::string error = sent.error().display();
                // Built directly because the record helper knows two outcomes, passed and
                // quality_failed, and fills in the gate reason for the latter.
                records.attempts.push_back(Attempt{window.index, span.start, span.end, span_phase, attempt++, retry,
                                                   true, "request_failed", error, ids, last_id(ids)}
                                               .to_json());
                auto failed = fail_after_report(layout, records, window, span_phase, nullptr, error,
                                                "request_failed", request_message(span_phase, window.index, error));
                return core::fail(std::move(failed.error()));
            }
            const bool passed = pipeline::quality_failed_segments(sent->reply, span.start).empty();
            record(span, retry, true, passed, ids, sent->request_id);
            if (passed) {
                // Only a reply that passed the gate is stored, so a rerun does not resume from a
                // rejected one.
                if (auto ok = core::atomic_write_json(reply_path, sent->reply); !ok)
                    return core::fail(std::move(ok.error()));
                repaired = pipeline::segments_from_transcription(sent->reply, span.start);
            } else {
                core::print_line(fmt::format(
                    "[layer0/native] transcription chunk {} span {}-{}s quality gate failed; retrying {}/{}",
                    shown_index, secs1(span.start), secs1(span.end), retry, kSpanRequests));
            }
        }
        if (!repaired) {
            core::print_line(fmt::format("[layer0/native] transcription chunk {} span {}-{}s still invalid; keeping "
                                         "the original transcript and flagging it",
                                         shown_index, secs1(span.start), secs1(span.end)));
            // The original sentences stay in the transcript, and the span is noted with the full
            // number of requests spent on it.
            keep(kSpanRequests, kStillInvalidReason);
            continue;
        }
        core::print_line(fmt::format("[layer0/native] transcription chunk {} span {}-{}s recovered on retry",
                                     shown_index, secs1(span.start), secs1(span.end)));
        transcript = pipeline::merge_sorted_sentences(std::move(transcript), span.start, span.end, std::move(*repaired));
    }

    // Spans over the cap and spans that stayed invalid are added up together; repaired ones do not
    // count.
    const double window_length = length_of(window.start, window.end);
    double unresolved_length = 0;
    unsigned most_retries = 0;
    for (const auto& u : unresolved) {
        unresolved_length += length_of(u.start_s, u.end_s);
        most_retries = std::max(most_retries, u.retries_used);
    }
    // Exactly half is still accepted. In a 60 second window, unresolved spans of 12 and 18 seconds
    // total 30 and the transcript is kept; 12 and 20 total 32 and the chunk fails. With no
    // unresolved span the sum is 0 and the window passes.
    if (window_length > 0 && unresolved_length <= 0.5 * window_length) {
        // Added at this point and not while looping, so records.uncertain_spans lists just the
        // spans of windows whose transcript was accepted. The caller compares the list's size to
        // see whether this window added any.
        records.uncertain_spans.insert(records.uncertain_spans.end(), unresolved.begin(), unresolved.end());
        return transcript;
    }
    // The message reports the highest retry count among the unresolved spans, which is 0 if they
    // were all over the cap.
    auto failed = fail_after_report(layout, records, window, phase, &reply, gate_reason, "quality_failed",
                                    quality_message(phase, window.index, most_retries));
    return core::fail(std::move(failed.error()));
}

// The transcript goes to files; the returned records describe how it was obtained. Sign-in,
// duration, client and cache folder are checked before the first window, so a setup problem costs
// no request.
core::Result<GatewayTranscript> transcribe_via_gateway(const media::WorkLayout& layout, const fs::path& ffmpeg,
                                                       double duration_seconds) {
    if (auto ok = require_gateway_sign_in(); !ok) return core::fail(std::move(ok.error()));
    const auto windows = pipeline::plan_transcription_chunks(duration_seconds);
    if (windows.empty()) return core::fail_message("cannot transcribe audio with zero duration");
    auto client = llm::llm_client_for_provider("gateway");
    if (!client) return core::fail_message(fmt::format("Gateway transcription init failed: {}", client.error().display()));
    const fs::path cache_dir = layout.output_dir / kChunkCacheDir;
    {
        std::error_code ec;
        fs::create_directories(cache_dir, ec);
        if (ec) return core::fail(VelmoraError::from_error_code(cache_dir, ec));
    }

    // One object for the whole run: a failure in a late window reports the attempts of the earlier
    // ones too.
    GatewayTranscript records;
    // Transcript files are written after the last window has succeeded. A failure before that
    // leaves cached replies and possibly a failure report, but no partly updated transcript.
    std::vector<Sentences> per_window;
    for (const auto& window : windows) {
        const std::string name = fmt::format("chunk_{:04}", window.index);
        auto audio = media::extract_audio_segment(ffmpeg, layout.audio, cache_dir / (name + ".wav"), window.start,
                                                  window.end);
        if (!audio) return core::fail(std::move(audio.error()));
        // Remembered so that the loop check can tell whether this window, and not an earlier one,
        // added uncertain spans.
        const std::size_t spans_before = records.uncertain_spans.size();
        auto sentences = transcribe_chunk(layout, *client, ffmpeg, cache_dir, window, kPrimaryPhase, *audio,
                                          cache_dir / (name + ".response.json"), records);
        if (!sentences) return core::fail(std::move(sentences.error()));
        // A loop earns one new transcription of the whole window, but not if span repair has
        // already spent its efforts here and kept uncertain spans.
        if (pipeline::has_segment_loop(*sentences) && records.uncertain_spans.size() == spans_before) {
            core::print_line(
                fmt::format("[layer0/native] transcription chunk {} loop detected; retrying once", window.index + 1));
            // Uses the same audio but a separate reply file. With the first path the call would
            // find the looping reply in the cache and return it again. Both files remain, so a
            // rerun reaches the same result from the cache.
            sentences = transcribe_chunk(layout, *client, ffmpeg, cache_dir, window, kLoopFallbackPhase, *audio,
                                         cache_dir / (name + ".loop_fallback.response.json"), records);
            if (!sentences) return core::fail(std::move(sentences.error()));
        }
        // Checked again because the loop may have survived the second transcription or may not
        // have been eligible for one. Repeated segments are then collapsed locally, without
        // another request.
        if (pipeline::has_segment_loop(*sentences)) {
            auto collapsed = pipeline::collapse_segment_loops(std::move(*sentences), window.index);
            std::size_t removed = 0;
            for (const auto& c : collapsed.collapses) removed += c.removed;
            core::print_line(fmt::format("[layer0/native] transcription chunk {} fallback still looped; collapsed {} "
                                         "segments",
                                         window.index + 1, removed));
            // Kept in the records so that the removed segments remain traceable, also in a failure
            // report for a later window.
            records.loop_collapses.insert(records.loop_collapses.end(), collapsed.collapses.begin(),
                                          collapsed.collapses.end());
            *sentences = std::move(collapsed.sentences);
        }
        core::print_line(fmt::format("[layer0/native] transcription chunk {}/{}: {} sentences", window.index + 1,
                                     windows.size(), sentences->size()));
        per_window.push_back(std::move(*sentences));
    }

    const auto transcript = pipeline::stitch_chunk_sentences(std::move(per_window));
    // All three files receive the same stitched transcript; the names do not reflect any
    // difference in content at this point.
    for (const char* file : {"sentences_raw.json", "sentences.json", "sentences_diarized.json"})
        if (auto ok = pipeline::write_sentences(layout.structured_data / file, transcript); !ok)
            return core::fail(std::move(ok.error()));
    core::print_line(fmt::format("[layer0/native] Gateway transcription wrote {} sentences", transcript.size()));
    return records;
}

}  // namespace velmora::cli
