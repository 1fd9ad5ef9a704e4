/*
 * Applies an alias plan to parsed JSON documents in place and returns how many entries changed.
 * Layer-3 roster rows that carry to one name are folded into a single row, speakers and character
 * lists take the canonical name, and visual descriptions go through the same free-text rewrite as
 * the script's action lines. The character map roster instead takes names and aliases straight
 * from the groups. The other rewrites share the caller's UsedAliases, which is handed to every
 * name lookup. Members that are absent or of the wrong type are skipped without an error.
 */
#include "velmora/pipeline/roster_carry/document_rewrites.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/roster_carry/script_rewrite.hpp"

namespace velmora::pipeline {

namespace {

using core::OrderedJson;

// Returns a pointer into the document, so assigning through it edits the caller's JSON. A
// non-object and a missing key both give null.
OrderedJson* member_of(OrderedJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A row that is no object, or has no string name, yields an empty string, so callers can compare
// names without checking types first.
std::string trimmed_name(const OrderedJson& row) {
    if (!row.is_object()) return {};
    auto it = row.find("canonical_name");
    if (it == row.end() || !it->is_string()) return {};
    return std::string(core::trim_unicode(it->get_ref<const std::string&>()));
}

// Unknown words and non-strings rank 0. merge_rows starts at 0 and needs a strictly higher rank,
// so such a value never replaces the one in the base row.
int confidence_rank(const OrderedJson& value) {
    if (!value.is_string()) return 0;
    const std::string_view t = core::trim_unicode(value.get_ref<const std::string&>());
    return t == "high" ? 3 : t == "mid" ? 2 : t == "low" ? 1 : 0;
}

template <class T>
void push_unique(std::vector<T>& list, T value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Folds rows that share one key into a copy of a base row. Needs at least one row, since it reads
// the front; the caller creates a key only together with its first row. Fields not handled below
// keep the base row's value.
OrderedJson merge_rows(const std::string& key, const std::vector<const OrderedJson*>& rows,
                       const std::set<std::string>& co_occurrence) {
    const OrderedJson* base = rows.front();
    // A row already under the canonical name is preferred as base, so its other fields survive;
    // otherwise the first row in document order serves.
    for (const OrderedJson* r : rows)
        if (trimmed_name(*r) == key) {
            base = r;
            break;
        }
    OrderedJson merged = base->is_object() ? *base : OrderedJson::object();

    std::vector<std::string> aliases;
    std::optional<std::string> role;
    const OrderedJson* confidence = nullptr;
    int best_rank = 0;
    std::vector<std::string> evidence;
    for (const OrderedJson* r : rows) {
        std::vector<std::string> candidates;
        // A row's own name becomes an alias once the row is filed under another name.
        if (std::string name = trimmed_name(*r); name != key) candidates.push_back(std::move(name));
        const OrderedJson* alias_value = nullptr;
        if (r->is_object())
            if (auto it = r->find("aliases"); it != r->end()) alias_value = &*it;
        for (auto& a : json_string_list(alias_value)) candidates.push_back(std::move(a));
        // The voice suffix is split off before the lookup, so a suffixed form of a removed
        // co-occurring name is kept out as well.
        for (auto& a : candidates)
            if (a != key && !co_occurrence.contains(split_voice_suffix(a).base)) push_unique(aliases, std::move(a));
        if (!r->is_object()) continue;
        // The first non-empty role in row order wins; later rows cannot override it.
        if (auto it = r->find("role"); !role && it != r->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            role = it->get<std::string>();
        // On equal ranks the earlier row stays. Rows with "mid", "high", "high" give the second
        // row's value.
        if (auto it = r->find("confidence"); it != r->end() && confidence_rank(*it) > best_rank) {
            best_rank = confidence_rank(*it);
            confidence = &*it;
        }
        if (auto it = r->find("evidence"); it != r->end() && it->is_string() && !core::is_blank(it->get_ref<const std::string&>()))
            push_unique(evidence, it->get<std::string>());
    }
    merged["canonical_name"] = key;
    merged["aliases"] = aliases;
    if (role) merged["role"] = *role;
    if (confidence) merged["confidence"] = *confidence;
    if (!evidence.empty()) merged["evidence"] = fmt::format("{}", fmt::join(evidence, "；"));
    return merged;
}

std::vector<std::string> string_items(const OrderedJson& array) {
    std::vector<std::string> out;
    for (const auto& item : array)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

// Returns the number of input rows that were merged or renamed: two rows folded into one add 2,
// and a lone row under an alias adds 1.
std::uint64_t carry_into_layer3_roster(OrderedJson& roster, const AliasPlan& plan, UsedAliases& used) {
    std::set<std::string> co_occurrence;
    // Collected over all groups, so a name removed from one group is kept out of the aliases of
    // every merged row.
    for (const auto& g : plan.groups) co_occurrence.insert(g.co_occurrence_removed.begin(), g.co_occurrence_removed.end());
    OrderedJson* characters = member_of(roster, "characters");
    if (!characters || !characters->is_array()) return 0;

    // The map sorts its keys, so this list remembers first appearance and keeps the output in
    // document order.
    std::vector<std::string> keys;
    std::map<std::string, std::vector<const OrderedJson*>> rows_of;
    for (const auto& row : *characters) {
        std::string name = trimmed_name(row);
        std::string key = carry_roster_name(plan, name, used).value_or(name);
        auto [it, fresh] = rows_of.try_emplace(key);
        if (fresh) keys.push_back(key);
        // These pointers refer to elements of the characters array, which therefore must not
        // change until the new array is complete.
        it->second.push_back(&row);
    }
    std::uint64_t count = 0;
    OrderedJson out = OrderedJson::array();
    for (const auto& key : keys) {
        const auto& rows = rows_of[key];
        // A lone row already under its key is copied whole, without being counted or having its
        // fields rebuilt.
        if (rows.size() == 1 && trimmed_name(*rows.front()) == key) {
            out.push_back(*rows.front());
            continue;
        }
        out.push_back(merge_rows(key, rows, co_occurrence));
        count += rows.size();
    }
    *characters = std::move(out);
    return count;
}

std::uint64_t carry_into_dialogue_resolved(std::vector<OrderedJson>& rows, const AliasPlan& plan, UsedAliases& used) {
    std::uint64_t count = 0;
    for (auto& row : rows) {
        OrderedJson* speaker = member_of(row, "speaker_resolved");
        if (!speaker || !speaker->is_string()) continue;
        auto carried = carry_roster_name(plan, speaker->get_ref<const std::string&>(), used);
        // A lookup may return the name already present; only a real change is written and counted.
        if (carried && *carried != speaker->get_ref<const std::string&>()) {
            *speaker = *carried;
            ++count;
        }
    }
    return count;
}

AnnotationCarryCounts carry_into_shot_annotations(std::vector<OrderedJson>& annotations, const AliasPlan& plan,
                                                  UsedAliases& used) {
    AnnotationCarryCounts counts;
    for (auto& annotation : annotations) {
        if (!annotation.is_object()) continue;
        if (OrderedJson* chars = member_of(annotation, "characters"); chars && chars->is_array()) {
            const std::vector<std::string> before = string_items(*chars);
            std::vector<std::string> after;
            // Two names that carry to the same one collapse: with B mapped to A, ["A", "B"]
            // becomes ["A"].
            for (const auto& name : before) push_unique(after, carry_roster_name(plan, name, used).value_or(name));
            // The comparison covers string items only. An unchanged list is not written back, so
            // it keeps its exact form.
            if (after != before) {
                *chars = after;
                ++counts.characters;
            }
        }
        if (OrderedJson* desc = member_of(annotation, "visual_description"); desc && desc->is_string()) {
            FreeTextOutcome outcome = carry_roster_into_free_text(desc->get_ref<const std::string&>(), plan, used);
            if (outcome.kind == FreeTextOutcome::Kind::Changed) {
                *desc = std::move(outcome.text);
                ++counts.visual_descriptions;
            } else if (outcome.kind == FreeTextOutcome::Kind::Unstable) {
                // The description itself stays as it was; only the counter records that a rewrite
                // was given up.
                ++counts.unstable_texts;
            }
        }
        if (OrderedJson* dialogue = member_of(annotation, "dialogue"); dialogue && dialogue->is_array()) {
            for (auto& entry : *dialogue) {
                OrderedJson* speaker = member_of(entry, "speaker");
                if (!speaker || !speaker->is_string()) continue;
                auto carried = carry_roster_name(plan, speaker->get_ref<const std::string&>(), used);
                if (carried && *carried != speaker->get_ref<const std::string&>()) {
                    *speaker = *carried;
                    ++counts.speakers;
                }
            }
        }
    }
    return counts;
}

// Looks rows up by the name the character map uses for a group, then writes the group's canonical
// name and alias list. Rows that match no group are left alone.
std::uint64_t carry_into_character_map_roster(OrderedJson& character_map, const std::vector<CanonicalGroup>& groups) {
    OrderedJson* roster = member_of(character_map, "roster");
    if (!roster || !roster->is_array()) return 0;
    std::map<std::string, const CanonicalGroup*> by_map_canonical;
    for (const auto& g : groups) by_map_canonical[g.character_map_canonical] = &g;
    std::uint64_t count = 0;
    for (auto& row : *roster) {
        if (!row.is_object()) continue;
        auto it = by_map_canonical.find(trimmed_name(row));
        if (it == by_map_canonical.end()) continue;
        const CanonicalGroup& g = *it->second;
        // Converted to JSON once, so the same value serves for the comparison and the assignment.
        // The comparison depends on alias order.
        const OrderedJson aliases = g.aliases;
        OrderedJson* current = member_of(row, "aliases");
        if (it->first == g.canonical && current && *current == aliases) continue;
        row["canonical_name"] = g.canonical;
        row["aliases"] = aliases;
        ++count;
    }
    return count;
}

}  // namespace velmora::pipeline
