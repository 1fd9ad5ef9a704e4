#pragma once
// Speaker names: the alias table that maps every alias to its canonical character name, and the
// resolver's test for a speaker value that names nobody.
#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/pipeline/annotate/records.hpp"  // kPendingSpeaker, the speaker of a line nobody could name

namespace velmora::pipeline {

// Words never taken as an alias: they describe many people, not one.
inline constexpr std::array<std::string_view, 9> kGenericAliasWords = {
    "男人", "女人", "男子", "女子", "路人", "手下", "众人", "大臣", "侍卫"};

// Alias (trimmed) to canonical name (trimmed). Filled before any line is scored, read-only after.
class SpeakerResolver {
public:
    // Trims both; ignores an empty side, an alias equal to its name and a generic word. A later
    // registration of the same alias replaces the earlier one.
    void add_alias(std::string_view alias, std::string_view canonical);
    // The aliases of each record of the table's "characters" array that has a non-blank "name".
    void add_characters(const core::Json& character_table);
    // Each state's "aliases" object (canonical name to alias array), keys in byte order.
    void add_scene_states(std::span<const core::Json> scene_states);

    const std::map<std::string, std::string>& aliases() const { return aliases_; }

private:
    std::map<std::string, std::string> aliases_;
};

// The trimmed name through the alias table (one step), or the trimmed name itself.
std::string canonical_name(const SpeakerResolver& resolver, std::string_view name);

// After trimming: empty, "[未知]", "待确认", "[待确认]", "[画外音]", or "角色"/"人物" followed only
// by ASCII characters. Narrower than is_placeholder_or_not_a_line: "[未识别]" and "画外音" name
// someone here.
bool is_placeholder_speaker(std::string_view speaker);

}  // namespace velmora::pipeline
