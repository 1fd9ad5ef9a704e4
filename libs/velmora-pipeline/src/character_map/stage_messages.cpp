/*
 * Builds the prompts for assigning speakers to dialogue in two stages and turns the model's
 * replies back into data. Stage one lists known characters, sample lines and visual descriptions,
 * and its reply becomes a cleaned roster. Stage two takes a roster and one scene, asks who speaks
 * the unresolved lines, and its answer is matched against roster names and aliases. No state is
 * kept between calls, so the stage two parser must get the same scene rows and roster as the
 * prompt builder. Much of the malformed JSON input is skipped or given defaults instead of being
 * reported.
 */
#include "velmora/pipeline/character_map/stage_messages.hpp"

#include <charconv>
#include <deque>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "velmora/core/digest.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {

namespace {

// Stage one therefore quotes at most 15 * 3 = 45 sample lines, however many dialogue rows there
// are.
constexpr std::size_t kSpeakersShown = 15;
constexpr std::size_t kLinesPerSpeaker = 3;
constexpr std::size_t kVisualFragments = 30;
constexpr std::size_t kSceneVisualLines = 20;

std::vector<std::string> clean_names(const core::Json& object, std::string_view key) {
    std::vector<std::string> out;
    const auto* list = find_member(object, key);
    if (list == nullptr || !list->is_array()) return out;
    for (const auto& item : *list) {
        if (!item.is_string()) continue;
        const auto name = core::trim_unicode(item.get_ref<const std::string&>());
        if (!name.empty()) out.emplace_back(name);
    }
    return out;
}

// "text", or "raw_text" when the row has no "text" member at all.
const core::Json* line_text_member(const core::Json& row) {
    if (const auto* text = find_member(row, "text")) return text;
    return find_member(row, "raw_text");
}

// The presence of "text" decides, not its type: a row with a number in "text" and a filled
// "raw_text" gives an empty string, because there is no second lookup.
std::string line_text(const core::Json& row) {
    const auto* value = line_text_member(row);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string join(std::span<const std::string> parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += sep;
        out += parts[i];
    }
    return out;
}

// Counts characters, not bytes, so Chinese text is measured like ASCII. With a budget of 1000, a
// message of 2000 characters passes unchanged and one of 2001 is cut to 2000 with the marker added
// behind.
std::string cut_to_budget(std::string message, std::uint64_t budget) {
    // The estimate is characters / 2, so the budget allows twice as many characters.
    const std::size_t keep = static_cast<std::size_t>(budget) * 2;
    if (core::char_count(message) <= keep) return message;
    return core::truncate_chars(message, keep) + std::string(kPromptCutMarker);
}

core::Json fixed_roster_row(std::string_view key, std::string_view name, std::string_view type) {
    return core::Json{{"aliases", core::Json::array()}, {"appearance", ""},
                      {"canonical_name", std::string(name)}, {"confidence", 1.0},
                      {"speaker_key", std::string(key)}, {"speaker_type", std::string(type)}};
}

bool has_canonical_name(std::span<const core::Json> roster, std::string_view name) {
    for (const auto& row : roster)
        if (text_field(row, "canonical_name") == name) return true;
    return false;
}

}  // namespace

// Prints the shortest digits that read back as the same double, without an exponent: 0.7 gives
// "0.7" and 1.0 gives "1".
std::string plain_number(double value) {
    // Fixed notation can run long: the largest doubles need 309 digits and the smallest over 320
    // characters, so a buffer sized for ordinary numbers would make to_chars fail.
    char buf[512];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (res.ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, res.ptr);
}

std::string debug_list(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        out += core::quoted_literal(items[i]);
    }
    return out + "]";
}

std::string build_stage1_prompt(const BackfillInputs& inputs, std::span<const core::Json> roster) {
    std::vector<std::string> lines;
    lines.emplace_back("【初始候选角色表】");
    for (const auto& row : roster) {
        const auto* type = find_member(row, "speaker_type");
        if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "CHAR") continue;
        const auto aliases = clean_names(row, "aliases");
        lines.push_back(fmt::format("  - {} (aliases: {}, appearance: {}, confidence: {})",
                                    text_field(row, "canonical_name"), debug_list(aliases),
                                    text_field(row, "appearance"), plain_number(number_field(row, "confidence"))));
    }

    // The ordered map makes the prompt repeatable: speakers come out in byte order of their names,
    // so the same input picks the same 15.
    std::map<std::string, std::vector<std::string>> by_speaker;
    for (const auto& row : inputs.dialogues) {
        const std::string speaker = row_speaker(row);
        if (speaker == kUnresolvedSpeaker) continue;
        auto& entry = by_speaker[speaker];
        // Keeps the first three non-empty lines of a speaker in input order; rows without text do
        // not use up a place.
        if (entry.size() >= kLinesPerSpeaker) continue;
        const auto* text = line_text_member(row);
        if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty())
            entry.push_back(fmt::format("[{}]: {}", speaker, text->get_ref<const std::string&>()));
    }
    lines.emplace_back("\n【已确认 speaker 的代表性台词】");
    std::size_t shown = 0;
    for (const auto& [speaker, texts] : by_speaker) {
        if (shown++ == kSpeakersShown) break;
        for (const auto& text : texts) lines.push_back("  " + text);
    }

    lines.emplace_back("\n【视觉角色描述片段】");
    std::size_t fragments = 0;
    for (const auto& annotation : inputs.shot_annotations) {
        if (fragments == kVisualFragments) break;
        const auto names = clean_names(annotation, "characters");
        const auto* description = find_member(annotation, "visual_description");
        if (names.empty() || description == nullptr || !description->is_string() ||
            description->get_ref<const std::string&>().empty())
            continue;
        lines.push_back(fmt::format("  角色 {} - {}", debug_list(names), description->get_ref<const std::string&>()));
        ++fragments;
    }
    return join(lines, "\n");
}

// Normalises the reply into roster rows. A reply that is not an array returns the initial roster
// as it was, without the narrator and system rows added below; an empty array is accepted and
// yields just those two rows. Elements that are not objects or have a blank name are dropped,
// while repeated names are kept.
std::vector<core::Json> parse_stage1_roster(const core::Json& reply, std::span<const core::Json> initial_roster) {
    if (!reply.is_array()) return std::vector<core::Json>(initial_roster.begin(), initial_roster.end());
    std::vector<core::Json> roster;
    for (const auto& element : reply) {
        if (!element.is_object()) continue;
        const std::string name(core::trim_unicode(text_field(element, "canonical_name")));
        if (name.empty()) continue;
        core::Json aliases = core::Json::array();
        if (const auto* list = find_member(element, "aliases"); list != nullptr && list->is_array())
            for (const auto& alias : *list)
                if (alias.is_string() && !core::is_blank(alias.get_ref<const std::string&>())) aliases.push_back(alias);
        const auto* key = find_member(element, "speaker_key");
        const auto* type = find_member(element, "speaker_type");
        core::Json row = core::Json::object();
        row["aliases"] = std::move(aliases);
        row["appearance"] = text_field(element, "appearance");
        row["canonical_name"] = name;
        row["confidence"] = optional_number_field(element, "confidence").value_or(0.7);
        // The generated key uses the number of rows accepted so far, so dropped elements leave no
        // gap: if the first element is dropped and the second lacks a key, that one becomes
        // AUTO_000.
        row["speaker_key"] = key != nullptr && key->is_string() ? key->get<std::string>()
                                                                 : fmt::format("AUTO_{:03}", roster.size());
        row["speaker_type"] = type != nullptr && type->is_string() ? type->get<std::string>() : std::string("CHAR");
        roster.push_back(std::move(row));
    }
    // The stage two parser accepts these two names even without a roster row; adding them here
    // also puts them in the list of names the prompt offers. A row from the model with the same
    // name is kept and not doubled.
    if (!has_canonical_name(roster, kNarratorName)) roster.push_back(fixed_roster_row("AUTO_VO", kNarratorName, "VO"));
    if (!has_canonical_name(roster, kSystemVoiceName))
        roster.push_back(fixed_roster_row("AUTO_SYS", kSystemVoiceName, "SYSTEM"));
    return roster;
}

std::string prompt_sha256_hex(std::string_view text, std::size_t n) {
    std::string digest = core::sha256_hex(text);
    if (n < digest.size()) digest.resize(n);
    return digest;
}

std::vector<std::string> collect_roster_names(std::span<const core::Json> roster) {
    std::vector<std::string> names;
    for (const auto& row : roster) {
        const auto* name = find_member(row, "canonical_name");
        if (name != nullptr && name->is_string() && !name->get_ref<const std::string&>().empty())
            names.push_back(name->get<std::string>());
    }
    return names;
}

// Gives one entry per row, empty when the row has no text, so such a row still takes its place in
// the joined text that build_stage2_prompt hashes.
std::vector<std::string> collect_scene_texts(std::span<const core::Json> scene_rows) {
    std::vector<std::string> texts;
    texts.reserve(scene_rows.size());
    for (const auto& row : scene_rows) texts.push_back(line_text(row));
    return texts;
}

// Maps descriptions to shots, walks the scene rows once to build the visual and dialogue lines,
// then formats, cuts and hashes. The ids are gathered apart from the message, so unresolved_ids
// stays complete even when the text is shortened.
SceneSelectionRequest build_stage2_prompt(const BackfillInputs& inputs, std::span<const core::Json> roster,
                                          std::string_view scene_id, std::span<const core::Json> scene_rows,
                                          std::string_view fingerprint, std::uint64_t token_budget) {
    std::unordered_map<std::string, std::string> descriptions;
    for (const auto& annotation : inputs.shot_annotations) {
        const auto* shot = find_member(annotation, "shot_id");
        const auto* description = find_member(annotation, "visual_description");
        if (shot == nullptr || !shot->is_string() || shot->get_ref<const std::string&>().empty()) continue;
        if (description == nullptr || !description->is_string() || description->get_ref<const std::string&>().empty())
            continue;
        descriptions.insert_or_assign(shot->get<std::string>(), description->get<std::string>());
    }

    SceneSelectionRequest request;
    request.scene_id = std::string(scene_id);
    std::deque<std::string> visual;
    std::vector<std::string> dialogue;
    for (const auto& row : scene_rows) {
        const std::string shot = text_field(row, "shot_id");
        if (const auto found = descriptions.find(shot); found != descriptions.end()) {
            // One line is added per dialogue row, not per shot: three rows in one shot repeat its
            // description three times. Past 20 lines the oldest is dropped, so the end of the
            // scene is kept.
            visual.push_back(fmt::format("{}: {}", shot, found->second));
            if (visual.size() > kSceneVisualLines) visual.pop_front();
        }
        const std::string speaker = row_speaker(row);
        std::string label = speaker;
        if (speaker == kUnresolvedSpeaker) {
            const std::string id = text_field(row, "dialogue_id");
            request.unresolved_ids.push_back(id);
            // The model is asked about labels of this form, and parse_stage2_mappings looks the
            // answer up by the bare dialogue_id, so the prefix must not get into unresolved_ids.
            label = "UNKNOWN_" + id;
        }
        dialogue.push_back(fmt::format("{}: [{}]: \"{}\"", shot, label, line_text(row)));
    }
    const auto names = collect_roster_names(roster);
    const std::vector<std::string> visual_lines(visual.begin(), visual.end());
    std::string message = fmt::format(
        "【本剧 Roster】（你只能从这里选 speaker 名）\n[{}]\n\n【场景视觉描述】\n{}\n\n【场景对白】（按时间序）\n{}\n\n"
        "【任务】\n为每个 [UNKNOWN_<id>] 标记的对白，从 Roster 中选 speaker。\n需要回填的 dialogue_id 列表: {}\n",
        join(names, " | "), join(visual_lines, "\n"), join(dialogue, "\n"), debug_list(request.unresolved_ids));
    request.user_message = cut_to_budget(std::move(message), token_budget);

    const auto texts = collect_scene_texts(scene_rows);
    const std::string texts_digest = prompt_sha256_hex(join(texts, "\n"), 12);
    const std::string roster_digest =
        prompt_sha256_hex(core::to_json_compact(core::Json(std::vector<core::Json>(roster.begin(), roster.end()))), 12);
    // The key depends on the scene, the fingerprint, the uncut dialogue texts and the full roster
    // rows, so a changed alias or confidence, or a new row order, gives a different key.
    request.cache_key =
        prompt_sha256_hex(fmt::format("{}|{}|{}|{}", scene_id, roster_digest, fingerprint, texts_digest), 16);
    request.estimated_tokens = estimate_tokens(request.user_message);
    return request;
}

// Emits one mapping per unresolved row, in scene order, whatever the answer holds; ids that match
// no such row are ignored. A row the answer leaves out falls through the defaults: speaker
// unresolved, confidence 0.0 and no hallucination flag, because no foreign name was proposed.
std::vector<core::Json> parse_stage2_mappings(std::span<const core::Json> scene_rows,
                                              std::span<const core::Json> roster, const core::Json& answer) {
    std::vector<core::Json> out;
    for (const auto& row : scene_rows) {
        if (!is_unresolved_row(row)) continue;
        const std::string id = text_field(row, "dialogue_id");
        core::Json member = core::Json::object();
        if (const auto* found = find_member(answer, id); found != nullptr && found->is_object()) member = *found;

        const auto* proposed_value = find_member(member, "speaker");
        const std::string proposed = proposed_value != nullptr && proposed_value->is_string()
                                         ? std::string(core::trim_unicode(proposed_value->get_ref<const std::string&>()))
                                         : std::string(kUnresolvedSpeaker);
        std::optional<std::string> speaker;
        if (proposed == kNarratorName || proposed == kSystemVoiceName || proposed == kUnresolvedSpeaker) {
            speaker = proposed;
        } else {
            // The first match in roster order wins, and an alias is replaced by its canonical
            // name. The comparison is exact, so a difference in case makes the proposal unknown.
            for (const auto& entry : roster) {
                const std::string canonical = text_field(entry, "canonical_name");
                const auto aliases = clean_names(entry, "aliases");
                if (canonical == proposed || std::find(aliases.begin(), aliases.end(), proposed) != aliases.end()) {
                    speaker = canonical;
                    break;
                }
            }
        }
        const bool known = speaker.has_value();
        const auto* type = find_member(member, "speaker_type");
        const auto* evidence_type = find_member(member, "evidence_type");
        core::Json mapping = core::Json::object();
        // An unknown name also loses the model's confidence and speaker type: a stranger proposed
        // with 0.9 ends as 0.0 and UNRESOLVED with the flag set, while the evidence fields are
        // kept.
        mapping["confidence"] = known ? optional_number_field(member, "confidence").value_or(0.0) : 0.0;
        mapping["dialogue_id"] = id;
        mapping["evidence_text"] = text_field(member, "evidence_text");
        mapping["evidence_type"] = evidence_type != nullptr && evidence_type->is_string()
                                       ? evidence_type->get<std::string>()
                                       : std::string("context_inference");
        mapping["roster_hallucination"] = !known;
        mapping["speaker"] = known ? *speaker : std::string(kUnresolvedSpeaker);
        mapping["speaker_type"] =
            known && type != nullptr && type->is_string() ? type->get<std::string>() : std::string("UNRESOLVED");
        out.push_back(std::move(mapping));
    }
    return out;
}

}  // namespace velmora::pipeline
