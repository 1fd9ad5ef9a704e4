/*
 * Links the characters of a table to face and body clusters found by separate probes, and grades
 * each link as auto_merge, candidate_only or reject. run_identity_fusion first makes direct
 * decisions for ids the table already names, then calls fuse_face_body_identities to find further
 * bodies that share frames with a character's faces. Bodies the table names are left out of that
 * second step. The decisions go into a report in every successful run, and into the table only
 * when the apply option is set.
 */
#include "velmora/pipeline/identity_fusion/identity_fusion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/annotate/character_table.hpp"
#include "velmora/pipeline/common/json_fields.hpp"
#include "velmora/pipeline/identity_fusion/fusion_report.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;
using core::Json;
using core::VelmoraError;

namespace {

constexpr std::string_view kContains = "bbox_contains_face";
constexpr std::string_view kOverlap = "frame_overlap";
constexpr double kContainsScore = 0.95;
// Equal to kCandidate, so a link by shared frames can just reach candidate_only. Raising the
// threshold or lowering this score would turn each such link into a reject.
constexpr double kOverlapScore = 0.55;
constexpr double kAutoMerge = 0.9;
constexpr double kCandidate = 0.55;

double thousandths(double value) { return core::round_half_away(value, 3); }

// Body-only evidence is never strong enough to merge on its own.
std::string grade(double score, bool body_only) {
    // A body-only score of 0.95 falls through to candidate_only, while the same score with a face
    // gives auto_merge.
    if (score >= kAutoMerge && !body_only) return "auto_merge";
    if (score >= kCandidate) return "candidate_only";
    return "reject";
}

Json array_copy(const Json& cluster, std::string_view key) {
    const Json* value = find_member(cluster, key);
    return value && value->is_array() ? *value : Json::array();
}

Json base_decision(const Json& character, const std::string& visual_id, const Json& cluster) {
    return Json{{"character_id", text_field(character, "character_id")},
                {"name", text_field(character, "name")},
                {"visual_id", visual_id},
                {"sample_frames", array_copy(cluster, "sample_frames")},
                {"sample_crops", array_copy(cluster, "sample_crops")}};
}

Json direct_decision(const Json& character, const std::string& visual_id, const Json& cluster, bool body) {
    Json decision = base_decision(character, visual_id, cluster);
    // The table names this id outright, so the character's own confidence is the score, with no
    // link score to limit it.
    const double score = confidence_score(character);
    decision["evidence_type"] = body ? "body_cluster" : "face_cluster";
    decision["score"] = score;
    decision["has_face_evidence"] = !body;
    decision["body_only"] = body;
    decision["decision"] = grade(score, body);
    decision["reason"] = body ? "body-only person id from characters.json" : "face-supported visual id from characters.json";
    return decision;
}

// The strongest tie found between one face cluster and one body cluster. overlap_frames holds the
// single deciding frame for containment, and all shared frames for a mere overlap.
struct FaceBodyLink {
    std::string linked_visual_id;
    std::string_view link_type;
    double link_score = 0;
    std::vector<std::string> overlap_frames;
};

using Box = std::array<double, 4>;

// Uses the first four numbers and ignores further ones. centre_inside reads them as left, top,
// right, bottom; their order is not checked here.
std::optional<Box> usable_box(const Json& sample) {
    const Json* bbox = find_member(sample, "bbox");
    if (!bbox || !bbox->is_array() || bbox->size() < 4) return std::nullopt;
    Box box{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(*bbox)[i].is_number()) return std::nullopt;
        box[i] = (*bbox)[i].get<double>();
    }
    return box;
}

// Samples by their frame text as given; samples without a non-blank string frame are left out.
std::map<std::string, std::vector<Json>> samples_by_frame(const Json& cluster) {
    std::map<std::string, std::vector<Json>> groups;
    for (auto& sample : cluster_samples(cluster)) {
        const Json* frame = find_member(sample, "frame");
        if (!frame || !frame->is_string() || core::is_blank(frame->get_ref<const std::string&>())) continue;
        // The key is copied out before push_back moves the sample, which matters because frame
        // points into that sample.
        groups[frame->get<std::string>()].push_back(std::move(sample));
    }
    return groups;
}

// The face lies inside when its centre is within the body box, edges included.
bool centre_inside(const Box& face, const Box& body) {
    const double cx = (face[0] + face[2]) * 0.5;
    const double cy = (face[1] + face[3]) * 0.5;
    return body[1] <= cy && body[0] <= cx && body[2] >= cx && body[3] >= cy;
}

std::optional<FaceBodyLink> link_face_to_body(const std::string& face_id, const Json& face, const Json& body) {
    const auto face_frames = samples_by_frame(face);
    const auto body_frames = samples_by_frame(body);
    std::vector<std::string> shared;
    for (const auto& [frame, _] : face_frames)
        if (body_frames.contains(frame)) shared.push_back(frame);
    // Without a common frame there is no link at all, not a weak one.
    if (shared.empty()) return std::nullopt;
    // One containing pair in one frame is enough, and the search stops there. Frames are visited
    // in text order, so the reported frame does not depend on the order of the samples.
    for (const auto& frame : shared) {
        for (const auto& face_sample : face_frames.at(frame)) {
            const auto face_box = usable_box(face_sample);
            if (!face_box) continue;
            for (const auto& body_sample : body_frames.at(frame)) {
                const auto body_box = usable_box(body_sample);
                if (body_box && centre_inside(*face_box, *body_box))
                    return FaceBodyLink{face_id, kContains, kContainsScore, {frame}};
            }
        }
    }
    // Reached when no face centre fell inside a body box, and also when the samples have no usable
    // boxes. Sharing frames is then the only evidence.
    return FaceBodyLink{face_id, kOverlap, kOverlapScore, std::move(shared)};
}

Json linked_decision(const Json& character, const std::string& body_id, const Json& body, const FaceBodyLink& link) {
    Json decision = base_decision(character, body_id, body);
    // The weaker of the two values limits the result. Confidence 1.0 with containment gives 0.95
    // and auto_merge; confidence 0.8 gives 0.8 and candidate_only; confidence 1.0 with an overlap
    // gives 0.55 and candidate_only.
    const double score = thousandths(std::min(confidence_score(character), link.link_score));
    decision["evidence_type"] = "face_linked_body_cluster";
    decision["score"] = score;
    decision["has_face_evidence"] = true;
    // A face stands behind the link, so the body-only limit does not apply and containment may
    // reach auto_merge.
    decision["body_only"] = false;
    decision["decision"] = grade(score, false);
    decision["reason"] = link.link_type == kContains ? "body cluster linked by face/body bbox containment"
                                                     : "body cluster linked by face/body frame overlap";
    decision["linked_visual_id"] = link.linked_visual_id;
    decision["link_type"] = std::string(link.link_type);
    decision["link_score"] = link.link_score;
    decision["overlap_frames"] = link.overlap_frames;
    return decision;
}

// Fixed text, such as "0.550", lets scores serve as set keys without comparing doubles.
// ambiguous_overlap_keys and the later lookup must both build their keys with it.
std::string score_key(double link_score) { return core::format_fixed(link_score, 3); }

// Drops ids without a row in the face index, so callers can use faces.at on the result without a
// throw.
std::vector<std::string> listed_faces(const Json& character, const VisualIndex& faces) {
    std::vector<std::string> out;
    for (auto& id : visual_id_list(member_ref(character, "visual_character_ids")))
        if (faces.contains(id)) out.push_back(std::move(id));
    return out;
}

}  // namespace

double confidence_score(const Json& character) {
    // Clamped before rounding, so an out-of-range confidence such as 1.7 counts as 1.
    const double raw = std::clamp(number_field(character, "confidence"), 0.0, 1.0);
    return thousandths(raw);
}

// Negated scores put the highest first under an ascending sort; the ids then settle ties. A link
// score of 0.95 with a score of 0.8 begins with -950, -800 and comes before an overlap link, which
// begins with -550. Whole thousandths keep tiny floating-point differences from deciding the
// order.
std::tuple<long long, long long, std::string, std::string> decision_sort_key(const Json& decision) {
    return {-std::llround(number_field(decision, "link_score") * 1000), -std::llround(number_field(decision, "score") * 1000),
            text_field(decision, "visual_id"), text_field(decision, "character_id")};
}

// Finds bodies that two or more candidates claim with the same link score without containment.
// Shared frames alone cannot tell which of those characters the body belongs to, so the caller
// drops such claims.
std::set<std::pair<std::string, std::string>> ambiguous_overlap_keys(const std::vector<Json>& candidates) {
    std::set<std::pair<std::string, std::string>> keys;
    for (const auto& candidate : candidates) {
        if (text_field(candidate, "link_type") == kContains) continue;
        const Json& id = member_ref(candidate, "visual_id");
        const auto score = optional_number_field(candidate, "link_score");
        if (!id.is_string() || !score) continue;
        const auto same = std::count_if(candidates.begin(), candidates.end(), [&](const Json& other) {
            const auto other_score = optional_number_field(other, "link_score");
            return member_ref(other, "visual_id") == id && other_score && *other_score == *score;
        });
        // The count includes the candidate itself, so 2 means that at least one other makes the
        // same claim.
        if (same >= 2) keys.emplace(id.get<std::string>(), score_key(*score));
    }
    return keys;
}

// Yields at most one decision for each body. Every character with known faces is paired with every
// undeclared body, and the best link of each pair becomes a candidate. After sorting, the first
// acceptable candidate for a body wins, so containment beats overlap and a higher score beats a
// lower one.
std::vector<Json> fuse_face_body_identities(const std::vector<Json>& characters, const VisualIndex& faces,
                                            const VisualIndex& bodies, const std::set<std::string>& declared_bodies) {
    std::vector<Json> candidates;
    for (const auto& character : characters) {
        const auto face_ids = listed_faces(character, faces);
        if (face_ids.empty()) continue;
        for (const auto& [body_id, body] : bodies) {
            // The table already assigns this body, and it has a direct decision of its own.
            if (declared_bodies.contains(body_id)) continue;
            std::optional<FaceBodyLink> best;
            for (const auto& face_id : face_ids) {
                auto link = link_face_to_body(face_id, faces.at(face_id), body);
                if (!link) continue;
                // On equal scores the smaller face id wins, so the result does not depend on the
                // order in which the character lists its faces.
                if (!best || link->link_score > best->link_score ||
                    (link->link_score == best->link_score && link->linked_visual_id < best->linked_visual_id))
                    best = std::move(link);
            }
            if (best) candidates.push_back(linked_decision(character, body_id, body, *best));
        }
    }
    // Computed over the full list, before the loop below starts to move candidates out of it.
    const auto ambiguous = ambiguous_overlap_keys(candidates);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Json& a, const Json& b) { return decision_sort_key(a) < decision_sort_key(b); });
    std::vector<Json> kept;
    std::set<std::string> kept_ids;
    for (auto& candidate : candidates) {
        const Json& id = member_ref(candidate, "visual_id");
        if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
        const auto& body_id = id.get_ref<const std::string&>();
        if (kept_ids.contains(body_id)) continue;
        // An overlap claim shared by several characters is dropped for all of them, and the body
        // then shows up as unmatched unless containment has already claimed it.
        if (text_field(candidate, "link_type") != kContains &&
            ambiguous.contains({body_id, score_key(number_field(candidate, "link_score"))}))
            continue;
        // body_id refers into the candidate, so it has to be recorded before the candidate is
        // moved away.
        kept_ids.insert(body_id);
        kept.push_back(std::move(candidate));
    }
    return kept;
}

core::Result<fs::path> run_identity_fusion(const fs::path& work_dir, const IdentityFusionOptions& options) {
    std::error_code ec;
    // Also serves as the check that the folder exists, since canonical fails otherwise. The paths
    // below are built from this resolved root.
    const auto root = fs::canonical(work_dir, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(work_dir, ec));
    const auto table_path = character_table_path(root);
    if (!probe_path_exists(table_path))
        return core::fail_message("characters.json not found: " + core::utf8_lossy(table_path.string()));
    auto table = read_character_table(table_path);
    if (!table) return std::unexpected(table.error());

    auto face_path = find_face_probe(root);
    if (!face_path) return std::unexpected(face_path.error());
    std::optional<Json> face_doc;
    // A missing probe is allowed and leaves its document empty, but a probe that exists and cannot
    // be read ends the run. The body probe below is treated the same way.
    if (*face_path) {
        auto doc = core::read_json_checked(**face_path);
        if (!doc) return std::unexpected(doc.error());
        face_doc = std::move(*doc);
    }
    const auto body_path = body_probe_path(root);
    std::optional<Json> body_doc;
    if (probe_path_exists(body_path)) {
        auto doc = core::read_json_checked(body_path);
        if (!doc) return std::unexpected(doc.error());
        body_doc = std::move(*doc);
    }
    const auto faces = index_rows_by_id(face_doc, "characters", "visual_character_id");
    const auto bodies = index_rows_by_id(body_doc, "persons", "person_visual_id");
    const auto characters = character_records(*table);

    std::vector<Json> decisions;
    std::set<std::string> matched_faces;
    std::set<std::string> declared_bodies;
    for (const auto& character : characters) {
        if (!character.is_object()) continue;
        for (const auto& id : visual_id_list(member_ref(character, "visual_character_ids"))) {
            const auto face = faces.find(id);
            // Ids the probe does not know are skipped without a decision.
            if (face == faces.end()) continue;
            // A face named by two characters gets a decision for each; only the fused bodies are
            // limited to one.
            decisions.push_back(direct_decision(character, id, face->second, false));
            matched_faces.insert(id);
        }
        for (const auto& id : visual_id_list(member_ref(character, "person_visual_ids"))) {
            const auto body = bodies.find(id);
            if (body == bodies.end()) continue;
            decisions.push_back(direct_decision(character, id, body->second, true));
            declared_bodies.insert(id);
        }
    }
    // Starts from the declared bodies, and the fused ones are added below. What remains in the
    // index afterwards is reported as unmatched.
    std::set<std::string> matched_bodies = declared_bodies;
    for (auto& fused : fuse_face_body_identities(characters, faces, bodies, declared_bodies)) {
        // The id must be read before the next line moves the decision away.
        if (const Json& id = member_ref(fused, "visual_id"); id.is_string()) matched_bodies.insert(id.get<std::string>());
        decisions.push_back(std::move(fused));
    }

    FusionOutcome outcome;
    outcome.work_dir = root;
    outcome.table_path = table_path;
    outcome.face_probe = *face_path;
    outcome.decisions = std::move(decisions);
    for (const auto& [id, _] : faces)
        if (!matched_faces.contains(id)) outcome.unmatched_faces.push_back(id);
    for (const auto& [id, _] : bodies)
        if (!matched_bodies.contains(id)) outcome.unmatched_bodies.push_back(id);

    const Json report = build_identity_report(outcome);
    const auto report_path = options.output.value_or(root / "structured_data" / "identity_candidates_report.json");
    // Written before the table is touched, so a failed report also prevents the apply step. If the
    // apply step fails, the report stays on disk.
    if (auto written = core::atomic_write_json(report_path, report, true); !written)
        return std::unexpected(written.error());
    if (options.apply)
        if (auto applied = apply_identity_fusion(*table, report, table_path); !applied)
            return std::unexpected(applied.error());
    return report_path;
}

}  // namespace velmora::pipeline
