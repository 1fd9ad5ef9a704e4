// Scenes of the shot annotations, with the inferred speakers written back.
#include "velmora/pipeline/scene_state/scene_state.hpp"

#include <fmt/format.h>

#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_scalar.hpp"
#include "velmora/pipeline/common/stage_io.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Only these markers and blank text send a line to inference; a line with another label keeps it.
constexpr std::array<std::string_view, 3> kUnknownSpeakers = {"[未知]", "待确认", "[待确认]"};
constexpr std::string_view kOffScreenVoice = "off_screen_voice";

bool is_unknown_speaker(std::string_view speaker) {
    const auto trimmed = core::trim_unicode(speaker);
    return trimmed.empty() || std::find(kUnknownSpeakers.begin(), kUnknownSpeakers.end(), trimmed) != kUnknownSpeakers.end();
}

std::string member_text(const Json& object, const char* key) { return text_of_value(json_member(object, key)); }

// Must run before the lines of the same shot are resolved, because inference reads both the
// aliases and the seen list. Names are stored as written, group labels included; filtering happens
// during inference.
void note_characters(SceneState& scene, const Json& shot) {
    for (auto& name : character_names(json_member(shot, "characters"))) {
        // Copies the name as the map key, so this has to precede the move into characters_seen.
        scene.aliases.insert_or_assign(name, name_aliases(name));
        if (std::find(scene.characters_seen.begin(), scene.characters_seen.end(), name) == scene.characters_seen.end())
            scene.characters_seen.push_back(std::move(name));
    }
}

// Handles the lines in order, since each known or inferred speaker becomes last_speaker and
// affects the score of the lines after it.
void resolve_lines(Json& shot, SceneState& scene, bool in_scope, double min_score) {
    if (!shot.is_object()) return;
    const auto it = shot.find("dialogue");
    if (it == shot.end() || !it->is_array()) return;
    // The array is taken out so entries can be edited while the shot is passed on as const.
    // Inference reads only the characters and the visual description of the shot, and the array is
    // put back after the loop.
    Json lines = std::move(*it);
    for (auto& entry : lines) {
        const std::string speaker = member_text(entry, "speaker");
        if (!is_unknown_speaker(speaker)) {
            // Known speakers are recorded for shots outside the scope too, so lines in scope later
            // in the scene still see who spoke last.
            scene.last_speaker = speaker;
            continue;
        }
        // Counted before the scope and off-screen checks, so the total also covers unknown lines
        // that are left alone.
        ++scene.speaker_vote.total_unknown;
        // The marker may appear anywhere in the evidence text. Such a speaker is not in the
        // picture, while scoring picks from the visible names.
        if (!in_scope || member_text(entry, "speaker_evidence").find(kOffScreenVoice) != std::string::npos) continue;
        auto name = infer_scene_speakers(shot, entry, scene, min_score);
        if (!name) continue;
        // Only an object can carry the speaker key; a string-key lookup on a text or number entry
        // would throw.
        if (entry.is_object()) entry["speaker"] = *name;
        ++scene.speaker_vote.overridden;
        if (is_usable_speaker_name(*name)) ++scene.speaker_vote.effective_overridden;
        scene.last_speaker = std::move(*name);
    }
    shot["dialogue"] = std::move(lines);
}

// Works on a copy of the annotations and treats a scene as an unbroken run of shots with equal id
// and location. Shots in scenes A, A, B, A therefore give S01, S02 and S03, with the return to A
// starting fresh. A null scope means every shot may be changed.
SceneStateBuild build(const std::vector<Json>& annotations, double min_score, const std::set<std::string>* scope) {
    SceneStateBuild out{annotations, {}};
    std::vector<SceneState> scenes;
    std::optional<std::int64_t> previous_batch;
    for (auto& shot : out.annotations) {
        // Compared as text, so a numeric scene id 1 and the string "1" count as the same scene.
        const std::string scene_text = member_text(shot, "scene_id");
        const std::string location = member_text(shot, "scene_location");
        bool batch_changed = false;
        // A shot without a batch index leaves previous_batch as it was: indexes 0, none, 1 report
        // the change at the third shot, and 0, none, 0 report no change.
        if (const auto batch = integer_i64(json_member(shot, "_batch_index"))) {
            batch_changed = previous_batch && *previous_batch != *batch;
            previous_batch = batch;
        }
        const bool continues = !scenes.empty() && scenes.back().orig_scene_id == scene_text &&
                               scenes.back().scene_location == location && !batch_changed;
        if (!continues) {
            SceneState fresh;
            // Two digits are a minimum width: the first scene is S01 and the hundredth S100.
            fresh.scene_id = fmt::format("S{:02}", scenes.size() + 1);
            fresh.orig_scene_id = scene_text;
            fresh.scene_location = location;
            scenes.push_back(std::move(fresh));
        }
        // Taken after the push_back, which may reallocate the vector and would invalidate an
        // earlier reference.
        SceneState& scene = scenes.back();
        note_characters(scene, shot);
        const std::string shot_id = member_text(shot, "shot_id");
        scene.shot_ids.push_back(shot_id);
        // An out-of-scope shot is still passed in, so its speakers and unknown lines are tracked.
        resolve_lines(shot, scene, scope == nullptr || scope->contains(shot_id), min_score);
        // A shot without a description keeps the action of the previous one.
        if (auto visual = member_text(shot, "visual_description"); !visual.empty()) scene.last_action = std::move(visual);
    }
    out.scenes.reserve(scenes.size());
    // Converted only after the loop, when the counters and lists of the scenes are final.
    for (const auto& scene : scenes) out.scenes.push_back(scene_state_to_json(scene));
    return out;
}

}  // namespace

// An absent last_speaker is written as null, so the key is present in each scene.
Json scene_state_to_json(const SceneState& state) {
    Json aliases = Json::object();
    for (const auto& [name, list] : state.aliases) aliases[name] = list;
    return Json{
        {"aliases", std::move(aliases)},
        {"characters_seen", state.characters_seen},
        {"last_action", state.last_action},
        {"last_speaker", state.last_speaker ? Json(*state.last_speaker) : Json()},
        {"orig_scene_id", state.orig_scene_id},
        {"scene_id", state.scene_id},
        {"scene_location", state.scene_location},
        {"shot_ids", state.shot_ids},
        {"speaker_vote",
         Json{{"effective_overridden", state.speaker_vote.effective_overridden},
              {"overridden", state.speaker_vote.overridden},
              {"total_unknown", state.speaker_vote.total_unknown}}},
    };
}

SceneStateBuild build_scene_state(const std::vector<Json>& annotations, double min_score) {
    return build(annotations, min_score, nullptr);
}

// The scope holds shot ids in text form. Shots outside it still shape the scenes and their
// history, but their unknown lines stay unchanged.
SceneStateBuild build_scene_state_scoped(const std::vector<Json>& annotations, double min_score,
                                         const std::set<std::string>& scope) {
    return build(annotations, min_score, &scope);
}

// Rewrites the annotations in place, so a later run over the result finds the inferred speakers
// already known and counts fewer unknown lines.
core::Result<SceneStatePaths> write_scene_state(const fs::path& work_dir) {
    SceneStatePaths paths{work_dir / "shot_annotations.json", work_dir / "structured_data" / "scene_state.json", {}};
    auto annotations = read_json_list(paths.annotations);
    if (!annotations) return core::fail(annotations.error());
    auto built = build_scene_state(*annotations, SCENE_SPEAKER_MIN_SCORE);

    const fs::path structured = paths.scene_state.parent_path();
    std::error_code ec;
    // The error_code form reports failure without throwing, and a directory that already exists is
    // not an error.
    fs::create_directories(structured, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(structured, ec));

    // Has to come before the first write, which replaces the annotations; if the backup fails,
    // neither JSON file is touched.
    auto backup = backup_before_rewrite(work_dir, paths.annotations, "scene_state");
    if (!backup) return core::fail(backup.error());
    paths.backup = std::move(*backup);
    // The annotations go first. If the second write fails, they already hold the new speakers
    // while scene_state.json has not been updated.
    if (auto st = core::atomic_write_json(paths.annotations, Json(std::move(built.annotations))); !st)
        return core::fail(st.error());
    if (auto st = core::atomic_write_json(paths.scene_state, Json(std::move(built.scenes))); !st)
        return core::fail(st.error());
    return paths;
}

}  // namespace velmora::pipeline
