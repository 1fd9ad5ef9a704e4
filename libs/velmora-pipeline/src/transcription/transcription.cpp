/*
 * Plans overlapping windows over a recording, turns a window's reply into sentences on the
 * recording's clock, and cleans up what comes out. Each parser takes the window's offset and adds
 * it to the times in the reply, so the later steps compare absolute seconds. Segments with poor
 * scores are reported separately and grouped into spans, loops of one repeated short sentence
 * shrink to their first occurrence, and stitching cuts the text that neighbouring sentences
 * repeat. Malformed reply fields become zero or are skipped, and no state that changes is kept
 * between calls.
 */
#include "velmora/pipeline/transcription/transcription.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <optional>

#include "velmora/core/number.hpp"
#include "velmora/core/text_case.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::pipeline {

namespace {

// The pointer leads into the given object, so it is good only while that object lives unchanged. A
// value that is not an object is treated like one without the key.
const core::Json* member(const core::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A JSON number, or a string holding one; nothing otherwise.
std::optional<double> parsed_number(const core::Json& object, const char* key) {
    const auto* v = member(object, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) return core::parse_f64_strict(v->get_ref<const std::string&>());
    return std::nullopt;
}

// Reply fields: anything that is not a number or a numeric string counts as 0.
double lenient_number(const core::Json& object, const char* key) {
    return parsed_number(object, key).value_or(0.0);
}

// The view borrows the string inside the JSON value; copy it before the value goes away.
std::optional<std::string_view> string_member(const core::Json& object, const char* key) {
    const auto* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF; }

std::u32string without_whitespace(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text)
        if (!core::is_unicode_whitespace(c)) out.push_back(c);
    return out;
}

// std::strong_order places NaN and signed zeros as well, so the sorts below get a consistent
// order. With plain <, a NaN start would break what std::stable_sort requires of its comparison.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

}  // namespace

// A duration that is zero, negative, NaN or infinite gives an empty plan. Otherwise each window
// starts kChunkOverlapSeconds before the previous one ended, and the last is cut off at the
// duration. If the constants were 100 and 10, a duration of 150 would give 0 to 100 and 90 to 150.
std::vector<ChunkWindow> plan_transcription_chunks(double duration) {
    std::vector<ChunkWindow> plan;
    if (!std::isfinite(duration) || duration <= 0) return plan;
    double start = 0;
    for (std::size_t index = 0;; ++index) {
        const double end = std::min(start + kChunkSeconds, duration);
        plan.push_back({index, start, end});
        // This has to come before the step back by the overlap, or a further window would follow
        // that lies wholly inside the last one.
        if (end >= duration) break;
        const double next = end - kChunkOverlapSeconds;
        if (!(next > start)) break;  // no progress left at this magnitude
        start = next;
    }
    return plan;
}

// The whole text must equal a phrase, apart from case, outer white space and closing marks. "Thank
// you!!" matches, while "Thank you all" does not, so real speech containing a phrase survives.
bool is_hallucination_text(std::string_view text) {
    // Entries are compared with lower-cased text stripped of closing marks, so an entry with a
    // capital letter or a final full stop could never match.
    static const std::vector<std::string> phrases = {
        "♪", "music", "[music]", "(music)",
        "thanks", "thank you", "thanks for watching", "thank you for watching",
        "请订阅", "请点赞", "订阅频道", "感谢观看", "谢谢观看", "下次再见", "请订阅,转发,加关注",
        "subtitles by " + std::string(kSubtitleCreditDomain),
        "subtitles by " + std::string(kSubtitleCreditDomain) + " community",
        "subtitles by the " + std::string(kSubtitleCreditDomain) + " community",
    };
    std::string normal = core::to_lower_unicode(core::trim_unicode(text));
    for (;;) {
        // Closing marks are peeled off one at a time in any mixture. The full-width ones take
        // three bytes each in UTF-8, which is why the size shrinks by 3 there and by one byte
        // here.
        if (ends_with(normal, "!") || ends_with(normal, ".")) normal.pop_back();
        else if (ends_with(normal, "！") || ends_with(normal, "。")) normal.resize(normal.size() - 3);
        else break;
    }
    // Text made up of nothing but closing marks, such as "...", ends up empty here and is not
    // treated as a hallucination.
    if (normal.empty()) return false;
    return std::find(phrases.begin(), phrases.end(), normal) != phrases.end();
}

// A non-empty segments array takes precedence over the reply's own text. Segments without a text
// string, with blank text or with a known phrase are skipped, and a missing time counts as 0,
// which puts it at the offset.
std::vector<TranscriptSentence> segments_from_transcription(const core::Json& reply, double offset) {
    std::vector<TranscriptSentence> out;
    const auto* segments = member(reply, "segments");
    if (segments != nullptr && segments->is_array() && !segments->empty()) {
        for (const auto& segment : *segments) {
            const auto text = string_member(segment, "text");
            if (!text) continue;
            const auto trimmed = core::trim_unicode(*text);
            if (trimmed.empty() || is_hallucination_text(trimmed)) continue;
            out.push_back({std::string(trimmed), offset + lenient_number(segment, "start"),
                           offset + lenient_number(segment, "end")});
        }
        // Returns even when every segment was filtered out; going on to the reply's overall text
        // could bring the rejected words back.
        return out;
    }
    const auto trimmed = core::trim_unicode(string_member(reply, "text").value_or(""));
    if (trimmed.empty() || is_hallucination_text(trimmed)) return out;
    // Without segments the whole text becomes one sentence from the offset to the offset plus the
    // duration. If the reply has no usable duration, start and end are equal.
    out.push_back({std::string(trimmed), offset, offset + lenient_number(reply, "duration")});
    return out;
}

// A missing score does not count against a segment: without a compression ratio the first test is
// skipped, and a missing log probability reads as 0, which passes. A ratio of exactly 2.4 passes
// as well.
bool segment_fails_quality_gate(const core::Json& segment) {
    if (const auto ratio = parsed_number(segment, "compression_ratio"); ratio && *ratio > 2.4) return true;
    const double logprob = lenient_number(segment, "avg_logprob");
    if (logprob < -1.0) return true;
    const auto no_speech = parsed_number(segment, "no_speech_prob");
    if (no_speech && *no_speech > 0.6 && logprob <= -1.0) {
        const auto text = string_member(segment, "text");
        if (text && !core::is_blank(*text)) return true;
    }
    return false;
}

std::vector<QualityFailedSegment> quality_failed_segments(const core::Json& reply, double offset) {
    std::vector<QualityFailedSegment> out;
    const auto* segments = member(reply, "segments");
    if (segments == nullptr || !segments->is_array()) return out;
    std::size_t index = 0;
    for (const auto& segment : *segments) {
        if (segment_fails_quality_gate(segment)) {
            QualityFailedSegment failed;
            failed.segment_index = index;
            failed.text = std::string(string_member(segment, "text").value_or(""));
            failed.start_s = offset + lenient_number(segment, "start");
            failed.end_s = offset + lenient_number(segment, "end");
            failed.compression_ratio = lenient_number(segment, "compression_ratio");
            failed.avg_logprob = lenient_number(segment, "avg_logprob");
            failed.no_speech_prob = lenient_number(segment, "no_speech_prob");
            out.push_back(std::move(failed));
        }
        // Passing segments are counted too, so segment_index is the position in the reply's array
        // and not in the list returned here.
        ++index;
    }
    return out;
}

core::Json quality_failed_segment_to_json(const QualityFailedSegment& s) {
    return core::Json{{"segment_index", s.segment_index}, {"text", s.text},
                      {"start_s", s.start_s}, {"end_s", s.end_s},
                      {"compression_ratio", s.compression_ratio}, {"avg_logprob", s.avg_logprob},
                      {"no_speech_prob", s.no_speech_prob}, {"reason", s.reason}};
}

// Joins failed segments whose gap to the span so far is at most 2 seconds. Segments 10 to 12, 13
// to 15 and 18 to 19 give two spans, 10 to 15 with a count of 2 and 18 to 19 with a count of 1.
// Segments with non-finite times or no positive length are left out first, because they would
// spoil the gap arithmetic.
std::vector<UncertainSpan> group_uncertain_spans(const std::vector<QualityFailedSegment>& failed) {
    std::vector<const QualityFailedSegment*> usable;
    for (const auto& s : failed)
        if (std::isfinite(s.start_s) && std::isfinite(s.end_s) && s.start_s < s.end_s) usable.push_back(&s);
    std::stable_sort(usable.begin(), usable.end(),
                     [](const auto* a, const auto* b) { return total_less(a->start_s, b->start_s); });
    std::vector<UncertainSpan> spans;
    for (const auto* s : usable) {
        if (!spans.empty() && s->start_s - spans.back().end <= 2.0) {
            // The maximum matters when a segment lies inside the span: after 10 to 20, a segment
            // 12 to 14 must not pull the end back to 14.
            spans.back().end = std::max(spans.back().end, s->end_s);
            ++spans.back().segment_count;
        } else {
            spans.push_back({s->start_s, s->end_s, 1});
        }
    }
    return spans;
}

// Replaces the sentences that start inside a window with fresh ones. Only the start counts, so a
// sentence that began earlier and reaches into the window stays. Both bounds sit a millisecond
// early: for a window of 30 to 60, a start of 29.9995 is replaced and one of 59.9995 is kept for
// what follows. The fresh sentences are not checked against the window.
std::vector<TranscriptSentence> merge_sorted_sentences(std::vector<TranscriptSentence> current,
                                                       double window_start, double window_end,
                                                       std::vector<TranscriptSentence> fresh) {
    const double low = window_start - 0.001;
    const double high = window_end - 0.001;
    std::erase_if(current, [&](const TranscriptSentence& s) { return s.start >= low && s.start < high; });
    for (auto& s : fresh) current.push_back(std::move(s));
    // The sort is stable and the fresh sentences were appended, so at equal starts the ones
    // already there come first.
    std::stable_sort(current.begin(), current.end(),
                     [](const auto& a, const auto& b) { return total_less(a.start, b.start); });
    return current;
}

// Two sentences count as the same when their keys are equal. White space and zero-width characters
// are dropped and case is folded, so "Ha ha" and "haha" share a key; punctuation stays, so "haha!"
// has another. Text with nothing else in it gives an empty key.
std::string segment_loop_key(std::string_view text) {
    std::string key;
    for (char32_t c : core::decode_utf8(text)) {
        if (core::is_unicode_whitespace(c) || is_zero_width(c)) continue;
        // Each character on its own, so a final capital sigma keys as σ wherever it stands.
        if (c < 0x80) key.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c));
        else key += core::to_lower_unicode(core::encode_utf8(c));
    }
    return key;
}

// Finds runs of at least five neighbouring sentences that say the same thing at a similar pace. It
// first collects a chain of short sentences with equal keys and small gaps, then looks inside that
// chain for stretches of even duration. A run's end is one past its last sentence, and the runs
// come out in order without overlapping.
std::vector<LoopRun> find_segment_loops(const std::vector<TranscriptSentence>& sentences) {
    const std::size_t n = sentences.size();
    std::vector<std::string> keys(n);
    std::vector<double> durations(n);
    std::vector<char> is_short(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = sentences[i];
        keys[i] = segment_loop_key(s.text);
        durations[i] = s.end - s.start;
        // Only sentences with a key, finite times and a length above 0 and up to 2 seconds can be
        // part of a loop, so longer repetitions are left alone.
        is_short[i] = !keys[i].empty() && std::isfinite(s.start) && std::isfinite(s.end) &&
                      durations[i] > 0 && durations[i] <= 2.0;
    }
    // The longest duration may be at most one and a half times the shortest, with a tiny allowance
    // for rounding: 0.4 and 0.6 go together, 0.4 and 0.7 do not.
    const auto uniform = [](double lo, double hi) { return lo * 1.5 + 0.000001 >= hi; };

    std::vector<LoopRun> runs;
    std::size_t i = 0;
    while (i < n) {
        if (!is_short[i]) {
            ++i;
            continue;
        }
        std::size_t next = i + 1;
        // Each gap is measured from the end of the sentence just before and may be about 0.3
        // seconds. Overlapping sentences give a negative gap and stay in the chain.
        while (next < n && is_short[next] && keys[next] == keys[i] &&
               sentences[next].start - sentences[next - 1].end <= 0.300001)
            ++next;
        std::size_t s = i;
        // Slides a window of five until its durations are even, then extends it while they stay
        // so. With durations 1.0, 0.5, 0.5, 0.5, 0.5, 0.6 the first window fails, since 0.5 * 1.5
        // is below 1.0. The next one passes and yields first 1 and end 6.
        while (s + 5 <= next) {
            const auto [lo_it, hi_it] = std::minmax_element(durations.begin() + s, durations.begin() + s + 5);
            double lo = *lo_it, hi = *hi_it;
            if (!uniform(lo, hi)) {
                ++s;
                continue;
            }
            std::size_t e = s + 5;
            while (e < next) {
                const double nlo = std::min(lo, durations[e]), nhi = std::max(hi, durations[e]);
                if (!uniform(nlo, nhi)) break;
                lo = nlo, hi = nhi;
                ++e;
            }
            runs.push_back({s, e});
            // The search goes on after the run, so one chain whose pace changes can yield several
            // runs.
            s = e;
        }
        i = next;
    }
    return runs;
}

bool has_segment_loop(const std::vector<TranscriptSentence>& sentences) {
    return !find_segment_loops(sentences).empty();
}

// Keeps the first sentence of each run with its own times and drops the others, while the collapse
// record holds the time range of the whole run. A run with first 2 and end 7 keeps sentence 2,
// drops 3 to 6 and records 4 removed. Without loops the sentences are passed through unchanged.
CollapsedSentences collapse_segment_loops(std::vector<TranscriptSentence> sentences, std::size_t chunk_index) {
    CollapsedSentences out;
    const auto runs = find_segment_loops(sentences);
    if (runs.empty()) {
        out.sentences = std::move(sentences);
        return out;
    }
    std::vector<char> drop(sentences.size(), 0);
    // The run times are read here, before the last loop moves sentences out of the vector.
    for (const auto& run : runs) {
        out.collapses.push_back({chunk_index, run.end - run.first - 1, sentences[run.first].start,
                                 sentences[run.end - 1].end});
        for (std::size_t k = run.first + 1; k < run.end; ++k) drop[k] = 1;
    }
    for (std::size_t k = 0; k < sentences.size(); ++k)
        if (!drop[k]) out.sentences.push_back(std::move(sentences[k]));
    return out;
}

core::Json loop_collapse_to_json(const LoopCollapse& c) {
    return core::Json{{"chunk_index", c.chunk_index}, {"collapsed_count", c.removed},
                      {"start_s", c.start}, {"end_s", c.end}};
}

namespace {

// Length of the longest k in [4, min(80, |tail|, |head|)] with tail ending in head's first k
// characters; 0 when none.
std::size_t overlap_length(const std::u32string& tail, const std::u32string& head) {
    const std::size_t top = std::min<std::size_t>({80, tail.size(), head.size()});
    // Counting down returns the longest match first. The stop at 4 also keeps the unsigned counter
    // from wrapping, and if either text is shorter than that the loop does not run.
    for (std::size_t k = top; k >= 4; --k)
        if (std::u32string_view(tail).substr(tail.size() - k) == std::u32string_view(head).substr(0, k)) return k;
    return 0;
}

// The text after its k-th character that is not white space.
std::u32string after_non_whitespace(const std::u32string& text, std::size_t k) {
    // White space after the k-th character stays in the result: "hello world" with k = 5 gives "
    // world". If there are fewer than k such characters, the result is empty.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (core::is_unicode_whitespace(text[i])) continue;
        if (++seen == k) return text.substr(i + 1);
    }
    return {};
}

}  // namespace

// Chains the chunks' sentences into one list and removes text that the end of one sentence shares
// with the start of the next. After "we meet at noon", the sentence "at noon today" shares
// "atnoon", so k is 6 and " today" remains. Each sentence is compared with the last one kept,
// within a chunk as well as across a seam.
std::vector<TranscriptSentence> stitch_chunk_sentences(std::vector<std::vector<TranscriptSentence>> chunks) {
    std::vector<TranscriptSentence> out;
    std::size_t total = 0;
    for (const auto& chunk : chunks) total += chunk.size();
    out.reserve(total);
    for (auto& chunk : chunks) {
        for (auto& sentence : chunk) {
            // Sentences more than 3 seconds apart are not compared. The negated form also sends a
            // NaN gap down this path, so such a sentence is kept whole.
            if (out.empty() || !(sentence.start - out.back().end <= 3.0)) {
                out.push_back(std::move(sentence));
                continue;
            }
            const auto previous = core::decode_utf8(out.back().text);
            const auto current = core::decode_utf8(sentence.text);
            // The 120 characters are taken before white space is removed, so the compared text may
            // be shorter. Decoding first makes the cut fall between characters and not inside a
            // UTF-8 sequence.
            const auto tail = without_whitespace(std::u32string_view(previous).substr(previous.size() - std::min<std::size_t>(120, previous.size())));
            const auto head = without_whitespace(std::u32string_view(current).substr(0, 120));
            const std::size_t k = overlap_length(tail, head);
            if (k == 0) {
                out.push_back(std::move(sentence));
                continue;
            }
            const auto rest = core::encode_utf8(after_non_whitespace(current, k));
            // The whole sentence was a repeat, so it is dropped; the kept sentence does not take
            // over its end time.
            if (core::is_blank(rest)) continue;
            // Only the text is shortened. The start still refers to the full sentence, including
            // the words removed here.
            sentence.text = rest;
            out.push_back(std::move(sentence));
        }
    }
    return out;
}

}  // namespace velmora::pipeline
