#pragma once
// The resolved dialogue documents of a work directory: `dialogue_resolved.json`, one row per
// dialogue line with its resolved speaker, and `speaker_resolution_report.json`, the counts over
// those rows. Rows are held as insertion-ordered objects so that every stage that rewrites them
// keeps each row's keys, unknown ones included, in their order.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/common/dialogue_index.hpp"

namespace velmora::pipeline {

inline constexpr const char* kSpeakerResolutionReportFile = "speaker_resolution_report.json";

// One row of dialogue_resolved.json; to_json writes the keys in field order.
struct SpeakerResolutionRecord {
    std::string dialogue_id;
    std::string shot_id;
    std::string original_speaker;  // [待确认] when missing, blank, or a named speaker re-scored
    std::string speaker_resolved;
    double confidence = 0.0;
    std::vector<std::string> evidence;
    bool needs_review = false;
    std::string scene_id;

    core::OrderedJson to_json() const;
    bool operator==(const SpeakerResolutionRecord&) const = default;
};

// Counts over the rows; only a value that is exactly "[待确认]" counts as unknown.
struct SpeakerResolutionReport {
    std::uint64_t total_dialogues = 0;
    std::uint64_t originally_unknown = 0;  // original_speaker is [待确认]
    std::uint64_t resolved_count = 0;      // ... and speaker_resolved is not
    std::uint64_t still_unknown = 0;       // speaker_resolved is [待确认]
    std::uint64_t needs_review_count = 0;
    double resolution_rate = 0.0;  // resolved / originally unknown, 3 decimals half away from zero; 0 when none
    std::map<std::string, std::uint64_t> speaker_distribution;  // every speaker_resolved value, byte order

    core::OrderedJson to_json() const;
    bool operator==(const SpeakerResolutionReport&) const = default;
};

// The line's trimmed "dialogue_id" when it is a non-blank string, else "d_{shot}_{position:03}".
std::string resolved_dialogue_id(const core::Json& line, std::string_view shot_id, std::size_t position);

SpeakerResolutionReport speaker_resolution_report(std::span<const core::OrderedJson> rows);

std::vector<core::OrderedJson> resolved_rows_json(std::span<const SpeakerResolutionRecord> records);

// The rows of dialogue_resolved.json, keys in file order; an unreadable file is the I/O error and
// text that is not a JSON array the JSON error, each naming the file.
core::Result<std::vector<core::OrderedJson>> read_resolved_rows(const std::filesystem::path& path);
// Pretty, atomically.
core::Status write_resolved_rows(const std::filesystem::path& path, std::span<const core::OrderedJson> rows);
core::Status write_resolution_report(const std::filesystem::path& path, const SpeakerResolutionReport& report);

}  // namespace velmora::pipeline
