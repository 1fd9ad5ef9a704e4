#pragma once
// The review of dialogue lines still labelled "[待确认]" or "【待确认】": listing them with stable
// occurrence ids, the payload that asks a model who speaks each, and applying its answer as a
// new candidate script beside the old one (the reviewed script is never changed).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr std::string_view kScriptCandidatesDir = "script_candidates";
inline constexpr std::string_view kUnresolvedReviewMapFile = "unresolved_review_map.json";
inline constexpr std::string_view kUnresolvedReviewReportFile = "unresolved_review_apply_report.json";

struct PlaceholderLine {
    std::string occurrence_id;  // "u_0001"…, by rank among the placeholder lines
    std::string scene_heading;  // the latest "场N-M" line above, trimmed; empty when none
    std::string text;           // after the separator, trimmed
    std::string line;           // as it stands
    std::size_t line_no = 0;    // from 1

    bool operator==(const PlaceholderLine&) const = default;
};

std::vector<PlaceholderLine> find_placeholder_lines(std::string_view script_text);

// Pretty JSON {backfill_report_json, character_map_json, script_text, unresolved}.
std::string build_residual_payload(std::string_view script_text, const std::vector<PlaceholderLine>& lines,
                                   std::string_view character_map_json, std::string_view backfill_report_json);

// The mapped speakers written over the placeholders (confidence at least the minimum, a real
// name, no CR, LF or colon); the dialogue texts are checked before and after.
core::Result<std::string> apply_review_mappings(std::string_view script_text, const core::Json& review_map,
                                                double min_confidence);

// "dialogue text was modified or lost: \"…\"" for the first non-empty placeholder text that
// the rewritten script no longer contains.
core::Status check_placeholder_texts_kept(const std::vector<PlaceholderLine>& lines, std::string_view result);

// Writes script_candidates/<secs>_<stem>_speaker-refined<.ext> ("_01"… added while the name is
// taken) and structured_data/unresolved_review_apply_report.json; returns the candidate's path.
core::Result<std::filesystem::path> apply_unresolved_review(const std::filesystem::path& work_dir,
                                                            const std::filesystem::path& script_path,
                                                            const core::Json& review_map, double min_confidence);

// Trimmed, and cut to 50 characters and "…" when longer.
std::string line_excerpt(std::string_view text);

}  // namespace velmora::pipeline
