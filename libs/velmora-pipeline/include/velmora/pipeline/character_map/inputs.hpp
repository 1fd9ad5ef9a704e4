#pragma once
// The input side of the layer-1.6 speaker backfill: the work-directory documents in one record,
// the narration ratio, the scenes still holding unresolved lines, the initial roster and the
// rough token estimate of a model request.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr std::string_view kUnresolvedSpeaker = "[待确认]";
inline constexpr std::string_view kNarratorName = "旁白";
inline constexpr std::string_view kSystemVoiceName = "系统";

struct BackfillInputs {
    std::filesystem::path work_dir;
    std::vector<core::Json> shot_annotations;
    // Rows of dialogue_resolved.json; a row lacking "text", "start" or "end" has it filled here
    // from the annotation line of the same dialogue id (nothing on disk changes).
    std::vector<core::Json> dialogues;
    std::vector<core::Json> sentences;
    std::vector<core::Json> characters;
    std::vector<core::Json> scene_states;
    bool characters_json_present = false;

    // Share of all spoken time held by the one speaker label with the most time; 0 to 1.
    double narration_ratio() const;
};

// Scene id (byte order) → that scene's rows, for scenes still holding an unresolved row.
using SceneGroups = std::map<std::string, std::vector<core::Json>>;

// shot_annotations.json and dialogue_resolved.json are required (their read error is returned);
// structured_data/sentences.json, scene_state.json and characters.json are optional.
core::Result<BackfillInputs> load_backfill_inputs(const std::filesystem::path& work_dir);

// A row is unresolved when its trimmed "speaker_resolved" is exactly "[待确认]", or when the
// member is missing or not a string.
bool is_unresolved_row(const core::Json& row);
// The row's trimmed "speaker_resolved"; "[待确认]" when missing or not a string.
std::string row_speaker(const core::Json& row);

SceneGroups group_dialogues_by_scene(const BackfillInputs& inputs);

// Character table, scene-state names and annotation names as "CHAR_{:03}" rows, then the fixed
// "AUTO_VO" and "AUTO_SYS" rows.
std::vector<core::Json> build_initial_roster(const BackfillInputs& inputs);

// Characters (Unicode scalar values) divided by 2, at least 1.
std::uint64_t estimate_tokens(std::string_view text);

}  // namespace velmora::pipeline
