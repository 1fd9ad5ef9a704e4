/*
 * Finds sentences that are blank or hold control or replacement characters, and writes a health
 * report plus a sentence list without them. The scan walks the sentences once, recording each bad
 * one by index and collecting neighbouring bad ones into a run; a run that is long and dense
 * enough becomes a warning with a time range. The clean list is made by dropping the recorded
 * indexes, so the health passed to the writer must come from a scan of the same sentence list.
 */
#include "velmora/pipeline/transcription/transcript_health.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "velmora/core/clock.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/transcription/sentence_alignment.hpp"

namespace velmora::pipeline {

namespace {

// Everything up to U+001F counts, tab and newline included, so a single line break inside a
// sentence is enough to quarantine it.
std::size_t garbage_chars(std::string_view text) {
    std::size_t count = 0;
    for (char32_t c : core::decode_utf8(text))
        if (c <= 0x1F || c == 0xFFFD) ++count;
    return count;
}

// NaN and infinities become 0.0 too, which keeps them out of the span arithmetic in close_run and
// out of the warnings.
double time_or_zero(const core::Json& sentence, const char* key) {
    const auto v = sentence_number(sentence, key);
    return v && std::isfinite(*v) ? *v : 0.0;
}

void close_run(const std::vector<core::Json>& sentences, std::vector<std::size_t>& run,
               std::vector<RetranscribeWarning>& warnings) {
    const std::size_t length = run.size();
    if (length >= 3) {
        const double s = time_or_zero(sentences[run.front()], "start");
        const double e = time_or_zero(sentences[run.back()], "end");
        if (e - s >= 5.0) {
            const double rate = static_cast<double>(length) / std::max(e - s, 1.0);
            if (rate > 0.3) warnings.push_back({s, e, std::min(rate, 1.0), length, length});
        }
    }
    run.clear();
}

core::Json json_array(const std::vector<core::Json>& values) {
    auto arr = core::Json::array();
    for (const auto& v : values) arr.push_back(v);
    return arr;
}

// A directory that already exists is no error for create_directories, so this can run before each
// write. The first failure ends the loop and is returned with the directory it concerns.
core::Status ensure_work_dirs(const core::fs::path& work_dir) {
    const auto structured = work_dir / "structured_data";
    for (const auto& dir : {work_dir, structured, structured / "keyframes"}) {
        std::error_code ec;
        core::fs::create_directories(dir, ec);
        if (ec) return core::fail(core::VelmoraError::from_error_code(dir, ec));
    }
    return {};
}

}  // namespace

TranscriptHealth scan_transcript_garbage(const std::vector<core::Json>& sentences) {
    TranscriptHealth health;
    health.total_sentences = sentences.size();
    std::vector<std::size_t> run;
    for (std::size_t n = 0; n < sentences.size(); ++n) {
        const auto text = text_of(sentences[n]);
        const auto garbage = garbage_chars(text);
        if (garbage > 0 || core::is_blank(text)) {
            // The index is the position in the input list, and filter_quarantined_sentences relies
            // on it. The stored text is only an excerpt of at most 80 characters and cannot
            // identify the sentence.
            health.quarantined.push_back(
                core::Json{{"index", n}, {"text", core::truncate_chars(text, 80)}, {"garbage_chars", garbage}});
            run.push_back(n);
        } else {
            close_run(sentences, run, health.retranscribe_warnings);
        }
    }
    // A run that reaches the last sentence meets no good sentence to close it, so without this
    // call its warning would be lost.
    close_run(sentences, run, health.retranscribe_warnings);
    return health;
}

// Entries that are not objects, or whose index is missing, negative or not an integer, are passed
// over and drop nothing. Repeated indexes merge in the set, and one past the end matches no
// sentence. The kept sentences stay in their order.
std::vector<core::Json> filter_quarantined_sentences(const std::vector<core::Json>& sentences,
                                                     const std::vector<core::Json>& quarantined) {
    std::unordered_set<std::uint64_t> drop;
    for (const auto& entry : quarantined) {
        if (!entry.is_object()) continue;
        const auto it = entry.find("index");
        if (it == entry.end() || !it->is_number_integer()) continue;
        // Unsigned values are read as they are, because one above the signed 64-bit range would
        // not survive the signed read.
        if (it->is_number_unsigned()) drop.insert(it->get<std::uint64_t>());
        else if (it->get<std::int64_t>() >= 0) drop.insert(static_cast<std::uint64_t>(it->get<std::int64_t>()));
    }
    std::vector<core::Json> kept;
    kept.reserve(sentences.size());
    for (std::size_t i = 0; i < sentences.size(); ++i)
        if (!drop.contains(i)) kept.push_back(sentences[i]);
    return kept;
}

core::Json retranscribe_warning_to_json(const RetranscribeWarning& w) {
    return core::Json{{"start_s", w.start_s}, {"end_s", w.end_s}, {"garbage_rate", w.garbage_rate},
                      {"quarantined_count", w.quarantined_count}, {"total_sentences", w.total_sentences}};
}

core::Json transcript_health_to_json(const TranscriptHealth& health, double scanned_at) {
    auto warnings = core::Json::array();
    for (const auto& w : health.retranscribe_warnings) warnings.push_back(retranscribe_warning_to_json(w));
    core::Json doc{{"asr_uncertain_spans", json_array(health.asr_uncertain_spans)},
                   {"loop_collapses", json_array(health.loop_collapses)},
                   {"quarantined", json_array(health.quarantined)},
                   {"quarantined_chunks", json_array(health.quarantined_chunks)},
                   {"retranscribe_warnings", std::move(warnings)},
                   {"scanned_at", scanned_at},
                   {"total_sentences", health.total_sentences}};
    // The attempt records of a failed transcription are the report's main evidence; they are
    // written whenever the caller recorded some.
    if (!health.transcription_attempts.empty())
        doc["transcription_attempts"] = json_array(health.transcription_attempts);
    return doc;
}

core::Result<core::fs::path> write_transcript_health(const core::fs::path& work_dir, const TranscriptHealth& health) {
    if (auto made = ensure_work_dirs(work_dir); !made) return std::unexpected(made.error());
    const auto path = work_dir / "structured_data" / kTranscriptHealthFile;
    if (auto written = core::atomic_write_json(path, transcript_health_to_json(health, core::now_unix_seconds()));
        !written)
        return std::unexpected(written.error());
    return path;
}

// The report goes first: if it fails, the clean list is not touched, and if the clean list fails,
// the new report is already on disk.
core::Result<HealthPaths> write_clean_sentences(const core::fs::path& work_dir,
                                                const std::vector<core::Json>& sentences,
                                                const TranscriptHealth& health) {
    auto health_path = write_transcript_health(work_dir, health);
    if (!health_path) return std::unexpected(health_path.error());
    const auto clean_path = work_dir / "structured_data" / kCleanSentencesFile;
    core::Json clean(filter_quarantined_sentences(sentences, health.quarantined));
    if (auto written = core::atomic_write_json(clean_path, clean); !written) return std::unexpected(written.error());
    return HealthPaths{std::move(*health_path), clean_path};
}

}  // namespace velmora::pipeline
