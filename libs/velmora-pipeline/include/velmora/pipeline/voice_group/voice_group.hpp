#pragma once
// Voice groups: agglomerative clustering of the dialogue lines' voice embeddings by cosine distance
// with size-weighted average linkage, the whole dendrogram cut at a distance of 0.5.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::pipeline {

// One entry per input line: its 1-based voice group, or none.
using VoiceGroups = std::vector<std::optional<std::uint32_t>>;
using VoiceEmbedding = std::vector<float>;

inline constexpr double kVoiceGroupCutDistance = 0.5;

// One merge. Node ids 0 … m−1 are the valid items, m + j is the j-th merge.
struct DendrogramNode {
    std::vector<std::size_t> members;  // valid-item indices, left child's first
    std::size_t left = 0;
    std::size_t right = 0;
    double distance = 0.0;
};

// Items of another length than the first non-empty one, and missing ones, get none. Ids are dense
// and follow the input position of each group's first line.
VoiceGroups group_voice_embeddings(std::span<const std::optional<VoiceEmbedding>> embeddings);

// The groups under `node`: a node merged at a distance of at most 0.5 is one group, a higher (or
// NaN) one is split into its children's groups, left first.
std::vector<std::vector<std::size_t>> cut_dendrogram(std::size_t node, std::size_t leaves,
                                                     std::span<const DendrogramNode> merges);

}  // namespace velmora::pipeline
