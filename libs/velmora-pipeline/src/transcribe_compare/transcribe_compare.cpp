/*
 * Compares a candidate transcription provider with stored Whisper transcripts, one audio chunk at
 * a time. find_audio_chunks selects chunk files and loads the Whisper sentences for each index;
 * finished results later come back through compare_transcription_providers. That function turns
 * them into JSON with per-chunk metrics, averages those into a summary, and writes a JSON report
 * and a markdown one. The summary and the markdown read the JSON objects by key, so a renamed key
 * silently becomes zero or empty there unless both sides change.
 */
#include "velmora/pipeline/transcribe_compare/transcribe_compare.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "velmora/core/number.hpp"
#include "velmora/core/text_case.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/transcription/timed_text.hpp"

namespace velmora::pipeline {

namespace {

constexpr std::string_view kChunkPrefix = "chunk_";
// The native layer 0 cuts WAV chunks; earlier runs left MP3 ones.
constexpr std::array<std::string_view, 2> kChunkSuffixes = {".mp3", ".wav"};

// Lossy conversion lets a path with invalid UTF-8 bytes still be stored as JSON text.
std::string path_text(const core::fs::path& path) { return core::utf8_lossy(path.string()); }

core::Json path_or_null(const std::optional<core::fs::path>& path) {
    return path ? core::Json(path_text(*path)) : core::Json(nullptr);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: for a name shorter than the suffix, the unsigned subtraction
// would wrap and substr would throw.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The returned view points at a string literal, not into name, so it stays valid after name is
// gone.
std::optional<std::string_view> chunk_suffix(std::string_view name) {
    for (auto suffix : kChunkSuffixes)
        if (ends_with(name, suffix)) return suffix;
    return std::nullopt;
}

// Sentences are joined without a separator, so differences in where the two sides split sentences
// do not affect the similarity score.
std::string joined_trimmed_text(const std::vector<TranscriptSentence>& sentences) {
    std::string out;
    for (const auto& s : sentences) out += core::trim_unicode(s.text);
    return out;
}

core::Json sentences_json(const std::vector<TranscriptSentence>& sentences) {
    auto arr = core::Json::array();
    for (const auto& s : sentences) arr.push_back(core::Json{{"text", s.text}, {"start", s.start}, {"end", s.end}});
    return arr;
}

// Accepts integers only: a missing key, a negative number or a float such as 3.0 yields 0.
// Unsigned values are read separately so that those above the signed 64-bit maximum survive.
std::uint64_t unsigned_or_zero(const core::Json& object, const char* key) {
    if (!object.is_object()) return 0;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

double number_or_zero(const core::Json& object, const char* key) {
    if (!object.is_object()) return 0.0;
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string string_or_empty(const core::Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference to either the member or fallback, so fallback must outlive the result.
// Callers pass a static null; a temporary would dangle.
const core::Json& member_or(const core::Json& object, const char* key, const core::Json& fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

}  // namespace

core::Result<std::string> default_compare_model(std::string_view provider) {
    if (provider == "gemini") return std::string("gemini-2.5-flash");
    if (provider == "openai") return std::string("gpt-4o-transcribe");
    return core::fail_message(fmt::format("unsupported transcribe compare provider: {}", provider));
}

// Gemini model names pass unchecked, while OpenAI names must match the list exactly, including
// case.
core::Status check_compare_model(std::string_view provider, std::string_view model) {
    if (provider == "gemini") return {};
    if (provider == "openai") {
        static constexpr std::array<std::string_view, 4> models = {
            "whisper-1", "gpt-4o-transcribe", "gpt-4o-mini-transcribe", "gpt-4o-transcribe-diarize"};
        if (std::find(models.begin(), models.end(), model) != models.end()) return {};
        return core::fail_message(fmt::format("unsupported OpenAI transcription model: {}", model));
    }
    return core::fail_message(fmt::format("unsupported transcribe compare provider: {}", provider));
}

// Gives 7 for "chunk_0007.wav". A wrong prefix, an unknown suffix or anything but digits in
// between is an error, apart from one leading plus.
core::Result<std::uint32_t> chunk_index_from_path(const core::fs::path& chunk) {
    const auto name = chunk.filename().string();
    const auto suffix = chunk_suffix(name);
    const auto fail = [&] { return core::fail_message(fmt::format("cannot parse chunk index: {}", path_text(chunk))); };
    // Requires at least one character between prefix and suffix, which is what makes
    // digits.front() below valid; "chunk_.mp3" stops here.
    if (!suffix || !starts_with(name, kChunkPrefix) || name.size() <= kChunkPrefix.size() + suffix->size())
        return fail();
    std::string_view digits = std::string_view(name).substr(kChunkPrefix.size(),
                                                            name.size() - kChunkPrefix.size() - suffix->size());
    // from_chars does not accept a plus sign, so it is removed first. "chunk_+7.mp3" gives 7, and
    // "chunk_+.mp3" fails the empty test that follows.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail();
    std::uint32_t index = 0;
    // Digits alone do not guarantee a fit: 4294967296 is one past the 32-bit maximum and is
    // reported as a parse failure.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return fail();
    return index;
}

// Four digits is a minimum width, not a limit: 7 gives chunk_0007 and 12345 gives chunk_12345. An
// unpadded chunk_7.mp3 therefore also looks up the padded transcript name.
core::fs::path whisper_transcript_path(const core::fs::path& work_dir, std::uint32_t index) {
    return work_dir / ".tmp_chunks" / "_transcripts" / fmt::format("chunk_{:04}.sentences.json", index);
}

// A document that is not an array is an error, but single elements that cannot be read as timed
// text are skipped, so the result may be shorter than the file.
core::Result<std::vector<TranscriptSentence>> load_transcript_texts(const core::fs::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array())
        return core::fail(core::json_shape_error(
            path, fmt::format("invalid type: {}, expected a sequence", core::json_type_name(*doc))));
    std::vector<TranscriptSentence> out;
    out.reserve(doc->size());
    for (const auto& element : *doc)
        if (auto timed = timed_text_from_value(element)) out.push_back(std::move(*timed));
    return out;
}

core::Result<std::vector<TranscriptSentence>> load_whisper_chunk_transcript(const core::fs::path& work_dir,
                                                                            std::uint32_t index) {
    const auto path = whisper_transcript_path(work_dir, index);
    std::error_code ec;
    // Checked ahead of reading so that an absent transcript is reported as such rather than as a
    // general read error.
    const auto status = core::fs::status(path, ec);
    if (ec || !core::fs::exists(status))
        return core::fail_message(fmt::format("Whisper chunk transcript not found: {}", path_text(path)));
    return load_transcript_texts(path);
}

// Returns up to limit chunks in name order, each with its Whisper transcript. One selected chunk
// with a bad index or no transcript fails the whole call; chunks cut off by the limit are not
// examined.
core::Result<std::vector<CompareChunk>> find_audio_chunks(const core::fs::path& work_dir, std::uint32_t limit) {
    const auto dir = work_dir / ".tmp_chunks";
    std::error_code ec;
    core::fs::directory_iterator it(dir, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(dir, ec));

    std::vector<std::string> names;
    for (; it != core::fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        // Other entries in the directory, such as the _transcripts folder, are filtered out by
        // name here.
        if (!core::is_valid_utf8(name) || !starts_with(name, kChunkPrefix) || !chunk_suffix(name)) continue;
        names.push_back(name);
    }
    // A chunk cut as both MP3 and WAV is compared once, from its MP3.
    const std::set<std::string> present(names.begin(), names.end());
    // Drops chunk_0003.wav when chunk_0003.mp3 is listed; the 4 is the length of ".wav". The
    // lookup uses the separate set because erase_if moves elements of names while it runs.
    std::erase_if(names, [&](const std::string& name) {
        return ends_with(name, ".wav") && present.contains(name.substr(0, name.size() - 4) + ".mp3");
    });
    // Directory order is unspecified, so sorting has to precede the cut to limit. The order is
    // textual: it follows the index for zero-padded names, but chunk_10 would come before chunk_2.
    std::sort(names.begin(), names.end());
    if (names.empty()) return core::fail_message(fmt::format("audio chunks not found: {}/chunk_*.mp3", path_text(dir)));

    // A limit of 0 is treated as 1, and a limit above the number of names keeps them all.
    names.resize(std::min<std::size_t>(names.size(), std::max<std::uint32_t>(limit, 1)));
    std::vector<CompareChunk> chunks;
    for (const auto& name : names) {
        const auto path = dir / name;
        auto index = chunk_index_from_path(path);
        if (!index) return std::unexpected(index.error());
        auto whisper = load_whisper_chunk_transcript(work_dir, *index);
        if (!whisper) return std::unexpected(whisper.error());
        chunks.push_back({path, std::move(*whisper), *index});
    }
    return chunks;
}

// Counts typical junk phrases in a transcript. The text is lowercased before the search, so a
// marker added here must be lowercase too or it will not be found.
std::size_t count_garbage_markers(std::string_view text) {
    static const std::array<std::string, 5> markers = {
        "\xEF\xBF\xBD", core::to_lower_unicode(kCreditNameMarker), "字幕组", "请订阅", "thanks for watching"};
    const auto lowered = core::to_lower_unicode(text);
    std::size_t count = 0;
    for (const auto& marker : markers) {
        // Resumes after the end of each hit, so overlapping hits count once. A marker must not be
        // empty, or the position would stop advancing and the loop would not end.
        for (auto pos = lowered.find(marker); pos != std::string::npos; pos = lowered.find(marker, pos + marker.size()))
            ++count;
    }
    return count;
}

// Similarity is twice the common subsequence length over the summed lengths, in code points. For
// "abcd" and "abed" the common part is "abd", giving 2*3/8 = 0.75. Two empty texts score 1.0, and
// one empty text against a non-empty one scores 0.0.
core::Json compare_chunk_metrics(const std::vector<TranscriptSentence>& whisper,
                                 const std::vector<TranscriptSentence>& candidate) {
    const auto whisper_text = joined_trimmed_text(whisper);
    const auto candidate_text = joined_trimmed_text(candidate);
    const auto w = core::decode_utf8(whisper_text);
    const auto c = core::decode_utf8(candidate_text);
    double similarity = 0.0;
    if (w.empty() && c.empty()) similarity = 1.0;
    else if (!w.empty() && !c.empty())
        similarity = core::round_half_away(2.0 * static_cast<double>(lcs_length(w, c)) /
                                               static_cast<double>(w.size() + c.size()), 4);
    // Lengths are cast to signed before subtracting: 10 candidate characters against 12 Whisper
    // ones must give -2, not a wrapped unsigned value.
    return core::Json{
        {"whisper_count", whisper.size()},
        {"candidate_count", candidate.size()},
        {"whisper_chars", w.size()},
        {"candidate_chars", c.size()},
        {"similarity", similarity},
        {"whisper_garbage_markers", count_garbage_markers(whisper_text)},
        {"candidate_garbage_markers", count_garbage_markers(candidate_text)},
        {"length_delta_chars", static_cast<std::int64_t>(c.size()) - static_cast<std::int64_t>(w.size())},
    };
}

// Metrics are computed even when error is set, so a failed chunk with no candidate sentences
// scores 0.0 against a non-empty Whisper text.
core::Json chunk_result_json(const ChunkCompareResult& result) {
    return core::Json{
        {"chunk_index", result.chunk_index},
        {"chunk_path", path_text(result.chunk_path)},
        {"whisper_sentences", sentences_json(result.whisper)},
        {"candidate_sentences", sentences_json(result.candidate)},
        {"error", result.error ? core::Json(*result.error) : core::Json(nullptr)},
        {"elapsed_seconds", core::round_half_away(result.elapsed_seconds, 3)},
        {"metrics", compare_chunk_metrics(result.whisper, result.candidate)},
    };
}

core::Json compare_summary(const std::vector<core::Json>& results) {
    // Returning an empty object here avoids dividing by zero in the average.
    if (results.empty()) return core::Json::object();
    double similarity = 0;
    std::uint64_t whisper_garbage = 0, candidate_garbage = 0, errored = 0;
    static const core::Json none;
    for (const auto& result : results) {
        const auto& metrics = member_or(result, "metrics", none);
        similarity += number_or_zero(metrics, "similarity");
        whisper_garbage += unsigned_or_zero(metrics, "whisper_garbage_markers");
        candidate_garbage += unsigned_or_zero(metrics, "candidate_garbage_markers");
        // A missing error key falls back to null and counts as no error; a present string counts
        // as one, even an empty one.
        if (!member_or(result, "error", none).is_null()) ++errored;
    }
    // Errored chunks stay in the divisor: scores of 0.9 and 0.0 average to 0.45, so avg_similarity
    // should be read together with errored_chunks.
    return core::Json{
        {"avg_similarity", core::round_half_away(similarity / static_cast<double>(results.size()), 4)},
        {"whisper_garbage_markers", whisper_garbage},
        {"candidate_garbage_markers", candidate_garbage},
        {"errored_chunks", errored},
    };
}

// Works from the report JSON alone and tolerates gaps: absent strings print as empty, absent
// numbers as 0, and an absent summary as an empty object.
std::string render_compare_markdown(const core::Json& report) {
    static const core::Json none;
    const auto& mock = member_or(report, "mock", none);
    const auto& summary = member_or(report, "summary", none);
    std::vector<std::string> lines = {
        "# Transcribe Provider Compare",
        "",
        fmt::format("- provider: `{}`", string_or_empty(report, "provider")),
        fmt::format("- model: `{}`", string_or_empty(report, "model")),
        fmt::format("- chunks: `{}`", unsigned_or_zero(report, "chunks_compared")),
        fmt::format("- mock: `{}`", mock.is_boolean() && mock.get<bool>() ? "true" : "false"),
        "",
        "## Summary",
        "",
        "```json",
        core::to_json_pretty(summary.is_null() ? core::Json::object() : summary),
        "```",
        "",
        "## Chunks",
        "",
        "| chunk | similarity | whisper garbage | candidate garbage | error |",
        "|---:|---:|---:|---:|---|",
    };
    const auto& results = member_or(report, "results", none);
    if (results.is_array()) {
        for (const auto& result : results) {
            const auto& metrics = member_or(result, "metrics", none);
            // A null error is not a string, so a chunk without an error gets an empty last cell.
            lines.push_back(fmt::format("| {} | {} | {} | {} | {} |", unsigned_or_zero(result, "chunk_index"),
                                        core::format_fixed(number_or_zero(metrics, "similarity"), 4),
                                        unsigned_or_zero(metrics, "whisper_garbage_markers"),
                                        unsigned_or_zero(metrics, "candidate_garbage_markers"),
                                        string_or_empty(result, "error")));
        }
    }
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// Each output path is chosen on its own: an explicit file option wins, then run_dir, then the work
// directory. Setting only output_json still leaves the markdown in the default directory.
core::Result<CompareReport> compare_transcription_providers(const core::fs::path& work_dir,
                                                            const TranscribeCompareOptions& options,
                                                            const std::vector<ChunkCompareResult>& results) {
    std::error_code ec;
    auto canonical = core::fs::canonical(work_dir, ec);
    // canonical fails if the directory does not exist, in which case the path is used as given.
    if (ec) canonical = work_dir;
    const auto out_dir = options.run_dir.value_or(canonical);
    const auto json_path = options.output_json.value_or(out_dir / "transcribe_provider_compare.json");
    const auto md_path = options.output_md.value_or(out_dir / "transcribe_provider_compare.md");

    std::vector<core::Json> result_objects;
    result_objects.reserve(results.size());
    for (const auto& r : results) result_objects.push_back(chunk_result_json(r));
    // Built from the JSON objects rather than from results, so it averages similarities already
    // rounded to 4 decimals.
    auto summary = compare_summary(result_objects);

    const core::Json report{
        {"chunks_compared", results.size()},
        {"diagnostics_jsonl", path_or_null(options.diagnostics_jsonl)},
        {"mock", options.mock},
        {"model", options.model},
        {"provider", options.provider},
        {"results", core::Json(result_objects)},
        {"run_dir", path_or_null(options.run_dir)},
        {"run_id", options.run_id ? core::Json(*options.run_id) : core::Json(nullptr)},
        {"summary", summary},
        {"work_dir", path_text(canonical)},
    };
    // JSON goes first; if the markdown write then fails, the call returns an error but the new
    // JSON report remains on disk.
    if (auto written = core::atomic_write_json(json_path, report); !written) return std::unexpected(written.error());
    if (auto written = core::atomic_write(md_path, render_compare_markdown(report)); !written)
        return std::unexpected(written.error());
    // Moving summary is fine at this point because report holds its own copy.
    return CompareReport{json_path, md_path, std::move(summary)};
}

}  // namespace velmora::pipeline
