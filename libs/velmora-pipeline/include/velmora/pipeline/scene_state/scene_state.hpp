#pragma once
// Scenes of the shot annotations and the rule-based speaker inference that runs while they are
// built. The scene records go to structured_data/scene_state.json; the speakers the rules infer
// go back into shot_annotations.json. Annotations stay generic JSON values: only `dialogue`
// is rewritten, every other key survives.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// ---- word tables ----------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 31> ADDRESS_TITLES = {
    "将军", "先生", "大人", "公子", "姑娘", "小姐", "师兄", "师姐", "师弟", "师妹", "兄弟",
    "小兄弟", "小友", "前辈", "陛下", "殿下", "王爷", "夫人", "掌门", "相爷", "皇上", "太后",
    "娘娘", "老爷", "少爷", "丫头", "娘亲", "爹爹", "圣上", "主子", "奴才"};

struct SelfReferenceRole {
    std::string_view self_word;
    std::array<std::string_view, 4> roles;  // unused slots are empty
};
// A self-referring word and the role words of who may use it.
inline constexpr std::array<SelfReferenceRole, 14> SELF_REFERENCE_ROLES = {{
    {"朕", {"皇帝", "陛下", "皇上", "圣上"}},
    {"哀家", {"太后", "太后娘娘"}},
    {"本宫", {"嫔妃", "娘娘", "公主"}},
    {"本相", {"相爷", "丞相"}},
    {"本丞相", {"相爷", "丞相"}},
    {"本王", {"王爷", "殿下"}},
    {"本侯", {"侯爷"}},
    {"本官", {"官员", "大人"}},
    {"本座", {"掌门", "座主"}},
    {"老奴", {"仆从", "老者", "管家"}},
    {"奴婢", {"侍女", "丫鬟", "宫女"}},
    {"小的", {"下人", "仆人", "杂役"}},
    {"末将", {"将军", "武将"}},
    {"微臣", {"大臣", "臣子"}},
}};

// A name that begins with one of these names a group (众人, 群臣, 诸位, 各位), never a speaker.
inline constexpr std::array<std::string_view, 4> GROUP_NAME_PREFIXES = {"众", "群", "诸", "各"};

inline constexpr double SCENE_SPEAKER_MIN_SCORE = 3.0;

// ---- scene records --------------------------------------------------------------------------

struct SpeakerVote {
    std::uint64_t total_unknown = 0;         // lines whose speaker was unknown
    std::uint64_t overridden = 0;            // unknown lines that received an inferred speaker
    std::uint64_t effective_overridden = 0;  // of those, speakers that are usable names

    bool operator==(const SpeakerVote&) const = default;
};

struct SceneState {
    std::string scene_id;        // "S01", "S02" … "S100"
    std::string orig_scene_id;   // the annotations' own scene_id, as text
    std::string scene_location;
    std::vector<std::string> shot_ids;          // repeats kept
    std::vector<std::string> characters_seen;   // first-seen order, no repeats
    std::map<std::string, std::vector<std::string>> aliases;
    std::optional<std::string> last_speaker;
    std::string last_action;
    SpeakerVote speaker_vote;

    bool operator==(const SceneState&) const = default;
};

// Keys sorted; `last_speaker` null when none.
core::Json scene_state_to_json(const SceneState& state);

// ---- text helpers ---------------------------------------------------------------------------

// null gives "", a string itself, anything else its compact JSON text.
std::string text_of_value(const core::Json& value);
// The element texts of an array, trimmed, blanks and exact repeats dropped; else empty.
std::vector<std::string> character_names(const core::Json& value);
// The name, then every address title found inside it that is not already listed.
std::vector<std::string> name_aliases(std::string_view name);
// False for blanks, the unknown-speaker words and generic names such as 角色3 or 人物12.
bool is_usable_speaker_name(std::string_view text);

// ---- inference ------------------------------------------------------------------------------

// One of the shot's usable visible names, or through a self-referring word (朕, 本宫 …) one
// of the names the scene has seen; nothing for weak or tied cases. Reads the annotation's
// `characters` and `visual_description` and the entry's `text`.
std::optional<std::string> infer_scene_speakers(const core::Json& shot, const core::Json& entry,
                                                const SceneState& scene, double min_score);

// ---- building -------------------------------------------------------------------------------

struct SceneStateBuild {
    std::vector<core::Json> annotations;  // a copy with the inferred speakers filled in
    std::vector<core::Json> scenes;       // scene_state_to_json of each scene, in order
};

SceneStateBuild build_scene_state(const std::vector<core::Json>& annotations, double min_score);
// Speakers are inferred only in shots whose shot_id text is in `scope`; scenes, names, counts
// and last speakers still come from every shot.
SceneStateBuild build_scene_state_scoped(const std::vector<core::Json>& annotations, double min_score,
                                         const std::set<std::string>& scope);

struct SceneStatePaths {
    std::filesystem::path annotations;  // shot_annotations.json
    std::filesystem::path scene_state;  // structured_data/scene_state.json
    std::filesystem::path backup;       // the copy of shot_annotations.json taken before rewriting
};

// Reads shot_annotations.json, backs it up, writes it back with the inferred speakers and
// writes structured_data/scene_state.json; both files are written on every call.
core::Result<SceneStatePaths> write_scene_state(const std::filesystem::path& work_dir);

}  // namespace velmora::pipeline
