#pragma once
// The breakdown table delivered to the user ("+分镜表.csv"): one row per shot annotation, UTF-8
// with a byte-order mark, CR LF line ends and quotes only where a cell needs them.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/analysis/analysis.hpp"
#include "velmora/pipeline/common/json_scalar.hpp"

namespace velmora::pipeline {

namespace render {
// The text of a cell taken from a JSON value: scalar_text.
inline std::optional<std::string> value_text(const core::Json& value) { return scalar_text(value); }
}  // namespace render

inline constexpr const char* kBreakdownCsvFile = "breakdown.csv";
inline constexpr std::string_view kAsrHintText = "听写可能不准";

// The header texts; the 16th, "听写提示", only with hints.
std::vector<std::string_view> breakdown_headers(bool with_asr_hints);

// Quoted, inner quotes doubled, when the cell holds a comma, a double quote, CR or LF.
std::string escape_csv_field(std::string_view text);

// The trimmed, non-empty texts of `on_screen_text` (a string or a list); shared with the script.
std::vector<std::string> on_screen_text_items(const core::Json& annotation);

// Speakers of dialogue_resolved.json, when it exists, over the annotations' dialogue speakers
// (in memory), with the record's `confidence` copied to `_speaker_confidence`.
core::Status load_resolved_speakers(const std::filesystem::path& work_dir, std::vector<core::Json>& annotations);

// The whole file text, byte-order mark included; "annotation missing shot_id" when an
// annotation has no shot identifier text.
core::Result<std::string> render_breakdown_csv(const std::vector<core::Json>& annotations, const ShotMap& shots,
                                               const std::set<std::string>& uncertain_shot_ids);

// Builds breakdown.csv of the work directory and returns its path; on any failure an earlier
// breakdown.csv stays as it was.
core::Result<std::filesystem::path> write_breakdown_csv(const std::filesystem::path& work_dir);

}  // namespace velmora::pipeline
