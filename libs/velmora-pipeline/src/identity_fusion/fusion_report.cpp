/*
 * Turns the outcome of identity fusion into a report and, on request, writes its decisions into
 * the character table. build_identity_report shapes the report, and apply_identity_fusion reads
 * the decisions back from it, groups them by character_id and attaches evidence and a merge policy
 * to each character that has some. The table as passed in is backed up before it is overwritten.
 * Evidence entries have a fixed set of members, with empty values where a decision lacks one.
 */
#include "velmora/pipeline/identity_fusion/fusion_report.hpp"

#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/character_naming/probe_documents.hpp"
#include "velmora/pipeline/common/json_fields.hpp"
#include "velmora/pipeline/identity_fusion/identity_fusion.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;
using core::Json;

namespace {

Json path_or_null(const std::optional<fs::path>& path) {
    return path ? Json(core::utf8_lossy(path->string())) : Json(nullptr);
}

// A value of another type counts as missing, so readers of the entry can rely on finding a string.
Json text_or_empty(const Json& decision, std::string_view key) {
    const Json& value = member_ref(decision, key);
    return value.is_string() ? value : Json("");
}

Json array_or_empty(const Json& decision, std::string_view key) {
    const Json& value = member_ref(decision, key);
    return value.is_array() ? value : Json::array();
}

}  // namespace

Json build_identity_report(const FusionOutcome& outcome) {
    // The outcome carries no body probe path, so its presence is looked up on disk again when the
    // report is built.
    const auto body_path = body_probe_path(outcome.work_dir);
    const bool body_present = probe_path_exists(body_path);
    return Json{
        {"version", std::string(kIdentityReportVersion)},
        {"work_dir", core::utf8_lossy(outcome.work_dir.string())},
        {"face_probe_present", outcome.face_probe.has_value()},
        {"body_probe_present", body_present},
        {"characters_json_present", true},
        {"source",
         {{"characters_json", core::utf8_lossy(outcome.table_path.string())},
          {"face_probe", path_or_null(outcome.face_probe)},
          {"body_probe", path_or_null(body_present ? std::optional(body_path) : std::nullopt)}}},
        {"decisions", Json(outcome.decisions)},
        {"unmatched_face_visual_character_ids", Json(outcome.unmatched_faces)},
        {"unmatched_body_person_visual_ids", Json(outcome.unmatched_bodies)},
    };
}

Json visual_evidence_entry(const Json& decision) {
    const Json* score = find_member(decision, "score");
    return Json{{"visual_id", text_or_empty(decision, "visual_id")},
                {"evidence_type", text_or_empty(decision, "evidence_type")},
                {"score", score ? *score : Json(0)},
                {"decision", text_or_empty(decision, "decision")},
                {"sample_frames", array_or_empty(decision, "sample_frames")},
                {"sample_crops", array_or_empty(decision, "sample_crops")}};
}

Json build_merge_policy(const std::vector<Json>& decisions) {
    Json auto_merge = Json::array();
    Json candidate_only = Json::array();
    for (const auto& decision : decisions) {
        const Json& id = member_ref(decision, "visual_id");
        // An entry without an id could not be acted on, so it is left out of both lists.
        if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
        const std::string grade = text_field(decision, "decision");
        // Rejected decisions appear in neither list, though attach_identity_evidence still records
        // them as evidence. An id with several decisions is listed once for each.
        if (grade == "auto_merge") auto_merge.push_back(id);
        else if (grade == "candidate_only") candidate_only.push_back(id);
    }
    return Json{{"source", std::string(kIdentityReportVersion)},
                {"auto_merge_visual_ids", std::move(auto_merge)},
                {"candidate_only_visual_ids", std::move(candidate_only)},
                {"body_only_auto_merge", false}};
}

Json attach_identity_evidence(const Json& character, const DecisionGroups& groups) {
    // An entry that is not an object is replaced by an empty one, which keeps the other characters
    // at their positions in the array.
    if (!character.is_object()) return Json::object();
    Json updated = character;
    const auto group = groups.find(text_field(character, "character_id"));
    // A character without decisions is returned just as it came in.
    if (group == groups.end() || group->second.empty()) return updated;
    Json evidence = Json::array();
    for (const auto& decision : group->second) evidence.push_back(visual_evidence_entry(decision));
    updated["visual_evidence"] = std::move(evidence);
    updated["merge_policy"] = build_merge_policy(group->second);
    return updated;
}

core::Status apply_identity_fusion(const Json& table, const Json& report, const fs::path& table_path) {
    const auto backup = table_path.parent_path() / std::string(kIdentityBackupFile);
    // Written once, so it keeps the table from before the first apply.
    if (!probe_path_exists(backup))
        if (auto saved = core::atomic_write_json(backup, table, true); !saved) return saved;

    DecisionGroups groups;
    if (const Json* decisions = find_member(report, "decisions"); decisions && decisions->is_array())
        for (const auto& decision : *decisions) {
            // Decisions without a character id cannot be assigned to anyone and are passed over.
            // The rest keep their report order within each group.
            const Json& id = member_ref(decision, "character_id");
            if (id.is_string() && !id.get_ref<const std::string&>().empty())
                groups[id.get<std::string>()].push_back(decision);
        }

    // Starts from a copy, so other members of the table survive and only characters is replaced. A
    // table that is not an object yields one holding just an empty characters list.
    Json updated = table.is_object() ? table : Json::object();
    Json characters = Json::array();
    if (const Json* listed = find_member(table, "characters"); listed && listed->is_array())
        for (const auto& character : *listed) characters.push_back(attach_identity_evidence(character, groups));
    updated["characters"] = std::move(characters);
    return core::atomic_write_json(table_path, updated, true);
}

}  // namespace velmora::pipeline
