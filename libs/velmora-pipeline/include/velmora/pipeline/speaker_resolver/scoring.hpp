#pragma once
// Evidence scoring of one dialogue line: weighted clues from the line's text, the annotating
// model's note, the shot's visible characters and description, the scene's characters and its
// last speaker, turned into a speaker, a confidence and the evidence tags behind it. Pure: reads
// no file and prints nothing.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/pipeline/scene_state/scene_state.hpp"
#include "velmora/pipeline/speaker_resolver/alias_table.hpp"
#include "velmora/pipeline/speaker_resolver/markers.hpp"

namespace velmora::pipeline {

// The non-character voices a line can be given.
inline constexpr std::string_view kSystemVoice = "系统";
inline constexpr std::string_view kNarrator = "旁白";
inline constexpr std::string_view kOffScreenVoice = "画外音";

// Evidence tags; those ending in ":" or ": " are followed by the word that matched.
namespace evidence_tag {
inline constexpr std::string_view kSystemMarker = "lexical_system_marker: ";
inline constexpr std::string_view kNarrationMarker = "lexical_narration_marker: ";
inline constexpr std::string_view kThirdPersonObjective = "third_person_objective";
inline constexpr std::string_view kSelfReference = "self_reference:";  // word "→" role word
inline constexpr std::string_view kModelSingleVisible = "llm_evidence:single_visible_character";
inline constexpr std::string_view kModelKnownCharacter = "llm_evidence:known_character_match";
inline constexpr std::string_view kModelOffScreen = "llm_evidence:off_screen_voice:terminal";
inline constexpr std::string_view kVocativeExcluded = "vocative_excluded:";
inline constexpr std::string_view kOtherInVocative = "other_visible_in_vocative_context";
inline constexpr std::string_view kSelfNameInText = "self_name_in_text:";
inline constexpr std::string_view kThirdPersonExclusion = "third_person_pronoun_exclusion:";
inline constexpr std::string_view kSceneContinuity = "scene_continuity:last_speaker";
inline constexpr std::string_view kSingleVisible = "single_visible_character";
inline constexpr std::string_view kNameInVisual = "name_in_visual";
inline constexpr std::string_view kNoCandidates = "no_candidates";
inline constexpr std::string_view kInsufficientScore = "insufficient_score";
// Set by the resolver on a line it accepts as annotated, never by scoring.
inline constexpr std::string_view kModelConfirmed = "llm_confirmed";
}  // namespace evidence_tag

// Self-address words and their role words are the scene stage's SELF_REFERENCE_ROLES, walked in
// order. A self-address word right after one of these verbs is quoted, not used.
inline constexpr std::array<std::string_view, 4> kReportingVerbs = {"说", "道", "曰", "称"};

// Terms of address; "小兄弟" stands before "兄弟" so the longer one is found first.
inline constexpr std::array<std::string_view, 31> kVocativeWords = {
    "小兄弟", "将军", "先生", "大人", "公子", "姑娘", "小姐", "师兄", "师姐", "师弟", "师妹",
    "兄弟",   "小友", "前辈", "陛下", "殿下", "王爷", "夫人", "掌门", "相爷", "皇上", "太后",
    "娘娘",   "老爷", "少爷", "丫头", "娘亲", "爹爹", "圣上", "主子", "奴才"};

// References to a third person: a name they sit beside is talked about, not talking.
inline constexpr std::array<std::string_view, 20> kThirdPersonWords = {
    "他家", "他的", "他们", "他自己", "他本人", "他一个人", "他那边", "他那里", "他这人", "他这个人",
    "她家", "她的", "她们", "她自己", "她本人", "她一个人", "她那边", "她那里", "她这人", "她这个人"};

struct SpeakerScore {
    std::string speaker;                // a canonical name, 系统, 旁白, 画外音 or [待确认]
    double confidence = 0.0;            // 0.95, 0.85, 0.7, 0.4 or 0.0
    std::vector<std::string> evidence;  // tags in the order they were added

    bool operator==(const SpeakerScore&) const = default;
};

// One candidate of a scoring call: canonical name, summed weight and its tags.
struct CandidateScore {
    std::string name;
    double score = 0.0;
    std::vector<std::string> evidence;
};
// The working state of one scoring call, in the order names first received a weight (that order
// breaks ties among equal best scores).
using ScoreSheet = std::vector<CandidateScore>;

// string_items of the shot's "characters" without placeholders; not mapped, not de-duplicated.
std::vector<std::string> visible_characters(const core::Json& shot);
// Visible characters then scene characters, each text once, first occurrence kept.
std::vector<std::string> candidate_names(const std::vector<std::string>& visible,
                                         const std::vector<std::string>& scene_characters);
// Adds `weight` and `tag` to canonical_name(name), creating its entry at 0.
void add_candidate_score(const SpeakerResolver& resolver, std::string_view name, double weight, std::string tag,
                         ScoreSheet& sheet);

// Scores one line (a dialogue entry) of `shot`. Never fails: missing or ill-typed fields read as
// empty, and a line without usable evidence ends as [待确认] with "no_candidates".
SpeakerScore score_dialogue_speaker(const core::Json& line, const core::Json& shot, const SpeakerResolver& resolver,
                                    const std::vector<std::string>& scene_characters,
                                    const std::optional<std::string>& last_speaker, const MarkerConfig& markers);

}  // namespace velmora::pipeline
