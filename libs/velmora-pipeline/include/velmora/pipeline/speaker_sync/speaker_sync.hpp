#pragma once
// Speaker sync: names that the refined script gives to lines still unresolved in
// dialogue_resolved.json are carried back, pairing script lines and annotation dialogues in order.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr const char* kSpeakerSyncReportFile = "speaker_sync_report.json";

struct ScriptSpeakerLine {
    std::string speaker;  // empty when the label names nobody
    std::string text;     // normalized, never empty
    std::size_t line = 0;  // from 1, blank lines counted

    bool operator==(const ScriptSpeakerLine&) const = default;
};

struct SpeakerSyncChange {
    std::string dialogue_id;
    std::string shot_id;
    std::size_t script_line = 0;
    std::string from;
    std::string to;

    core::OrderedJson to_json() const;
    bool operator==(const SpeakerSyncChange&) const = default;
};

struct SpeakerSyncReport {
    std::uint32_t schema_version = 1;
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> script;
    std::uint64_t script_dialogue_lines = 0;
    std::uint64_t source_dialogues = 0;
    std::uint64_t text_mismatch_pairs = 0;
    std::uint64_t named_conflicts = 0;
    std::uint64_t remaining_placeholders = 0;
    std::vector<SpeakerSyncChange> changes;
    std::string breakdown_csv = "untouched";
    std::optional<std::string> backup;

    core::OrderedJson to_json() const;
    std::string summary_line() const;
};

struct SpeakerSyncOutcome {
    SpeakerSyncReport report;
    std::filesystem::path report_path;
};

// The script's dialogue lines, as the script validator selects them, with their speakers.
std::vector<ScriptSpeakerLine> collect_script_speaker_lines(std::string_view script_text);

// Pairs equal-length sides position by position and writes script names into placeholder rows
// of `rows` (locked ids never); fills the counts and changes of `report`.
void pair_script_speakers(std::span<const ScriptSpeakerLine> script, std::span<const contracts::SourceDialogue> sources,
                          std::vector<core::OrderedJson>& rows, const std::set<std::string>& locked_ids,
                          SpeakerSyncReport& report);

core::Result<SpeakerSyncOutcome> write_speaker_sync_report(const std::filesystem::path& work_dir,
                                                           SpeakerSyncReport report);

core::Result<SpeakerSyncOutcome> sync_refined_speakers(const std::filesystem::path& work_dir);

}  // namespace velmora::pipeline
