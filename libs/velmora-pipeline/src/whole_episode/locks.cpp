/*
 * Carries the names from an applied whole-episode answer back into the resolved dialogue rows and
 * the script markdown. The stored names are first checked against the current lines and come back
 * as an empty map when they belong to other lines. Rows are matched by dialogue identifier. Script
 * lines carry no identifier, so they are paired with the source dialogues by position and must
 * also agree in text. Each file is written only if a name in it changed.
 */
#include <set>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/refine/script_markdown.hpp"
#include "velmora/pipeline/speaker_resolver/resolved_dialogue.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using core::Json;

namespace {

std::string trimmed_string(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return std::string(core::trim_unicode(it->get_ref<const std::string&>()));
}

// The full-width colon takes several bytes in UTF-8, so it is searched for as a string and not as
// a single character.
bool holds_colon(std::string_view name) {
    return name.find("：") != std::string_view::npos || name.find(':') != std::string_view::npos;
}

}  // namespace

// Any doubt about the document as a whole gives an empty map, which reapply_whole_episode_locks
// takes as nothing to do and not as an error.
std::map<std::string, std::string> load_whole_episode_locks(const fs::path& work_dir) {
    std::map<std::string, std::string> locks;
    auto doc = core::read_json_checked(work_dir / kWholeEpisodeAppliedFile);
    if (!doc || !doc->is_object()) return locks;
    auto applied = doc->find("applied");
    auto locked = doc->find("locked");
    // The flag has to be the JSON value true; the string "true" does not count.
    if (applied == doc->end() || *applied != Json(true) || locked == doc->end() || !locked->is_array()) return locks;
    // An answer made for other lines (shots re-cut, lines re-transcribed) must not name these.
    auto digest = doc->find("instruction_sha256");
    if (digest == doc->end() || !digest->is_string()) return locks;
    const auto lines = load_whole_episode_lines(work_dir);
    // The text is rebuilt from lines that carry no voice group, so the stored digest can match
    // only if it was taken from a text with that column empty. Times are rounded before they enter
    // the text, so a shift too small to change the second decimal goes unnoticed.
    if (!lines || instruction_sha256(build_whole_episode_instruction(*lines)) != digest->get_ref<const std::string&>())
        return locks;
    // A document that covers every line (as the answer writes it) must name the current lines'
    // identifiers in order: a re-cut with unchanged lines renames them.
    if (auto left = doc->find("left_for_script"); left != doc->end() && left->is_array() &&
                                                   locked->size() + left->size() == lines->size()) {
        // With 10 current lines, 8 locked and 2 left for the script, the 2 are taken out and the
        // other 8 must equal the locked identifiers one by one. If the counts do not add up to the
        // number of lines, this check is not made.
        std::set<std::string> not_lines;
        for (const auto& id : *left) {
            if (id.is_string()) not_lines.insert(id.get<std::string>());
        }
        std::vector<std::string> expected;
        for (const auto& dialogue : collect_episode_dialogues(work_dir)) {
            if (!not_lines.contains(dialogue.dialogue_id)) expected.push_back(dialogue.dialogue_id);
        }
        // A left identifier that no longer names a current line removes nothing: in the case of 10
        // lines, 9 would remain against 8 locked ones.
        if (expected.size() != locked->size()) return locks;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto& entry = (*locked)[i];
            auto id = entry.is_object() ? entry.find("dialogue_id") : entry.end();
            if (!entry.is_object() || id == entry.end() || !id->is_string() || id->get<std::string>() != expected[i])
                return locks;
        }
    }
    for (const auto& entry : *locked) {
        auto id = trimmed_string(entry, "dialogue_id");
        auto name = trimmed_string(entry, "speaker_resolved");
        // An entry without an identifier or a name leaves its line unlocked. If an identifier is
        // repeated, the last name wins.
        if (!id.empty() && !name.empty()) locks[std::move(id)] = std::move(name);
    }
    return locks;
}

// Decides what counts as spoken dialogue in the script. reapply_whole_episode_locks uses it both
// to count lines and to rewrite them, so the two passes agree on which lines take part.
std::optional<ScriptDialogue> script_dialogue_line(std::string_view line) {
    const auto body = core::trim_unicode(line);
    if (body.empty() || body.starts_with("△")) return std::nullopt;
    const auto split = contracts::split_dialogue_line(body);
    if (!split) return std::nullopt;
    if (contracts::metadata_prefix_of(core::trim_unicode(split->speaker))) return std::nullopt;
    auto text = contracts::normalize(split->dialogue);
    if (text.empty()) return std::nullopt;
    // A line whose speaker cannot be extracted still counts as dialogue, with an empty speaker.
    // Dropping it would shift the pairing of the lines after it.
    return ScriptDialogue{contracts::extract_speaker_from_line(body).value_or(std::string()), std::move(text)};
}

// Returns the number of changed rows plus changed script lines. The rows are written before the
// script is read, so an error from the script part can come back with the rows already updated.
core::Result<std::uint64_t> reapply_whole_episode_locks(const fs::path& work_dir) {
    const auto locks = load_whole_episode_locks(work_dir);
    if (locks.empty()) return 0;

    std::uint64_t row_changes = 0;
    const auto rows_path = work_dir / kDialogueResolvedFile;
    std::error_code ec;
    if (fs::exists(rows_path, ec)) {
        auto rows = read_resolved_rows(rows_path);
        if (!rows) return std::unexpected(rows.error());
        for (auto& row : *rows) {
            if (!row.is_object()) continue;
            auto id = row.find("dialogue_id");
            if (id == row.end() || !id->is_string()) continue;
            auto lock = locks.find(id->get_ref<const std::string&>());
            if (lock == locks.end()) continue;
            auto current = row.find("speaker_resolved");
            // An equal name is not counted, so a file that is already right is not written again.
            if (current != row.end() && current->is_string() && current->get_ref<const std::string&>() == lock->second)
                continue;
            row["speaker_resolved"] = lock->second;
            ++row_changes;
        }
        if (row_changes > 0) {
            if (auto written = write_resolved_rows(rows_path, *rows); !written) return std::unexpected(written.error());
        }
    }

    auto script_path = find_script_markdown(work_dir, std::nullopt);
    const auto annotations_path = work_dir / "shot_annotations.json";
    // Without a script or annotations there is nothing to pair, and the row changes alone are a
    // normal result.
    if (!script_path || !fs::exists(annotations_path, ec)) return row_changes;
    auto script = core::read_text_file(*script_path);
    if (!script) return std::unexpected(script.error());
    auto annotations = core::read_json_checked(annotations_path);
    if (!annotations) return std::unexpected(annotations.error());
    if (!annotations->is_array())
        return std::unexpected(core::json_shape_error(
            annotations_path, "expected an array of shot annotations, found " + core::json_type_name(*annotations)));
    const auto sources = contracts::extract_source_dialogues(contracts::json_list(*annotations));

    auto lines = split_script_lines(*script);
    std::size_t dialogue_lines = 0;
    for (const auto& line : lines) {
        if (script_dialogue_line(line)) ++dialogue_lines;
    }
    // Pairing by position needs equal counts. With 41 dialogue lines in the script and 40 in the
    // annotations, the script is left as it is, while row changes stay.
    if (dialogue_lines != sources.size()) return row_changes;

    std::uint64_t line_changes = 0;
    std::size_t next = 0;
    for (auto& line : lines) {
        const auto dialogue = script_dialogue_line(line);
        if (!dialogue) continue;
        // The position moves on for every dialogue line, before the checks below can skip it;
        // otherwise one skipped line would misalign the rest.
        const auto& source = sources[next++];
        // A differing text means this pair cannot be relied on, so only this line is passed over.
        if (dialogue->text != source.text) continue;
        auto lock = locks.find(source.dialogue_id);
        if (lock == locks.end() || dialogue->speaker == lock->second) continue;
        // A colon in the name would change where every later reader splits the line.
        if (holds_colon(lock->second)) continue;
        const auto body = core::trim_unicode(line);
        const auto split = contracts::split_dialogue_line(body);
        // body is a view into line, so the pointer difference is the number of bytes of leading
        // white space.
        const std::size_t lead = static_cast<std::size_t>(body.data() - line.data());
        // For "  Ann: hi" lead is 2 and the speaker has 3 bytes, so the cut is at 5. A lock named
        // Bea gives "  Bea: hi", with the indent, the colon and the text kept.
        const std::size_t colon = lead + split->speaker.size();
        // body and split refer to the old content of line, so they must not be used after this
        // assignment.
        line = line.substr(0, lead) + lock->second + line.substr(colon);
        ++line_changes;
    }
    if (line_changes > 0) {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) text += '\n';
            text += lines[i];
        }
        // Joining puts no newline after the last line, so one is added when the script ended with
        // one.
        if (script->ends_with('\n')) text += '\n';
        if (auto written = core::atomic_write(*script_path, text); !written) return std::unexpected(written.error());
    }
    return row_changes + line_changes;
}

}  // namespace velmora::pipeline
