/*
 * Sorts voice embeddings into numbered groups by average-linkage clustering on cosine distance.
 * group_voice_embeddings picks the comparable embeddings, cluster merges them pair by pair into a
 * binary tree, and cut_dendrogram splits that tree where merges lie too far apart. Tree nodes
 * share one numbering: below the leaf count a number means an item, and from there on it means a
 * merge, in the order the merges were made.
 */
#include "velmora/pipeline/voice_group/voice_group.hpp"

#include <cmath>
#include <unordered_map>

namespace velmora::pipeline {

namespace {

// Runs over the length of a, so b must be at least as long; the caller passes vectors of one
// dimension. A vector of zeros has no direction and gets distance 1.0, which avoids a division by
// zero.
double cosine_distance(const VoiceEmbedding& a, const VoiceEmbedding& b) {
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        na += x * x;
        nb += y * y;
    }
    if (na != 0.0 && nb != 0.0) return 1.0 - dot / (std::sqrt(nb) * std::sqrt(na));
    return 1.0;
}

// Merges in order until one cluster is left; the distance table is rewritten in place.
std::vector<DendrogramNode> cluster(const std::vector<const VoiceEmbedding*>& items) {
    // Needs at least one item, since m - 1 is unsigned and would wrap at 0. The caller comes here
    // with two or more.
    const std::size_t m = items.size();
    std::vector<double> d(m * m, 0.0);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t k = j + 1; k < m; ++k) d[j * m + k] = d[k * m + j] = cosine_distance(*items[j], *items[k]);

    std::vector<bool> active(m, true);
    // Tracks, for each table slot, how many items its cluster holds and which tree node it stands
    // for. Slots are reused as clusters merge, so a slot number stops matching its node number
    // after the first merge into it.
    std::vector<std::size_t> size(m, 1), id(m);
    for (std::size_t i = 0; i < m; ++i) id[i] = i;
    std::vector<DendrogramNode> merges;
    merges.reserve(m - 1);
    auto members_of = [&](std::size_t node) {
        return node < m ? std::vector<std::size_t>{node} : merges[node - m].members;
    };

    // Each round joins two clusters into one, so m items give m - 1 merges.
    for (std::size_t remaining = m; remaining > 1; --remaining) {
        bool found = false;
        std::size_t r = 0, q = 0;
        double best = 0.0;
        for (std::size_t a = 0; a < m; ++a) {
            if (!active[a]) continue;
            for (std::size_t b = a + 1; b < m; ++b) {
                if (!active[b]) continue;
                const double dist = d[a * m + b];
                // Ties within 1e-15 keep the earlier pair; NaN never replaces.
                if (!found || best - 1e-15 > dist) {
                    found = true;
                    best = dist;
                    r = a;
                    q = b;
                }
            }
        }

        DendrogramNode node;
        node.members = members_of(id[r]);
        const auto right = members_of(id[q]);
        node.members.insert(node.members.end(), right.begin(), right.end());
        node.left = id[r];
        node.right = id[q];
        node.distance = best;

        for (std::size_t k = 0; k < m; ++k) {
            if (!active[k] || k == r || k == q) continue;
            // Weighting by cluster size keeps this the mean over all item pairs: a cluster of 2 at
            // 0.2 and one of 1 at 0.5 give (2 * 0.2 + 1 * 0.5) / 3 = 0.3.
            const double merged = (double(size[r]) * d[r * m + k] + double(size[q]) * d[q * m + k]) /
                                  double(size[r] + size[q]);
            d[r * m + k] = d[k * m + r] = merged;
        }
        // The sizes may change only after the loop above, which weighs by the old ones. Slot r now
        // holds the merged cluster and slot q drops out of later searches.
        size[r] += size[q];
        active[q] = false;
        merges.push_back(std::move(node));
        id[r] = m + merges.size() - 1;
    }
    return merges;
}

}  // namespace

std::vector<std::vector<std::size_t>> cut_dendrogram(std::size_t node, std::size_t leaves,
                                                     std::span<const DendrogramNode> merges) {
    // Depth-first with an explicit stack (right pushed first so the left side comes out first): a
    // chain of thousands of merges must not exhaust the call stack.
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> pending{node};
    while (!pending.empty()) {
        const std::size_t current = pending.back();
        pending.pop_back();
        if (current < leaves) {
            groups.push_back({current});
            continue;
        }
        if (current - leaves >= merges.size()) continue;  // not a node of this tree
        const DendrogramNode& merge = merges[current - leaves];
        // The walk goes from the top down, so a node within the cut hands over all its members
        // without a look at the merges beneath it.
        if (merge.distance <= kVoiceGroupCutDistance) {
            groups.push_back(merge.members);
        } else {
            pending.push_back(merge.right);
            pending.push_back(merge.left);
        }
    }
    return groups;
}

// Results line up with the input by position. The first non-empty embedding sets the dimension;
// entries that are absent or of another length keep the default value.
VoiceGroups group_voice_embeddings(std::span<const std::optional<VoiceEmbedding>> embeddings) {
    VoiceGroups out(embeddings.size());
    std::optional<std::size_t> dimension;
    for (const auto& e : embeddings)
        if (e && !e->empty()) {
            dimension = e->size();
            break;
        }
    if (!dimension) return out;

    std::vector<const VoiceEmbedding*> items;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < embeddings.size(); ++i)
        if (embeddings[i] && embeddings[i]->size() == *dimension) {
            items.push_back(&*embeddings[i]);
            positions.push_back(i);
        }
    const std::size_t m = items.size();
    if (m == 0) return out;
    if (m == 1) {
        out[positions[0]] = 1;
        return out;
    }

    const auto merges = cluster(items);
    // The last merge is the root: 3 items make 2 merges, and the root is node 3 + 2 - 1 = 4.
    const auto groups = cut_dendrogram(m + merges.size() - 1, m, merges);
    std::vector<std::size_t> group_of(m, 0);
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (std::size_t item : groups[g]) group_of[item] = g;

    // Renumbers groups from 1 in order of first appearance in the input, whatever order the cut
    // produced: group_of {2, 0, 2} becomes 1, 2, 1.
    std::unordered_map<std::size_t, std::uint32_t> ids;
    for (std::size_t item = 0; item < m; ++item) {
        auto [it, fresh] = ids.try_emplace(group_of[item], std::uint32_t(ids.size() + 1));
        out[positions[item]] = it->second;
    }
    return out;
}

}  // namespace velmora::pipeline
