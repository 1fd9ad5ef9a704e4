#pragma once
// The resolved-speaker rows of dialogue_resolved.json, looked up by line identifier.
#include <map>
#include <span>
#include <string>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr const char* kDialogueResolvedFile = "dialogue_resolved.json";

// Each row under the scalar text of its `dialogue_id` (7 and "7" alike); rows without one are
// left out, and a later row replaces an earlier one of the same identifier.
std::map<std::string, core::Json> dialogue_id_index(std::span<const core::Json> rows);

}  // namespace velmora::pipeline
