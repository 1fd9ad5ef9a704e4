#include <gtest/gtest.h>

#include <cmath>

#include "common/scene_work_dir.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;
namespace fs = std::filesystem;

namespace {

struct Spec {
    const char* name;
    std::optional<std::uint32_t> group;
    double seconds = 1.0;
};

std::vector<ConvergenceLine> make_lines(const std::vector<Spec>& specs) {
    std::vector<ConvergenceLine> lines;
    double t = 0;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        lines.push_back({specs[i].name, specs[i].group, t, t + specs[i].seconds, static_cast<std::uint32_t>(i + 1)});
        t += 10;
    }
    return lines;
}

// A unit vector in the plane of the first two axes at `degrees`, padded to `size`.
std::vector<float> at_angle(double degrees, std::size_t size = 4) {
    std::vector<float> v(size, 0.0f);
    v[0] = static_cast<float>(std::cos(degrees * M_PI / 180.0));
    v[1] = static_cast<float>(std::sin(degrees * M_PI / 180.0));
    return v;
}

// Every line gets an embedding of one direction (they only need to exist for the majority move).
LineEmbeddings same_voice(std::size_t n) { return LineEmbeddings(n, at_angle(0)); }

std::vector<std::string> names_of(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

}  // namespace

TEST(ConvergeNames, MajorityMoveInsideAGroup) {
    struct Case {
        const char* label;
        std::vector<Spec> lines;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"5A 2B: both B become A",
         {{"A", 1}, {"B", 1}, {"A", 1}, {"A", 1}, {"B", 1}, {"A", 1}, {"A", 1}},
         names_of({"A", "A", "A", "A", "A", "A", "A"})},
        {"4A 2B: too few", {{"A", 1}, {"B", 1}, {"A", 1}, {"A", 1}, {"B", 1}, {"A", 1}},
         names_of({"A", "B", "A", "A", "B", "A"})},
        {"5A 3B: short of two thirds",
         {{"A", 1}, {"B", 1}, {"A", 1}, {"A", 1}, {"B", 1}, {"A", 1}, {"A", 1}, {"B", 1}},
         names_of({"A", "B", "A", "A", "B", "A", "A", "B"})},
        {"5A and a placeholder: nothing to fill",
         {{"A", 1}, {"A", 1}, {"[待确认]", 1}, {"A", 1}, {"A", 1}, {"A", 1}},
         names_of({"A", "A", "[待确认]", "A", "A", "A"})},
        {"a lone line of the same voice joins; an ungrouped line stays",
         {{"A", 1}, {"A", 1}, {"A", 1}, {"A", 1}, {"A", 1}, {"B", 1}, {"B", 2}, {"B", std::nullopt}},
         names_of({"A", "A", "A", "A", "A", "A", "A", "B"})},
    };
    for (const auto& c : cases) {
        const auto lines = make_lines(c.lines);
        EXPECT_EQ(converge_names(lines, same_voice(lines.size())), c.expected) << c.label;
    }
}

TEST(ConvergeNames, NothingMovesWithoutGroupsOrEmbeddings) {
    const std::vector<Spec> specs = {{"A", 1}, {"B", 1}, {"A", 1}, {"A", 1}, {"B", 1}, {"A", 1}, {"A", 1}};
    EXPECT_EQ(converge_names(make_lines(specs), {}), names_of({"A", "B", "A", "A", "B", "A", "A"}));
    LineEmbeddings broken = {std::vector<float>{0, 0}, std::vector<float>{NAN, 1}, std::vector<float>{}};
    EXPECT_EQ(converge_names(make_lines(specs), broken), names_of({"A", "B", "A", "A", "B", "A", "A"}));
}

TEST(ConvergeNames, LoneLineJoinsTheClearlyNearestGroup) {
    // Group 1 sits at 0°, group 2 at 90°; the lone line (group 3) is placed by its angle to group 1.
    // A distance of d from group 1 is an angle of acos(1 - d).
    struct Case {
        const char* label;
        double distance;        // to group 1
        double far_distance;    // to group 2, through the angle
        const char* lone_name;
        const char* expected;
    };
    const auto angle_for = [](double d) { return std::acos(1.0 - d) * 180.0 / M_PI; };
    // Embeddings are 32-bit floats, so the bounds are approached to within 1e-5.
    const Case cases[] = {
        {"0.41, margin 0.2", 0.41 - 1e-5, 0.61, "B", "A"},
        {"0.4101", 0.4101, 0.6101, "B", "B"},
        {"margin 0.19", 0.41, 0.60, "B", "B"},
        {"not-a-line name stays", 0.1, 0.9, "误检非台词", "误检非台词"},
    };
    for (const auto& c : cases) {
        // Group 2's direction is chosen so that its distance to the lone line is far_distance.
        const double lone = angle_for(c.distance);
        const double second = lone + angle_for(c.far_distance);
        const std::vector<Spec> specs = {{"A", 1}, {"A", 1}, {"C", 2}, {"C", 2}, {c.lone_name, 3}};
        LineEmbeddings emb = {at_angle(0), at_angle(0), at_angle(second), at_angle(second), at_angle(lone)};
        EXPECT_EQ(converge_names(make_lines(specs), emb)[4], c.expected) << c.label;
    }
}

TEST(ConvergeNames, NearestGroupMajorityBreaksTies) {
    // Nearest group: two A lines and two B lines; B lasts longer in total, then equal lengths.
    const std::vector<Spec> longer_b = {{"A", 1, 1.0}, {"B", 1, 2.0}, {"A", 1, 1.0}, {"B", 1, 2.0}, {"X", 2}};
    LineEmbeddings emb = {at_angle(0), at_angle(0), at_angle(0), at_angle(0), at_angle(1)};
    EXPECT_EQ(converge_names(make_lines(longer_b), emb)[4], "B");
    const std::vector<Spec> equal = {{"B", 1}, {"A", 1}, {"A", 1}, {"B", 1}, {"X", 2}};
    EXPECT_EQ(converge_names(make_lines(equal), emb)[4], "B");  // B's first line comes first
    const std::vector<Spec> unnamed = {{"[待确认]", 1}, {"[待确认]", 1}, {"X", 2}};
    EXPECT_EQ(converge_names(make_lines(unnamed), {at_angle(0), at_angle(0), at_angle(1)})[2], "X");
}

TEST(ConvergeVoiceGroupNames, WritesRowsAndMirrorsLocks) {
    WorkDir work;
    std::vector<llm::WholeEpisodeLine> lines;
    Json rows = Json::array();
    Json locked = Json::array();
    const char* names[] = {"A", "B", "A", "A", "B", "A", "A", "A"};
    for (std::uint32_t i = 0; i < 8; ++i) {
        lines.push_back({i + 1, "t", i * 2.0, i * 2.0 + 1.0, 1u});
        const auto id = "d_S_00" + std::to_string(i);
        rows.push_back(Json{{"dialogue_id", id}, {"speaker_resolved", names[i]}, {"other", i}});
        locked.push_back(Json{{"dialogue_id", id}, {"speaker_resolved", names[i]}});
    }
    rows[2] = "not a row";
    work.write_json("dialogue_resolved.json", rows);
    work.write_json(kWholeEpisodeAppliedFile, Json{{"applied", true}, {"locked", locked}, {"lines", 8}});
    auto changed = converge_voice_group_names(work.path(), lines, same_voice(8));
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(*changed, 2u);
    const auto after = work.read_json("dialogue_resolved.json");
    EXPECT_EQ(after[1], (Json{{"dialogue_id", "d_S_001"}, {"speaker_resolved", "A"}, {"other", 1}}));
    EXPECT_EQ(after[2], "not a row");
    EXPECT_EQ(after[4]["speaker_resolved"], "A");
    const auto applied = work.read_json(kWholeEpisodeAppliedFile);
    EXPECT_EQ(applied["locked"][1]["speaker_resolved"], "A");
    EXPECT_EQ(applied["locked"][4]["speaker_resolved"], "A");
    EXPECT_EQ(applied["lines"], 8);

    // Counts that disagree, and no groups at all (nothing is read).
    lines.pop_back();
    EXPECT_EQ(converge_voice_group_names(work.path(), lines, same_voice(7)).error(), "台词 7 句，认人结果 8 句，对不上");
    for (auto& line : lines) line.voice_group.reset();
    fs::remove(work / "dialogue_resolved.json");
    EXPECT_EQ(converge_voice_group_names(work.path(), lines, same_voice(7)), 0u);
}
