#pragma once
// Builders for shot annotations and input shots, so a test reads as its dialogue.
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace fixture {

using velmora::core::Json;

struct Line {
    std::string speaker;
    std::string text;
    std::optional<std::string> dialogue_id = std::nullopt;
};

// One complete shot annotation.
inline Json annotation(const std::string& shot_id, const std::vector<Line>& lines,
                       const std::vector<std::string>& characters = {}) {
    auto dialogue = Json::array();
    for (const auto& l : lines) {
        Json entry = {{"speaker", l.speaker}, {"text", l.text}};
        if (l.dialogue_id) entry["dialogue_id"] = *l.dialogue_id;
        dialogue.push_back(std::move(entry));
    }
    return Json{{"shot_id", shot_id},   {"shot_type", "中景"},        {"scene_id", "S01"},
                {"characters", characters}, {"dialogue", std::move(dialogue)}, {"visual_description", "室内"}};
}

// One input shot as aligned_data.json holds it (`dialogues`, plural).
inline Json input_shot(const std::string& shot_id, const std::vector<std::string>& texts) {
    auto dialogues = Json::array();
    for (const auto& t : texts) dialogues.push_back({{"text", t}});
    return Json{{"shot_id", shot_id}, {"dialogues", std::move(dialogues)}};
}

inline std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (std::size_t i = 0; i < ls.size(); ++i) out += (i ? "\n" : "") + ls[i];
    return out;
}

}  // namespace fixture
