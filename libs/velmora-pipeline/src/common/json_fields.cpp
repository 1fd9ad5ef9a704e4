/*
 * Reads members of JSON objects without throwing when they are absent or of the wrong type. The
 * field readers go through find_member, which gives a null pointer for a non-object too, and each
 * turns that into its own default. The remaining helpers build on them to index rows, read
 * character names and look up scene states.
 */
#include "velmora/pipeline/common/json_fields.hpp"

#include "velmora/core/unicode.hpp"

namespace velmora::pipeline {

const core::Json* find_member(const core::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const core::Json& member_ref(const core::Json& object, std::string_view key) {
    // Static, so the reference returned for an absent member stays valid; a found member is a
    // reference into the caller's object and lives only as long as it does.
    static const core::Json kNull;
    const core::Json* value = find_member(object, key);
    return value ? *value : kNull;
}

core::Json member_or_null(const core::Json& object, std::string_view key) {
    const core::Json* value = find_member(object, key);
    return value ? *value : core::Json();
}

std::string text_field(const core::Json& object, std::string_view key) {
    const core::Json* value = find_member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<double> optional_number_field(const core::Json& object, std::string_view key) {
    const core::Json* value = find_member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

double number_field(const core::Json& object, std::string_view key) {
    // An absent member and a stored 0 look the same here; optional_number_field tells them apart.
    return optional_number_field(object, key).value_or(0.0);
}

void index_by_dialogue_id(std::map<std::string, core::Json>& index, const core::Json& row) {
    const core::Json* id = find_member(row, "dialogue_id");
    // Only string ids count: a numeric 7 is skipped here, while dialogue_id_index keys it by its
    // text.
    if (!id || !id->is_string()) return;
    index.insert_or_assign(id->get<std::string>(), row);
}

std::optional<CharacterNameEntry> character_name_entry(const core::Json& value) {
    const std::string name(core::trim_unicode(text_field(value, "name")));
    // A blank name rejects the whole entry, even when it has usable aliases.
    if (name.empty()) return std::nullopt;
    CharacterNameEntry entry{name, {}};
    if (const core::Json* aliases = find_member(value, "aliases"); aliases && aliases->is_array()) {
        for (const auto& alias : *aliases) {
            if (!alias.is_string()) continue;
            const auto trimmed = core::trim_unicode(alias.get_ref<const std::string&>());
            if (!trimmed.empty()) entry.aliases.emplace_back(trimmed);
        }
    }
    return entry;
}

std::optional<core::Json> scene_state_lookup(const std::map<std::string, core::Json>& states,
                                             std::string_view scene_id) {
    const auto it = states.find(std::string(scene_id));
    if (it == states.end()) return std::nullopt;
    return it->second;
}

}  // namespace velmora::pipeline
