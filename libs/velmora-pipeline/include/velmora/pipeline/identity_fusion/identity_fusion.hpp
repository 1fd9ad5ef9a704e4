#pragma once
// Identity fusion: grades the probe's face and body clusters against the characters of the
// character table ("auto_merge", "candidate_only", "reject"), links unlisted body clusters to a
// character through its faces, writes the decisions as a report and, in apply mode, records them
// in the table.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/pipeline/character_naming/probe_documents.hpp"

namespace velmora::pipeline {

inline constexpr std::string_view kIdentityReportVersion = "identity_fusion_report_v1";
inline constexpr std::string_view kIdentityBackupFile = "characters.identity_fusion.backup.json";

struct IdentityFusionOptions {
    std::optional<std::filesystem::path> output;  // default: structured_data/identity_candidates_report.json
    bool apply = false;
};

// Writes the report and gives its path; in apply mode also rewrites the character table.
core::Result<std::filesystem::path> run_identity_fusion(const std::filesystem::path& work_dir,
                                                        const IdentityFusionOptions& options);

// The character's "confidence" clamped to [0, 1] and rounded to three decimals; 0 when missing
// or not a number.
double confidence_score(const core::Json& character);

// One "face_linked_body_cluster" decision per body cluster that no character declares, in sort
// order; a body reached only by frame overlap from several characters gets none.
std::vector<core::Json> fuse_face_body_identities(const std::vector<core::Json>& characters, const VisualIndex& faces,
                                                  const VisualIndex& bodies, const std::set<std::string>& declared_bodies);

// (-link score in thousandths, -score in thousandths, visual id, character id).
std::tuple<long long, long long, std::string, std::string> decision_sort_key(const core::Json& decision);

// (body id, link score with three decimals) pairs that two or more candidates share, found from
// the candidates not linked by containment.
std::set<std::pair<std::string, std::string>> ambiguous_overlap_keys(const std::vector<core::Json>& candidates);

// Saves the table once as the backup beside it, then writes it with each character's evidence.
core::Status apply_identity_fusion(const core::Json& table, const core::Json& report,
                                   const std::filesystem::path& table_path);

using DecisionGroups = std::map<std::string, std::vector<core::Json>>;
core::Json attach_identity_evidence(const core::Json& character, const DecisionGroups& groups);
core::Json visual_evidence_entry(const core::Json& decision);
core::Json build_merge_policy(const std::vector<core::Json>& decisions);

}  // namespace velmora::pipeline
