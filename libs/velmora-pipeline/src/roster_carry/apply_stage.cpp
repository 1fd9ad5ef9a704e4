/*
 * Applies an alias plan to the documents in a work directory, so that dialogue, annotations,
 * rosters and script use the same character names. The inputs are read and the plan is made before
 * any of them is changed; then each document is backed up, rewritten and saved in turn. The set of
 * used aliases is shared by the name-rewriting steps and feeds the note added to the script at the
 * end. Afterwards the whole-episode locks are reapplied, the breakdown table is rebuilt from the
 * files on disk and a report is written.
 */
#include "velmora/pipeline/roster_carry/roster_carry.hpp"

#include <fmt/format.h>

#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/character_map/dialogue_rows.hpp"
#include "velmora/pipeline/refine/script_markdown.hpp"
#include "velmora/pipeline/render/render.hpp"
#include "velmora/pipeline/roster_carry/document_rewrites.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;
using core::OrderedJson;

namespace {

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool exists_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

core::Result<std::vector<OrderedJson>> read_ordered_list(const fs::path& path) {
    auto doc = core::read_json_checked_ordered(path);
    if (!doc) return core::fail(doc.error());
    if (!doc->is_array())
        return core::fail(core::json_shape_error(path, fmt::format("expected a JSON array, found {}", core::json_type_name(*doc))));
    return std::vector<OrderedJson>(doc->begin(), doc->end());
}

// Only a not-found error becomes an empty optional. Malformed or unreadable files stay errors, so
// a damaged document is not mistaken for an absent one.
core::Result<std::optional<OrderedJson>> read_ordered_optional(const fs::path& path) {
    auto doc = core::read_json_checked_ordered(path);
    if (!doc) {
        if (doc.error().is_not_found()) return std::optional<OrderedJson>();
        return core::fail(doc.error());
    }
    return std::optional<OrderedJson>(std::move(*doc));
}

}  // namespace

core::Result<RosterCarryOutcome> apply_roster_carry(const fs::path& work_dir) {
    const fs::path map_path = work_dir / "structured_data" / "character_map.json";
    const fs::path resolved_path = work_dir / "dialogue_resolved.json";
    const fs::path annotations_path = work_dir / "shot_annotations.json";
    const fs::path layer3_path = work_dir / "structured_data" / "layer3_roster.json";

    std::map<std::string, std::string> sources{{"character_map", relative_display_path(work_dir, map_path)},
                                               {"dialogue_resolved", relative_display_path(work_dir, resolved_path)}};
    auto character_map = read_ordered_optional(map_path);
    if (!character_map) return core::fail(character_map.error());
    // A missing character map or dialogue file ends the stage with a report that gives the reason,
    // not with an error, since without them there is nothing to carry.
    if (!*character_map) return write_roster_carry_report(work_dir, "structured_data/character_map.json 不存在", sources);
    if (!exists_file(resolved_path)) return write_roster_carry_report(work_dir, "dialogue_resolved.json 不存在", sources);
    auto rows = load_dialogue_resolved(work_dir);
    if (!rows) return core::fail(rows.error());

    auto users = load_user_characters(work_dir);
    if (!users) return core::fail(users.error());
    std::optional<OrderedJson> user_table;
    if (*users) {
        // The path is recorded before the document is moved out of the same object.
        sources["user_characters"] = (*users)->relative_path;
        user_table = std::move((*users)->document);
    }
    // Annotations are optional: without them the plan has no nameplates and no shared shots to go
    // by, and the annotation and table steps below are skipped.
    const bool have_annotations = exists_file(annotations_path);
    std::vector<OrderedJson> annotations;
    if (have_annotations) {
        sources["shot_annotations"] = relative_display_path(work_dir, annotations_path);
        auto read = read_ordered_list(annotations_path);
        if (!read) return core::fail(read.error());
        annotations = std::move(*read);
    }

    AliasPlan plan = plan_alias_groups(**character_map, *rows, annotations, user_table);
    // An empty alias table means no document is rewritten and no backup made. The reason tells
    // apart a roster without usable aliases and one whose entries were all turned down.
    if (plan.alias_to_canonical.empty()) {
        std::string reason = plan.skipped.empty()
                                 ? std::string("character_map.roster 没有可用别名")
                                 : fmt::format("别名表为空：{} 条全部被校验跳过", plan.skipped.size());
        auto outcome = write_roster_carry_report(work_dir, std::move(reason), sources);
        if (!outcome) return outcome;
        // write_roster_carry_report is not given the plan, so the skip records are added
        // afterwards and the report is saved again with them.
        outcome->report.skipped = plan.skipped;
        if (auto st = core::atomic_write_json(outcome->report_path, outcome->report.to_json(), true); !st)
            return core::fail(st.error());
        return outcome;
    }

    RosterCarryReport report;
    report.status = "applied";
    report.sources = sources;
    UsedAliases used;
    auto& changes = report.changes;

    // The backup is made before the write below, so it holds the names as they were.
    auto resolved_backup = backup_dialogue_resolved(work_dir);
    if (!resolved_backup) return core::fail(resolved_backup.error());
    report.backups.push_back(relative_display_path(work_dir, *resolved_backup));
    // The changes go into a copy, so the untouched rows remain for the comparison that follows.
    // That check runs before the write; if it fails, the file on disk keeps its old content.
    std::vector<OrderedJson> carried_rows = *rows;
    changes.dialogue_resolved_speakers = carry_into_dialogue_resolved(carried_rows, plan, used);
    if (auto st = check_protected_dialogue_fields(*rows, carried_rows); !st) return core::fail(st.error());
    if (auto st = write_dialogue_resolved(work_dir, carried_rows); !st) return core::fail(st.error());

    // Records the backup in the report as soon as it exists, with its path relative to the work
    // directory.
    auto backup = [&](const fs::path& file, std::string_view label) -> core::Status {
        auto made = backup_for_roster_carry(work_dir, file, label);
        if (!made) return core::fail(made.error());
        report.backups.push_back(relative_display_path(work_dir, *made));
        return {};
    };
    if (have_annotations) {
        if (auto st = backup(annotations_path, "shot_annotations.json"); !st) return core::fail(st.error());
        std::vector<OrderedJson> carried = annotations;
        const AnnotationCarryCounts counts = carry_into_shot_annotations(carried, plan, used);
        changes.shot_annotations_characters = counts.characters;
        changes.shot_annotations_speakers = counts.speakers;
        changes.shot_annotations_visual_descriptions = counts.visual_descriptions;
        changes.unstable_texts = counts.unstable_texts;
        if (auto st = check_protected_annotation_fields(annotations, carried); !st) return core::fail(st.error());
        OrderedJson doc(carried);
        // Makes sure an empty list is saved as an array, because read_ordered_list rejects any
        // other top-level type on the next read.
        if (carried.empty()) doc = OrderedJson::array();
        if (auto st = core::atomic_write_json(annotations_path, doc, true); !st) return core::fail(st.error());
    }

    auto layer3 = read_ordered_optional(layer3_path);
    if (!layer3) return core::fail(layer3.error());
    // This roster is optional. It is changed in place, so the backup has to come first.
    if (*layer3) {
        if (auto st = backup(layer3_path, "layer3_roster.json"); !st) return core::fail(st.error());
        changes.layer3_roster_merged = carry_into_layer3_roster(**layer3, plan, used);
        if (auto st = core::atomic_write_json(layer3_path, **layer3, true); !st) return core::fail(st.error());
    }

    if (auto st = backup(map_path, "character_map.json"); !st) return core::fail(st.error());
    OrderedJson carried_map = **character_map;
    // The map is updated from the plan's groups and not through used, so its entries do not affect
    // which aliases the script note mentions.
    changes.character_map_roster = carry_into_character_map_roster(carried_map, plan.groups);
    if (auto st = core::atomic_write_json(map_path, carried_map, true); !st) return core::fail(st.error());

    std::optional<fs::path> script_path;
    // script_read keeps the text as loaded for the comparison before the write, while script_new
    // collects the changes. The script is not written here, so that names and note reach the disk
    // in a single write.
    std::string script_read, script_new;
    if (auto found = find_script_markdown(work_dir, std::nullopt)) {
        script_path = *found;
        const std::string label = found->has_filename() ? core::utf8_lossy(found->filename().string()) : "script.md";
        if (auto st = backup(*found, label); !st) return core::fail(st.error());
        auto text = core::read_text_file(*found);
        if (!text) return core::fail(text.error());
        script_read = std::move(*text);
        ScriptRewrite rewrite = rewrite_script_names(script_read, plan, used);
        script_new = std::move(rewrite.text);
        changes.script = rewrite.changes;
        // Added to the number from the annotations, so the report shows one total for both.
        changes.unstable_texts += rewrite.changes.unstable_texts;
    }

    // Addition binds tighter than the comparison, so this asks whether the sum is above zero. The
    // character map count and the unstable texts are not part of it: a run that altered only those
    // adds no note and leaves the script file alone.
    const bool changed = changes.dialogue_resolved_speakers + changes.shot_annotations_characters +
                             changes.shot_annotations_speakers + changes.shot_annotations_visual_descriptions +
                             changes.layer3_roster_merged + changes.script.dialogue_lines +
                             changes.script.cast_lines + changes.script.action_lines >
                         0;
    if (changed) {
        // The note is built only now because used is complete only after dialogue, annotations,
        // roster and script have been processed.
        report.note_line = build_roster_note_line(plan, used);
        if (script_path) {
            ScriptRewrite noted = append_note_line(std::move(script_new), changes.script, report.note_line);
            changes.script = noted.changes;
            // Skips the write when the text equals what was read, which leaves the file and its
            // timestamp alone.
            if (noted.text != script_read)
                if (auto st = core::atomic_write(*script_path, noted.text); !st) return core::fail(st.error());
        }
    }

    // Must follow the rewrites and precede the table, which reads its data from disk and so picks
    // up whatever this step saves.
    if (auto st = reapply_whole_episode_locks(work_dir); !st) return core::fail(st.error());

    // write_breakdown_csv needs both files and would fail without them, so a missing one is
    // recorded in the report as a skip.
    if (exists_file(work_dir / "structured_data" / "shots.json") && have_annotations) {
        if (auto csv = write_breakdown_csv(work_dir); !csv) return core::fail(csv.error());
        changes.breakdown_csv = "regenerated";
    } else {
        changes.breakdown_csv = "skipped: shots.json or shot_annotations.json missing";
    }

    // Copied, not moved, because the whole plan is handed to the caller in the return value below.
    report.groups = plan.groups;
    report.alias_to_canonical = plan.alias_to_canonical;
    report.skipped = plan.skipped;
    const fs::path report_path = work_dir / kRosterCarryReportFile;
    if (auto st = core::atomic_write_json(report_path, report.to_json(), true); !st) return core::fail(st.error());
    return RosterCarryOutcome{std::move(report), report_path, std::move(plan)};
}

}  // namespace velmora::pipeline
