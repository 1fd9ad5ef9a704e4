/*
 * Loads what script generation needs from a work directory and divides the scenes into chunks
 * limited by shots and dialogue lines. Chunking takes two passes: scenes over a limit are first
 * cut into pieces at shot borders, then scenes and pieces are packed in order until the next one
 * would not fit. Shots are never cut, so one shot with more lines than the limit still makes an
 * oversized chunk. The default script name is derived from the directory name.
 */
#include "velmora/pipeline/script/plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/analysis/analysis.hpp"
#include "velmora/pipeline/common/json_scalar.hpp"
#include "velmora/pipeline/common/stage_io.hpp"
#include "velmora/pipeline/render/render.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using core::Json;

namespace {

// Copies the shots, so the pieces built from them do not depend on the source scene.
std::vector<Json> scene_shots(const Json& scene) {
    const Json& shots = json_member(scene, "shots");
    if (!shots.is_array()) return {};
    return std::vector<Json>(shots.begin(), shots.end());
}

std::size_t shot_dialogue_count(const Json& shot) {
    const Json& lines = json_member(shot, "dialogue");
    return lines.is_array() ? lines.size() : 0;
}

// Keeps the other members of the scene and replaces its shots. A marked piece gets a one-based
// suffix and remembers its source: S03 with index 1 becomes S03_02, with _split_from_scene set to
// S03.
Json split_scene(const Json& scene, std::vector<Json> piece, std::size_t index, bool marked) {
    Json out = scene.is_object() ? scene : Json::object();
    if (marked) {
        const std::string id = scalar_member(scene, "scene_id").value_or("");
        out["scene_id"] = fmt::format("{}_{:02}", id, index + 1);
        out["_split_from_scene"] = id;
    }
    out["shots"] = Json(std::move(piece));
    return out;
}

// Scenes over a limit become pieces: a piece closes before the shot that would take it over the
// dialogue limit or when it already holds the shot limit. Limits are at least 1 here.
std::vector<Json> expand_oversized_scenes(std::span<const Json> scenes, std::size_t max_shots,
                                          std::size_t max_dialogues) {
    std::vector<Json> out;
    for (const auto& scene : scenes) {
        const std::vector<Json> shots = scene_shots(scene);
        // A scene within both limits passes through with its id unchanged.
        if (scene_dialogue_count(scene) <= max_dialogues && shots.size() <= max_shots) {
            out.push_back(scene);
            continue;
        }
        std::vector<Json> piece;
        std::size_t piece_dialogues = 0;
        std::size_t closed = 0;
        for (const auto& shot : shots) {
            const std::size_t n = shot_dialogue_count(shot);
            // With a dialogue limit of 3, shots of 2, 2 and 1 lines give pieces of 2 and 2 + 1, as
            // 2 + 2 would exceed it. The emptiness test lets a shot that is too large on its own
            // start a piece, and prevents an empty piece from being emitted before it.
            if (!piece.empty() && (piece_dialogues + n > max_dialogues || piece.size() >= max_shots)) {
                out.push_back(split_scene(scene, std::move(piece), closed, true));
                ++closed;
                // Gives the moved-from vector a known empty state before it is filled again.
                piece.clear();
                piece_dialogues = 0;
            }
            piece.push_back(shot);
            piece_dialogues += n;
        }
        // The last piece is still open here and holds at least one shot, because a scene without
        // shots cannot exceed a limit. If no piece was closed before it, the scene is whole and
        // keeps its id.
        out.push_back(split_scene(scene, std::move(piece), closed, closed > 0));
    }
    return out;
}

}  // namespace

// Shots without a dialogue array count as zero lines.
std::size_t scene_dialogue_count(const Json& scene) {
    const Json& shots = json_member(scene, "shots");
    if (!shots.is_array()) return 0;
    std::size_t count = 0;
    for (const auto& shot : shots) count += shot_dialogue_count(shot);
    return count;
}

// Packs greedily and keeps the scene order. With a limit of 10 shots, scenes of 4, 5 and 3 shots
// become one chunk of 9 and one of 3. No scenes give no chunks.
std::vector<ScriptChunk> scene_chunks(std::span<const Json> scenes, std::size_t shots_per_chunk,
                                      std::size_t max_dialogues_per_chunk) {
    // A limit of zero is raised to one, as the splitting step relies on limits of at least 1.
    const std::size_t max_shots = std::max<std::size_t>(shots_per_chunk, 1);
    const std::size_t max_dialogues = std::max<std::size_t>(max_dialogues_per_chunk, 1);
    std::vector<ScriptChunk> chunks;
    ScriptChunk open;
    std::size_t shot_total = 0;
    std::size_t dialogue_total = 0;
    for (auto& scene : expand_oversized_scenes(scenes, max_shots, max_dialogues)) {
        const Json& shots = json_member(scene, "shots");
        const std::size_t n_shots = shots.is_array() ? shots.size() : 0;
        // Both counts must be taken before the scene is moved into the open chunk below.
        const std::size_t n_dialogues = scene_dialogue_count(scene);
        // The emptiness test lets an oversized piece enter a fresh chunk instead of closing an
        // empty one.
        if (!open.empty() && (shot_total + n_shots > max_shots || dialogue_total + n_dialogues > max_dialogues)) {
            chunks.push_back(std::move(open));
            open.clear();
            shot_total = 0;
            dialogue_total = 0;
        }
        open.push_back(std::move(scene));
        shot_total += n_shots;
        dialogue_total += n_dialogues;
    }
    // The loop closes a chunk only when another scene arrives, so the last one is added here.
    if (!open.empty()) chunks.push_back(std::move(open));
    return chunks;
}

// Gives one shot list per chunk at the same index; a chunk without shots keeps its place with an
// empty list.
std::vector<std::vector<Json>> flatten_chunk_annotations(std::span<const ScriptChunk> chunks) {
    std::vector<std::vector<Json>> out;
    out.reserve(chunks.size());
    for (const auto& chunk : chunks) {
        std::vector<Json> shots;
        for (const auto& scene : chunk) {
            const Json& list = json_member(scene, "shots");
            if (list.is_array()) shots.insert(shots.end(), list.begin(), list.end());
        }
        out.push_back(std::move(shots));
    }
    return out;
}

// Uses the last directory name without an _output ending: /data/ep1_output/ gives ep1+拉片.md.
// Trailing slashes are cut first, since filename() is empty for a path that ends in one.
std::string work_dir_script_name(const fs::path& work_dir, std::string_view no_name_stem) {
    std::string text = work_dir.string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    std::string name = fs::path(text).filename().string();
    constexpr std::string_view kOutputSuffix = "_output";
    // Covers the root, relative dots and names that are not valid UTF-8, none of which can serve
    // as a script name.
    if (name.empty() || name == "." || name == ".." || name == "/" || !core::is_valid_utf8(name)) {
        name = std::string(no_name_stem);
    } else if (name.ends_with(kOutputSuffix)) {
        name.resize(name.size() - kOutputSuffix.size());
    }
    return name + "+拉片.md";
}

std::string default_script_filename(const fs::path& work_dir) { return work_dir_script_name(work_dir, ""); }

// The file is optional: if it is absent the map is empty and the call succeeds, while a file that
// exists but cannot be read as a list is an error.
core::Result<std::map<std::string, Json>> load_scene_state_by_id(const fs::path& work_dir) {
    std::map<std::string, Json> states;
    const fs::path path = work_dir / "structured_data" / "scene_state.json";
    std::error_code ec;
    if (!fs::exists(path, ec)) return states;
    auto list = read_json_list(path);
    if (!list) return core::fail(list.error());
    for (auto& state : *list) {
        // Entries without a usable scene_id are skipped, and a later entry replaces an earlier one
        // with the same id.
        if (auto id = scalar_member(state, "scene_id")) states.insert_or_assign(std::move(*id), std::move(state));
    }
    return states;
}

// The first failing step ends the load and its error is returned, so a plan is either complete or
// not returned at all.
core::Result<ScriptGenerationPlan> load_script_plan(const fs::path& work_dir, const ScriptPlanOptions& options) {
    ScriptGenerationPlan plan;
    auto annotations = read_json_list(work_dir / "shot_annotations.json");
    if (!annotations) return core::fail(annotations.error());
    plan.annotations = std::move(*annotations);
    // Changes the speakers in place and must precede the grouping and the speaker list, which both
    // read plan.annotations.
    if (auto st = load_resolved_speakers(work_dir, plan.annotations); !st) return core::fail(st.error());

    auto shots = read_json_list(work_dir / "structured_data" / "shots.json");
    if (!shots) return core::fail(shots.error());
    plan.scenes = group_by_scene(plan.annotations, index_shots_by_id(*shots));
    // Needs the grouped scenes; plan.scenes itself stays unsplit, and the pieces exist only in the
    // chunks.
    plan.chunks = scene_chunks(plan.scenes, options.shots_per_chunk, options.max_dialogues_per_chunk);

    const auto speakers = contracts::extract_known_speakers(plan.annotations);
    plan.known_speakers.assign(speakers.begin(), speakers.end());

    auto states = load_scene_state_by_id(work_dir);
    if (!states) return core::fail(states.error());
    plan.scene_state_by_id = std::move(*states);
    return plan;
}

}  // namespace velmora::pipeline
