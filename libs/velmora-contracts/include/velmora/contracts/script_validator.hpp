#pragma once
// Checks of LLM-written scripts and annotations against their source dialogue, the rules that
// say what a spoken line is, and the repairs of a failed script chunk. Every operation is a pure
// function of its arguments and safe to call from several threads.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::contracts {

using core::Json;
using core::OrderedJson;

// A list of JSON values (annotations, input shots); `json_list` views a JSON array as one.
using JsonList = std::span<const Json>;
// The elements of an array; an empty list for any other value.
JsonList json_list(const Json& value);

using SpeakerSet = std::set<std::string>;

// ---- constant tables ------------------------------------------------------------------------

// Changes whenever the line rules or checks below change, so cached script chunks made under
// other rules are not reused.
inline constexpr std::string_view SCRIPT_VALIDATOR_RULES_VERSION = "script-validator-rules-v1";

inline constexpr std::array<std::string_view, 4> ZERO_WIDTH_CHARS = {
    "\u200B", "\u200C", "\u200D", "\uFEFF"};
inline constexpr std::string_view ON_SCREEN_TEXT_PREFIX = "【字幕";
inline constexpr std::array<std::string_view, 8> METADATA_PREFIXES = {
    "场", "人物", "时间", "地点", "场景", "情绪", "旁白说明", ON_SCREEN_TEXT_PREFIX};
inline constexpr std::array<std::string_view, 5> ALWAYS_ALLOWED_SPEAKERS = {
    "[待确认]", "旁白", "VO", "OS", "画外音"};
inline constexpr std::array<std::string_view, 20> META_PREFIXES = {
    "好的，", "好的,", "以下是", "根据", "根据以上", "注：", "注:", "说明：", "说明:", "提示：",
    "提示:", "注意：", "注意:", "这里需要", "上面提到", "综上所述", "总结：", "总结:", "备注：", "备注:"};
// The model's request lists these in this order.
inline constexpr std::array<std::string_view, 39> FORBIDDEN_SPEAKERS = {
    "系统", "system", "System", "assistant", "Assistant", "user", "User", "开发者", "developer",
    "Developer", "debug", "Debug", "DEBUG", "AI", "ai", "A.I.", "bot", "Bot", "BOT", "ChatGPT",
    "chatgpt", "GPT", "gpt", "admin", "Admin", "root", "Root", "prompt", "Prompt", "脚本", "程序",
    "后台", "控制台", "conversation", "Conversation", "model", "Model", "tool", "Tool"};

struct CodePointRange {
    char32_t first;
    char32_t last;  // inclusive
};
inline constexpr std::array<CodePointRange, 5> GARBLED_ALLOWED_RANGES = {{
    {0x0000, 0x007F}, {0x4E00, 0x9FFF}, {0x3000, 0x303F}, {0xFF00, 0xFFEF}, {0x2000, 0x206F}}};

inline constexpr double DIALOGUE_RECALL_MIN = 0.95;

bool is_forbidden_speaker(std::string_view speaker);
// The first entry of METADATA_PREFIXES that `text` begins with.
std::optional<std::string_view> metadata_prefix_of(std::string_view text);

// ---- records --------------------------------------------------------------------------------

struct SourceDialogue {
    std::string shot_id;
    std::string dialogue_id;
    std::string text;      // normalized; never empty
    std::string raw_text;  // trimmed, zero-width characters kept

    bool operator==(const SourceDialogue&) const = default;
};

struct LineFinding {
    std::size_t line_number = 0;  // from 1
    std::string text;             // the line, trimmed
    std::optional<std::string> reason;  // "replacement_char", "garbled_run", "code_fence", "meta_comment"

    bool operator==(const LineFinding&) const = default;
};

struct SpeakerFinding {
    std::size_t line_number = 0;  // from 1
    std::string text;             // the line, trimmed
    std::string speaker;
    std::string reason;  // "forbidden" (fails the script) or "unknown" (a warning)

    bool operator==(const SpeakerFinding&) const = default;
};

struct ScriptValidationReport {
    bool ok = true;
    double recall = 1.0;
    std::size_t source_total = 0;
    std::size_t matched_count = 0;
    std::size_t missing_count = 0;
    std::size_t hallucinated_count = 0;
    std::size_t garbage_count = 0;
    std::size_t forbidden_speaker_count = 0;  // "forbidden" findings only
    std::size_t meta_leak_count = 0;
    std::vector<SourceDialogue> missing_dialogues;
    std::vector<std::string> hallucinated_dialogues;  // at most 100
    std::vector<LineFinding> garbage_lines;
    std::vector<SpeakerFinding> forbidden_speaker_lines;
    std::vector<LineFinding> meta_leak_lines;
    std::string summary;

    bool operator==(const ScriptValidationReport&) const = default;
};

struct ChunkValidationReport {
    std::size_t chunk_index = 0;  // from 0
    bool ok = true;
    double recall = 1.0;
    std::size_t source_total = 0;
    std::size_t matched_count = 0;
    std::size_t missing_count = 0;
    std::size_t hallucinated_count = 0;
    std::size_t garbage_count = 0;
    std::size_t forbidden_speaker_count = 0;
    std::size_t meta_leak_count = 0;
    std::vector<SourceDialogue> missing_dialogues;
    std::vector<std::string> hallucinated_dialogues;
    std::vector<LineFinding> garbage_lines;
    std::vector<SpeakerFinding> forbidden_speaker_lines;
    std::vector<LineFinding> meta_leak_lines;
    std::vector<std::string> errors;
    std::string summary;

    bool operator==(const ChunkValidationReport&) const = default;
};

struct TamperRestoreRecord {
    std::size_t line_number = 0;  // from 1
    std::string shot_id;
    std::string dialogue_id;
    std::string before_text;  // the altered line as the report listed it
    std::string after_text;   // the text written in its place

    bool operator==(const TamperRestoreRecord&) const = default;
};

struct TamperRestoreOutcome {
    std::string text;
    std::vector<TamperRestoreRecord> records;

    bool operator==(const TamperRestoreOutcome&) const = default;
};

struct AnnotationValidationStats {
    std::size_t shot_in = 0;
    std::size_t shot_out = 0;
    std::string shot_coverage;  // "100.00%"
    std::size_t dialogue_in = 0;
    std::size_t dialogue_matched = 0;
    std::string dialogue_recall;  // "100.00%"
    std::size_t dialogue_missing = 0;
    std::size_t dialogue_hallucinated = 0;
    std::size_t schema_errors = 0;

    // The statistics as a JSON map (keys in sorted order when written), as batch records carry them.
    Json to_value() const;

    bool operator==(const AnnotationValidationStats&) const = default;
};

struct AnnotationValidationReport {
    bool ok = true;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    AnnotationValidationStats stats;
    std::vector<std::string> error_codes;  // "JSON_SCHEMA_INVALID", "VALIDATION_FAILED"

    bool operator==(const AnnotationValidationReport&) const = default;
};

// JSON forms: objects with the field names as keys, in field order. The readers want every
// field with its type and ignore other keys.
OrderedJson source_dialogue_to_json(const SourceDialogue& value);
OrderedJson line_finding_to_json(const LineFinding& value);
OrderedJson speaker_finding_to_json(const SpeakerFinding& value);
OrderedJson script_report_to_json(const ScriptValidationReport& value);
OrderedJson chunk_report_to_json(const ChunkValidationReport& value);
OrderedJson tamper_record_to_json(const TamperRestoreRecord& value);
OrderedJson tamper_outcome_to_json(const TamperRestoreOutcome& value);
OrderedJson annotation_report_to_json(const AnnotationValidationReport& value);

std::expected<SourceDialogue, std::string> source_dialogue_from_json(const Json& value);
std::expected<LineFinding, std::string> line_finding_from_json(const Json& value);
std::expected<SpeakerFinding, std::string> speaker_finding_from_json(const Json& value);
std::expected<ScriptValidationReport, std::string> script_report_from_json(const Json& value);
std::expected<ChunkValidationReport, std::string> chunk_report_from_json(const Json& value);
std::expected<TamperRestoreRecord, std::string> tamper_record_from_json(const Json& value);
std::expected<TamperRestoreOutcome, std::string> tamper_outcome_from_json(const Json& value);
std::expected<AnnotationValidationReport, std::string> annotation_report_from_json(const Json& value);

// ---- dialogue lines -------------------------------------------------------------------------

// Trimmed, then every zero-width character removed (not trimmed again).
std::string normalize(std::string_view text);
// `value[key]` trimmed when `value` is an object and that key holds a string.
std::optional<std::string> str_field(const Json& value, std::string_view key);

// The lines of a script: split at LF, a CR before the LF dropped, no empty line after a final LF.
std::vector<std::string_view> script_lines(std::string_view text);

bool is_on_screen_text_line(std::string_view line);

struct DialogueSplit {
    std::string speaker;   // before the first "：" or ":", untrimmed
    std::string dialogue;  // after it, untrimmed

    bool operator==(const DialogueSplit&) const = default;
};
// Nothing for on-screen text lines and lines without a colon.
std::optional<DialogueSplit> split_dialogue_line(std::string_view line);
// The speaker with any parenthesised note and one each of the OS/VO/os/vo suffixes removed.
std::optional<std::string> extract_speaker_from_line(std::string_view line);
// The whole label before the colon, notes and VO/OS kept.
std::optional<std::string> raw_speaker_label(std::string_view line);

struct ScriptDialogueLine {
    std::size_t line_index = 0;  // from 0, over every line of the text
    std::string text;            // normalized, never empty

    bool operator==(const ScriptDialogueLine&) const = default;
};
std::vector<ScriptDialogueLine> script_dialogue_lines(std::string_view script_text);
std::vector<std::string> extract_script_dialogues(std::string_view script_text);
// "d_{shot_id}_{index:03}": the id of a dialogue entry that has none (index from 0 over the
// annotation's whole `dialogue` array).
std::string default_dialogue_id(std::string_view shot_id, std::size_t index);
std::vector<SourceDialogue> extract_source_dialogues(JsonList annotations);
// The always-allowed names, every dialogue speaker and shot character, minus FORBIDDEN_SPEAKERS.
SpeakerSet extract_known_speakers(JsonList annotations);

// ---- checks ---------------------------------------------------------------------------------

std::vector<LineFinding> detect_garbage_lines(std::string_view script_text);
std::vector<LineFinding> detect_code_fence_lines(std::string_view script_text);
std::vector<LineFinding> detect_meta_leak_lines(std::string_view script_text);
// Without known speakers (nullptr) only forbidden speakers are reported.
std::vector<SpeakerFinding> detect_forbidden_speakers(std::string_view script_text,
                                                      const SpeakerSet* known_speakers);

// A minimum recall of nothing means DIALOGUE_RECALL_MIN.
ScriptValidationReport validate_dialogues(std::span<const SourceDialogue> source,
                                          std::string_view script_text,
                                          const SpeakerSet* known_speakers,
                                          std::optional<double> recall_min);
ScriptValidationReport validate_annotations_script(JsonList annotations, std::string_view script_text,
                                                   std::optional<double> recall_min);
ChunkValidationReport validate_chunk(std::string_view chunk_text, JsonList chunk_annotations,
                                     const SpeakerSet* known_speakers, std::size_t chunk_index,
                                     std::optional<double> recall_min);

// ---- annotation output ----------------------------------------------------------------------

std::vector<std::string> check_annotation_schema(const Json& document);
AnnotationValidationReport validate_annotation_output(JsonList input_shots, const Json& document);

// ---- retry feedback and repairs -------------------------------------------------------------

std::string format_retry_context(const ChunkValidationReport& report);
// Nothing unless every altered line can be put back with certainty.
std::optional<TamperRestoreOutcome> restore_tampered_dialogues(std::string_view chunk_text,
                                                               const ChunkValidationReport& report);
std::string patch_append_missing(std::string_view chunk_text, JsonList chunk_annotations);
std::string build_failure_marker(std::size_t chunk_index, std::string_view chunk_text,
                                 JsonList chunk_annotations, const ChunkValidationReport* report);

}  // namespace velmora::contracts
