/*
 * Sums up the annotations in counts and ratios and derives a status with a recommended action. One
 * pass collects the counts, two ratios are compared with the dirty and warn limits, and the result
 * is returned as a JSON report. The annotations are only read.
 */
#include "velmora/pipeline/annotate/quality.hpp"

#include <algorithm>
#include <cstdint>

#include "velmora/core/number.hpp"
#include "velmora/pipeline/annotate/records.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {
namespace {

// A flag that is missing or not a boolean counts as unset.
bool flag_set(const core::Json& annotation, std::string_view key) {
    const core::Json* value = find_member(annotation, key);
    return value && value->is_boolean() && value->get<bool>();
}

double ratio4(double value) { return core::round_half_away(value, 4); }

}  // namespace

core::Json layer1_quality_gate(const std::vector<core::Json>& annotations) {
    std::uint64_t degraded = 0, repaired = 0, lines = 0, unknown = 0;
    for (const auto& annotation : annotations) {
        degraded += flag_set(annotation, "_degraded");
        repaired += flag_set(annotation, "_context_repaired");
        const core::Json* dialogue = find_member(annotation, "dialogue");
        // A shot without a dialogue list still counts toward the shot total and the flags; it only
        // adds no lines.
        if (!dialogue || !dialogue->is_array()) continue;
        lines += dialogue->size();
        for (const auto& line : *dialogue) {
            const core::Json* speaker = find_member(line, "speaker");
            // The match is exact and untrimmed, and a line with no speaker field is not counted as
            // unknown.
            unknown += speaker && speaker->is_string() && speaker->get_ref<const std::string&>() == kPendingSpeaker;
        }
    }
    const std::uint64_t total = annotations.size();
    // The divisor is at least 1, so an empty input gives 0 rather than 0/0. Three degraded shots
    // of twelve give 0.25.
    const double d = static_cast<double>(degraded) / static_cast<double>(std::max<std::uint64_t>(total, 1));
    const double u = static_cast<double>(unknown) / static_cast<double>(std::max<std::uint64_t>(lines, 1));

    const char* status = "ok";
    const char* action = "continue";
    // Dirty is tested before warn, and either ratio alone is enough. The comparison uses the
    // unrounded values; four-decimal rounding, such as 1/3 to 0.3333, applies only to the report.
    if (d >= kDirtyDegradedRatio || u >= kDirtyUnknownSpeakerRatio) {
        status = "dirty";
        action = "inspect_layer1_degraded";
    } else if (u >= kWarnUnknownSpeakerRatio || d >= kWarnDegradedRatio) {
        status = "warn";
        action = "continue_with_warning";
    }
    return core::Json{
        {"total_shots", total},
        {"degraded_shots", degraded},
        {"context_repaired_shots", repaired},
        {"degraded_ratio", ratio4(d)},
        {"total_dialogues", lines},
        {"unknown_speaker_count", unknown},
        {"unknown_speaker_ratio", ratio4(u)},
        {"speaker_resolution_rate", ratio4(1.0 - u)},
        {"status", status},
        {"recommended_action", action},
    };
}

}  // namespace velmora::pipeline
