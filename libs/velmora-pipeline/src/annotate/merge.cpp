/*
 * Fits model annotations back onto the shots of a batch when the two do not line up. One path
 * copies an answer given for a whole shot onto the pieces it was split into. The other builds one
 * degraded annotation per batch shot, keeping the input's dialogue text and taking only what can
 * be matched from the answer. Both rely on "_virtual_split_from", which links a piece to its
 * parent shot.
 */
#include "velmora/pipeline/annotate/merge.hpp"

#include <cmath>
#include <map>
#include <set>

#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/annotate/records.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {
namespace {

const core::Json* string_member(const core::Json& object, std::string_view key) {
    const core::Json* value = find_member(object, key);
    return value && value->is_string() ? value : nullptr;
}

struct Span {
    double start = 0;
    double end = 0;
};

// A line without an end becomes a zero-length span at its start, which can never have a positive
// overlap.
Span span_of(const core::Json& line) {
    const double start = number_field(line, "start");
    return {start, optional_number_field(line, "end").value_or(start)};
}

// Returns a reference into `object`, or to a static empty list so that the fallback outlives the
// call. Do not pass a temporary object.
const std::vector<core::Json>& array_or_empty(const core::Json& object, std::string_view key) {
    static const std::vector<core::Json> kEmpty;
    const core::Json* value = find_member(object, key);
    return value && value->is_array() ? value->get_ref<const core::Json::array_t&>() : kEmpty;
}

}  // namespace

// Takes the batch's shots and the model's annotations and returns the annotations with parent
// answers replaced by copies for the pieces. With pieces s1a and s1b of s1 and answers for s1 and
// s1a, the s1 answer becomes a copy for s1b and the s1a answer stays as it is.
std::vector<core::Json> spread_unsplit_answers(const std::vector<core::Json>& batch_shots,
                                               const std::vector<core::Json>& annotations) {
    std::map<std::string, std::vector<std::string>> pieces_of;
    std::set<std::string> batch_ids;
    for (const auto& shot : batch_shots) {
        if (const core::Json* parent = string_member(shot, "_virtual_split_from"))
            pieces_of[parent->get<std::string>()].push_back(text_field(shot, "shot_id"));
        if (const core::Json* id = string_member(shot, "shot_id")) batch_ids.insert(id->get<std::string>());
    }
    if (pieces_of.empty()) return annotations;

    std::set<std::string> annotated;
    for (const auto& annotation : annotations)
        if (const core::Json* id = string_member(annotation, "shot_id")) annotated.insert(id->get<std::string>());

    std::vector<core::Json> out;
    out.reserve(annotations.size());
    for (const auto& annotation : annotations) {
        const std::string id = text_field(annotation, "shot_id");
        const auto group = pieces_of.find(id);
        // An id that is itself a shot of this batch is kept, even if other shots name it as their
        // parent.
        if (group == pieces_of.end() || batch_ids.contains(id)) {
            out.push_back(annotation);
            continue;
        }
        for (const auto& piece : group->second) {
            // A piece's own answer takes precedence over the parent's. If every piece has one, the
            // parent's answer vanishes from the result.
            if (annotated.contains(piece)) continue;
            core::Json copy = annotation;
            copy["shot_id"] = piece;
            out.push_back(std::move(copy));
        }
    }
    return out;
}

// Returns a pointer into `entries`, or null when nothing overlaps. For a line at 10–12 s, entries
// at 9–10.5 and 10.5–13 overlap by 0.5 and 1.5, so the second is chosen.
const core::Json* best_overlap_entry(const core::Json& line, const std::vector<core::Json>& entries) {
    const Span target = span_of(line);
    const core::Json* best = nullptr;
    double best_overlap = 0;
    for (const auto& entry : entries) {
        const Span span = span_of(entry);
        // fmin/fmax prefer the other operand over a NaN.
        const double overlap = std::fmin(target.end, span.end) - std::fmax(target.start, span.start);
        // Starting from 0 with a strict comparison rejects spans that merely touch, and lets the
        // earlier entry win a tie.
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = &entry;
        }
    }
    return best;
}

// A null entry, a non-string speaker and a blank one all become the pending label, so the result
// is never blank as long as that label is not.
std::string speaker_or_pending(const core::Json* entry) {
    if (entry) {
        if (const core::Json* speaker = string_member(*entry, "speaker")) {
            const auto trimmed = core::trim_unicode(speaker->get_ref<const std::string&>());
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return std::string(kPendingSpeaker);
}

// Yields exactly one record per batch shot, in batch order, even when no annotation matches.
// Annotations for shots outside the batch are used only as a parent's answer.
std::vector<core::Json> build_degraded_annotations(const std::vector<core::Json>& batch_shots,
                                                   const std::vector<core::Json>& annotations) {
    // Holds pointers into `annotations`, which must stay unchanged during the call. For a repeated
    // shot id the last annotation wins.
    std::map<std::string, const core::Json*> by_shot;
    for (const auto& annotation : annotations)
        if (const core::Json* id = string_member(annotation, "shot_id")) by_shot[id->get<std::string>()] = &annotation;
    const core::Json absent;  // null: every lookup in it finds nothing

    std::vector<core::Json> out;
    out.reserve(batch_shots.size());
    for (const auto& shot : batch_shots) {
        const std::string id = text_field(shot, "shot_id");
        const core::Json* matched = nullptr;
        if (const auto it = by_shot.find(id); it != by_shot.end()) {
            matched = it->second;
        } else if (const core::Json* parent = string_member(shot, "_virtual_split_from")) {
            // A piece without its own answer borrows its parent's, so several pieces may share one
            // answer.
            if (const auto up = by_shot.find(parent->get<std::string>()); up != by_shot.end()) matched = up->second;
        }
        const core::Json& answer = matched ? *matched : absent;

        const auto& inputs = array_or_empty(shot, "dialogues");
        const auto& replies = array_or_empty(answer, "dialogue");
        std::map<std::string, const core::Json*> reply_by_id;
        for (const auto& reply : replies)
            if (const core::Json* rid = string_member(reply, "dialogue_id")) reply_by_id[rid->get<std::string>()] = &reply;

        core::Json lines = core::Json::array();
        // Picks the reply for each input line by dialogue id first, then by position if both lists
        // have the same length, then by time overlap. Position is only trusted on equal counts,
        // since one dropped reply would shift every later speaker.
        for (std::size_t j = 0; j < inputs.size(); ++j) {
            const std::string line_id = annotation_dialogue_id(id, j);
            const core::Json* reply = nullptr;
            if (const auto it = reply_by_id.find(line_id); it != reply_by_id.end()) reply = it->second;
            else if (replies.size() == inputs.size()) reply = &replies[j];
            else reply = best_overlap_entry(inputs[j], replies);
            // The text comes from the input line, never from the reply, so a model's rewording
            // cannot get in; the reply supplies only the speaker.
            lines.push_back(core::Json{
                {"dialogue_id", line_id},
                {"speaker", speaker_or_pending(reply)},
                {"text", text_field(inputs[j], "text")},
            });
        }

        const core::Json* characters = find_member(answer, "characters");
        core::Json degraded = {
            {"shot_id", id},
            {"characters", characters ? *characters : core::Json::array()},
            {"dialogue", std::move(lines)},
            {"_degraded", true},
        };
        // These fields are copied whatever their type and get the unannotated marker only when
        // absent, whereas the descriptive fields below go through text_field.
        for (const char* key : {"shot_type", "camera_movement", "scene_id", "scene_location"}) {
            const core::Json* value = find_member(answer, key);
            degraded[key] = value ? *value : core::Json(std::string(kUnannotated));
        }
        for (const char* key : {"visual_description", "emotion", "narrative_function"})
            degraded[key] = text_field(answer, key);
        out.push_back(std::move(degraded));
    }
    return out;
}

}  // namespace velmora::pipeline
