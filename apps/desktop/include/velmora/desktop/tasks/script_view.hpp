#pragma once
// A finished task's script as the page shows it: spoken lines with their speakers, and the cast
// with each member's line count, built from the documents the engine left in the work folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/desktop/engine/active_task.hpp"
#include "velmora/desktop/tasks/run_history.hpp"
#include "velmora/desktop/tasks/task_list.hpp"

namespace velmora::desktop {

inline constexpr std::size_t kScriptLineLimit = 3000;
inline constexpr std::uintmax_t kScriptDocumentMaxBytes = 16u * 1024 * 1024;
inline constexpr std::string_view kPendingSpeaker = "[待确认]";

enum class ScriptAvailability { Ready, NotCompleted, MissingArtifacts };
enum class LineAttribution { Named, Unknown, Review };

struct ScriptDialogue {
    std::string dialogue_id;
    std::string speaker;
    std::string text;
    LineAttribution attribution = LineAttribution::Named;
    std::string shot_id;

    bool operator==(const ScriptDialogue&) const = default;
};

struct ScriptCharacter {
    std::string name;
    std::vector<std::string> aliases;
    std::uint32_t line_count = 0;

    bool operator==(const ScriptCharacter&) const = default;
};

struct ScriptView {
    TaskQueryState state = TaskQueryState::Success;
    ScriptAvailability availability = ScriptAvailability::MissingArtifacts;
    std::vector<ScriptCharacter> characters;
    std::vector<ScriptDialogue> dialogues;
};

core::OrderedJson to_json(const ScriptView& view);

// Empty after trimming, or one of the resolver's "not known yet" names.
bool is_placeholder_speaker(std::string_view speaker);

// A regular file of at most 16 MiB holding one JSON value; anything else is absent.
std::optional<core::Json> read_json_document(const fs::path& path);

struct CastCandidate {
    std::string name;
    std::vector<std::string> aliases;
};
std::vector<CastCandidate> collect_roster_characters(const std::optional<core::Json>& document,
                                                     std::string_view list_key, std::string_view name_key);

ScriptView build_script_view(const fs::path& work_dir);

// `current` is the task the engine state holds, copied out by the caller.
ScriptView get_task_script_view(std::string_view task_id, const std::optional<ActiveTask>& current,
                                const fs::path& history = default_runs_path());

}  // namespace velmora::desktop
