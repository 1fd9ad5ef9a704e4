#pragma once
// Doubtful transcription: the spans of audio that layer 0 doubts, the dialogue texts and shots
// that lie in them, the warning notes above such lines in the delivered script, and the list of
// shots the layer-2 script did not cover.
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

struct AsrUncertainSpan {
    double start_s = 0;  // finite, below end_s
    double end_s = 0;

    bool operator==(const AsrUncertainSpan&) const = default;
};

struct AsrUncertainty {
    std::vector<AsrUncertainSpan> spans;  // document order; may overlap
    std::set<std::string> texts;       // normalized dialogue texts judged doubtful
    std::set<std::string> shot_ids;    // shots that hold such a text

    bool operator==(const AsrUncertainty&) const = default;
};

inline constexpr std::string_view kAsrNotePrefix = "△（以下 ";
inline constexpr std::string_view kAsrNoteSuffix = " 句听写可能不准，已保留原样，请对照视频核对）";

// The note line above a run of `count` doubtful lines.
std::string asr_note_line(std::size_t count);
// Trimmed, the line begins with the prefix and ends with the suffix (the number is not checked).
bool is_asr_note_line(std::string_view line);

// `asr_uncertain_spans` of structured_data/_transcript_health.json; an absent file gives none.
core::Result<std::vector<AsrUncertainSpan>> load_asr_uncertain_spans(const std::filesystem::path& work_dir);
// An absent or unreadable file gives an empty list; one that is not a JSON array is the error.
core::Result<std::vector<core::Json>> read_json_array_if_file(const std::filesystem::path& path);
// Normalized texts of the sentences whose numeric `start` lies inside a span (1 ms of slack).
std::set<std::string> collect_uncertain_texts(std::span<const core::Json> sentences,
                                              std::span<const AsrUncertainSpan> spans);
// Dialogue texts among the candidates whose aligned shot overlaps a span, and those shots.
std::pair<std::set<std::string>, std::set<std::string>> find_uncertain_script_lines(
    std::span<const core::Json> annotations, std::span<const core::Json> aligned,
    std::span<const AsrUncertainSpan> spans, const std::set<std::string>& candidate_texts);
core::Result<AsrUncertainty> mark_asr_uncertain_spans(const std::filesystem::path& work_dir);

// Removes earlier notes and puts one note above each run of consecutive doubtful dialogue
// lines; running it twice gives the same text. Without doubtful texts the script is unchanged.
std::string insert_asr_uncertainty_notes(std::string_view script, const AsrUncertainty& uncertainty);

inline constexpr std::string_view kUnwrittenScriptShotsFile = "_unwritten_script_shots.json";
// Writes structured_data/_unwritten_script_shots.json, or removes it when the set is empty.
core::Status write_unwritten_script_shots(const std::filesystem::path& work_dir, const std::set<std::string>& shot_ids);
core::Result<std::set<std::string>> load_unwritten_script_shots(const std::filesystem::path& work_dir);

}  // namespace velmora::pipeline
