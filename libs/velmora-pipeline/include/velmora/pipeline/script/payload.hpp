#pragma once
// One script chunk as a model request: the chunk's scenes projected onto the fields the script
// model may see, the read-only copy of every dialogue line, the fixed Chinese instructions, and
// the clean-up of the reply. No other road leads from the annotations to the script model.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// The switch of the readable-layer instructions: on unless PELLIX_READABLE_LAYER is an off word;
// PELLIX_READABLE_LAYER1 is read instead when the first is unset or blank.
bool readable_layer_enabled();

// shot_id, characters, visual_description, scene_atmosphere, character_state, emotion, dialogue,
// and on_screen_text only when the shot has some: 7 or 8 keys.
core::Json shot_payload(const core::Json& annotation);
// scene_id, scene_location and the projected shots; split marks are not copied.
core::Json scene_payload(const core::Json& scene);

// Keys ALLOWED_SPEAKERS (sorted, deduplicated), FORBIDDEN_SPEAKERS (all, stored order), episode,
// readable_layer, scene_start_index, scene_states (the chunk's scenes that have one), scenes.
core::Json build_script_payload(std::span<const core::Json> scenes,
                                const std::map<std::string, core::Json>* scene_states, std::uint32_t episode,
                                std::uint32_t scene_start_index, std::span<const std::string> known_speakers,
                                bool readable_layer);

// {dialogue_id, text} for every dialogue line of the payload's scenes, in order.
std::vector<core::Json> collect_readonly_dialogues(const core::Json& payload);

// The instruction line (with the speaker and readable blocks), a non-blank retry context in
// front, and the read-only object as pretty JSON in a json fence.
std::string build_script_user_message(const core::Json& payload, const std::optional<std::string>& retry_context);

// Fence lines dropped, trailing white space of each line and of the whole text removed.
std::string clean_script_chunk(std::string_view reply);

}  // namespace velmora::pipeline
