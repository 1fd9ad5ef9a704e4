/*
 * Turns a parsed RefineScript into the JSON payloads and text of the refine steps.
 * build_roster_payload summarises the whole script, format_roster_display renders a roster as
 * text, and that text goes into the segment and appendix payloads as roster_display.
 * plan_refine_segments cuts the script into overlapping runs of scenes, which
 * build_segment_payload serialises one at a time. Segment bounds are inclusive zero-based indices
 * into script.lines, so a segment must be used with the script it was planned from.
 */
#include "velmora/pipeline/refine/payloads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "velmora/core/unicode.hpp"

namespace velmora::pipeline {
using core::Json;

namespace {

// The caps bound the payload size. What exceeds them is dropped without an error, while
// unresolved_count and appendix_count still report the full totals.
constexpr std::size_t kKnownCharactersMax = 120;
constexpr std::size_t kSelfReferencesMax = 30;
constexpr std::size_t kVocativesMax = 20;
constexpr std::size_t kVocativeTextMaxChars = 25;
constexpr std::size_t kUnresolvedSamplesMax = 80;
constexpr std::size_t kAppendixDialogueLinesMax = 500;

constexpr std::array<std::string_view, 15> kSelfReferenceWords = {
    "朕", "哀家", "本宫", "本相", "本丞相", "本王", "本侯", "本官", "本座", "老奴", "老身", "奴婢", "小的", "末将", "微臣"};
constexpr std::array<std::string_view, 17> kVocativeWords = {
    "陛下", "娘娘", "殿下", "王爷", "侯爷", "大人", "将军", "公子", "小姐",
    "夫人", "老爷", "师父", "师兄", "师姐", "姐姐", "妹妹", "哥哥"};
// Placeholders that may stand in a name field. They are compared after trimming and must match
// exactly to be left out of the known names.
constexpr std::array<std::string_view, 4> kNotANames = {"待确认", "[待确认]", "[未识别]", "[未知]"};
constexpr std::array<const char*, 4> kNameKeys = {"name", "canonical_name", "display_name", "speaker"};

void take_name(const Json& value, std::set<std::string>& names) {
    if (!value.is_string()) return;
    const std::string_view name = core::trim_unicode(value.get_ref<const std::string&>());
    if (!name.empty() && std::find(kNotANames.begin(), kNotANames.end(), name) == kNotANames.end())
        names.emplace(name);
}

// Walks the JSON to every depth, so the layout around the characters does not matter. Strings
// count only under a name key or inside an aliases array: {"cast":[{"name":"甲","aliases":["乙"]}]}
// yields 甲 and 乙, but not cast. The set removes names met twice.
void collect_known_names(const Json& value, std::set<std::string>& names) {
    if (value.is_array()) {
        for (const auto& element : value) collect_known_names(element, names);
        return;
    }
    if (!value.is_object()) return;
    for (const char* key : kNameKeys)
        if (const auto it = value.find(key); it != value.end()) take_name(*it, names);
    if (const auto aliases = value.find("aliases"); aliases != value.end() && aliases->is_array())
        for (const auto& alias : *aliases) take_name(alias, names);
    // Also descends into the members read above. Their strings are ignored on this second visit,
    // but a name key that holds an object is still searched.
    for (const auto& [_, member] : value.items()) collect_known_names(member, names);
}

Json speaker_distribution(const RefineScript& script) {
    std::map<std::string, std::size_t> counts;
    for (const auto& d : script.dialogue_lines)
        if (!is_unresolved_speaker(d.speaker)) ++counts[d.speaker];
    std::vector<std::pair<std::string, std::size_t>> items(counts.begin(), counts.end());
    // The map delivers speakers in byte order and the stable sort keeps that order among equal
    // counts, so the output is repeatable: A 2, B 5, C 2 becomes B, A, C.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::array();
    for (const auto& [speaker, count] : items) out.push_back(Json{{"count", count}, {"speaker", speaker}});
    return out;
}

Json self_references(const RefineScript& script) {
    Json out = Json::array();
    for (const auto& d : script.dialogue_lines) {
        if (out.size() >= kSelfReferencesMax) break;
        // The first match in the order of the word list wins, not the first in the text, and the
        // break keeps it to one entry per dialogue line. A line with both 本王 and 朕 is listed under
        // 朕.
        for (auto word : kSelfReferenceWords) {
            if (d.text.find(word) == std::string::npos) continue;
            // The line index is zero-based and padded to at least four digits, so index 7 prints
            // as L0007.
            out.push_back(fmt::format("L{:04} {}：{}", d.line_idx, word, d.text));
            break;
        }
    }
    return out;
}

Json vocatives(const RefineScript& script) {
    Json out = Json::array();
    for (const auto& d : script.dialogue_lines) {
        if (out.size() >= kVocativesMax) break;
        // The limit counts characters, not bytes, since a Chinese character takes three bytes in
        // UTF-8. Longer lines are skipped without using up the cap.
        if (core::char_count(d.text) > kVocativeTextMaxChars) continue;
        const bool has = std::any_of(kVocativeWords.begin(), kVocativeWords.end(),
                                     [&](std::string_view w) { return d.text.find(w) != std::string::npos; });
        if (has) out.push_back(fmt::format("L{:04} {}", d.line_idx, d.text));
    }
    return out;
}

Json scene_of(const RefineScript& script, std::size_t line_idx) {
    Json scene;  // null before the first heading
    for (const auto& h : script.scene_headings) {
        if (h.line_idx > line_idx) break;
        scene = h.text;
    }
    return scene;
}

Json unresolved_entry(const RefineDialogueLine& d) {
    return Json{{"line_idx", d.line_idx},
                {"speaker", d.speaker},
                {"text", d.text},
                {"context_before", d.context_before},
                {"context_after", d.context_after}};
}

// A missing member and one that is not a string both give an empty string, so callers need a
// single emptiness test.
std::string trimmed_string_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? std::string(core::trim_unicode(it->get_ref<const std::string&>()))
                                                 : std::string();
}

}  // namespace

std::string json_text_or_empty(const Json& value) { return core::to_json_pretty(value); }

Json build_roster_payload(const RefineScript& script, const std::optional<Json>& known_characters) {
    std::set<std::string> names;
    if (known_characters) collect_known_names(*known_characters, names);
    Json known = Json::array();
    for (const auto& name : names) {
        // The set is sorted by bytes, so when there are more than 120 names the ones that sort
        // first are kept, whatever their order in the input.
        if (known.size() >= kKnownCharactersMax) break;
        known.push_back(name);
    }
    Json samples = Json::array();
    for (std::size_t i = 0; i < script.unresolved.size() && i < kUnresolvedSamplesMax; ++i) {
        Json entry = unresolved_entry(script.unresolved[i]);
        // The scene is added here and not in unresolved_entry, because segment payloads share that
        // helper and carry their scenes in scene_labels instead.
        entry["scene"] = scene_of(script, script.unresolved[i].line_idx);
        samples.push_back(std::move(entry));
    }
    return Json{
        {"appendix_count", script.appendix.size()},
        {"known_characters", std::move(known)},
        {"self_references", self_references(script)},
        {"speaker_distribution", speaker_distribution(script)},
        {"unresolved_count", script.unresolved.size()},
        {"unresolved_samples", std::move(samples)},
        {"vocatives", vocatives(script)},
    };
}

// Writes one line per character, such as "- 甲（别名：乙、丙）：将军 [high]", leaving out the parts that are
// empty. Entries that are not objects or have no usable name are skipped.
std::string format_roster_display(const Json& roster) {
    std::string text;
    const Json* characters = nullptr;
    if (roster.is_object())
        if (const auto it = roster.find("characters"); it != roster.end() && it->is_array()) characters = &*it;
    if (characters) {
        for (const auto& c : *characters) {
            if (!c.is_object()) continue;
            std::string name;
            // The name member is consulted only when canonical_name is absent or not a string. A
            // blank canonical_name therefore skips the character.
            if (const auto it = c.find("canonical_name"); it != c.end() && it->is_string())
                name = trimmed_string_member(c, "canonical_name");
            else
                name = trimmed_string_member(c, "name");
            if (name.empty()) continue;
            std::vector<std::string> aliases;
            if (const auto it = c.find("aliases"); it != c.end() && it->is_array())
                for (const auto& a : *it)
                    if (a.is_string() && !core::is_blank(a.get_ref<const std::string&>()))
                        aliases.push_back(a.get<std::string>());
            const std::string role = trimmed_string_member(c, "role");
            const std::string confidence = trimmed_string_member(c, "confidence");

            text += "- " + name;
            if (!aliases.empty()) {
                text += "（别名：";
                for (std::size_t i = 0; i < aliases.size(); ++i) text += (i ? "、" : "") + aliases[i];
                text += "）";
            }
            if (!role.empty()) text += "：" + role;
            if (!confidence.empty()) text += " [" + confidence + "]";
            text += "\n";
        }
    }
    // When no character could be rendered, the roster JSON itself becomes the display text, so a
    // roster of another shape still reaches the payloads.
    if (core::is_blank(text)) return json_text_or_empty(roster);
    return text;
}

// Builds windows of up to max_scenes scenes, where neighbours share overlap scenes. Six scenes
// with max_scenes 3 and overlap 1 give the scenes 0-2, 2-4 and 4-5. An unresolved line in a shared
// scene appears in both segments, so a line_idx is not unique across segments.
std::vector<RefineSegment> plan_refine_segments(const RefineScript& script, std::size_t max_scenes,
                                                std::size_t overlap) {
    std::vector<RefineSegment> segments;
    if (script.lines.empty()) return segments;
    const std::size_t last_line = script.lines.size() - 1;
    const auto& headings = script.scene_headings;
    const auto unresolved_between = [&](std::size_t from, std::size_t to) {
        std::vector<RefineDialogueLine> out;
        for (const auto& d : script.unresolved)
            if (d.line_idx >= from && d.line_idx <= to) out.push_back(d);
        return out;
    };
    // Without headings there is nothing to cut at, so the whole script becomes one segment with no
    // scene labels.
    if (headings.empty()) {
        segments.push_back(RefineSegment{unresolved_between(0, last_line), {}, 0, last_line});
        return segments;
    }
    const std::size_t n = headings.size();
    // A scene ends on the line before the next heading, and the last one ends with the script.
    // Heading indices strictly increase, so the subtraction cannot wrap below zero.
    const auto scene_end = [&](std::size_t k) { return k + 1 < n ? headings[k + 1].line_idx - 1 : last_line; };
    // m is how many scenes a window holds beyond its first, so a max_scenes of 0 acts like 1.
    const std::size_t m = max_scenes == 0 ? 0 : max_scenes - 1;
    // Capping the overlap at m makes every window start at least one scene after the previous one,
    // without which the loop would not end. With max_scenes 4 and overlap 9, both m and v are 3
    // and the window moves by one scene.
    const std::size_t v = std::min(overlap, m);
    std::size_t e = 0;
    while (true) {
        const std::size_t j = std::min(e + m, n - 1);
        RefineSegment segment;
        segment.start_line = headings[e].line_idx;
        segment.end_line = scene_end(j);
        for (std::size_t k = e; k <= j; ++k) segment.scene_labels.push_back(headings[k].text);
        segment.unresolved = unresolved_between(segment.start_line, segment.end_line);
        segments.push_back(std::move(segment));
        // Stops as soon as the last scene is covered. Going on would add a window made up of
        // overlap scenes alone.
        if (j == n - 1) break;
        const std::size_t next = j + 1 >= v ? j + 1 - v : 0;
        e = next > e ? next : j + 1;
    }
    return segments;
}

std::optional<std::string> build_segment_payload(const RefineSegment& segment, const std::string& roster_display,
                                                 const RefineScript& script) {
    // An empty result tells the caller that this segment has no speaker to resolve, which is not
    // an error.
    if (segment.unresolved.empty()) return std::nullopt;
    Json raw = Json::array();
    // idx uses the same numbering as line_idx in the unresolved entries, so the two lists can be
    // matched. end_line is inclusive.
    for (std::size_t i = segment.start_line; i <= segment.end_line && i < script.lines.size(); ++i)
        raw.push_back(Json{{"idx", i}, {"text", script.lines[i]}});
    Json unresolved = Json::array();
    for (const auto& d : segment.unresolved) unresolved.push_back(unresolved_entry(d));
    return json_text_or_empty(Json{
        {"raw_lines", std::move(raw)},
        {"roster_display", roster_display},
        {"scene_labels", segment.scene_labels},
        {"unresolved", std::move(unresolved)},
    });
}

std::optional<std::string> build_appendix_payload(const std::map<std::string, std::string>& appendix,
                                                  const std::string& roster_display, const RefineScript& script) {
    if (appendix.empty()) return std::nullopt;
    Json items = Json::array();
    // Items follow the byte order of their identifiers, not their numbers, so shot_10 comes before
    // shot_2.
    for (const auto& [shot_id, text] : appendix) items.push_back(Json{{"shot_id", shot_id}, {"text", text}});
    Json lines = Json::array();
    // Takes the first 500 dialogue lines in script order, including those whose speaker is
    // unresolved.
    for (std::size_t i = 0; i < script.dialogue_lines.size() && i < kAppendixDialogueLinesMax; ++i) {
        const auto& d = script.dialogue_lines[i];
        lines.push_back(Json{{"line_idx", d.line_idx}, {"speaker", d.speaker}, {"text", d.text}});
    }
    return json_text_or_empty(Json{
        {"appendix", std::move(items)},
        {"dialogue_lines", std::move(lines)},
        {"roster_display", roster_display},
    });
}

}  // namespace velmora::pipeline
