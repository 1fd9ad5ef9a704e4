#pragma once
// The layer-1 quality gate: how many shots fell back to the degraded path and how many lines
// still have the speaker "[待确认]", graded "ok", "warn" or "dirty".
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

inline constexpr double kDirtyDegradedRatio = 0.2;
inline constexpr double kDirtyUnknownSpeakerRatio = 0.5;
inline constexpr double kWarnDegradedRatio = 0.05;
inline constexpr double kWarnUnknownSpeakerRatio = 0.2;

// The `Layer1QualityReport` object (keys sorted): counts, ratios rounded to 4 decimals, status
// and recommended action. A bound belongs to the higher status. Never fails.
core::Json layer1_quality_gate(const std::vector<core::Json>& annotations);

}  // namespace velmora::pipeline
