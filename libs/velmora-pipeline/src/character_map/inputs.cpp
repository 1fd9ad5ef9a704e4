/*
 * Gathers the data that the character backfill works on and derives from it the narration ratio,
 * the scene groups and the first roster. load_backfill_inputs comes first and adds text and times
 * from the shot annotations to the dialogue rows, which narration_ratio later needs. The
 * annotations and the dialogue rows are required, while the structured data files may be absent.
 * All code here reads a row's speaker through row_speaker, so it agrees on what unresolved means.
 */
#include "velmora/pipeline/character_map/inputs.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/character_map/document.hpp"
#include "velmora/pipeline/common/dialogue_index.hpp"
#include "velmora/pipeline/common/json_fields.hpp"
#include "velmora/pipeline/common/stage_io.hpp"
#include "velmora/pipeline/speaker_resolver/resolved_dialogue.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

// Any failure gives an empty list, so a missing file and a malformed one look the same to the
// caller.
std::vector<core::Json> optional_list(const fs::path& path) {
    auto list = read_json_list(path);
    return list ? std::move(*list) : std::vector<core::Json>{};
}

// Name lists: string elements, trimmed, empty ones dropped, order kept.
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

// The first key wins if it holds a number, zero included; otherwise the second is tried. With a
// text under "start" and 1.5 under "start_s", the result is 1.5.
const core::Json* first_number(const core::Json& line, std::string_view a, std::string_view b) {
    for (auto key : {a, b})
        if (const auto* v = find_member(line, key); v != nullptr && v->is_number()) return v;
    return nullptr;
}

// The resolved rows carry no text or times; take them from the annotation line of the same id.
void join_annotation_lines(std::vector<core::Json>& dialogues, const std::vector<core::Json>& annotations) {
    // The pointers refer into annotations, which must not change while the rows are filled in.
    std::unordered_map<std::string, const core::Json*> lines;
    for (const auto& annotation : annotations) {
        const auto* dialogue = find_member(annotation, "dialogue");
        if (dialogue == nullptr || !dialogue->is_array()) continue;
        const std::string shot_id(core::trim_unicode(text_field(annotation, "shot_id")));
        // The index counts all entries, including the skipped ones that are not objects, because
        // it is passed to resolved_dialogue_id as the position of the line in its shot.
        for (std::size_t i = 0; i < dialogue->size(); ++i) {
            const auto& line = (*dialogue)[i];
            if (!line.is_object()) continue;
            lines.insert_or_assign(resolved_dialogue_id(line, shot_id, i), &line);
        }
    }
    for (auto& row : dialogues) {
        if (!row.is_object()) continue;
        const auto* id = find_member(row, "dialogue_id");
        if (id == nullptr || !id->is_string()) continue;
        const auto found = lines.find(id->get<std::string>());
        if (found == lines.end()) continue;
        const core::Json& line = *found->second;
        // Fields are only added, never replaced. The test is for the key, so a row that has "text"
        // with a null value keeps the null.
        if (!row.contains("text"))
            if (const auto* text = find_member(line, "text"); text != nullptr && text->is_string()) row["text"] = *text;
        if (!row.contains("start"))
            if (const auto* start = first_number(line, "start", "start_s")) row["start"] = *start;
        if (!row.contains("end"))
            if (const auto* end = first_number(line, "end", "end_s")) row["end"] = *end;
    }
}

// Gives all roster entries the same set of fields, whichever source they come from.
core::Json roster_row(std::string key, std::string name, core::Json aliases, std::string_view type,
                      std::string appearance, double confidence) {
    core::Json row = core::Json::object();
    row["speaker_key"] = std::move(key);
    row["canonical_name"] = std::move(name);
    row["aliases"] = std::move(aliases);
    row["speaker_type"] = std::string(type);
    row["appearance"] = std::move(appearance);
    row["confidence"] = confidence;
    return row;
}

}  // namespace

// A missing or non-string speaker counts as unresolved and a string is trimmed. Other placeholders
// are not translated: "[未知]" is returned as it stands and is treated as a known speaker.
std::string row_speaker(const core::Json& row) {
    const auto* value = find_member(row, "speaker_resolved");
    if (value == nullptr || !value->is_string()) return std::string(kUnresolvedSpeaker);
    return std::string(core::trim_unicode(value->get_ref<const std::string&>()));
}

bool is_unresolved_row(const core::Json& row) { return row_speaker(row) == kUnresolvedSpeaker; }

// Fails only if the annotations or the resolved rows cannot be read. The other files leave their
// lists empty, and callers have to cope with that.
core::Result<BackfillInputs> load_backfill_inputs(const fs::path& work_dir) {
    BackfillInputs inputs;
    inputs.work_dir = work_dir;
    auto annotations = read_json_list(work_dir / "shot_annotations.json");
    if (!annotations) return core::fail(annotations.error());
    inputs.shot_annotations = std::move(*annotations);
    auto dialogues = read_json_list(work_dir / kDialogueResolvedFile);
    if (!dialogues) return core::fail(dialogues.error());
    inputs.dialogues = std::move(*dialogues);
    // Works on rows already stored in inputs and needs both lists loaded. Without it, rows that
    // carry no times would contribute no duration to narration_ratio.
    join_annotation_lines(inputs.dialogues, inputs.shot_annotations);
    inputs.sentences = optional_list(work_dir / "structured_data" / "sentences.json");
    inputs.scene_states = optional_list(work_dir / "structured_data" / "scene_state.json");
    if (auto doc = core::read_json_checked(work_dir / "structured_data" / "characters.json")) {
        const auto* list = find_member(*doc, "characters");
        if (list != nullptr && list->is_array()) inputs.characters.assign(list->begin(), list->end());
    }
    // False also when the file exists but its list is empty, missing or unreadable; it tells
    // whether there are entries to use.
    inputs.characters_json_present = !inputs.characters.empty();
    return inputs;
}

// Returns the share of the total speaking time held by the one resolved speaker with the most
// time, whoever that is. With 60 seconds for one speaker, 20 for another and 20 unresolved, the
// result is 0.6.
double BackfillInputs::narration_ratio() const {
    double total = 0.0;
    std::map<std::string, double> per_speaker;
    for (const auto& row : dialogues) {
        const auto start = optional_number_field(row, "start").value_or(0.0);
        // A missing end falls back to the start, so the row has no duration instead of a made-up
        // one.
        const auto end = optional_number_field(row, "end").value_or(start);
        // An end before the start counts as zero, so one bad row cannot reduce the total.
        const double duration = end - start > 0.0 ? end - start : 0.0;
        total += duration;
        const std::string speaker = row_speaker(row);
        // The time was already added to the total, so unresolved speech lowers the ratio but
        // cannot be the leading speaker.
        if (speaker.empty() || speaker == kUnresolvedSpeaker) continue;
        per_speaker[speaker] += duration;
    }
    // Rows without usable times add up to zero, and dividing by that would not give a number.
    if (total <= std::numeric_limits<double>::epsilon()) return 0.0;
    double best = 0.0;
    for (const auto& [name, seconds] : per_speaker) best = std::max(best, seconds);
    return best / total;
}

// Copies the rows and keeps their input order within each scene. A scene that stays keeps its
// resolved rows too, next to the unresolved ones.
SceneGroups group_dialogues_by_scene(const BackfillInputs& inputs) {
    SceneGroups groups;
    for (const auto& row : inputs.dialogues) groups[text_field(row, "scene_id")].push_back(row);
    // Filtering waits until all rows are grouped, because an unresolved row may be the last one of
    // its scene.
    std::erase_if(groups, [](const auto& group) { return !scene_has_unresolved_row(group); });
    return groups;
}

// Collects speakers from three sources, the most detailed first. The first mention of a name
// decides its entry, and the default confidence falls from 0.8 to 0.6 to 0.5 along the way.
std::vector<core::Json> build_initial_roster(const BackfillInputs& inputs) {
    std::vector<core::Json> roster;
    std::set<std::string> taken;
    // Uses the size before the new entry is added, so numbering starts at CHAR_000 and skipped
    // names leave no gaps; the third entry is CHAR_002.
    const auto next_key = [&roster] { return fmt::format("CHAR_{:03}", roster.size()); };

    for (const auto& entry : inputs.characters) {
        const std::string name(core::trim_unicode(text_field(entry, "name")));
        if (name.empty() || taken.contains(name)) continue;
        const auto aliases = clean_names(entry, "aliases");
        taken.insert(name);
        // Aliases are reserved as well, so a later mention of a character under an alias does not
        // create a second entry.
        taken.insert(aliases.begin(), aliases.end());
        const auto* appearance = find_member(entry, "appearance");
        roster.push_back(roster_row(next_key(), name, aliases, "CHAR",
                                    appearance != nullptr && appearance->is_string() ? appearance->get<std::string>() : "",
                                    optional_number_field(entry, "confidence").value_or(0.8)));
    }
    const auto add_names = [&](const std::vector<core::Json>& docs, std::string_view key, double confidence) {
        for (const auto& doc : docs)
            for (const auto& name : clean_names(doc, key)) {
                // The lists may contain the unresolved marker, which must not become a character.
                if (name == kUnresolvedSpeaker || taken.contains(name)) continue;
                taken.insert(name);
                roster.push_back(roster_row(next_key(), name, core::Json::array(), "CHAR", "", confidence));
            }
    };
    // The order matters: a name found in both lists gets 0.6 from here, and the second call then
    // skips it.
    add_names(inputs.scene_states, "characters_seen", 0.6);
    add_names(inputs.shot_annotations, "characters", 0.5);
    // The two voices are added last and without a look at taken, so they are in every roster, even
    // an otherwise empty one, and do not use up a CHAR number.
    roster.push_back(roster_row("AUTO_VO", std::string(kNarratorName), core::Json::array(), "VO", "", 1.0));
    roster.push_back(roster_row("AUTO_SYS", std::string(kSystemVoiceName), core::Json::array(), "SYSTEM", "", 1.0));
    return roster;
}

// Assumes two characters per token, rounded down, with a minimum of 1: seven characters give 3,
// and an empty text gives 1.
std::uint64_t estimate_tokens(std::string_view text) { return std::max<std::uint64_t>(1, core::char_count(text) / 2); }

}  // namespace velmora::pipeline
