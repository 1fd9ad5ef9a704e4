/*
 * Turns a text answer that names the speaker of each line into the episode's resolved-dialogue
 * files. apply_whole_episode_answer loads the lines, has the text parsed against their numbers,
 * maps each label to a character name and builds one record per dialogue. Parsing is all or
 * nothing, and the records are complete before the first file is written. Lines and dialogues are
 * paired by position, so their counts must agree.
 */
#include <algorithm>
#include <limits>
#include <set>

#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/annotate/speaker_labels.hpp"
#include "velmora/pipeline/speaker_resolver/resolved_dialogue.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using core::Json;
using core::OrderedJson;

namespace {

constexpr std::string_view kAnswerHeader = "序号,说话人,是否存疑";

// Keeps empty fields: "a,,b" gives three fields and an empty text gives one. The results are views
// into text, which must outlive them.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        const auto next = text.find(sep, at);
        out.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return out;
}

// Gives nullopt for any read failure, which lets the caller move on to its second location.
std::optional<Json> read_characters(const fs::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

}  // namespace

// The second path is tried only when the first cannot be read. A first file that reads well but
// holds no characters still decides the result, which is then empty.
std::vector<CharacterNameEntry> load_character_names(const fs::path& work_dir) {
    std::vector<CharacterNameEntry> out;
    auto doc = read_characters(work_dir / "structured_data" / "characters.json");
    if (!doc) doc = read_characters(work_dir / "characters.json");
    if (!doc || !doc->is_object()) return out;
    auto characters = doc->find("characters");
    if (characters == doc->end() || !characters->is_array()) return out;
    for (const auto& item : *characters) {
        if (!item.is_object()) continue;
        auto name = item.find("name");
        if (name == item.end() || !name->is_string()) continue;
        CharacterNameEntry entry;
        entry.name = std::string(core::trim_unicode(name->get_ref<const std::string&>()));
        // An entry without a name is dropped together with its aliases, since a match has to lead
        // back to a name.
        if (entry.name.empty()) continue;
        if (auto aliases = item.find("aliases"); aliases != item.end() && aliases->is_array()) {
            for (const auto& alias : *aliases) {
                if (!alias.is_string()) continue;
                auto text = core::trim_unicode(alias.get_ref<const std::string&>());
                if (!text.empty()) entry.aliases.emplace_back(text);
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Returns nullopt at the first row that breaks a rule, so a caller never gets part of an answer.
// Blank lines are skipped, even ahead of the header.
std::optional<WholeEpisodeAnswer> parse_whole_episode_answer(std::string_view text,
                                                             const std::vector<std::uint32_t>& line_numbers) {
    WholeEpisodeAnswer answer;
    bool header_seen = false;
    for (auto raw : split_on(text, '\n')) {
        const auto line = core::trim_unicode(raw);
        if (line.empty()) continue;
        if (!header_seen) {
            if (line != kAnswerHeader) return std::nullopt;
            header_seen = true;
            continue;
        }
        const auto fields = split_on(line, ',');
        // A row needs a number, a label and a doubt mark, though the mark may be empty: "7,Ann,"
        // splits into three fields and passes, while "7,Ann" does not.
        if (fields.size() < 3) return std::nullopt;
        const auto number = core::parse_u64_strict(core::trim_unicode(fields.front()));
        if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        // The doubt mark is checked but not kept in the answer.
        const auto doubt = core::trim_unicode(fields.back());
        if (!doubt.empty() && doubt != "存疑") return std::nullopt;
        // Fields between the number and the mark are one label that held commas.
        const auto label_begin = fields[1].data();
        // The fields are views into the same line, so the span from the second field's start to
        // the second-last field's end includes the commas between them. "7,Ann, Lee," yields the
        // label "Ann, Lee".
        const auto label_end = fields[fields.size() - 2].data() + fields[fields.size() - 2].size();
        const auto label = core::trim_unicode(std::string_view(label_begin, label_end - label_begin));
        // A placeholder counts as no answer and fails the whole text; the not-a-line tag is a real
        // answer and goes through.
        if (is_placeholder_or_not_a_line(label) && !is_not_a_line_tag(label)) return std::nullopt;
        // emplace reports false for a number already present, so a line answered twice is refused
        // even if both labels agree.
        if (!answer.emplace(static_cast<std::uint32_t>(*number), std::string(label)).second) return std::nullopt;
    }
    if (!header_seen) return std::nullopt;
    // With distinct line_numbers, equal counts plus the lookup of each number below prove that no
    // line is missing and none is extra.
    if (answer.size() != line_numbers.size()) return std::nullopt;
    for (auto number : line_numbers) {
        if (!answer.contains(number)) return std::nullopt;
    }
    return answer;
}

// Finds the one character whose name or alias equals the label. A label that fits nobody, or an
// alias shared by two different names, comes back trimmed but otherwise unchanged. Placeholders
// and the not-a-line tag give an empty string.
std::string canonical_answer_name(std::string_view label, const std::vector<CharacterNameEntry>& entries) {
    const auto trimmed = core::trim_unicode(label);
    if (is_placeholder_or_not_a_line(trimmed)) return {};
    // A set, so two entries with the same name count as one match and not as an ambiguity.
    std::set<std::string> names;
    for (const auto& entry : entries) {
        if (entry.name == trimmed || std::ranges::find(entry.aliases, trimmed) != entry.aliases.end())
            names.insert(entry.name);
    }
    if (names.size() == 1) return *names.begin();
    return std::string(trimmed);
}

ApplyOutcome apply_whole_episode_answer(const fs::path& work_dir, std::string_view answer_text) {
    const auto lines = load_whole_episode_lines(work_dir);
    if (!lines) return ApplyOutcome::LinesChanged;
    std::vector<std::uint32_t> numbers;
    for (const auto& line : *lines) numbers.push_back(line.index);
    const auto answer = parse_whole_episode_answer(answer_text, numbers);
    if (!answer) return ApplyOutcome::Unreadable;
    const auto dialogues = collect_episode_dialogues(work_dir);
    if (dialogues.size() != lines->size()) return ApplyOutcome::LinesChanged;
    const auto characters = load_character_names(work_dir);

    std::vector<SpeakerResolutionRecord> records;
    std::set<std::string> not_a_line_ids;
    for (std::size_t p = 0; p < lines->size(); ++p) {
        // at() finds each number here, because parsing has already checked the answer against
        // these same lines.
        const auto& label = answer->at((*lines)[p].index);
        const auto& d = dialogues[p];
        SpeakerResolutionRecord row{d.dialogue_id, d.shot_id, d.speaker, "", 0.0, {}, false, d.scene_id};
        if (is_not_a_line_tag(label)) {
            row.speaker_resolved = "[待确认]";
            row.evidence = {"whole_episode_not_a_line"};
            row.needs_review = true;
            not_a_line_ids.insert(d.dialogue_id);
        } else {
            auto name = canonical_answer_name(label, characters);
            // Tested again after the lookup, since an alias may lead to a character whose own name
            // is a placeholder.
            if (is_placeholder_or_not_a_line(name)) return ApplyOutcome::Unreadable;
            row.speaker_resolved = std::move(name);
            row.confidence = 0.9;
            row.evidence = {"whole_episode_speaker"};
        }
        records.push_back(std::move(row));
    }

    // The applied record is written last, after the resolved rows and the report have both
    // succeeded, so this run doesn't mark the answer as applied when either of them fails.
    if (!write_resolved_rows(work_dir / kDialogueResolvedFile, resolved_rows_json(records)))
        return ApplyOutcome::Unreadable;
    OrderedJson report = OrderedJson::object();
    report["source"] = "whole_episode_speaker";
    report["total_dialogues"] = records.size();
    if (!core::atomic_write_json(work_dir / kSpeakerResolutionReportFile, report)) return ApplyOutcome::Unreadable;

    Json locked = Json::array();
    Json left = Json::array();
    // Splits the dialogues by id: those tagged as not a line go to left_for_script, and the others
    // are locked with their resolved name.
    for (const auto& row : records) {
        if (not_a_line_ids.contains(row.dialogue_id))
            left.push_back(row.dialogue_id);
        else
            locked.push_back(Json{{"dialogue_id", row.dialogue_id}, {"speaker_resolved", row.speaker_resolved}});
    }
    // The hash is taken over the instruction rebuilt from the loaded lines, which ties the record
    // to the lines this answer was applied to.
    const Json applied{{"applied", true},
                       {"instruction_sha256", instruction_sha256(build_whole_episode_instruction(*lines))},
                       {"left_for_script", std::move(left)},
                       {"lines", lines->size()},
                       {"locked", std::move(locked)},
                       {"rules_sha256", kWholeEpisodeRulesSha256}};
    if (!core::atomic_write_json(work_dir / kWholeEpisodeAppliedFile, applied)) return ApplyOutcome::Unreadable;
    return ApplyOutcome::Applied;
}

}  // namespace velmora::pipeline
