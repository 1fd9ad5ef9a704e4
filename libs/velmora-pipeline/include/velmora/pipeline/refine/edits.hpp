#pragma once
// The edit sets of the refine passes: read from a pass's reply, merged across passes, applied to
// the script text with a change log for people, and written beside the script.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/refine/edit_records.hpp"

namespace velmora::pipeline {

// "high" 3, "medium"/"mid" 2, "low" 1, anything else 0 (trimmed, ASCII case ignored).
int confidence_rank(std::string_view label);

// An array reads as corrections; an object's three record lists are strict ("invalid corrections
// JSON: …"), its keep_as_system lenient; any other value is an empty edit set.
core::Result<RefineEdits> parse_refine_edits(const core::Json& reply);

// One correction per line (a later one only with a strictly higher rank), one insertion per
// shot (or per anchor, speaker and text), one suspected error per line and speaker.
RefineEdits merge_segment_edits(const std::vector<RefineEdits>& passes);

struct RefinedScript {
    std::string text;        // lines joined by LF, no final LF
    std::string change_log;  // the same
};
// Corrections, keep entries, insertions after their anchors, the placed appendix items removed,
// cast lines cleaned; a speaker or mood that would break the line grammar (CR, LF, or a colon in
// a speaker) is never written.
RefinedScript apply_refine_edits(std::string_view script_text, const RefineEdits& edits);

struct RefinedScriptPaths {
    std::filesystem::path script;
    std::filesystem::path change_log;  // "<stem>_精校变更记录.md" beside the script
};
// Without an output path the script is replaced in place.
core::Result<RefinedScriptPaths> write_refined_script(const std::filesystem::path& script_path,
                                                      const RefineEdits& edits,
                                                      const std::optional<std::filesystem::path>& output_path);

}  // namespace velmora::pipeline
