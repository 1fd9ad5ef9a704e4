#pragma once
// The rule-based resolver: one resolved-speaker row per dialogue line of the shot annotations.
// A line whose annotated speaker names someone is accepted under its canonical name; a
// placeholder, a guessed 系统/旁白 or a speaker that merely repeats the text is scored again from
// evidence. The last speaker of each scene carries from shot to shot.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/speaker_resolver/alias_table.hpp"
#include "velmora/pipeline/speaker_resolver/markers.hpp"
#include "velmora/pipeline/speaker_resolver/resolved_dialogue.hpp"

namespace velmora::pipeline {

// Confidence of a speaker taken as annotated.
inline constexpr double kAcceptedSpeakerConfidence = 0.85;
// Rows below this confidence are flagged for review.
inline constexpr double kReviewBelowConfidence = 0.5;

// The text without Unicode white space and without the 27 punctuation characters that may sit
// between a speaker field and the line it repeats: ，,。.!！?？：:；;、"'“”‘’（）()[]【】.
std::string strip_punctuation_and_whitespace(std::string_view text);

struct SpeakerResolution {
    std::vector<SpeakerResolutionRecord> rows;  // annotation order, then line order
    SpeakerResolutionReport report;
};

// Resolves every line of `annotations` (shot annotations) with the scene states' shot lists and
// characters. Annotations without "scene_id" share one scene; a scene's characters are fixed by
// its first annotation; the last speaker is read once per annotation, before its first line.
SpeakerResolution resolve_dialogue_speakers(std::span<const core::Json> annotations,
                                            std::span<const core::Json> scene_states, const SpeakerResolver& resolver,
                                            const MarkerConfig& markers);

// Reads shot_annotations.json (required), structured_data/scene_state.json and
// structured_data/characters.json (both optional, ignored when bad), builds the alias table
// (characters first, so scene states win), resolves, and writes dialogue_resolved.json and then
// speaker_resolution_report.json. Returns the path of dialogue_resolved.json. A bad
// shot_annotations.json is its read error and nothing is written; a failed write is its error.
// Prints nothing.
core::Result<std::filesystem::path> load_speaker_context(const std::filesystem::path& work_dir,
                                                         const MarkerConfig& markers);

}  // namespace velmora::pipeline
