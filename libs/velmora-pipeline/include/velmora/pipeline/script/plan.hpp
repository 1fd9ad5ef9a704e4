#pragma once
// The layer-2 script plan: the shot annotations (with resolved speakers) grouped into scenes,
// oversized scenes split into pieces, and the scenes packed into chunks of one model request each.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// Changes whenever the plan, payload or message rules change, so cached script chunks made under
// other rules are not reused.
inline constexpr std::string_view SCRIPT_PLAN_RULES_VERSION = "script-plan-rules-v1";

// The episode number a chunk request falls back to.
inline constexpr std::uint32_t DEFAULT_EPISODE_NUMBER = 1;

inline constexpr std::size_t kDefaultScriptChunkMaxShots = 60;
inline constexpr std::size_t kDefaultScriptChunkMaxDialogues = 120;

// A limit of 0 is treated as 1.
struct ScriptPlanOptions {
    std::size_t shots_per_chunk = kDefaultScriptChunkMaxShots;
    std::size_t max_dialogues_per_chunk = kDefaultScriptChunkMaxDialogues;
};

// A chunk: scene objects (or pieces of split scenes), never empty.
using ScriptChunk = std::vector<core::Json>;

struct ScriptGenerationPlan {
    std::vector<core::Json> annotations;  // shot_annotations.json with resolved speakers applied
    std::vector<core::Json> scenes;       // as grouped, before any split
    std::vector<ScriptChunk> chunks;
    std::vector<std::string> known_speakers;  // byte order, no duplicates
    std::map<std::string, core::Json> scene_state_by_id;
};

// Reads shot_annotations.json, dialogue_resolved.json (when present), structured_data/shots.json
// and structured_data/scene_state.json (when present) of the work directory.
core::Result<ScriptGenerationPlan> load_script_plan(const std::filesystem::path& work_dir,
                                                    const ScriptPlanOptions& options);

// Splits scenes over either limit into pieces "<scene_id>_01"… (marked with _split_from_scene),
// then packs them in order; a scene or piece over a limit on its own forms a chunk by itself.
std::vector<ScriptChunk> scene_chunks(std::span<const core::Json> scenes, std::size_t shots_per_chunk,
                                      std::size_t max_dialogues_per_chunk);

// The lengths of the `dialogue` arrays of the scene's shots, summed.
std::size_t scene_dialogue_count(const core::Json& scene);

// Per chunk, the shots of its scenes in order: what the chunk's script is checked against.
std::vector<std::vector<core::Json>> flatten_chunk_annotations(std::span<const ScriptChunk> chunks);

// "<stem>+拉片.md", the stem being the work folder's last name without one trailing "_output"
// (trailing "/" ignored). `no_name_stem` stands in when there is no such name ("", "/", ".",
// "..") or it is not UTF-8. Every command that looks for a folder's script uses this.
std::string work_dir_script_name(const std::filesystem::path& work_dir, std::string_view no_name_stem);
// The name the pipeline gives its script: an empty stem when the folder has no name.
std::string default_script_filename(const std::filesystem::path& work_dir);

// The elements of structured_data/scene_state.json under the text of their `scene_id`; empty when
// the file does not exist.
core::Result<std::map<std::string, core::Json>> load_scene_state_by_id(const std::filesystem::path& work_dir);

}  // namespace velmora::pipeline
