#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "velmora/pipeline/voice_group/voice_group.hpp"

using namespace velmora::pipeline;

namespace {

using Item = std::optional<VoiceEmbedding>;
using GroupIds = std::vector<std::optional<std::uint32_t>>;
constexpr auto none = std::nullopt;

std::string show_ids(const GroupIds& ids) {
    std::string out;
    for (const auto& id : ids) out += (id ? std::to_string(*id) : std::string("-")) + " ";
    return out;
}

}  // namespace

TEST(VoiceGroup, GroupsByCosineDistance) {
    struct Case {
        const char* name;
        std::vector<Item> input;
        GroupIds expected;
    };
    const Case cases[] = {
        {"no input", {}, {}},
        {"only missing", {none, none}, {none, none}},
        {"one item", {none, VoiceEmbedding{0.3f, 0.4f}}, {none, 1}},
        {"empty vectors carry no dimension", {VoiceEmbedding{}, VoiceEmbedding{1, 0}, VoiceEmbedding{1, 0}},
         {none, 1, 1}},
        // cos = 1 / (2 · 1): distance exactly 0.5 joins.
        {"distance exactly 0.5", {VoiceEmbedding{1, 0, 0, 0}, VoiceEmbedding{1, 1, 1, 1}}, {1, 1}},
        {"distance above 0.5", {VoiceEmbedding{1, 0, 0, 0}, VoiceEmbedding{1, 1, 1, 2}}, {1, 2}},
        {"wrong length gets none", {VoiceEmbedding{1, 0}, VoiceEmbedding{1, 0, 0}, VoiceEmbedding{0.9f, 0.1f}},
         {1, none, 1}},
        {"zero vector stands alone", {VoiceEmbedding{0, 0}, VoiceEmbedding{1, 0}, VoiceEmbedding{1, 0}}, {1, 2, 2}},
        {"zero vector alone", {VoiceEmbedding{0, 0}}, {1}},
        {"three identical and one opposite",
         {VoiceEmbedding{1, 2, 3}, VoiceEmbedding{1, 2, 3}, VoiceEmbedding{1, 2, 3}, VoiceEmbedding{-1, -2, -3}},
         {1, 1, 1, 2}},
        {"ids follow first appearance",
         {VoiceEmbedding{0, 1}, VoiceEmbedding{1, 0}, none, VoiceEmbedding{0, 1}, VoiceEmbedding{-1, 0}},
         {1, 2, none, 1, 3}},
        // d(A,B) = d(B,C) = 1 − 1/√2 exactly; merging A,B first leaves C at 0.65 from them.
        {"equal distances merge the lower row first",
         {VoiceEmbedding{1, 0, 0}, VoiceEmbedding{1, 1, 0}, VoiceEmbedding{0, 1, 0}}, {1, 1, 2}},
        {"then the lower column", {VoiceEmbedding{1, 1, 0}, VoiceEmbedding{1, 0, 0}, VoiceEmbedding{0, 1, 0}},
         {1, 1, 2}},
    };
    for (const auto& c : cases) {
        const GroupIds got = group_voice_embeddings(c.input);
        EXPECT_EQ(got, c.expected) << c.name << ": got " << show_ids(got);
    }
}

TEST(VoiceGroup, NanDistancesNeverWinAPair) {
    // A NaN distance never replaces the sound first pair; the NaN item is merged last, at a NaN
    // distance, and the cut splits it off.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Item> input = {VoiceEmbedding{1, 0}, VoiceEmbedding{1, 0.01f}, VoiceEmbedding{nan, 1}};
    const GroupIds got = group_voice_embeddings(input);
    EXPECT_EQ(got, (GroupIds{1, 1, 2})) << show_ids(got);
}

TEST(VoiceGroup, CutsTheDendrogramLeftFirst) {
    // Leaves 0..3; node 4 = (0,1) at 0.1, node 5 = (2,3) at 0.7, root 6 = (4,5) at 0.9.
    const std::vector<DendrogramNode> merges = {
        {{0, 1}, 0, 1, 0.1},
        {{2, 3}, 2, 3, 0.7},
        {{0, 1, 2, 3}, 4, 5, 0.9},
    };
    using Groups = std::vector<std::vector<std::size_t>>;
    EXPECT_EQ(cut_dendrogram(6, 4, merges), (Groups{{0, 1}, {2}, {3}}));
    EXPECT_EQ(cut_dendrogram(4, 4, merges), (Groups{{0, 1}}));
    EXPECT_EQ(cut_dendrogram(2, 4, merges), (Groups{{2}}));
    auto nan_root = merges;
    nan_root[2].distance = std::nan("");
    EXPECT_EQ(cut_dendrogram(6, 4, nan_root), (Groups{{0, 1}, {2}, {3}}));
}

TEST(VoiceGroup, ALongChainOfMergesNeedsNoDeepRecursion) {
    // Each new item is far enough from the cluster so far that every merge lies above the cut:
    // a chain as deep as the input is long, cut into single items in input order.
    const std::size_t leaves = 20000;
    std::vector<DendrogramNode> merges;
    std::size_t top = 0;
    for (std::size_t i = 1; i < leaves; ++i) {
        DendrogramNode node;
        node.left = top;
        node.right = i;
        node.distance = 0.9;
        merges.push_back(std::move(node));
        top = leaves + merges.size() - 1;
    }
    const auto groups = cut_dendrogram(top, leaves, merges);
    ASSERT_EQ(groups.size(), leaves);
    for (std::size_t i = 0; i < leaves; ++i) ASSERT_EQ(groups[i], std::vector<std::size_t>{i});
}
