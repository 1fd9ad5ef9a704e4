/*
 * Decides who speaks each dialogue line of annotated shots and writes the decisions out. A usable
 * name from the annotation is mapped to its canonical form and accepted; a placeholder, a system
 * or narrator label, or an echo of the line goes to scoring. Shots are walked in the given order,
 * because characters and the last speaker are remembered per scene and feed later scores.
 * load_speaker_context gathers the inputs, runs the walk and saves the rows and the report.
 */
#include "velmora/pipeline/speaker_resolver/resolver.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/annotate/character_table.hpp"
#include "velmora/pipeline/annotate/records.hpp"
#include "velmora/pipeline/common/json_fields.hpp"
#include "velmora/pipeline/common/stage_io.hpp"
#include "velmora/pipeline/speaker_resolver/scoring.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr std::array<char32_t, 27> kComparePunctuation = {
    U'，', U',', U'。', U'.', U'!', U'！', U'?', U'？', U'：', U':', U'；', U';', U'、', U'"',
    U'\'', U'“', U'”', U'‘', U'’', U'（', U'）', U'(', U')', U'[', U']', U'【', U'】'};

std::string trimmed_text(const core::Json& object, std::string_view key) {
    return std::string(core::trim_unicode(text_field(object, key)));
}

// A speaker field that only repeats the line's text is no speaker at all.
bool speaker_echoes_text(std::string_view speaker, std::string_view text) {
    // Both sides are compared without punctuation or whitespace, so speaker 你好！ against text 你 好
    // is an echo. A speaker made of punctuation alone strips to nothing and isn't treated as one.
    const auto stripped = strip_punctuation_and_whitespace(speaker);
    return !stripped.empty() && stripped == strip_punctuation_and_whitespace(core::trim_unicode(text));
}

bool needs_rescoring(const std::string& speaker, std::string_view text) {
    return is_placeholder_speaker(speaker) || speaker == kSystemVoice || speaker == kNarrator ||
           speaker_echoes_text(speaker, text);
}

}  // namespace

std::string strip_punctuation_and_whitespace(std::string_view text) {
    std::u32string kept;
    for (const char32_t c : core::decode_utf8(text)) {
        if (core::is_unicode_whitespace(c)) continue;
        if (std::find(kComparePunctuation.begin(), kComparePunctuation.end(), c) != kComparePunctuation.end()) continue;
        kept.push_back(c);
    }
    return core::encode_utf8(kept);
}

SpeakerResolution resolve_dialogue_speakers(std::span<const core::Json> annotations,
                                            std::span<const core::Json> scene_states, const SpeakerResolver& resolver,
                                            const MarkerConfig& markers) {
    // Points into scene_states, which must stay alive and unmoved during the walk. When two states
    // list the same shot, the later one wins.
    std::map<std::string, const core::Json*> state_of_shot;
    for (const auto& state : scene_states)
        for (auto& shot_id : string_items(member_ref(state, "shot_ids"))) state_of_shot[std::move(shot_id)] = &state;

    std::map<std::string, std::vector<std::string>> scene_characters;
    std::map<std::string, std::string> last_speaker;
    SpeakerResolution out;

    for (const auto& annotation : annotations) {
        const std::string shot_id = trimmed_text(annotation, "shot_id");
        const std::string scene_id = trimmed_text(annotation, "scene_id");
        auto characters = scene_characters.find(scene_id);
        // The first shot met in a scene fixes its character list, even when that list is empty;
        // later shots of the scene reuse it, whatever their own state says.
        if (characters == scene_characters.end()) {
            std::vector<std::string> names;
            if (const auto state = state_of_shot.find(shot_id); state != state_of_shot.end())
                names = string_items(member_ref(*state->second, "characters_seen"));
            characters = scene_characters.emplace(scene_id, std::move(names)).first;
        }
        // Read once: lines of this shot do not see speakers set by earlier lines of it.
        std::optional<std::string> previous;
        if (const auto last = last_speaker.find(scene_id); last != last_speaker.end()) previous = last->second;

        const core::Json& lines = member_ref(annotation, "dialogue");
        // A shot with no dialogue array is left here, after it may already have fixed its scene's
        // characters.
        if (!lines.is_array()) continue;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const core::Json& line = lines[i];
            SpeakerResolutionRecord row;
            row.dialogue_id = resolved_dialogue_id(line, shot_id, i);
            row.shot_id = shot_id;
            row.scene_id = scene_id;
            std::string speaker = trimmed_text(line, "speaker");
            if (speaker.empty()) speaker = std::string(kPendingSpeaker);

            if (needs_rescoring(speaker, text_field(line, "text"))) {
                auto score = score_dialogue_speaker(line, annotation, resolver, characters->second, previous, markers);
                // A pending result isn't remembered, so the last known speaker of the scene stays
                // in force for later shots.
                if (score.speaker != kPendingSpeaker) last_speaker[scene_id] = score.speaker;
                // A placeholder is kept as it was written. Other rescored labels, such as an echo
                // of the text, are recorded as pending, so the report counts them as originally
                // unknown.
                row.original_speaker = is_placeholder_speaker(speaker) ? speaker : std::string(kPendingSpeaker);
                row.speaker_resolved = std::move(score.speaker);
                row.confidence = score.confidence;
                row.evidence = std::move(score.evidence);
                row.needs_review = row.confidence < kReviewBelowConfidence;
            } else {
                std::string canonical = canonical_name(resolver, speaker);
                // The canonical form is stored, so an alias and its main name carry on as the same
                // speaker.
                last_speaker[scene_id] = canonical;
                row.original_speaker = speaker;
                row.speaker_resolved = std::move(canonical);
                row.confidence = kAcceptedSpeakerConfidence;
                row.evidence = {std::string(evidence_tag::kModelConfirmed)};
                row.needs_review = false;
            }
            out.rows.push_back(std::move(row));
        }
    }
    out.report = speaker_resolution_report(resolved_rows_json(out.rows));
    return out;
}

core::Result<fs::path> load_speaker_context(const fs::path& work_dir, const MarkerConfig& markers) {
    auto annotations = read_shot_annotations(shot_annotations_path(work_dir));
    // Annotations are required; the scene states and the character table below are optional, and a
    // failed read leaves that source empty.
    if (!annotations) return core::fail(annotations.error());
    auto scene_states = read_json_list(work_dir / "structured_data" / "scene_state.json");
    const std::vector<core::Json> states = scene_states ? std::move(*scene_states) : std::vector<core::Json>();

    SpeakerResolver resolver;
    if (auto table = read_character_table(character_table_path(work_dir))) resolver.add_characters(*table);
    // Added after the character table, so a scene state's mapping replaces the table's for the
    // same alias.
    resolver.add_scene_states(states);

    const auto resolution = resolve_dialogue_speakers(*annotations, states, resolver, markers);
    const fs::path rows_path = work_dir / kDialogueResolvedFile;
    if (auto written = write_resolved_rows(rows_path, resolved_rows_json(resolution.rows)); !written)
        return core::fail(written.error());
    // The rows have been written by now: a failure here returns an error but leaves the new rows
    // file in place.
    if (auto written = write_resolution_report(work_dir / kSpeakerResolutionReportFile, resolution.report); !written)
        return core::fail(written.error());
    return rows_path;
}

}  // namespace velmora::pipeline
