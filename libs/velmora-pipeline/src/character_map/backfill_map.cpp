/*
 * Builds the character map document, with one mapping for each dialogue row of the inputs. One
 * builder gives every unresolved row to the narrator without any model calls, the other fills
 * unresolved rows from the stage 2 results. Both carry speakers that are already known over
 * unchanged, and both hand their mappings to assemble_character_map, which adds the statistics and
 * the header fields. Nothing is read from or written to disk here.
 */
#include "velmora/pipeline/character_map/backfill_map.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "velmora/core/number.hpp"
#include "velmora/pipeline/character_map/document.hpp"
#include "velmora/pipeline/character_map/stage_messages.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {

namespace {

struct RowIds {
    std::string dialogue_id;
    std::string shot_id;
    std::string scene_id;
};

RowIds row_ids(const core::Json& row) {
    return {text_field(row, "dialogue_id"), text_field(row, "shot_id"), text_field(row, "scene_id")};
}

// Gives all mappings the same shape. The apply step reads assigned_speaker, confidence, evidence
// and roster_hallucination, while the statistics read original_speaker and speaker_type. Several
// neighbouring parameters are strings, so swapped arguments would still compile.
core::Json mapping_row(const RowIds& ids, std::string assigned, std::string original, double confidence,
                       std::string evidence_type, std::string evidence_text, bool hallucination,
                       std::string speaker_type) {
    core::Json evidence = core::Json::object();
    evidence["evidence_type"] = std::move(evidence_type);
    evidence["shot_id"] = ids.shot_id;
    evidence["text"] = std::move(evidence_text);
    core::Json row = core::Json::object();
    row["assigned_speaker"] = std::move(assigned);
    row["confidence"] = confidence;
    row["dialogue_id"] = ids.dialogue_id;
    // Evidence is an array even for a single entry, because the apply step ignores evidence of any
    // other type.
    row["evidence"] = core::Json::array({std::move(evidence)});
    row["original_speaker"] = std::move(original);
    row["roster_hallucination"] = hallucination;
    row["scene_id"] = ids.scene_id;
    row["shot_id"] = ids.shot_id;
    row["speaker_type"] = std::move(speaker_type);
    return row;
}

// Lies above the 0.5 review limit of the apply step, so rows mapped with it are not marked for
// review.
constexpr double kCarriedConfidence = 0.95;

// Assigned and original speaker are the same known name. Since the original is not the unresolved
// marker, these rows stay out of the per-type counts in the statistics.
core::Json carried_row(const RowIds& ids, const std::string& speaker) {
    return mapping_row(ids, speaker, speaker, kCarriedConfidence, "prior_resolved", "上游已解析", false,
                       std::string(speaker_type_for_name(speaker)));
}

// Derives the total from its parts so that they cannot disagree: 2 and 5 give a total of 7.
core::Json zero_llm_calls(std::uint64_t stage1, std::uint64_t stage2) {
    return core::Json{{"stage_1", stage1}, {"stage_2", stage2}, {"total", stage1 + stage2}};
}

}  // namespace

// Compares the name exactly, so callers pass it trimmed. Any name that is not one of the special
// ones is a "CHAR". The type "OS" cannot be told from a name and is never returned; it can come
// only from a stage 2 row.
std::string_view speaker_type_for_name(std::string_view speaker) {
    if (speaker == "VO" || speaker == kNarratorName) return "VO";
    if (speaker == kSystemVoiceName) return "SYSTEM";
    if (speaker == kUnresolvedSpeaker) return "UNRESOLVED";
    return "CHAR";
}

// The ratio is not compared with the threshold here; the caller must already have decided for this
// path. Both numbers only go into the evidence note, and the ratio also into the map.
core::Json build_vo_fast_path_map(const BackfillInputs& inputs, double narration_ratio, double threshold) {
    const std::string note = fmt::format("narration_ratio={} >= threshold={}", core::format_fixed(narration_ratio, 2),
                                         plain_number(threshold));
    std::vector<core::Json> mappings;
    mappings.reserve(inputs.dialogues.size());
    for (const auto& row : inputs.dialogues) {
        const std::string speaker = row_speaker(row);
        const RowIds ids = row_ids(row);
        // Only unresolved rows go to the narrator. A row with a known character keeps it, even
        // though narration dominates the episode.
        if (speaker == kUnresolvedSpeaker)
            mappings.push_back(mapping_row(ids, std::string(kNarratorName), std::string(kUnresolvedSpeaker),
                                           kCarriedConfidence, "narration_dominance", note, false, "VO"));
        else
            mappings.push_back(carried_row(ids, speaker));
    }
    // Has the same fields and values as the "AUTO_VO" row that build_initial_roster adds, so
    // readers of the map find the narrator in the same form on both paths.
    const core::Json narrator = {{"aliases", core::Json::array()}, {"appearance", ""},
                                 {"canonical_name", std::string(kNarratorName)}, {"confidence", 1.0},
                                 {"speaker_key", "AUTO_VO"}, {"speaker_type", "VO"}};
    const core::Json token_usage = {{"estimated_cost_usd", 0.0}, {"input_tokens", 0}, {"output_tokens", 0}};
    // The only counted type here is VO, so the shared assembly gives this path's stats exactly.
    return assemble_character_map(inputs, std::span<const core::Json>(&narrator, 1), std::move(mappings),
                                  "vo_fast_path", narration_ratio, zero_llm_calls(0, 0), token_usage);
}

// The roster is only passed on to the document; speakers from stage 2 are not looked up in it
// here. A stage 2 result for a row that is already resolved is ignored.
core::Json build_full_character_map(const BackfillInputs& inputs, std::span<const core::Json> roster,
                                    std::span<const core::Json> stage2_rows, double narration_ratio,
                                    std::uint64_t stage1_calls, std::uint64_t stage2_calls, core::Json token_usage) {
    // Holds pointers into stage2_rows, which must stay alive during the loop. With two results for
    // one dialogue_id, the later one is used.
    std::unordered_map<std::string, const core::Json*> choices;
    for (const auto& row : stage2_rows)
        if (const auto* id = find_member(row, "dialogue_id"); id != nullptr && id->is_string())
            choices.insert_or_assign(id->get<std::string>(), &row);

    std::vector<core::Json> mappings;
    mappings.reserve(inputs.dialogues.size());
    for (const auto& row : inputs.dialogues) {
        const std::string speaker = row_speaker(row);
        const RowIds ids = row_ids(row);
        if (speaker != kUnresolvedSpeaker) {
            mappings.push_back(carried_row(ids, speaker));
            continue;
        }
        const auto found = choices.find(ids.dialogue_id);
        if (found == choices.end()) {
            // A row without a stage 2 result stays in the map as unresolved with confidence 0.0.
            // It is thus counted in unresolved_remaining, and the apply step marks it for review.
            mappings.push_back(mapping_row(ids, std::string(kUnresolvedSpeaker), std::string(kUnresolvedSpeaker), 0.0,
                                           "context_inference", "未处理", false, "UNRESOLVED"));
            continue;
        }
        const core::Json& choice = *found->second;
        const auto* flag = find_member(choice, "roster_hallucination");
        // The chosen name is stored even when the hallucination flag is set. The apply step reads
        // the flag and puts the unresolved marker in the row instead of the name.
        mappings.push_back(mapping_row(ids, text_field(choice, "speaker"), std::string(kUnresolvedSpeaker),
                                       optional_number_field(choice, "confidence").value_or(0.0),
                                       text_field(choice, "evidence_type"), text_field(choice, "evidence_text"),
                                       flag != nullptr && flag->is_boolean() && flag->get<bool>(),
                                       text_field(choice, "speaker_type")));
    }
    return assemble_character_map(inputs, roster, std::move(mappings), "full_pipeline", narration_ratio,
                                  zero_llm_calls(stage1_calls, stage2_calls), std::move(token_usage));
}

}  // namespace velmora::pipeline
