#pragma once
// Lenient readers of loosely typed JSON documents: each tolerates a missing or ill-typed value
// in one fixed way that its callers rely on.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// The member under `key`, or nullptr when the value is not an object or lacks the key.
const core::Json* find_member(const core::Json& object, std::string_view key);
// The member, or a shared JSON null when missing.
const core::Json& member_ref(const core::Json& object, std::string_view key);
// A copy of the member, JSON null when missing.
core::Json member_or_null(const core::Json& object, std::string_view key);
// The member when it is a JSON string, else the empty text.
std::string text_field(const core::Json& object, std::string_view key);
// The member as a double when it is a JSON number of any form; 0.0 otherwise.
double number_field(const core::Json& object, std::string_view key);
// The member as a double when it is a JSON number; nothing otherwise.
std::optional<double> optional_number_field(const core::Json& object, std::string_view key);

// Files the row under its string `dialogue_id` (as it is, empty allowed), replacing an earlier
// row of that id; rows without a string id are skipped.
void index_by_dialogue_id(std::map<std::string, core::Json>& index, const core::Json& row);

struct CharacterNameEntry {
    std::string name;                  // trimmed, never empty
    std::vector<std::string> aliases;  // trimmed, empty ones dropped, duplicates kept
};
// The name and aliases of a character record; nothing without a non-blank string `name`.
std::optional<CharacterNameEntry> character_name_entry(const core::Json& value);

std::optional<core::Json> scene_state_lookup(const std::map<std::string, core::Json>& states,
                                             std::string_view scene_id);

}  // namespace velmora::pipeline
