/*
 * Builds the script of one run, meaning its spoken lines with their speakers and the cast with
 * line counts, out of JSON documents in the run's work folder. A lookup by task id finds the run
 * in the history and passes its folder on to the builder. The lines are finished before the cast,
 * because the counts are taken from the resolved speakers. Each document is read on its own and an
 * unreadable one counts as absent, so a partly filled folder still gives a view. No state is kept
 * between calls, and the work folder is not written to.
 */
#include "velmora/desktop/tasks/script_view.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>

#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::desktop {

using core::Json;
using core::OrderedJson;

namespace {

// There is no default case, so compilers that check switches over enums can report an enumerator
// that was added but not handled. The return after the switch serves a value outside the enum.
std::string_view availability_name(ScriptAvailability a) {
    switch (a) {
        case ScriptAvailability::Ready: return "ready";
        case ScriptAvailability::NotCompleted: return "notCompleted";
        case ScriptAvailability::MissingArtifacts: return "missingArtifacts";
    }
    return "missingArtifacts";
}

std::string_view attribution_name(LineAttribution a) {
    switch (a) {
        case LineAttribution::Named: return "named";
        case LineAttribution::Unknown: return "unknown";
        case LineAttribution::Review: return "review";
    }
    return "unknown";
}

// A key that should hold text but holds anything else reads as empty.
std::string text_at(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(std::string(key));
    if (it == obj.end() || !it->is_string()) return {};
    // Trimming here makes a value of nothing but spaces read as empty, so callers need a single
    // empty() test.
    return std::string(core::trim_unicode(it->get_ref<const std::string&>()));
}

// The pointer leads into obj, so it is valid only while that document lives unchanged. Null covers
// a missing key, a value that is not an array and an obj that is not an object.
const Json* list_at(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(std::string(key));
    return it != obj.end() && it->is_array() ? &*it : nullptr;
}

ScriptView answer(TaskQueryState state, ScriptAvailability availability) { return {state, availability, {}, {}}; }

// The map holds pointers into the array, so the resolved document must outlive it;
// build_script_view keeps both as locals of one call. Records without a usable id are left out,
// since no line could refer to them.
std::map<std::string, const Json*> resolved_by_id(const std::optional<Json>& resolved) {
    std::map<std::string, const Json*> out;
    if (!resolved || !resolved->is_array()) return out;
    for (const auto& record : *resolved) {
        auto id = text_at(record, "dialogue_id");
        if (!id.empty()) out[std::move(id)] = &record;  // a later repeat wins
    }
    return out;
}

// Lines keep the order of the shots and of the dialogue inside each shot. The speaker comes from
// the resolved record, else from the line itself, else it is kPendingSpeaker. For example, a line
// by "Man" whose record says "Anna" comes out as "Anna", but stays "Man" when the record's
// speaker_resolved is blank.
std::vector<ScriptDialogue> collect_lines(const std::optional<Json>& annotations,
                                          const std::map<std::string, const Json*>& resolved) {
    std::vector<ScriptDialogue> lines;
    if (!annotations || !annotations->is_array()) return lines;
    for (const auto& shot : *annotations) {
        const Json* dialogue = list_at(shot, "dialogue");
        if (!dialogue) continue;
        const std::string shot_id = text_at(shot, "shot_id");
        for (const auto& line : *dialogue) {
            // Tested before each line is taken, so the result holds at most kScriptLineLimit lines
            // and reaching the limit cuts the script short without failing. Lines with blank text
            // are skipped below and use up no place.
            if (lines.size() >= kScriptLineLimit) return lines;
            ScriptDialogue d;
            d.text = text_at(line, "text");
            if (d.text.empty()) continue;
            d.dialogue_id = text_at(line, "dialogue_id");
            d.shot_id = shot_id;
            const Json* record = nullptr;
            if (!d.dialogue_id.empty())
                if (const auto it = resolved.find(d.dialogue_id); it != resolved.end()) record = it->second;
            if (record) d.speaker = text_at(*record, "speaker_resolved");
            if (d.speaker.empty()) d.speaker = text_at(line, "speaker");
            if (d.speaker.empty()) d.speaker = kPendingSpeaker;
            // Only the JSON boolean true asks for review; the string "true" or the number 1 does
            // not. The contains test has to come first, because operator[] on a const object must
            // not be given a missing key.
            const bool review = record && record->is_object() && record->contains("needs_review") &&
                                (*record)["needs_review"] == Json(true);
            // Review is tested first, so a flagged line is marked Review even when its speaker is
            // a placeholder.
            d.attribution = review                              ? LineAttribution::Review
                            : is_placeholder_speaker(d.speaker) ? LineAttribution::Unknown
                                                                : LineAttribution::Named;
            lines.push_back(std::move(d));
        }
    }
    return lines;
}

// Entries without a real name are dropped, and of several entries with the same name the first
// wins. Aliases are not merged: "Anna" with alias "Ann" followed by "Anna" with alias "Annie"
// gives one candidate whose only alias is "Ann". A null list gives an empty result.
template <class NameOf>
std::vector<CastCandidate> candidates_of(const Json* list, NameOf name_of) {
    std::vector<CastCandidate> out;
    if (!list) return out;
    for (const auto& entry : *list) {
        CastCandidate c;
        c.name = name_of(entry);
        if (is_placeholder_speaker(c.name)) continue;
        if (std::any_of(out.begin(), out.end(), [&](const CastCandidate& o) { return o.name == c.name; })) continue;
        if (const Json* aliases = list_at(entry, "aliases")) {
            for (const auto& item : *aliases) {
                std::string alias =
                    item.is_string() ? std::string(core::trim_unicode(item.get_ref<const std::string&>())) : "";
                // An item that is not a string became empty text above, which counts as a
                // placeholder, so it is dropped here as well.
                if (is_placeholder_speaker(alias) || alias == c.name) continue;
                if (std::find(c.aliases.begin(), c.aliases.end(), alias) != c.aliases.end()) continue;
                c.aliases.push_back(std::move(alias));
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

// The roster pass writes its list under "characters" (canonical_name, else name); "roster" is
// read first for documents that have it.
std::vector<CastCandidate> layer3_candidates(const std::optional<Json>& layer3) {
    if (!layer3) return {};
    // An array under "roster" settles the result even when it is empty; "characters" is then not
    // tried.
    if (const Json* roster = list_at(*layer3, "roster"))
        return candidates_of(roster, [](const Json& e) { return text_at(e, "canonical_name"); });
    return candidates_of(list_at(*layer3, "characters"), [](const Json& e) {
        auto name = text_at(e, "canonical_name");
        return name.empty() ? text_at(e, "name") : name;
    });
}

// Names must match the speaker exactly, including case. A line adds at most one to the count of a
// name set, but a name or alias shared by two cast members counts for both.
std::uint32_t count_lines(const std::vector<ScriptDialogue>& lines, const std::set<std::string>& names) {
    return static_cast<std::uint32_t>(
        std::count_if(lines.begin(), lines.end(), [&](const ScriptDialogue& d) { return names.contains(d.speaker); }));
}

}  // namespace

// Both lists are written even when empty, so a reader finds arrays under "characters" and
// "dialogues" whatever the state is.
OrderedJson to_json(const ScriptView& view) {
    OrderedJson j = OrderedJson::object();
    j["state"] = task_query_state_name(view.state);
    j["availability"] = availability_name(view.availability);
    j["characters"] = OrderedJson::array();
    for (const auto& c : view.characters) {
        OrderedJson cj = OrderedJson::object();
        cj["name"] = c.name;
        cj["aliases"] = c.aliases;
        cj["lineCount"] = c.line_count;
        j["characters"].push_back(std::move(cj));
    }
    j["dialogues"] = OrderedJson::array();
    for (const auto& d : view.dialogues) {
        OrderedJson dj = OrderedJson::object();
        dj["dialogueId"] = d.dialogue_id;
        dj["speaker"] = d.speaker;
        dj["text"] = d.text;
        dj["attribution"] = attribution_name(d.attribution);
        dj["shotId"] = d.shot_id;
        j["dialogues"].push_back(std::move(dj));
    }
    return j;
}

// Empty text counts as a placeholder too. The markers must match the whole trimmed text, so "待确认A"
// is an ordinary name. Cast names, aliases and line speakers all go through this one test, which
// keeps the lists consistent with each other.
bool is_placeholder_speaker(std::string_view speaker) {
    const auto t = core::trim_unicode(speaker);
    return t.empty() || t == "[待确认]" || t == "待确认" || t == "[未知]" || t == "[未识别]";
}

// A missing, oversized, non-UTF-8 or malformed file gives the same empty result, so callers cannot
// tell these cases apart. A file of exactly kScriptDocumentMaxBytes is still accepted. A file
// holding just the JSON value null parses, and so counts as present.
std::optional<Json> read_json_document(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    // The size is tested before reading so that a huge file is not loaded into memory first.
    if (ec || size > kScriptDocumentMaxBytes) return std::nullopt;
    auto bytes = core::read_file_bytes(path);
    // Checked again after the read: the file may have grown since its size was asked.
    if (!bytes || bytes->size() > kScriptDocumentMaxBytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
    auto doc = core::parse_json(*bytes);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

// Applies the rules of candidates_of to a list and name field chosen by the caller. A missing
// document or list gives an empty cast.
std::vector<CastCandidate> collect_roster_characters(const std::optional<Json>& document, std::string_view list_key,
                                                     std::string_view name_key) {
    if (!document) return {};
    return candidates_of(list_at(*document, list_key), [&](const Json& entry) { return text_at(entry, name_key); });
}

ScriptView build_script_view(const fs::path& work_dir) {
    std::error_code ec;
    if (!fs::is_directory(work_dir, ec)) return answer(TaskQueryState::Success, ScriptAvailability::MissingArtifacts);
    const auto annotations = read_json_document(work_dir / "shot_annotations.json");
    const auto resolved = read_json_document(work_dir / "dialogue_resolved.json");
    const auto character_map = read_json_document(work_dir / "structured_data" / "character_map.json");
    const auto layer3 = read_json_document(work_dir / "structured_data" / "layer3_roster.json");
    const auto table = read_json_document(work_dir / "structured_data" / "characters.json");
    // One readable document is enough for Ready, even if it yields neither lines nor characters.
    if (!annotations && !resolved && !character_map && !layer3 && !table)
        return answer(TaskQueryState::Success, ScriptAvailability::MissingArtifacts);

    ScriptView view = answer(TaskQueryState::Success, ScriptAvailability::Ready);
    const auto by_id = resolved_by_id(resolved);
    view.dialogues = collect_lines(annotations, by_id);

    // The sources are tried in order and not merged: a single usable name in character_map.json
    // hides the other two documents.
    std::vector<CastCandidate> cast = collect_roster_characters(character_map, "roster", "canonical_name");
    if (cast.empty()) cast = layer3_candidates(layer3);
    if (cast.empty()) cast = collect_roster_characters(table, "characters", "name");

    std::set<std::string> known;
    for (const auto& c : cast) {
        // Lines spoken under an alias count for the character. With the name "Anna" and the alias
        // "Ann", the speakers Anna, Ann, Ann give a count of 3.
        std::set<std::string> names{c.name};
        names.insert(c.aliases.begin(), c.aliases.end());
        view.characters.push_back({c.name, c.aliases, count_lines(view.dialogues, names)});
        known.insert(names.begin(), names.end());
    }
    // Speakers the cast does not cover follow it in the order of their first line. Adding each one
    // to known at once keeps its later lines from creating a second entry. Lines with a
    // placeholder speaker stay in the dialogues but produce no character.
    for (const auto& d : view.dialogues) {
        if (is_placeholder_speaker(d.speaker) || known.contains(d.speaker)) continue;
        known.insert(d.speaker);
        view.characters.push_back({d.speaker, {}, count_lines(view.dialogues, {d.speaker})});
    }
    return view;
}

// The state tells whether the query worked, the availability whether there is a script to show. A
// failed run therefore answers Success with NotCompleted, and Failed is kept for a history that
// cannot be read.
ScriptView get_task_script_view(std::string_view task_id, const std::optional<ActiveTask>& current,
                                const fs::path& history) {
    const auto id = core::trim_unicode(task_id);
    if (!is_valid_task_id(id)) return answer(TaskQueryState::NotFound, ScriptAvailability::MissingArtifacts);
    // The running task is answered before the history is read, so this answer does not depend on
    // the history file.
    if (current && current->task_id == id) return answer(TaskQueryState::Success, ScriptAvailability::NotCompleted);
    const auto records = read_run_records(history);
    if (!records) return answer(TaskQueryState::Failed, ScriptAvailability::MissingArtifacts);
    const auto it = std::find_if(records->begin(), records->end(),
                                 [&](const RunRecord& r) { return core::trim_unicode(r.run_id) == id; });
    if (it == records->end()) return answer(TaskQueryState::NotFound, ScriptAvailability::MissingArtifacts);
    if (core::trim_unicode(it->status) != "success")
        return answer(TaskQueryState::Success, ScriptAvailability::NotCompleted);
    const std::string work_text(core::trim_unicode(it->output_dir));
    // A relative path would be resolved against the current directory of the process and could
    // name an unrelated folder.
    if (work_text.empty() || !fs::path(work_text).is_absolute())
        return answer(TaskQueryState::Success, ScriptAvailability::MissingArtifacts);
    return build_script_view(work_text);
}

}  // namespace velmora::desktop
