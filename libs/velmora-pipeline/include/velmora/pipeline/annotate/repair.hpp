#pragma once
// Short-command context repair: a shot whose every line is a bare command (走, 撤, ...) often
// gets an annotation without scene or characters. It inherits the scene id, location,
// characters and last usable speaker of the latest annotation that had a usable scene context.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

struct SceneContext {
    std::string shot_id;
    std::string scene_id;        // as stored
    std::string scene_location;  // as stored
    std::vector<std::string> characters;
    std::string last_speaker;    // as stored
};

struct ContextRepair {
    std::vector<core::Json> annotations;
    std::size_t repaired = 0;
};

// Not blank and, trimmed, none of "待确认", "未标注", "[待确认]", "[未标注]".
bool is_usable_label(std::string_view text);
// The trimmed string elements of an array that are usable labels (duplicates kept).
std::vector<std::string> usable_names(const core::Json& value);
// Blank, "未标注", "[待确认]", "[未标注]" (the bare "待确认" is usable here), or the line's own
// text once all white space is removed from both.
bool is_unusable_speaker(std::string_view speaker, std::string_view line_text);
// The last usable speaker of a `dialogue` array, as stored; empty when none.
std::string last_usable_speaker(const core::Json& dialogue);
std::optional<SceneContext> scene_context_of(const core::Json& annotation);
bool lacks_scene_context(const core::Json& annotation);
// Every line, without white space, is one of 走 撤 上 下 跑 走吧 快走 (at least one line).
bool is_short_command_shot(const core::Json& batch_shot);

// Inputs are not changed. Repaired annotations carry `_context_repaired`,
// `_context_repair_source_shot_id` and `_context_repair_reason`; callers keep their own list
// when nothing was repaired (elements that are not objects come back as empty objects).
ContextRepair repair_short_command_context(const std::vector<core::Json>& previous_annotations,
                                           const std::vector<core::Json>& batch_shots,
                                           const std::vector<core::Json>& annotations);

}  // namespace velmora::pipeline
