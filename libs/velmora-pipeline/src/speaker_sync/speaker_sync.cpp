/*
 * Carries speaker names from a written script over to resolved dialogue rows and reports what
 * changed. collect_script_speaker_lines picks the dialogue lines out of the script, and
 * pair_script_speakers matches them by position with the source dialogues, then finds the row
 * through the dialogue id. A name is filled in just where the texts agree, the row isn't locked
 * and its present speaker is a placeholder; a differing real name is counted as a conflict and
 * left alone. The rows change in memory, and write_speaker_sync_report saves the report.
 */
#include "velmora/pipeline/speaker_sync/speaker_sync.hpp"

#include <map>

#include <fmt/format.h>

#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/annotate/speaker_labels.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;
using core::OrderedJson;

namespace {

// The row's speaker read the way a script label is read, so notes and OS/VO marks are no conflict.
bool names_differ(std::string_view script_speaker, std::string_view current) {
    // The x serves as spoken text, so that the name can be parsed as a labelled line. A name that
    // can't be read that way counts as different.
    auto as_label = contracts::extract_speaker_from_line(fmt::format("{}：x", current));
    return !as_label || *as_label != script_speaker;
}

}  // namespace

core::OrderedJson SpeakerSyncChange::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["dialogue_id"] = dialogue_id;
    out["shot_id"] = shot_id;
    out["script_line"] = script_line;
    out["from"] = from;
    out["to"] = to;
    return out;
}

core::OrderedJson SpeakerSyncReport::to_json() const {
    // An unset value is written as null, so the key is present either way.
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
    OrderedJson out = OrderedJson::object();
    out["schema_version"] = schema_version;
    out["status"] = status;
    out["reason"] = text_or_null(reason);
    out["script"] = text_or_null(script);
    out["script_dialogue_lines"] = script_dialogue_lines;
    out["source_dialogues"] = source_dialogues;
    out["text_mismatch_pairs"] = text_mismatch_pairs;
    out["named_conflicts"] = named_conflicts;
    out["remaining_placeholders"] = remaining_placeholders;
    OrderedJson list = OrderedJson::array();
    for (const auto& c : changes) list.push_back(c.to_json());
    out["changes"] = std::move(list);
    out["breakdown_csv"] = breakdown_csv;
    out["backup"] = text_or_null(backup);
    return out;
}

std::string SpeakerSyncReport::summary_line() const {
    if (status == "applied")
        return fmt::format("applied changes={} named_conflicts={} remaining_placeholders={} csv={}", changes.size(),
                           named_conflicts, remaining_placeholders, breakdown_csv);
    return fmt::format("{} ({})", status, reason.value_or("no reason"));
}

std::vector<ScriptSpeakerLine> collect_script_speaker_lines(std::string_view script_text) {
    std::vector<ScriptSpeakerLine> out;
    const auto lines = contracts::script_lines(script_text);
    // Line numbers count from 1 over the whole script, lines without dialogue included, so they
    // point at the place in the script.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (auto dialogue = script_dialogue_line(lines[i]))
            out.push_back({std::move(dialogue->speaker), std::move(dialogue->text), i + 1});
    return out;
}

void pair_script_speakers(std::span<const ScriptSpeakerLine> script, std::span<const contracts::SourceDialogue> sources,
                          std::vector<OrderedJson>& rows, const std::set<std::string>& locked_ids,
                          SpeakerSyncReport& report) {
    // Holds row positions by dialogue id; with a repeated id the last row is the one updated. The
    // pairing loop edits rows but doesn't add or remove them, so the positions stay valid.
    std::map<std::string, std::size_t> index;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const OrderedJson& row = rows[r];
        if (!row.is_object()) continue;
        auto it = row.find("dialogue_id");
        if (it != row.end() && it->is_string()) index[it->get<std::string>()] = r;
    }
    const std::size_t pairs = std::min(script.size(), sources.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const ScriptSpeakerLine& line = script[i];
        const contracts::SourceDialogue& source = sources[i];
        // Guards the pairing by position. Script lines A, B, C against sources A, C give one match
        // and one mismatch (B against C), and the third script line has no partner. source.text
        // must already be normalized, as just the script side is normalized here.
        if (contracts::normalize(line.text) != source.text) {
            ++report.text_mismatch_pairs;
            continue;
        }
        auto found = index.find(source.dialogue_id);
        if (found == index.end()) continue;
        OrderedJson& row = rows[found->second];
        std::string current;
        if (auto it = row.find("speaker_resolved"); it != row.end() && it->is_string()) current = it->get<std::string>();
        const std::string script_speaker(core::trim_unicode(line.speaker));
        const bool script_names = !script_speaker.empty() && !is_placeholder_or_not_a_line(script_speaker);

        // A locked row isn't rewritten, even when it holds a placeholder; a differing script name
        // is just counted.
        if (locked_ids.contains(source.dialogue_id)) {
            if (script_names && names_differ(script_speaker, current)) ++report.named_conflicts;
            continue;
        }
        if (!script_names) continue;
        if (is_placeholder_or_not_a_line(current)) {
            row["speaker_resolved"] = script_speaker;
            report.changes.push_back({source.dialogue_id, source.shot_id, line.line, current, script_speaker});
        } else if (names_differ(script_speaker, current)) {
            ++report.named_conflicts;
        }
    }
    // Counted after the changes and over the whole row list, so locked and unpaired rows are
    // included.
    report.remaining_placeholders = 0;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        auto it = row.find("speaker_resolved");
        if (it != row.end() && it->is_string() && is_placeholder_or_not_a_line(it->get_ref<const std::string&>()))
            ++report.remaining_placeholders;
    }
}

core::Result<SpeakerSyncOutcome> write_speaker_sync_report(const fs::path& work_dir, SpeakerSyncReport report) {
    const fs::path path = work_dir / kSpeakerSyncReportFile;
    // The report is serialized before it is moved into the outcome; a failed write returns the
    // error alone.
    if (auto st = core::atomic_write_json(path, report.to_json(), true); !st) return core::fail(st.error());
    return SpeakerSyncOutcome{std::move(report), path};
}

}  // namespace velmora::pipeline
