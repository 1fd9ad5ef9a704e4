#pragma once
// Reconciling a batch's answer with the batch it was given: answers under the id of a split
// shot are copied onto its pieces, and when the model failed for the batch the degraded
// fallback rebuilds one annotation per batch shot from the input lines.
#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// An annotation under the unsplit id of pieces in the batch (and not itself a batch shot) is
// replaced, where it stood, by one copy per piece that has no annotation of its own.
std::vector<core::Json> spread_unsplit_answers(const std::vector<core::Json>& batch_shots,
                                               const std::vector<core::Json>& annotations);

// Exactly one annotation per batch shot, in batch order, marked `_degraded`: every input line
// with its canonical id, speakers and descriptive fields from the last answer where it has
// them, "[未标注]" / "" / [] / "[待确认]" where it does not. Extra answer keys are dropped.
std::vector<core::Json> build_degraded_annotations(const std::vector<core::Json>& batch_shots,
                                                   const std::vector<core::Json>& annotations);

// The entry whose time span overlaps the line's most (first of equals); nullptr when no overlap
// is above 0. A missing start reads 0, a missing end reads as the start.
const core::Json* best_overlap_entry(const core::Json& line, const std::vector<core::Json>& entries);

// The entry's trimmed non-blank string `speaker`, else "[待确认]".
std::string speaker_or_pending(const core::Json* entry);

}  // namespace velmora::pipeline
