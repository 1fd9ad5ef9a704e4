/*
 * Decides which character names are aliases of one person and which name each group should carry.
 * plan_alias_groups takes rows from the character map roster, rejects those whose aliases clash or
 * chain, picks one canonical name per group from user entries, on-screen nameplates and dialogue
 * counts, and expels members that appear in one shot together. The result is a flat alias table
 * plus records of what was skipped and why. carry_roster_name then applies that table to a single
 * name, keeping a trailing voice mark and noting the alias as used.
 */
#include "velmora/pipeline/roster_carry/alias_plan.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/annotate/speaker_labels.hpp"

namespace velmora::pipeline {

namespace {

using core::OrderedJson;

// Returns a pointer into the object, so it is valid only while that object lives unchanged. Null
// means the key is absent or the value is not an object; a member that holds JSON null gives a
// non-null pointer.
const OrderedJson* member_of(const OrderedJson& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// Missing, non-string and blank values all come back as an empty string, so callers need only one
// emptiness check.
std::string trimmed_string_member(const OrderedJson& object, std::string_view key) {
    const OrderedJson* v = member_of(object, key);
    if (!v || !v->is_string()) return {};
    return std::string(core::trim_unicode(v->get_ref<const std::string&>()));
}

// Looks for both the full-width and the ASCII colon.
bool has_colon(std::string_view text) {
    return text.find("：") != std::string_view::npos || text.find(':') != std::string_view::npos;
}

// The last piece of the text between Unicode white space, the whole text when it has none.
std::string last_word(std::string_view text) {
    const std::u32string chars = core::decode_utf8(text);
    std::u32string last, current;
    for (char32_t c : chars) {
        if (core::is_unicode_whitespace(c)) {
            // The check for an empty piece makes runs of spaces and trailing spaces harmless: they
            // do not overwrite the last real word. The clear after the move is needed because a
            // moved-from string has no guaranteed content.
            if (!current.empty()) last = std::move(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) last = std::move(current);
    return core::encode_utf8(last);
}

// Keeps first-seen order, which a set would lose; the linear search suits short lists.
template <class T>
void push_unique(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

struct UserCharacter {
    std::string name;
    std::vector<std::string> aliases;
};

// Accepts an object with a characters array or a bare array. Entries with an empty or placeholder
// name are dropped, while their aliases are not filtered.
std::vector<UserCharacter> user_character_entries(const std::optional<OrderedJson>& table) {
    std::vector<UserCharacter> out;
    if (!table) return out;
    const OrderedJson* items = nullptr;
    if (const OrderedJson* chars = member_of(*table, "characters"); chars && chars->is_array())
        items = chars;
    else if (table->is_array())
        items = &*table;
    if (!items) return out;
    for (const auto& item : *items) {
        std::string name = trimmed_string_member(item, "name");
        if (name.empty() || is_placeholder_or_not_a_line(name)) continue;
        out.push_back({std::move(name), json_string_list(member_of(item, "aliases"))});
    }
    return out;
}

struct Candidate {
    std::string canonical;
    std::vector<std::string> aliases;
};

// The returned candidates have a non-empty canonical name and at least one alias; the aliases are
// unique and differ from the canonical name. The conflict check in plan_alias_groups relies on
// that uniqueness, as a repeated alias in one row would make the row clash with itself.
std::vector<Candidate> roster_candidates(const OrderedJson& character_map) {
    std::vector<Candidate> out;
    const OrderedJson* roster = member_of(character_map, "roster");
    if (!roster || !roster->is_array()) return out;
    for (const auto& row : *roster) {
        // Only a speaker_type that is a string other than CHAR excludes the row; a missing or
        // non-string type lets it through.
        if (const OrderedJson* type = member_of(row, "speaker_type"); type && type->is_string() && *type != "CHAR")
            continue;
        std::string canonical = trimmed_string_member(row, "canonical_name");
        if (canonical.empty() || is_placeholder_or_not_a_line(canonical)) continue;
        std::vector<std::string> aliases;
        for (auto& alias : json_string_list(member_of(row, "aliases")))
            if (alias != canonical && !is_placeholder_or_not_a_line(alias)) push_unique(aliases, alias);
        // Without an alias there is nothing to rename, so the row forms no candidate.
        if (aliases.empty()) continue;
        out.push_back({std::move(canonical), std::move(aliases)});
    }
    return out;
}

// Uses find because a lookup with [] would need a mutable map and insert zero entries.
std::uint64_t count_of(const std::map<std::string, std::uint64_t>& counts, const std::string& name) {
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

// chosen_by is a short label for the rule that decided, and ends up in the report through
// CanonicalGroup::to_json.
struct Choice {
    std::string canonical;
    std::string chosen_by;
};

// The rules run from strongest to weakest: a user entry, then a single nameplate, then the highest
// dialogue count, with ties going to the roster name. Members start with the roster name, which is
// therefore also first in line for the final fallback.
Choice choose_canonical(const Candidate& c, const std::vector<std::string>& members,
                        const std::vector<UserCharacter>& users, const std::set<std::string>& nameplates,
                        const std::map<std::string, std::uint64_t>& counts) {
    auto is_member = [&](const std::string& n) { return std::find(members.begin(), members.end(), n) != members.end(); };
    for (const auto& user : users) {
        // A user entry matches by its name or by one of its aliases, and the first match wins. The
        // result is the user's name even when only an alias matched, so it may be a name that is
        // not among the members.
        if (is_member(user.name) || std::any_of(user.aliases.begin(), user.aliases.end(), is_member))
            return {user.name, "user_characters"};
    }
    std::vector<std::string> plated;
    for (const auto& m : members)
        if (nameplates.contains(m)) plated.push_back(m);
    // A nameplate decides only when exactly one member has one; with none or several it cannot
    // tell the members apart, and the counts decide.
    if (plated.size() == 1) return {plated.front(), "on_screen_nameplate"};

    // Counts of 5, 5 and 2 leave the first two names in top; the roster name wins if it is one of
    // them, otherwise the earlier member does. When no member was ever counted, best is 0, all
    // members tie and the roster name is kept.
    std::uint64_t best = 0;
    for (const auto& m : members) best = std::max(best, count_of(counts, m));
    std::vector<std::string> top;
    for (const auto& m : members)
        if (count_of(counts, m) == best) top.push_back(m);
    if (top.size() == 1) return {top.front(), "dialogue_resolved_count"};
    if (std::find(top.begin(), top.end(), c.canonical) != top.end()) return {c.canonical, "tie_character_map"};
    return {top.front(), "dialogue_resolved_count"};
}

// Leaves member and shots empty for skips that concern the whole group; callers fill them in when
// a single member is rejected.
SkippedGroup skip(const std::string& canonical, std::string reason, std::string detail) {
    return {canonical, std::move(reason), std::move(detail), std::nullopt, {}};
}

}  // namespace

// Splits off a trailing OS or VO mark, in all upper or all lower case, together with the white
// space before it. "Driver OS" gives base "Driver" and suffix " OS", so base plus suffix restores
// the input exactly; without a mark the suffix is empty.
VoiceSplit split_voice_suffix(std::string_view name) {
    if (name.size() >= 2) {
        const std::string_view tail = name.substr(name.size() - 2);
        if (tail == "OS" || tail == "VO" || tail == "os" || tail == "vo") {
            std::string_view base = core::trim_unicode_end(name.substr(0, name.size() - 2));
            return {std::string(base), std::string(name.substr(base.size()))};
        }
    }
    return {std::string(name), {}};
}

bool starts_with_metadata_prefix(std::string_view name) {
    return std::any_of(contracts::METADATA_PREFIXES.begin(), contracts::METADATA_PREFIXES.end(),
                       [&](std::string_view p) { return name.starts_with(p); });
}

// Null, non-array values and non-string items yield nothing. Items are trimmed and blanks dropped,
// but duplicates stay, so callers that need unique names must remove them.
std::vector<std::string> json_string_list(const OrderedJson* value) {
    std::vector<std::string> out;
    if (!value || !value->is_array()) return out;
    for (const auto& item : *value) {
        if (!item.is_string()) continue;
        std::string_view t = core::trim_unicode(item.get_ref<const std::string&>());
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

// Changes none of its inputs. Clashes, counts and nameplates are gathered over the whole input
// first, because the verdict on one row can depend on rows that come after it.
AliasPlan plan_alias_groups(const OrderedJson& character_map, std::span<const OrderedJson> dialogue_rows,
                            std::span<const OrderedJson> shot_annotations,
                            const std::optional<OrderedJson>& user_characters) {
    AliasPlan plan;
    const std::vector<Candidate> candidates = roster_candidates(character_map);
    const std::vector<UserCharacter> users = user_character_entries(user_characters);

    std::set<std::string> canonical_set;
    for (const auto& c : candidates) canonical_set.insert(c.canonical);
    std::vector<bool> conflicting(candidates.size(), false);
    std::map<std::string, std::size_t> alias_owner;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        for (const auto& alias : candidates[i].aliases) {
            // emplace keeps the first owner, and each later claim marks both that owner and the
            // newcomer. If rows 0, 2 and 5 all list one alias, row 0 is marked with 2 and again
            // with 5, so all three are skipped.
            auto [it, fresh] = alias_owner.emplace(alias, i);
            if (!fresh) conflicting[i] = conflicting[it->second] = true;
        }
    }

    std::map<std::string, std::uint64_t> counts;
    for (const auto& row : dialogue_rows) {
        const OrderedJson* speaker = member_of(row, "speaker_resolved");
        if (!speaker || !speaker->is_string()) continue;
        // Counting by base name adds spoken and off-screen lines together: "Driver" twice and
        // "Driver OS" once give "Driver" a count of 3.
        ++counts[split_voice_suffix(core::trim_unicode(speaker->get_ref<const std::string&>())).base];
    }

    std::set<std::string> nameplates;
    for (const auto& shot : shot_annotations) {
        for (const auto& item : json_string_list(member_of(shot, "on_screen_text"))) {
            // Taking the last word strips a title in front of the name: "Captain Driver" yields
            // "Driver". A text without white space is used whole.
            std::string base = split_voice_suffix(last_word(item)).base;
            if (!base.empty() && !is_placeholder_or_not_a_line(base)) nameplates.insert(std::move(base));
        }
    }

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        if (conflicting[i]) {
            plan.skipped.push_back(skip(c.canonical, "alias_conflict", "同一别名映到两个正名（冲突）"));
            continue;
        }
        // An alias that heads another row would make a chain such as A to B and B to C, but
        // carry_roster_name does one lookup and would stop at B. Only the row holding that alias
        // is skipped here; the other row is judged on its own.
        auto chain = std::find_if(c.aliases.begin(), c.aliases.end(),
                                  [&](const std::string& a) { return canonical_set.contains(a); });
        if (chain != c.aliases.end()) {
            plan.skipped.push_back(
                skip(c.canonical, "alias_chain", fmt::format("别名「{}」同时是另一条的正名（链/环）", *chain)));
            continue;
        }
        // The roster name must come first, since member order settles the last ties in
        // choose_canonical and in the survivor key below.
        std::vector<std::string> members{c.canonical};
        members.insert(members.end(), c.aliases.begin(), c.aliases.end());

        CanonicalGroup group;
        group.character_map_canonical = c.canonical;
        for (const auto& m : members) group.counts[m] = count_of(counts, m);
        auto [canonical, chosen_by] = choose_canonical(c, members, users, nameplates, counts);
        // This check and the prefix check below look at the chosen name, not the roster name,
        // because the choice may come from an alias or the user table. Failing either one skips
        // the whole group.
        if (has_colon(canonical)) {
            plan.skipped.push_back(skip(c.canonical, "canonical_has_colon", fmt::format("正名「{}」含冒号", canonical)));
            continue;
        }
        if (starts_with_metadata_prefix(canonical)) {
            plan.skipped.push_back(
                skip(c.canonical, "canonical_metadata_prefix", fmt::format("正名「{}」以元数据前缀开头", canonical)));
            continue;
        }

        // Members seen together in one shot are two people: the strongest one stays.
        std::map<std::string, std::set<std::string>> removed_shots;
        for (const auto& shot : shot_annotations) {
            // Voice marks are removed before comparing, so a character listed as "Driver OS"
            // counts as present under "Driver".
            std::set<std::string> bases;
            if (const OrderedJson* chars = member_of(shot, "characters"); chars && chars->is_array())
                for (const auto& item : *chars)
                    if (item.is_string())
                        bases.insert(split_voice_suffix(core::trim_unicode(item.get_ref<const std::string&>())).base);
            std::vector<std::size_t> present;
            for (std::size_t m = 0; m < members.size(); ++m)
                if (bases.contains(members[m])) present.push_back(m);
            if (present.size() < 2) continue;
            const OrderedJson* id = member_of(shot, "shot_id");
            const std::string shot_id = id && id->is_string() ? id->get<std::string>() : std::string();
            // Smaller keys win. false sorts before true, so the chosen name comes first;
            // complementing the count turns larger counts into smaller values, so 7 lines beat 3;
            // then the roster name and finally the position decide. The position makes every key
            // distinct.
            auto key = [&](std::size_t m) {
                return std::make_tuple(members[m] != canonical, ~count_of(counts, members[m]),
                                       members[m] != c.canonical, m);
            };
            const std::size_t survivor =
                *std::min_element(present.begin(), present.end(), [&](auto a, auto b) { return key(a) < key(b); });
            // One shared shot is enough to put a member out of the group, even if it survives in
            // others. The chosen name has the smallest key wherever it is present, so it is never
            // put out.
            for (std::size_t m : present)
                if (m != survivor) removed_shots[members[m]].insert(shot_id);
        }

        // kept_names collects the names that stay in use as they are: the chosen one here, and
        // below the members that were expelled or refused.
        plan.kept_names.insert(canonical);
        for (const auto& m : members) {
            auto it = removed_shots.find(m);
            if (it == removed_shots.end() || std::find(group.co_occurrence_removed.begin(),
                                                       group.co_occurrence_removed.end(), m) !=
                                                 group.co_occurrence_removed.end())
                continue;
            group.co_occurrence_removed.push_back(m);
            plan.kept_names.insert(m);
            // The set has already sorted the shot ids and removed duplicates.
            std::vector<std::string> shots(it->second.begin(), it->second.end());
            SkippedGroup record = skip(c.canonical, "co_occurrence",
                                       fmt::format("「{}」与本组其他成员同镜出现（{}），判为两个人，逐出本组", m,
                                                   fmt::join(shots, "、")));
            record.member = m;
            record.shots = std::move(shots);
            plan.skipped.push_back(std::move(record));
        }
        for (const auto& m : members) {
            // Members expelled for sharing a shot are passed over, so one member does not get a
            // record for both reasons.
            if (m == canonical || removed_shots.contains(m) || !has_colon(m)) continue;
            plan.kept_names.insert(m);
            SkippedGroup record =
                skip(c.canonical, "alias_has_colon", fmt::format("别名「{}」含冒号，改写后会被当成台词行，拒收", m));
            record.member = m;
            plan.skipped.push_back(std::move(record));
        }
        // The roster name itself becomes an alias when another member was chosen: roster name
        // "Uncle" with alias "Driver" and "Driver" chosen leaves "Uncle" as the alias to rewrite.
        for (const auto& m : members)
            if (m != canonical && !removed_shots.contains(m) && !has_colon(m)) push_unique(group.aliases, m);
        // If no alias is left the group is dropped, but the kept names and skip records added
        // above stay in the plan.
        if (group.aliases.empty()) continue;
        std::sort(group.aliases.begin(), group.aliases.end());
        for (const auto& alias : group.aliases) plan.alias_to_canonical[alias] = canonical;
        // canonical is moved only here because the alias table loop above still copies from it.
        group.canonical = std::move(canonical);
        group.chosen_by = std::move(chosen_by);
        plan.groups.push_back(std::move(group));
    }
    return plan;
}

// Returns nullopt for a name that is not an alias, which tells the caller to leave it alone. With
// "Uncle" mapped to "Driver", " Uncle OS" becomes "Driver OS" and "Uncle" is added to used; outer
// white space is not restored.
std::optional<std::string> carry_roster_name(const AliasPlan& plan, std::string_view name, UsedAliases& used) {
    VoiceSplit split = split_voice_suffix(core::trim_unicode(name));
    auto it = plan.alias_to_canonical.find(split.base);
    if (it == plan.alias_to_canonical.end()) return std::nullopt;
    used.insert(split.base);
    return it->second + split.suffix;
}

core::OrderedJson CanonicalGroup::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["canonical"] = canonical;
    out["aliases"] = aliases;
    out["character_map_canonical"] = character_map_canonical;
    out["chosen_by"] = chosen_by;
    OrderedJson c = OrderedJson::object();
    for (const auto& [name, n] : counts) c[name] = n;
    out["counts"] = std::move(c);
    // Written only when members were expelled, so readers must treat a missing key as none.
    if (!co_occurrence_removed.empty()) out["co_occurrence_removed"] = co_occurrence_removed;
    return out;
}

core::OrderedJson SkippedGroup::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["canonical_name"] = canonical_name;
    out["reason"] = reason;
    out["detail"] = detail;
    // member and shots appear only in records about a single member; a record for a whole group
    // has neither key.
    if (member) out["member"] = *member;
    if (!shots.empty()) out["shots"] = shots;
    return out;
}

}  // namespace velmora::pipeline
