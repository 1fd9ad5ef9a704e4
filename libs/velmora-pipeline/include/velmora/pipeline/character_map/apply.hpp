#pragma once
// Applying a character map to dialogue_resolved.json: placeholders are overwritten, named lines
// never change speaker (a guard line on standard error says so), and the effect is recorded in
// character_backfill_report.json.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/character_map/dialogue_rows.hpp"

namespace velmora::pipeline {

inline constexpr const char* kCharacterBackfillReportFile = "character_backfill_report.json";

struct ApplyCharacterMapOptions {
    std::optional<std::filesystem::path> character_map;  // default: structured_data/character_map.json
    bool dry_run = false;
    bool backup = true;
};

struct RejectedOverwrite {
    std::string dialogue_id;
    std::string current;
    std::string rejected;
    bool operator==(const RejectedOverwrite&) const = default;
};

struct DialogueSpeakerStats {
    std::uint64_t total = 0;
    std::uint64_t unresolved_count = 0;
    double unresolved_ratio = 0.0;
    std::map<std::string, std::uint64_t> speaker_distribution;
};

struct BackfillComparison {
    DialogueSpeakerStats before;
    DialogueSpeakerStats after;
    std::int64_t unresolved_reduction_count = 0;
    double unresolved_reduction_ratio = 0.0;  // after ratio minus before ratio
    std::map<std::string, std::uint64_t> newly_resolved_by_type;
};

struct MappedDialogues {
    DialogueRows rows;
    std::vector<RejectedOverwrite> rejected;
};

// The path of the written report; nothing on a dry run.
core::Result<std::optional<std::filesystem::path>> apply_character_map(const std::filesystem::path& work_dir,
                                                                       const ApplyCharacterMapOptions& options);

core::Result<MappedDialogues> map_dialogue_speakers(std::span<const core::OrderedJson> rows, const core::Json& map);
// map_dialogue_speakers, printing one guard line per refused overwrite.
core::Result<DialogueRows> apply_mappings_to_dialogues(std::span<const core::OrderedJson> rows, const core::Json& map);
// "[Layer 1.6 Apply][guard] 拒绝覆盖已具名/终态行: …" for one refusal.
std::string guard_line(const RejectedOverwrite& rejected);

DialogueSpeakerStats compute_dialogue_speaker_stats(std::span<const core::OrderedJson> rows);
core::Json dialogue_speaker_stats_to_json(const DialogueSpeakerStats& stats);
BackfillComparison compare_backfill_stats(std::span<const core::OrderedJson> before,
                                          std::span<const core::OrderedJson> after);
core::Json build_confidence_histogram(std::span<const core::OrderedJson> rows);

core::Result<std::filesystem::path> write_character_backfill_report(
    const std::filesystem::path& work_dir, std::span<const core::OrderedJson> before,
    std::span<const core::OrderedJson> after, const std::optional<std::filesystem::path>& backup_path);

}  // namespace velmora::pipeline
