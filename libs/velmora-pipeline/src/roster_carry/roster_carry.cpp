/*
 * Supplies the support steps around a roster carry: turning the report into JSON and a one-line
 * summary, backing up files, loading the user's character table, and checking that a rewrite left
 * protected annotation fields alone. Failures come back as Result or Status values for the caller
 * to pass on. The report writer here covers the case where nothing is carried, and stores its
 * reason through the same to_json as any other report.
 */
#include "velmora/pipeline/roster_carry/roster_carry.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/stage_io.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;
using core::OrderedJson;

namespace {

// An absent value is written as null, so the key is present in the report either way.
OrderedJson text_or_null(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// std::map iterates in key order and the ordered JSON keeps insertion order, so the output is
// sorted and stable between runs.
OrderedJson sorted_map_json(const std::map<std::string, std::string>& map) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

// A missing key and an explicit null look the same in the result; a caller that must tell them
// apart has to test contains as well.
OrderedJson member_or_null(const OrderedJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? OrderedJson(nullptr) : *it;
}

// Collects the id and text of each dialogue entry in order. The speaker is left out because the
// carry may change it. A dialogue that is not an array gives an empty list.
std::vector<std::pair<OrderedJson, OrderedJson>> dialogue_identity(const OrderedJson& annotation) {
    std::vector<std::pair<OrderedJson, OrderedJson>> out;
    const OrderedJson dialogue = member_or_null(annotation, "dialogue");
    if (!dialogue.is_array()) return out;
    for (const auto& entry : dialogue) out.emplace_back(member_or_null(entry, "dialogue_id"), member_or_null(entry, "text"));
    return out;
}

}  // namespace

OrderedJson RosterCarryOutputChanges::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["dialogue_resolved_speakers"] = dialogue_resolved_speakers;
    out["shot_annotations_characters"] = shot_annotations_characters;
    out["shot_annotations_speakers"] = shot_annotations_speakers;
    out["shot_annotations_visual_descriptions"] = shot_annotations_visual_descriptions;
    out["unstable_texts"] = unstable_texts;
    out["layer3_roster_merged"] = layer3_roster_merged;
    out["character_map_roster"] = character_map_roster;
    out["script"] = script.to_json();
    out["breakdown_csv"] = breakdown_csv;
    return out;
}

OrderedJson RosterCarryReport::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["schema_version"] = schema_version;
    out["status"] = status;
    out["noop_reason"] = text_or_null(noop_reason);
    out["sources"] = sorted_map_json(sources);
    OrderedJson g = OrderedJson::array();
    for (const auto& group : groups) g.push_back(group.to_json());
    out["groups"] = std::move(g);
    out["alias_to_canonical"] = sorted_map_json(alias_to_canonical);
    OrderedJson s = OrderedJson::array();
    for (const auto& skip : skipped) s.push_back(skip.to_json());
    out["skipped"] = std::move(s);
    out["changes"] = changes.to_json();
    out["note_line"] = text_or_null(note_line);
    out["backups"] = OrderedJson(backups);
    // An empty collection is written as an array, whatever its container would serialise to.
    if (backups.empty()) out["backups"] = OrderedJson::array();
    return out;
}

// Any status other than "applied" prints as a noop. The script_lines triple is dialogue, cast and
// action lines, so 3/1/2 means three labels, one cast line and two action lines changed.
std::string RosterCarryReport::summary_line() const {
    if (status == "applied")
        return fmt::format(
            "applied groups={} skipped={} dialogue_resolved={} visual_descriptions={} script_lines={}/{}/{} "
            "character_map={} csv={}",
            groups.size(), skipped.size(), changes.dialogue_resolved_speakers,
            changes.shot_annotations_visual_descriptions, changes.script.dialogue_lines, changes.script.cast_lines,
            changes.script.action_lines, changes.character_map_roster, changes.breakdown_csv);
    return fmt::format("noop ({})", noop_reason.value_or("unknown reason"));
}

// Compares paths component by component without touching the disk, so "/a/b" is no prefix of
// "/a/bc/x.json". Neither symlinks nor ".." are resolved.
std::string relative_display_path(const fs::path& work_dir, const fs::path& path) {
    // The four-iterator form stops at the end of the shorter path, which keeps a path with fewer
    // components than the work directory in range.
    auto [dir_end, path_it] = std::mismatch(work_dir.begin(), work_dir.end(), path.begin(), path.end());
    // A trailing separator of the work directory shows up as one empty component.
    const bool prefix = dir_end == work_dir.end() || (std::next(dir_end) == work_dir.end() && dir_end->empty());
    // A path outside the work directory is shown in full, as is the work directory itself, which
    // would otherwise give an empty string.
    if (!prefix || path_it == path.end()) return core::utf8_lossy(path.string());
    fs::path rel;
    for (; path_it != path.end(); ++path_it) rel /= *path_it;
    return core::utf8_lossy(rel.string());
}

core::Result<fs::path> backup_for_roster_carry(const fs::path& work_dir, const fs::path& file, std::string_view label) {
    const fs::path dir = work_dir / kRosterCarryBackupDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The error code may be clear although the directory is unusable, so the type is checked too
    // and reported as not_a_directory.
    if (ec || !fs::is_directory(dir))
        return core::fail(core::VelmoraError::from_error_code(dir, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
    // Clamped at zero and floored to whole seconds: a label "x" at 1000.9 gives the stem "x_1000".
    // Two backups with one label in the same second ask for the same stem.
    const auto seconds = static_cast<long long>(std::floor(std::max(0.0, core::now_unix_seconds())));
    return copy_to_free_backup_name(dir, fmt::format("{}_{}", label, seconds), file, "");
}

// Tries structured_data first, then the work directory. Success with an empty optional means that
// neither file exists.
core::Result<std::optional<UserCharacterTable>> load_user_characters(const fs::path& work_dir) {
    for (const fs::path& path : {work_dir / "structured_data" / "characters.json", work_dir / "characters.json"}) {
        auto doc = core::read_json_checked_ordered(path);
        if (!doc) {
            // Only a missing file moves on to the next candidate. A file that exists but cannot be
            // read or parsed ends the search, so the fallback does not hide it.
            if (doc.error().is_not_found()) continue;
            return core::fail(doc.error());
        }
        return std::optional<UserCharacterTable>(UserCharacterTable{std::move(*doc), relative_display_path(work_dir, path)});
    }
    return std::optional<UserCharacterTable>();
}

// Compares annotations pairwise by index, so a reordering fails just as an edit does. Changes to
// other fields, such as speakers and descriptions, pass.
core::Status check_protected_annotation_fields(const std::vector<OrderedJson>& before,
                                               const std::vector<OrderedJson>& after) {
    if (before.size() != after.size())
        return core::fail_message(
            fmt::format("shot_annotations count changed: before={} after={}", before.size(), after.size()));
    for (std::size_t i = 0; i < before.size(); ++i) {
        // The contains test catches a shot_id that went from null to missing or back, which
        // member_or_null alone would treat as equal.
        if (member_or_null(before[i], "shot_id") != member_or_null(after[i], "shot_id") ||
            (before[i].is_object() && after[i].is_object() &&
             before[i].contains("shot_id") != after[i].contains("shot_id")))
            return core::fail_message(fmt::format("protected annotation field changed at index {}: {}", i, "shot_id"));
        if (dialogue_identity(before[i]) != dialogue_identity(after[i]))
            return core::fail_message(fmt::format("protected dialogue text changed at annotation index {}", i));
    }
    return {};
}

// Records a run that carried nothing: the status, reason and sources are set and the other report
// fields keep their defaults. If the report cannot be written, the whole call fails.
core::Result<RosterCarryOutcome> write_roster_carry_report(const fs::path& work_dir, std::string reason,
                                                           std::map<std::string, std::string> sources) {
    RosterCarryReport report;
    report.status = "noop";
    report.noop_reason = std::move(reason);
    report.sources = std::move(sources);
    const fs::path path = work_dir / kRosterCarryReportFile;
    if (auto st = core::atomic_write_json(path, report.to_json(), true); !st) return core::fail(st.error());
    return RosterCarryOutcome{std::move(report), path, std::nullopt};
}

}  // namespace velmora::pipeline
