/*
 * Finds dialogue that rests on doubtful speech recognition and marks it in a script.
 * mark_asr_uncertain_spans reads the doubtful time spans, collects the sentences that start inside
 * them, then keeps the annotated dialogue whose text matches such a sentence and whose shot
 * overlaps a span. The resulting texts drive insert_asr_uncertainty_notes, which puts a counted
 * note line above each run of matching script lines; the shot ids serve callers that work per
 * shot. A separate pair of functions stores and reloads a set of shot ids as a JSON file under
 * structured_data.
 */
#include "velmora/pipeline/render/asr_notes.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_scalar.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Times a millisecond outside a span still count as inside it.
constexpr double kSlack = 0.001;

// Accepts JSON numbers only; a numeric string such as "1.5" gives nullopt, so callers treat it
// like a missing time.
std::optional<double> number_member(const Json& object, const char* key) {
    const Json& value = json_member(object, key);
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

fs::path structured(const fs::path& work_dir, std::string_view name) { return work_dir / "structured_data" / name; }

// The newline goes between lines and not after the last one, so final_newline decides whether the
// text ends with one.
std::string join_lines(const std::vector<std::string_view>& lines, bool final_newline) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += lines[i];
    }
    if (final_newline) out.push_back('\n');
    return out;
}

}  // namespace

std::string asr_note_line(std::size_t count) { return fmt::format("{}{}{}", kAsrNotePrefix, count, kAsrNoteSuffix); }

// Tests only the fixed prefix and suffix, so a note is recognised whatever count it carries and
// whatever white space surrounds it.
bool is_asr_note_line(std::string_view line) {
    const auto trimmed = core::trim_unicode(line);
    return trimmed.starts_with(kAsrNotePrefix) && trimmed.ends_with(kAsrNoteSuffix);
}

// A missing health file, or one without the array, means no doubtful spans and is not an error; a
// file that exists but cannot be read as JSON is.
core::Result<std::vector<AsrUncertainSpan>> load_asr_uncertain_spans(const fs::path& work_dir) {
    const fs::path path = structured(work_dir, "_transcript_health.json");
    std::vector<AsrUncertainSpan> spans;
    if (!fs::is_regular_file(path)) return spans;
    auto doc = core::read_json_checked(path);
    if (!doc) return core::fail(doc.error());
    const Json& list = json_member(*doc, "asr_uncertain_spans");
    if (!list.is_array()) return spans;
    for (const auto& element : list) {
        const auto start = number_member(element, "start_s");
        const auto end = number_member(element, "end_s");
        // The negated comparison drops zero-length and reversed spans, so later code can rely on
        // finite times with start_s below end_s. A bad entry is skipped without failing the rest.
        if (!start || !end || !std::isfinite(*start) || !std::isfinite(*end) || !(*start < *end)) continue;
        spans.push_back({*start, *end});
    }
    return spans;
}

core::Result<std::vector<Json>> read_json_array_if_file(const fs::path& path) {
    if (!fs::is_regular_file(path)) return std::vector<Json>();
    auto doc = core::read_json_checked(path);
    if (!doc) {
        // A read error of kind Io counts as an absent file and gives an empty list; other errors,
        // and a top-level value that is not an array, go back to the caller.
        if (doc.error().kind == core::ErrorKind::Io) return std::vector<Json>();
        return core::fail(doc.error());
    }
    if (!doc->is_array())
        return core::fail(core::json_shape_error(path, fmt::format("expected a JSON array, found {}", core::json_type_name(*doc))));
    return std::vector<Json>(doc->begin(), doc->end());
}

std::set<std::string> collect_uncertain_texts(std::span<const Json> sentences, std::span<const AsrUncertainSpan> spans) {
    std::set<std::string> texts;
    for (const auto& sentence : sentences) {
        const auto start = number_member(sentence, "start");
        if (!start) continue;
        // Only the start of the sentence counts, not its end. For a span of 10.0 to 12.5, a
        // sentence starting at 9.9995 is inside and one starting at 9.998 is not.
        const bool inside = std::any_of(spans.begin(), spans.end(), [&](const AsrUncertainSpan& span) {
            return span.start_s - kSlack < *start && *start < span.end_s + kSlack;
        });
        const Json& text = json_member(sentence, "text");
        if (!inside || !text.is_string()) continue;
        // Texts are stored in normalized form because they are later looked up by exact string
        // match. A sentence that normalizes to nothing is dropped, since an empty key says nothing
        // about which line is meant.
        if (auto normalized = contracts::normalize(text.get_ref<const std::string&>()); !normalized.empty())
            texts.insert(std::move(normalized));
    }
    return texts;
}

// Both tests are needed: the text must be a candidate, and the shot that holds the dialogue must
// overlap a span. A short phrase that recurs in a shot far from any span therefore does not mark
// that shot.
std::pair<std::set<std::string>, std::set<std::string>> find_uncertain_script_lines(
    std::span<const Json> annotations, std::span<const Json> aligned, std::span<const AsrUncertainSpan> spans,
    const std::set<std::string>& candidate_texts) {
    std::set<std::string> texts, shot_ids;
    for (const auto& dialogue : contracts::extract_source_dialogues(annotations)) {
        if (!candidate_texts.contains(dialogue.text)) continue;
        // The first aligned row with this shot id decides; later rows with the same id are not
        // looked at.
        const auto shot = std::find_if(aligned.begin(), aligned.end(), [&](const Json& row) {
            const Json& id = json_member(row, "shot_id");
            return id.is_string() && id.get_ref<const std::string&>() == dialogue.shot_id;
        });
        if (shot == aligned.end()) continue;
        const auto start = number_member(*shot, "start");
        const auto end = number_member(*shot, "end");
        if (!start || !end) continue;
        // Interval overlap widened by the slack, so touching ends count: a shot of 12.0 to 15.0
        // overlaps a span of 10.0 to 12.0, because 12.0 < 12.001 and 15.0 > 9.999.
        const bool overlaps = std::any_of(spans.begin(), spans.end(), [&](const AsrUncertainSpan& span) {
            return *start < span.end_s + kSlack && *end > span.start_s - kSlack;
        });
        if (!overlaps) continue;
        texts.insert(dialogue.text);
        shot_ids.insert(dialogue.shot_id);
    }
    return {std::move(texts), std::move(shot_ids)};
}

core::Result<AsrUncertainty> mark_asr_uncertain_spans(const fs::path& work_dir) {
    AsrUncertainty out;
    auto spans = load_asr_uncertain_spans(work_dir);
    if (!spans) return core::fail(spans.error());
    out.spans = std::move(*spans);
    // Each early return saves the reads below it: without spans no sentence can be doubtful, and
    // without candidate texts the shots and annotations cannot add anything. The spans are still
    // returned in the second case.
    if (out.spans.empty()) return out;

    auto sentences = read_json_array_if_file(structured(work_dir, "sentences.json"));
    if (!sentences) return core::fail(sentences.error());
    const auto candidates = collect_uncertain_texts(*sentences, out.spans);
    if (candidates.empty()) return out;

    auto aligned = read_json_array_if_file(structured(work_dir, "aligned_data.json"));
    if (!aligned) return core::fail(aligned.error());
    auto annotations = read_json_array_if_file(work_dir / "shot_annotations.json");
    if (!annotations) return core::fail(annotations.error());
    std::tie(out.texts, out.shot_ids) = find_uncertain_script_lines(*annotations, *aligned, out.spans, candidates);
    return out;
}

// With no doubtful texts the script is returned unchanged. Otherwise earlier notes are removed
// before new ones are added, so running this again on its own output does not pile up notes and
// the counts are computed afresh.
std::string insert_asr_uncertainty_notes(std::string_view script, const AsrUncertainty& uncertainty) {
    if (uncertainty.texts.empty()) return std::string(script);

    const bool final_newline = script.ends_with('\n');
    std::string text(script);
    {
        const auto lines = contracts::script_lines(script);
        if (std::any_of(lines.begin(), lines.end(), is_asr_note_line)) {
            std::vector<std::string_view> kept;
            std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept), [](std::string_view l) { return !is_asr_note_line(l); });
            // The kept views point into script, not into text, so text can be replaced here while
            // they are in use.
            text = join_lines(kept, final_newline);
        }
    }

    // Runs of consecutive doubtful dialogue lines: first line index → length.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    // Indices are taken from the text without notes, the same text that is split again below, so a
    // line_index there names the same line.
    for (const auto& line : contracts::script_dialogue_lines(text)) {
        if (!uncertainty.texts.contains(line.text)) continue;
        if (!runs.empty() && line.line_index == runs.back().first + runs.back().second) ++runs.back().second;
        else runs.emplace_back(line.line_index, 1);
    }
    if (runs.empty()) return text;

    std::string out;
    auto run = runs.begin();
    const auto lines = contracts::script_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        // Runs are in ascending line order, so one forward iterator is enough. The note goes
        // directly above the first line of its run and carries the run length.
        if (run != runs.end() && run->first == i) {
            out += asr_note_line(run->second);
            out.push_back('\n');
            ++run;
        }
        out += lines[i];
    }
    if (text.ends_with('\n')) out.push_back('\n');
    return out;
}

core::Status write_unwritten_script_shots(const fs::path& work_dir, const std::set<std::string>& shot_ids) {
    const fs::path path = structured(work_dir, kUnwrittenScriptShotsFile);
    std::error_code ec;
    if (shot_ids.empty()) {
        // An empty set is stored as no file, so ids from an earlier run cannot linger. Removing a
        // file that does not exist sets no error code, so that case succeeds.
        if (fs::remove(path, ec); ec) return core::fail(core::VelmoraError::from_error_code(path, ec));
        return {};
    }
    const fs::path folder = path.parent_path();
    fs::create_directories(folder, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(folder, ec));
    Json list = Json::array();
    // The set iterates in sorted order, so equal sets produce the same array.
    for (const auto& id : shot_ids) list.push_back(id);
    return core::atomic_write_json(path, list);
}

// A missing file and a document that is not an array both read as the empty set, which matches how
// the writer stores it; unreadable JSON is an error.
core::Result<std::set<std::string>> load_unwritten_script_shots(const fs::path& work_dir) {
    const fs::path path = structured(work_dir, kUnwrittenScriptShotsFile);
    std::set<std::string> ids;
    if (!fs::is_regular_file(path)) return ids;
    auto doc = core::read_json_checked(path);
    if (!doc) return core::fail(doc.error());
    if (!doc->is_array()) return ids;
    for (const auto& element : *doc)
        if (auto id = scalar_text(element)) ids.insert(std::move(*id));
    return ids;
}

}  // namespace velmora::pipeline
