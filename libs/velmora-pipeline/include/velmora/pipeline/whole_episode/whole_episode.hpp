#pragma once
// Whole-episode speaker identification: the episode's numbered lines, the instruction sent with
// them, the model's answer written into the resolved dialogue, voice-group convergence, and the
// locks that later stages put back after rewriting speakers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/llm/gateway.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {

inline constexpr const char* kWholeEpisodeAppliedFile = "whole_episode_speaker_applied.json";
inline constexpr const char* kWholeEpisodeStatusFile = "whole_episode_status.json";
inline constexpr const char* kWholeEpisodeInstructionFile = "whole_episode_instruction.txt";
inline constexpr const char* kWholeEpisodeAnswerFile = "whole_episode_answer.csv";
inline constexpr const char* kWholeEpisodeSheetsDir = "whole_episode_sheets";
// Tags the version of the whole-episode rules (the instruction's lines with LF endings).
inline constexpr std::string_view kWholeEpisodeRulesSha256 =
    "0902fd99a4561a98459df7ef2eeeb6f4bc1a8f7773987a5c3b0da69b6c5afa43";

// ---- the episode's lines --------------------------------------------------------------------

struct EpisodeDialogue {
    std::optional<double> start;
    std::optional<double> end;
    std::string dialogue_id;
    std::string shot_id;
    std::string scene_id;
    std::string speaker;  // "[待确认]" when missing or blank
    std::string text;

    bool operator==(const EpisodeDialogue&) const = default;
};

// Every annotated line of shot_annotations.json in order, times filled from
// structured_data/sentences.json when the counts agree. Unreadable inputs give an empty list.
std::vector<EpisodeDialogue> collect_episode_dialogues(const std::filesystem::path& work_dir);

// Numbered from 1, times rounded to hundredths; nothing when there are no lines or any line lacks
// a start before its end.
std::optional<std::vector<llm::WholeEpisodeLine>> load_whole_episode_lines(const std::filesystem::path& work_dir);

// The stored instruction template, CR LF line breaks.
std::string_view whole_episode_instruction_template();
// "{index},{start},{end},{text},{voice_group}\n"
std::string subtitle_table_row(const llm::WholeEpisodeLine& line);
std::string build_whole_episode_instruction(const std::vector<llm::WholeEpisodeLine>& lines);
std::string instruction_sha256(std::string_view text);

// ---- the answer -----------------------------------------------------------------------------

std::vector<CharacterNameEntry> load_character_names(const std::filesystem::path& work_dir);

// Line number → speaker label (trimmed).
using WholeEpisodeAnswer = std::map<std::uint32_t, std::string>;
// Nothing when the answer is unreadable.
std::optional<WholeEpisodeAnswer> parse_whole_episode_answer(std::string_view text,
                                                             const std::vector<std::uint32_t>& line_numbers);
// The character's main name when exactly one entry names the label; otherwise the label trimmed;
// empty for a placeholder or not-a-line label.
std::string canonical_answer_name(std::string_view label, const std::vector<CharacterNameEntry>& entries);

enum class ApplyOutcome { Applied, Unreadable, LinesChanged };
ApplyOutcome apply_whole_episode_answer(const std::filesystem::path& work_dir, std::string_view answer_text);

// ---- voice-group convergence ----------------------------------------------------------------

struct ConvergenceLine {
    std::string name;  // the row's resolved speaker, empty when not a string
    std::optional<std::uint32_t> voice_group;
    double start = 0.0;
    double end = 0.0;
    std::uint32_t index = 0;
};
using LineEmbeddings = std::vector<std::optional<std::vector<float>>>;

// The names after the majority move inside voice groups and the lone-line move to the nearest
// group; one per line. Missing embeddings at the end count as absent.
std::vector<std::string> converge_names(const std::vector<ConvergenceLine>& lines, const LineEmbeddings& embeddings);

// Brings the named rows of one voice group to one name, writes dialogue_resolved.json and
// mirrors the names into the locks. The number of rows changed, or a failure text.
std::expected<std::uint64_t, std::string> converge_voice_group_names(const std::filesystem::path& work_dir,
                                                                     const std::vector<llm::WholeEpisodeLine>& lines,
                                                                     const LineEmbeddings& embeddings);

// ---- locks ----------------------------------------------------------------------------------

// Dialogue id → locked name. Empty when the applied document is absent, unreadable, not applied,
// or was made for other lines than the episode's current ones.
std::map<std::string, std::string> load_whole_episode_locks(const std::filesystem::path& work_dir);

// Puts the locked names back into dialogue_resolved.json and the script's speaker labels; the
// number of rows plus script lines changed.
core::Result<std::uint64_t> reapply_whole_episode_locks(const std::filesystem::path& work_dir);

struct ScriptDialogue {
    std::string speaker;  // empty when the label yields none
    std::string text;     // normalized, never empty
};
std::optional<ScriptDialogue> script_dialogue_line(std::string_view line);

// ---- the run --------------------------------------------------------------------------------

// Most sheet images and image bytes in one request (both inclusive).
inline constexpr std::size_t kWholeEpisodeMaxImages = 80;
inline constexpr std::uint64_t kWholeEpisodeMaxImageBytes = 20'000'000;

// True when the model's answer was applied; every problem is recorded in whole_episode_status.json
// and pipeline.log instead of being returned.
bool identify_whole_episode_speakers(const std::filesystem::path& work_dir);
// Write failures are ignored.
void write_whole_episode_status(const std::filesystem::path& work_dir, std::string_view status, std::string_view step,
                                std::string_view detail);
void record_whole_episode_fallback(const std::filesystem::path& work_dir, std::string_view step, std::string_view detail);
void report_voice_grouping_off(const std::filesystem::path& work_dir, std::string_view reason);

}  // namespace velmora::pipeline
