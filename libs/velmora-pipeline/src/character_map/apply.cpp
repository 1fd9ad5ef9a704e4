/*
 * Writes the speakers chosen in a character map back into the resolved dialogue rows of a work
 * directory. Control starts in apply_character_map, which loads the map and the rows, computes the
 * new rows in memory and checks them before it touches the disk. The mapping step pairs rows with
 * mappings by dialogue_id and refuses to replace a settled speaker with a different one. The
 * statistics functions compare the rows before and after, and their results go into the report
 * file. Row count and order stay the same throughout, and the comparisons by index depend on that.
 */
#include "velmora/pipeline/character_map/apply.hpp"

#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/character_map/backfill_map.hpp"
#include "velmora/pipeline/character_map/document.hpp"
#include "velmora/pipeline/character_map/inputs.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

// Compared byte for byte, untrimmed: "  [待确认] " is a name here.
constexpr std::array<std::string_view, 5> kOverwritable = {"", "[未知]", "待确认", "[待确认]", "[未识别]"};

// The returned pointer refers into the object, so it must not outlive it. A value that is not an
// object yields nullptr, which lets callers probe rows and evidence elements of unknown shape.
template <class J>
const J* member(const J& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

template <class J>
std::string string_or(const J& object, std::string_view key, std::string_view fallback) {
    const auto* value = member(object, key);
    return value != nullptr && value->is_string() ? value->template get<std::string>() : std::string(fallback);
}

// Only a real JSON true counts; the string "true" or the number 1 reads as false.
template <class J>
bool is_true(const J& object, std::string_view key) {
    const auto* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->template get<bool>();
}

// Trimmed speaker of a row, a missing or non-string value counting as "[待确认]".
std::string stats_speaker(const core::OrderedJson& row) {
    const auto* value = member(row, "speaker_resolved");
    if (value == nullptr || !value->is_string()) return std::string(kUnresolvedSpeaker);
    return std::string(core::trim_unicode(value->get_ref<const std::string&>()));
}

// Returns a copy, so new tags can be appended without changing the input row. Evidence that is not
// an array is replaced by an empty one.
core::OrderedJson evidence_array(const core::OrderedJson& row) {
    const auto* evidence = member(row, "evidence");
    return evidence != nullptr && evidence->is_array() ? *evidence : core::OrderedJson::array();
}

std::string debug_string_value(std::string_view text) { return "String(" + core::quoted_literal(text) + ")"; }

}  // namespace

// The id is printed as compact JSON and both speakers as quoted literals, so stray spaces or
// control characters in a name show up in the message.
std::string guard_line(const RejectedOverwrite& rejected) {
    return fmt::format("[Layer 1.6 Apply][guard] 拒绝覆盖已具名/终态行: {} 现值={} 被拒映射值={}",
                       core::to_json_compact(core::Json(rejected.dialogue_id)), debug_string_value(rejected.current),
                       debug_string_value(rejected.rejected));
}

// Returns one output row for each input row, in the same order. Rows without a mapping and rows
// whose overwrite is refused are copied unchanged, and the refused ones are also listed in
// rejected. Nothing is printed or written here, so the caller decides what to do with the
// refusals.
core::Result<MappedDialogues> map_dialogue_speakers(std::span<const core::OrderedJson> rows, const core::Json& map) {
    if (auto ok = validate_character_map(map); !ok) return core::fail(ok.error());
    // The index holds pointers into map, which therefore has to stay unchanged while the rows are
    // processed. If two mappings share a dialogue_id, the later one wins.
    std::unordered_map<std::string, const core::Json*> index;
    // Validation proves that the key exists but not that its value is an array, hence the type
    // check. Any other type leaves the index empty and all rows unmapped.
    if (const auto* mappings = member(map, "mappings"); mappings != nullptr && mappings->is_array())
        for (const auto& mapping : *mappings)
            if (const auto* id = member(mapping, "dialogue_id"); id != nullptr && id->is_string())
                index.insert_or_assign(id->get<std::string>(), &mapping);

    MappedDialogues out;
    out.rows.reserve(rows.size());
    for (const auto& row : rows) {
        core::OrderedJson copy = row;
        const std::string id = string_or(row, "dialogue_id", "");
        const auto found = index.find(id);
        if (found == index.end()) {
            out.rows.push_back(std::move(copy));
            continue;
        }
        const core::Json& mapping = *found->second;
        const std::string current = string_or(row, "speaker_resolved", "");
        const bool hallucination = is_true(mapping, "roster_hallucination");
        // A hallucinated name is never proposed, whatever assigned_speaker says; the proposal
        // becomes the unresolved marker. Such a mapping therefore cannot reset a row that already
        // has a real name, because the guard below refuses it.
        const std::string proposed =
            hallucination ? std::string(kUnresolvedSpeaker) : string_or(mapping, "assigned_speaker", kUnresolvedSpeaker);
        const bool placeholder = std::find(kOverwritable.begin(), kOverwritable.end(), current) != kOverwritable.end();
        // An equal name passes the guard, so a row keeps its speaker while its confidence,
        // evidence and review flag are refreshed. With the current value "VO", a proposal of "VO"
        // is applied and a proposal of "SYSTEM" is rejected.
        if (!placeholder && current != proposed) {
            out.rejected.push_back({id, current, proposed});
            out.rows.push_back(std::move(copy));
            continue;
        }
        // A row that is not an object cannot take these fields and goes through as it is.
        if (copy.is_object()) {
            core::OrderedJson evidence = evidence_array(row);
            if (hallucination) {
                // write_character_backfill_report looks for exactly this string to count
                // hallucinations, so both places must change together.
                evidence.push_back("roster_hallucination");
                copy["speaker_resolved"] = std::string(kUnresolvedSpeaker);
                copy["confidence"] = 0.0;
                copy["evidence"] = std::move(evidence);
                copy["needs_review"] = true;
            } else {
                const auto* value = member(mapping, "confidence");
                const double confidence = value != nullptr && value->is_number() ? value->get<double>() : 0.0;
                if (const auto* extra = member(mapping, "evidence"); extra != nullptr && extra->is_array())
                    for (const auto& element : *extra) {
                        // An object is reduced to its evidence_type and its other fields are
                        // dropped. A plain string is kept, and anything else still leaves an
                        // "unknown" entry, so the number of added tags equals the number of
                        // elements.
                        if (const auto* type = member(element, "evidence_type"); type != nullptr && type->is_string())
                            evidence.push_back(type->get<std::string>());
                        else if (element.is_string())
                            evidence.push_back(element.get<std::string>());
                        else
                            evidence.push_back("unknown");
                    }
                copy["speaker_resolved"] = proposed;
                copy["confidence"] = confidence;
                copy["evidence"] = std::move(evidence);
                // The limit is exclusive: 0.5 needs no review and 0.49 does. A missing or
                // non-numeric confidence became 0.0 above and so asks for review.
                copy["needs_review"] = confidence < 0.5;
            }
        }
        out.rows.push_back(std::move(copy));
    }
    return out;
}

// Runs the mapping, sends one guard line per refused row to the console and hands back the rows
// alone. A refusal is not an error, so the caller sees success even when some mappings were not
// used.
core::Result<DialogueRows> apply_mappings_to_dialogues(std::span<const core::OrderedJson> rows, const core::Json& map) {
    auto mapped = map_dialogue_speakers(rows, map);
    if (!mapped) return core::fail(mapped.error());
    for (const auto& rejected : mapped->rejected) core::eprint_line(guard_line(rejected));
    return std::move(mapped->rows);
}

// Counts rows per trimmed speaker. Only the kUnresolvedSpeaker marker, or a missing or non-string
// speaker that stands for it, counts as unresolved; another placeholder such as "[未知]" is counted
// as a name of its own.
DialogueSpeakerStats compute_dialogue_speaker_stats(std::span<const core::OrderedJson> rows) {
    DialogueSpeakerStats stats;
    stats.total = rows.size();
    for (const auto& row : rows) {
        const std::string speaker = stats_speaker(row);
        ++stats.speaker_distribution[speaker];
        if (speaker == kUnresolvedSpeaker) ++stats.unresolved_count;
    }
    // A divisor of 1 for no rows gives a ratio of 0 instead of 0/0. One unresolved row out of
    // three gives 0.3333.
    const double divisor = stats.total == 0 ? 1.0 : static_cast<double>(stats.total);
    stats.unresolved_ratio = round_ratio4(static_cast<double>(stats.unresolved_count) / divisor);
    return stats;
}

core::Json dialogue_speaker_stats_to_json(const DialogueSpeakerStats& stats) {
    core::Json out = core::Json::object();
    // Created before the loop so that an input without rows still yields an empty object under
    // this key.
    out["speaker_distribution"] = core::Json::object();
    for (const auto& [name, count] : stats.speaker_distribution) out["speaker_distribution"][name] = count;
    out["total"] = stats.total;
    out["unresolved_count"] = stats.unresolved_count;
    out["unresolved_ratio"] = stats.unresolved_ratio;
    return out;
}

// Pairs rows by index, so both spans must list the same dialogues in the same order. If the
// lengths differ, the surplus rows still enter the statistics but not the count of newly resolved
// rows.
BackfillComparison compare_backfill_stats(std::span<const core::OrderedJson> before,
                                          std::span<const core::OrderedJson> after) {
    BackfillComparison cmp;
    cmp.before = compute_dialogue_speaker_stats(before);
    cmp.after = compute_dialogue_speaker_stats(after);
    const std::size_t n = std::min(before.size(), after.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Only a change from unresolved to something else counts as newly resolved. A row that
        // went from one name to another is skipped, and speaker_type_for_name cannot return
        // "UNRESOLVED" for the rows that remain.
        if (stats_speaker(before[i]) != kUnresolvedSpeaker) continue;
        const std::string now = stats_speaker(after[i]);
        if (now == kUnresolvedSpeaker) continue;
        ++cmp.newly_resolved_by_type[std::string(speaker_type_for_name(now))];
    }
    cmp.unresolved_reduction_count =
        static_cast<std::int64_t>(cmp.before.unresolved_count) - static_cast<std::int64_t>(cmp.after.unresolved_count);
    cmp.unresolved_reduction_ratio = round_ratio4(cmp.after.unresolved_ratio - cmp.before.unresolved_ratio);
    return cmp;
}

core::Json build_confidence_histogram(std::span<const core::OrderedJson> rows) {
    // All four buckets start at zero so that the report has them even when no row falls in.
    core::Json histogram = {{"[0.0-0.5)", 0}, {"[0.5-0.7)", 0}, {"[0.7-0.85)", 0}, {"[0.85-1.0]", 0}};
    for (const auto& row : rows) {
        const auto* value = member(row, "confidence");
        const double c = value != nullptr && value->is_number() ? value->get<double>() : 0.0;
        // Each upper limit belongs to the next bucket: 0.7 lands in "[0.7-0.85)" and 0.69 in
        // "[0.5-0.7)". The outer buckets also take values outside 0 to 1, and a missing confidence
        // counts as 0.0.
        const char* bucket = c < 0.5 ? "[0.0-0.5)" : c < 0.7 ? "[0.5-0.7)" : c < 0.85 ? "[0.7-0.85)" : "[0.85-1.0]";
        histogram[bucket] = histogram[bucket].get<std::uint64_t>() + 1;
    }
    return histogram;
}

// Expects the rows from both sides of one apply run. The review count, the hallucination count and
// the histogram come from after alone.
core::Result<fs::path> write_character_backfill_report(const fs::path& work_dir,
                                                        std::span<const core::OrderedJson> before,
                                                        std::span<const core::OrderedJson> after,
                                                        const std::optional<fs::path>& backup_path) {
    const auto cmp = compare_backfill_stats(before, after);
    std::uint64_t needs_review = 0;
    std::uint64_t hallucinations = 0;
    for (const auto& row : after) {
        if (is_true(row, "needs_review")) ++needs_review;
        if (const auto* evidence = member(row, "evidence"); evidence != nullptr && evidence->is_array())
            for (const auto& tag : *evidence)
                if (tag.is_string() && tag.get_ref<const std::string&>() == "roster_hallucination") {
                    ++hallucinations;
                    // Applying a map again appends the tag again, so stopping at the first one
                    // counts rows rather than tags.
                    break;
                }
    }
    core::Json report = core::Json::object();
    report["before"] = dialogue_speaker_stats_to_json(cmp.before);
    report["after"] = dialogue_speaker_stats_to_json(cmp.after);
    report["confidence_histogram"] = build_confidence_histogram(after);
    core::Json delta = core::Json::object();
    delta["newly_resolved_by_type"] = core::Json::object();
    for (const auto& [type, count] : cmp.newly_resolved_by_type) delta["newly_resolved_by_type"][type] = count;
    delta["unresolved_reduction_count"] = cmp.unresolved_reduction_count;
    delta["unresolved_reduction_ratio"] = cmp.unresolved_reduction_ratio;
    report["delta"] = std::move(delta);
    report["needs_review_count"] = needs_review;
    report["roster_hallucination_count"] = hallucinations;
    // Both keys stay in the report as null when no backup was made.
    core::Json rollback = {{"backup_path", nullptr}, {"restore_command", nullptr}};
    if (backup_path) {
        // This compares the paths as text without looking at the disk. For work_dir "w", the
        // backup "w/b/x.json" is stored as "b/x.json". A result that is empty or begins with ".."
        // means the backup lies outside, and then the full path is stored.
        const fs::path relative = backup_path->lexically_relative(work_dir);
        const bool inside = !relative.empty() && *relative.begin() != "..";
        rollback["backup_path"] = core::utf8_lossy((inside ? relative : *backup_path).string());
        rollback["restore_command"] =
            fmt::format("velmora restore-speakers {}", core::utf8_lossy(work_dir.string()));
    }
    report["rollback"] = std::move(rollback);
    const fs::path path = work_dir / kCharacterBackfillReportFile;
    if (auto st = core::atomic_write_json(path, report, true); !st) return core::fail(st.error());
    return path;
}

// Returns the report path, or an empty optional for a dry run. The steps from the backup on are
// not rolled back if a later one fails, so an error from the lock or report step leaves the new
// rows on disk.
core::Result<std::optional<fs::path>> apply_character_map(const fs::path& work_dir,
                                                          const ApplyCharacterMapOptions& options) {
    auto map = load_character_map(options.character_map.value_or(character_map_path(work_dir)));
    if (!map) return core::fail(map.error());
    if (auto ok = validate_character_map(*map); !ok) return core::fail(ok.error());
    auto before = load_dialogue_resolved(work_dir);
    if (!before) return core::fail(before.error());
    auto after = apply_mappings_to_dialogues(*before, *map);
    if (!after) return core::fail(after.error());
    // This check comes before any write, so a mapping step that altered text or ids cannot reach
    // the file.
    if (auto ok = check_protected_dialogue_fields(*before, *after); !ok) return core::fail(ok.error());
    // A dry run stops here, after all loading and checking, so it reports the same errors and
    // guard lines as a real run up to this point.
    if (options.dry_run) return std::optional<fs::path>{};

    std::optional<fs::path> backup;
    if (options.backup) {
        // The backup copies the file on disk, so it has to be made before the write; afterwards it
        // would save the new rows. If it fails, the rows file is left as it was.
        auto made = backup_dialogue_resolved(work_dir);
        if (!made) return core::fail(made.error());
        backup = std::move(*made);
    }
    if (auto written = write_dialogue_resolved(work_dir, *after); !written) return core::fail(written.error());
    // This call gets only work_dir and not the rows in memory, so it has to follow the write to
    // see them.
    if (auto relocked = reapply_whole_episode_locks(work_dir); !relocked) return core::fail(relocked.error());
    // The report is built from the rows in memory, so it describes the result of the mapping
    // itself and not what the lock step may change on disk.
    auto report = write_character_backfill_report(work_dir, *before, *after, backup);
    if (!report) return core::fail(report.error());
    return std::optional<fs::path>(std::move(*report));
}

}  // namespace velmora::pipeline
