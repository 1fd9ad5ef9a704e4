/*
 * Maps alternative character names to one canonical name and tells placeholder speaker labels from
 * real ones. Aliases from character records and from scene states pass through add_alias, which
 * trims and filters them into the resolver's shared table; canonical_name then reads that table.
 * Fill the table before looking names up, since a lookup sees just what has been added so far.
 */
#include "velmora/pipeline/speaker_resolver/alias_table.hpp"

#include <algorithm>

#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/annotate/character_table.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {

void SpeakerResolver::add_alias(std::string_view alias, std::string_view canonical) {
    const auto key = core::trim_unicode(alias);
    const auto name = core::trim_unicode(canonical);
    if (key.empty() || name.empty() || key == name) return;
    if (std::find(kGenericAliasWords.begin(), kGenericAliasWords.end(), key) != kGenericAliasWords.end()) return;
    // A later alias replaces an earlier one, so the order of the add calls decides who owns a name
    // claimed twice.
    aliases_.insert_or_assign(std::string(key), std::string(name));
}

void SpeakerResolver::add_characters(const core::Json& character_table) {
    for (const auto& record : character_records(character_table)) {
        const auto entry = character_name_entry(record);
        if (!entry) continue;
        for (const auto& alias : entry->aliases) add_alias(alias, entry->name);
    }
}

void SpeakerResolver::add_scene_states(std::span<const core::Json> scene_states) {
    for (const auto& state : scene_states) {
        const core::Json* aliases = find_member(state, "aliases");
        if (!aliases || !aliases->is_object()) continue;
        // core::Json keeps object keys sorted by their bytes.
        for (const auto& [name, list] : aliases->items()) {
            if (!list.is_array()) continue;
            for (const auto& alias : list)
                if (alias.is_string()) add_alias(alias.get_ref<const std::string&>(), name);
        }
    }
}

std::string canonical_name(const SpeakerResolver& resolver, std::string_view name) {
    const std::string trimmed(core::trim_unicode(name));
    // One lookup with no chain: if 甲 maps to 乙 and 乙 to 丙, 甲 gives 乙.
    const auto it = resolver.aliases().find(trimmed);
    return it == resolver.aliases().end() ? trimmed : it->second;
}

bool is_placeholder_speaker(std::string_view speaker) {
    static constexpr std::array<std::string_view, 5> kPlaceholders = {"", "[未知]", "待确认", "[待确认]", "[画外音]"};
    const auto trimmed = core::trim_unicode(speaker);
    if (std::find(kPlaceholders.begin(), kPlaceholders.end(), trimmed) != kPlaceholders.end()) return true;
    for (const std::string_view generic : {std::string_view("角色"), std::string_view("人物")}) {
        if (!trimmed.starts_with(generic)) continue;
        const auto rest = trimmed.substr(generic.size());
        // 角色A and a bare 角色 count as placeholders, since ASCII or nothing follows the word; 人物甲
        // has non-ASCII bytes after it and passes as a name.
        return std::all_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    return false;
}

}  // namespace velmora::pipeline
