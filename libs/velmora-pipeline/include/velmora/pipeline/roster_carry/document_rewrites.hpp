#pragma once
// Carrying the alias plan into the run's JSON documents, in memory; each returns what it changed.
#include <cstdint>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/pipeline/roster_carry/alias_plan.hpp"

namespace velmora::pipeline {

struct AnnotationCarryCounts {
    std::uint64_t characters = 0;
    std::uint64_t speakers = 0;
    std::uint64_t visual_descriptions = 0;
    std::uint64_t unstable_texts = 0;

    bool operator==(const AnnotationCarryCounts&) const = default;
};

// Rows of one canonical name folded into one: aliases gathered, best role, confidence, evidence.
std::uint64_t carry_into_layer3_roster(core::OrderedJson& roster, const AliasPlan& plan, UsedAliases& used);
std::uint64_t carry_into_dialogue_resolved(std::vector<core::OrderedJson>& rows, const AliasPlan& plan,
                                           UsedAliases& used);
// Never touches a dialogue entry's text.
AnnotationCarryCounts carry_into_shot_annotations(std::vector<core::OrderedJson>& annotations, const AliasPlan& plan,
                                                  UsedAliases& used);
std::uint64_t carry_into_character_map_roster(core::OrderedJson& character_map, const std::vector<CanonicalGroup>& groups);

}  // namespace velmora::pipeline
