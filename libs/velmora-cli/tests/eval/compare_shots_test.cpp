/*
 * Checks how shot boundaries found by the engine are compared with those found by PySceneDetect.
 * The tests turn lists of cut times into shot lists, pass both to the comparison and read the JSON
 * report it returns. One test covers the matching rules and the verdict, the other the report's
 * layout, counts and rounding. No video is opened; the paths are just text carried into the
 * report.
 */
#include <gtest/gtest.h>

#include "velmora/cli/eval/compare_shots.hpp"

using namespace velmora;
using core::Json;
using media::Shot;

namespace {

// Contiguous shots ending at each boundary, then at `last`.
std::vector<Shot> shots_cut_at(const std::vector<double>& boundaries, double last = 100.0) {
    // Gives one shot more than there are boundaries: {10, 20} becomes 0-10, 10-20 and 20-100. With
    // no boundaries a single shot covers everything.
    std::vector<Shot> shots;
    double start = 0;
    for (double b : boundaries) {
        shots.push_back(Shot{media::shot_id(shots.size() + 1), start, b, b - start});
        start = b;
    }
    // The end of this last shot is the end of the video and must not be reported as a boundary.
    shots.push_back(Shot{media::shot_id(shots.size() + 1), start, last, last - start});
    return shots;
}

}  // namespace

TEST(CompareShots, GreedyMatchingWithinTheTolerance) {
    struct Case {
        std::vector<double> native, python;
        Json matched, missing, extra;
        double max_delta;
        bool compatible;
    };
    // In the first case 10.5 pairs with 10.0 at a distance of 0.5, 30.0 finds nothing within 0.75
    // and is missing, and the unused 20.0 is extra. One missing or one extra boundary is enough to
    // make the result incompatible, even if the matched ones are close.
    const Case cases[] = {
        {{10.0, 20.0}, {10.5, 30.0}, Json::parse(R"([{"pyscenedetect":10.5,"native":10.0,"delta_seconds":0.5}])"),
         Json::parse("[30.0]"), Json::parse("[20.0]"), 0.5, false},
        // Exactly the tolerance away counts as matched.
        {{10.0}, {10.75}, Json::parse(R"([{"pyscenedetect":10.75,"native":10.0,"delta_seconds":0.75}])"),
         Json::array(), Json::array(), 0.75, true},
        // Equal distances on both sides: the earlier engine boundary.
        {{9.5, 10.5}, {10.0}, Json::parse(R"([{"pyscenedetect":10.0,"native":9.5,"delta_seconds":0.5}])"),
         Json::array(), Json::parse("[10.5]"), 0.5, false},
        // Greedy: the first Python boundary takes the engine boundary the second lies closer to.
        {{10.1}, {10.0, 10.2}, Json::parse(R"([{"pyscenedetect":10.0,"native":10.1,"delta_seconds":0.1}])"),
         Json::parse("[10.2]"), Json::array(), 0.1, false},
        // Single shots on both sides: nothing to compare, compatible.
        {{}, {}, Json::array(), Json::array(), Json::array(), 0.0, true},
    };
    for (const auto& c : cases) {
        const auto native = shots_cut_at(c.native), python = shots_cut_at(c.python);
        // The numbers are duration, scene threshold and tolerance. The engine's shots come before
        // the Python ones, and swapping the two would swap missing and extra.
        const Json report = cli::compare_shot_boundaries("/v/clip.mp4", 100.0004, 0.35, 0.75, native, python,
                                                         "/w/native.json", "/w/py.json");
        const auto& cmp = report["comparison"];
        EXPECT_EQ(cmp["matched_boundaries"], c.matched) << report.dump();
        EXPECT_EQ(cmp["missing_in_native"], c.missing) << report.dump();
        EXPECT_EQ(cmp["extra_native"], c.extra) << report.dump();
        // Compared exactly, so the figure has to be rounded: 10.1 - 10.0 in doubles is slightly
        // off 0.1.
        EXPECT_EQ(cmp["max_delta_seconds"], c.max_delta);
        EXPECT_EQ(report["summary"]["compatible_within_tolerance"], c.compatible);
    }
}

TEST(CompareShots, ReportShape) {
    std::vector<double> twelve, fifteen;
    // Eleven cuts give 12 shots and the next line's fourteen give 15. The added 0.0004 is there to
    // be rounded away.
    for (int i = 1; i < 12; ++i) twelve.push_back(i * 5.0);
    for (int i = 1; i < 15; ++i) fifteen.push_back(i * 5.0 + 0.0004);
    const Json report = cli::compare_shot_boundaries("/v/clip.mp4", 100.0004, 0.35, 0.75, shots_cut_at(twelve),
                                                     shots_cut_at(fifteen), "/w/native.json", "/w/py.json");
    EXPECT_EQ(report["schema_version"], 1);
    EXPECT_EQ(report["video"], "/v/clip.mp4");
    // 100.0004 comes out as 100.0, and the first Python cut, 5.0004, as 5.0.
    EXPECT_EQ(report["duration_seconds"], 100.0);
    // The whole object is compared, so an added or renamed key fails here.
    EXPECT_EQ(report["native"], (Json{{"algorithm", "ffmpeg_scene_filter"}, {"threshold", 0.35},
                                      {"shots_path", "/w/native.json"}, {"shot_count", 12}, {"boundaries", twelve}}));
    EXPECT_EQ(report["pyscenedetect"]["algorithm"], "AdaptiveDetector");
    EXPECT_EQ(report["pyscenedetect"]["boundaries"][0], 5.0);
    EXPECT_EQ(report["comparison"]["tolerance_seconds"], 0.75);
    // Engine count minus Python count: 12 - 15 = -3. A negative value means the engine found fewer
    // shots.
    EXPECT_EQ(report["summary"]["count_delta"], -3);
    EXPECT_EQ(report["summary"]["native_count"], 12);
    EXPECT_EQ(report["summary"]["pyscenedetect_count"], 15);
}
