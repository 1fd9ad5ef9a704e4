#pragma once
// What the layer-3 refinement sends to the model: the roster payload, the roster text the later
// passes carry, the windows of scenes with unresolved speakers, and the appendix payload.
// Payload texts are pretty JSON with sorted keys.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/pipeline/refine/script_markdown.hpp"

namespace velmora::pipeline {

inline constexpr std::size_t kDefaultRefineSegmentMaxScenes = 20;
inline constexpr std::size_t kDefaultRefineSegmentOverlap = 1;

// One window of scenes.
struct RefineSegment {
    std::vector<RefineDialogueLine> unresolved;  // the script's unresolved lines inside the window
    std::vector<std::string> scene_labels;
    std::size_t start_line = 0;  // the first heading's line (0 without headings)
    std::size_t end_line = 0;    // the window's last line, included
};

// appendix_count, known_characters (≤120), self_references (≤30), speaker_distribution,
// unresolved_count, unresolved_samples (≤80), vocatives (≤20).
core::Json build_roster_payload(const RefineScript& script, const std::optional<core::Json>& known_characters);

// "- name（别名：a、b）：role [confidence]" per character; the roster's pretty JSON when no line.
std::string format_roster_display(const core::Json& roster);

// Windows of at most `max_scenes` scenes, consecutive windows sharing `overlap` scenes.
std::vector<RefineSegment> plan_refine_segments(const RefineScript& script, std::size_t max_scenes,
                                                std::size_t overlap);

// Nothing when the segment has no unresolved line.
std::optional<std::string> build_segment_payload(const RefineSegment& segment, const std::string& roster_display,
                                                 const RefineScript& script);
// Nothing when the appendix is empty.
std::optional<std::string> build_appendix_payload(const std::map<std::string, std::string>& appendix,
                                                  const std::string& roster_display, const RefineScript& script);

// Pretty JSON, or "{}" when it cannot be written.
std::string json_text_or_empty(const core::Json& value);

}  // namespace velmora::pipeline
