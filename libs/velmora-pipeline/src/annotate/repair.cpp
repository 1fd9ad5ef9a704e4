/*
 * Fills in scene, characters and speaker for shots whose lines are all brief commands, which say
 * too little to place them. repair_short_command_context walks the annotations in order and
 * carries the latest complete context forward, starting from the previous batch's annotations. A
 * shot is repaired only if it lacks both scene and characters and its source lines are all
 * commands. The inputs stay unchanged; repaired copies are marked with their source shot and
 * reason. The order of the annotations therefore decides which context is inherited.
 */
#include "velmora/pipeline/annotate/repair.hpp"

#include <array>
#include <map>

#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/annotate/records.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {
namespace {

// Compared with the whole line after whitespace is removed, so "快 走" matches while "走！" does not.
constexpr std::array<std::string_view, 7> kShortCommandLines = {"走", "撤", "上", "下", "跑", "走吧", "快走"};

std::string without_whitespace(std::string_view text) {
    std::u32string kept;
    for (const char32_t c : core::decode_utf8(text))
        if (!core::is_unicode_whitespace(c)) kept.push_back(c);
    return core::encode_utf8(kept);
}

}  // namespace

// Rejects blank text and the fixed markers that stand for a missing value. The text is trimmed
// before comparing, so padding does not make a marker look like a name.
bool is_usable_label(std::string_view text) {
    const auto trimmed = core::trim_unicode(text);
    return !trimmed.empty() && trimmed != kToConfirm && trimmed != kNotAnnotated && trimmed != kPendingSpeaker &&
           trimmed != kUnannotated;
}

// Returns the names trimmed and in their original order, with duplicates kept. A value that is not
// an array gives an empty list.
std::vector<std::string> usable_names(const core::Json& value) {
    std::vector<std::string> names;
    if (!value.is_array()) return names;
    for (const auto& item : value) {
        if (!item.is_string()) continue;
        const auto trimmed = core::trim_unicode(item.get_ref<const std::string&>());
        if (is_usable_label(trimmed)) names.emplace_back(trimmed);
    }
    return names;
}

bool is_unusable_speaker(std::string_view speaker, std::string_view line_text) {
    const auto trimmed = core::trim_unicode(speaker);
    if (trimmed.empty() || trimmed == kNotAnnotated || trimmed == kPendingSpeaker || trimmed == kUnannotated)
        return true;
    // A speaker that merely repeats the spoken line is no name. Whitespace is ignored on both
    // sides, so speaker "快 走" on line "快走" is rejected.
    return without_whitespace(speaker) == without_whitespace(line_text);
}

// Later lines overwrite earlier ones, so the result is the speaker closest to the next shot. An
// empty string means that no line had a usable one.
std::string last_usable_speaker(const core::Json& dialogue) {
    std::string last;
    if (!dialogue.is_array()) return last;
    for (const auto& line : dialogue) {
        std::string speaker = text_field(line, "speaker");
        if (!is_unusable_speaker(speaker, text_field(line, "text"))) last = std::move(speaker);
    }
    return last;
}

// Gives a context only when scene, at least one character and a speaker are all usable, since a
// repair copies all three. The location may be empty.
std::optional<SceneContext> scene_context_of(const core::Json& annotation) {
    const std::string scene_id = text_field(annotation, "scene_id");
    if (!is_usable_label(scene_id)) return std::nullopt;
    auto characters = usable_names(member_ref(annotation, "characters"));
    if (characters.empty()) return std::nullopt;
    auto speaker = last_usable_speaker(member_ref(annotation, "dialogue"));
    if (speaker.empty()) return std::nullopt;
    return SceneContext{text_field(annotation, "shot_id"), scene_id, text_field(annotation, "scene_location"),
                        std::move(characters), std::move(speaker)};
}

// Both must be missing. A shot with either a usable scene or a usable character is left as
// annotated.
bool lacks_scene_context(const core::Json& annotation) {
    if (is_usable_label(text_field(annotation, "scene_id"))) return false;
    return usable_names(member_ref(annotation, "characters")).empty();
}

// Looks at the source lines rather than the model's annotation. A single line that is no command,
// or has no text, disqualifies the shot, and so does an empty list.
bool is_short_command_shot(const core::Json& batch_shot) {
    const core::Json* lines = find_member(batch_shot, "dialogues");
    if (!lines || !lines->is_array() || lines->empty()) return false;
    for (const auto& line : *lines) {
        const core::Json* text = find_member(line, "text");
        if (!text || !text->is_string()) return false;
        const std::string bare = without_whitespace(text->get_ref<const std::string&>());
        bool command = false;
        for (const auto word : kShortCommandLines) command = command || bare == word;
        if (!command) return false;
    }
    return true;
}

ContextRepair repair_short_command_context(const std::vector<core::Json>& previous_annotations,
                                           const std::vector<core::Json>& batch_shots,
                                           const std::vector<core::Json>& annotations) {
    std::map<std::string, const core::Json*> shot_by_id;
    // Stores pointers into batch_shots, which must stay unchanged during the call. If an id occurs
    // twice, the later shot wins.
    for (const auto& shot : batch_shots) shot_by_id[text_field(shot, "shot_id")] = &shot;

    std::optional<SceneContext> context;
    // The whole list is scanned so that the last complete context remains, the one nearest to this
    // batch.
    for (const auto& annotation : previous_annotations)
        if (auto found = scene_context_of(annotation)) context = std::move(found);

    ContextRepair result;
    result.annotations.reserve(annotations.size());
    for (const auto& annotation : annotations) {
        // An annotation that is not an object becomes an empty one, which keeps the result the
        // same length as the input.
        core::Json copy = annotation.is_object() ? annotation : core::Json::object();
        const auto shot = shot_by_id.find(text_field(annotation, "shot_id"));
        if (context && lacks_scene_context(annotation) && shot != shot_by_id.end() &&
            is_short_command_shot(*shot->second)) {
            copy["scene_id"] = context->scene_id;
            // An unknown location does not overwrite what the shot already has.
            if (!context->scene_location.empty()) copy["scene_location"] = context->scene_location;
            copy["characters"] = context->characters;
            if (auto dialogue = copy.find("dialogue"); dialogue != copy.end() && dialogue->is_array()) {
                for (auto& line : *dialogue) {
                    // Speakers that are already usable are kept; only the gaps receive the
                    // inherited name and the evidence marker.
                    if (!line.is_object() || !is_unusable_speaker(text_field(line, "speaker"), text_field(line, "text")))
                        continue;
                    line["speaker"] = context->last_speaker;
                    line["speaker_evidence"] = std::string(kContextRepairEvidence);
                }
            }
            copy["_context_repaired"] = true;
            copy["_context_repair_source_shot_id"] = context->shot_id;
            copy["_context_repair_reason"] = std::string(kContextRepairReason);
            ++result.repaired;
        }
        // The repaired copy is examined, not the original, so context can pass along a chain: B is
        // filled from A, and C then names B as its source. If B still has no usable speaker, A's
        // context stays in force for C.
        if (auto passed_on = scene_context_of(copy)) context = std::move(passed_on);
        result.annotations.push_back(std::move(copy));
    }
    return result;
}

}  // namespace velmora::pipeline
