/*
 * Turns speaker resolution results into JSON rows and a summary, saves both and reads the rows
 * back. Records become ordered JSON rows first, and the report is counted from rows, so fresh
 * results and rows read from a file can be summed up the same way. Counting compares speakers with
 * kPendingSpeaker exactly; other labels, placeholders included, don't count as unknown.
 */
#include "velmora/pipeline/speaker_resolver/resolved_dialogue.hpp"

#include <fmt/format.h>

#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/annotate/records.hpp"
#include "velmora/pipeline/common/json_fields.hpp"
#include "velmora/pipeline/speaker_resolver/alias_table.hpp"

namespace velmora::pipeline {

namespace {

bool string_is(const core::OrderedJson& row, const char* key, std::string_view expected) {
    // A row that isn't an object, a missing key and a value that isn't text give false, so such a
    // row isn't counted as unknown.
    if (!row.is_object()) return false;
    const auto it = row.find(key);
    return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

core::OrderedJson SpeakerResolutionRecord::to_json() const {
    // OrderedJson keeps insertion order, so the order of these assignments is the key order in the
    // output.
    core::OrderedJson row = core::OrderedJson::object();
    row["dialogue_id"] = dialogue_id;
    row["shot_id"] = shot_id;
    row["original_speaker"] = original_speaker;
    row["speaker_resolved"] = speaker_resolved;
    row["confidence"] = confidence;
    row["evidence"] = evidence;
    row["needs_review"] = needs_review;
    row["scene_id"] = scene_id;
    return row;
}

core::OrderedJson SpeakerResolutionReport::to_json() const {
    core::OrderedJson report = core::OrderedJson::object();
    report["total_dialogues"] = total_dialogues;
    report["originally_unknown"] = originally_unknown;
    report["resolved_count"] = resolved_count;
    report["still_unknown"] = still_unknown;
    report["needs_review_count"] = needs_review_count;
    report["resolution_rate"] = resolution_rate;
    core::OrderedJson distribution = core::OrderedJson::object();
    for (const auto& [speaker, count] : speaker_distribution) distribution[speaker] = count;
    report["speaker_distribution"] = std::move(distribution);
    return report;
}

std::string resolved_dialogue_id(const core::Json& line, std::string_view shot_id, std::size_t position) {
    const auto id = core::trim_unicode(text_field(line, "dialogue_id"));
    // An id on the line wins; a missing or blank one is derived from the shot id and the position,
    // which the resolver passes as the line's zero-based index in its shot.
    return id.empty() ? annotation_dialogue_id(shot_id, position) : std::string(id);
}

SpeakerResolutionReport speaker_resolution_report(std::span<const core::OrderedJson> rows) {
    SpeakerResolutionReport report;
    // Rows that aren't objects count here too, though not in the figures below.
    report.total_dialogues = rows.size();
    for (const auto& row : rows) {
        const bool unknown_before = string_is(row, "original_speaker", kPendingSpeaker);
        const bool unknown_after = string_is(row, "speaker_resolved", kPendingSpeaker);
        if (unknown_before) ++report.originally_unknown;
        // A row that started unknown lands in resolved_count or still_unknown; one that started
        // with another label can add to still_unknown alone.
        if (unknown_before && !unknown_after) ++report.resolved_count;
        if (unknown_after) ++report.still_unknown;
        if (row.is_object()) {
            const auto review = row.find("needs_review");
            if (review != row.end() && review->is_boolean() && review->get<bool>()) ++report.needs_review_count;
            const auto speaker = row.find("speaker_resolved");
            // A row without a text speaker has no key to count under.
            if (speaker != row.end() && speaker->is_string())
                ++report.speaker_distribution[speaker->get<std::string>()];
        }
    }
    // The share is taken over the unknown rows, not the total: 2 resolved of 3 unknown gives
    // 0.667. With none unknown the division is skipped and the rate keeps its initial value.
    if (report.originally_unknown > 0)
        report.resolution_rate = core::round_half_away(
            static_cast<double>(report.resolved_count) / static_cast<double>(report.originally_unknown), 3);
    return report;
}

std::vector<core::OrderedJson> resolved_rows_json(std::span<const SpeakerResolutionRecord> records) {
    std::vector<core::OrderedJson> rows;
    rows.reserve(records.size());
    for (const auto& record : records) rows.push_back(record.to_json());
    return rows;
}

core::Result<std::vector<core::OrderedJson>> read_resolved_rows(const std::filesystem::path& path) {
    auto doc = core::read_json_checked_ordered(path);
    if (!doc) return core::fail(doc.error());
    // A file that parses but holds another JSON type is reported as a shape error. The elements
    // themselves aren't checked, so users of the rows must test for objects.
    if (!doc->is_array())
        return core::fail(core::json_shape_error(
            path, fmt::format("expected an array of resolved dialogue rows, found {}", core::json_type_name(*doc))));
    return std::vector<core::OrderedJson>(doc->begin(), doc->end());
}

core::Status write_resolved_rows(const std::filesystem::path& path, std::span<const core::OrderedJson> rows) {
    core::OrderedJson doc = core::OrderedJson::array();
    for (const auto& row : rows) doc.push_back(row);
    return core::atomic_write_json(path, doc, true);
}

core::Status write_resolution_report(const std::filesystem::path& path, const SpeakerResolutionReport& report) {
    return core::atomic_write_json(path, report.to_json(), true);
}

}  // namespace velmora::pipeline
