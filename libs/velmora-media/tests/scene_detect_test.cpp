/*
 * Checks how a video is divided into shots, first piece by piece with tables and then with real
 * ffmpeg runs. The filter run logs a pts_time for each selected frame, the parser turns that log
 * into cut times, and the cuts divide the duration into adjoining spans. Without cuts, windows of
 * fixed length take their place. A duration that cannot be used is refused before any of this
 * starts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media_fixtures.hpp"
#include "velmora/media/scene_detect.hpp"

using namespace velmora;
using media::Shot;
using media_test::TempDir;
using namespace std::chrono_literals;

namespace {

using Spans = std::vector<std::pair<double, double>>;

// Reduces shots to start and end pairs so that the tables list only boundaries. On the way it
// checks every shot for an id numbered from 1 and a duration equal to the rounded difference of
// its ends.
Spans spans_of(const std::vector<Shot>& shots) {
    Spans out;
    for (std::size_t i = 0; i < shots.size(); ++i) {
        EXPECT_EQ(shots[i].id, media::shot_id(i + 1));
        EXPECT_EQ(shots[i].duration, media::round_ms(shots[i].end - shots[i].start));
        out.emplace_back(shots[i].start, shots[i].end);
    }
    return out;
}

media::SceneDetectOptions options() { return {"ffmpeg", 600s, 0.35}; }

}  // namespace

TEST(SceneDetect, FilterArguments) {
    // The quotes inside the filter keep the comma of gt(scene,0.350) from being read as the
    // separator before showinfo. The null output discards the frames, since only the log is
    // wanted.
    EXPECT_EQ(media::scene_detect_args("/usr/bin/ffmpeg", "/v/a.mp4", 0.35),
              (media::Argv{"/usr/bin/ffmpeg", "-hide_banner", "-i", "/v/a.mp4", "-filter:v",
                           "select='gt(scene,0.350)',showinfo", "-an", "-f", "null", "-"}));
    // Index 5 is the filter text. The threshold is written with three decimals, so 0.1234 becomes
    // 0.123.
    EXPECT_EQ(media::scene_detect_args("ffmpeg", "/v/a.mp4", 0.1234)[5], "select='gt(scene,0.123)',showinfo");
}

TEST(SceneDetect, ParseCuts) {
    struct Case {
        std::string log;
        std::vector<double> cuts;
    };
    // Times come back sorted, after either ':' or '=', and zero is dropped because a cut there
    // would open an empty shot. Near duplicates are measured against the last kept cut: 1.0005 and
    // 1.0009 fall to 1.0, while 1.0015 stays although it lies only 0.0006 after its neighbour. A
    // number too large for a double is skipped.
    const Case cases[] = {
        {"n:0 pts_time:2 pos:1\nn:1 pts_time:4.04 pos:2", {2.0, 4.04}},
        {"pts_time=3.5 pts_time:1.25", {1.25, 3.5}},
        {"pts_time:1.0000 pts_time:1.0005 pts_time:1.0009 pts_time:1.0015", {1.0, 1.0015}},
        {"pts_time:0 pts_time:0.000 pts_time:7", {7.0}},
        {"pts_time:-1 pts_time: 5 pts_time:x pts_timepts_time:6", {6.0}},
        {"pts_time:8. pts_time:9.5.5", {8.0, 9.5}},
        {"pts_time:" + std::string(400, '9'), {}},
        {"no cuts here", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(media::parse_scene_cuts(c.log), c.cuts) << c.log;
}

TEST(SceneDetect, ShotsFromCuts) {
    struct Case {
        double duration;
        std::vector<double> cuts;
        Spans spans;
    };
    // Cuts are rounded to milliseconds before they divide the video. 5.0001 and 5.0004 both become
    // 5.0 and count once, and a cut at or past the end is ignored, as with 130.0 in 125 seconds.
    // The last span closes at the duration.
    const Case cases[] = {
        {125.0, {10.0004, 60.0, 130.0}, {{0, 10.0}, {10.0, 60.0}, {60.0, 125.0}}},
        {10.0, {12.3456}, {{0, 10.0}}},
        {20.0, {12.3456}, {{0, 12.346}, {12.346, 20.0}}},
        {20.0, {5.0001, 5.0004, 20.0}, {{0, 5.0}, {5.0, 20.0}}},
        {0.0, {1.0}, {}},
        {-3.0, {}, {}},
        // Refused durations give nothing rather than a shot ending at infinity.
        {std::numeric_limits<double>::infinity(), {5.0}, {}},
        {std::nan(""), {5.0}, {}},
        {8 * 24 * 3600.0, {5.0}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(spans_of(media::shots_from_cuts(c.duration, c.cuts)), c.spans) << c.duration;
}

TEST(SceneDetect, FixedWindows) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double duration;
        std::optional<double> window;
        Spans spans;
    };
    // The window defaults to 60 seconds, and one below 1 second or NaN is raised to 1, so 0.2 over
    // 2.5 seconds gives two full windows and a half. The last window is cut to the duration.
    const Case cases[] = {
        {150.0, std::nullopt, {{0, 60}, {60, 120}, {120, 150}}},
        {45.0, std::nullopt, {{0, 45}}},
        {10.0, 4.0, {{0, 4}, {4, 8}, {8, 10}}},
        {2.5, 0.2, {{0, 1}, {1, 2}, {2, 2.5}}},
        {2.0, std::nan(""), {{0, 1}, {1, 2}}},
        {0.0, std::nullopt, {}},
        {-1.0, std::nullopt, {}},
        {std::nan(""), std::nullopt, {}},
        // Durations no window walk could finish give nothing rather than hanging.
        {inf, std::nullopt, {}},
        {1e300, 1.0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(spans_of(media::fixed_interval_shots(c.duration, c.window)), c.spans) << c.duration;
    EXPECT_EQ(media::fixed_interval_shots(10000.0, 1.0).back().id, "shot_10000");
}

TEST(SceneDetect, RefusesAbsurdDurations) {
    TempDir dir;
    // The video is missing as well, so the message about the duration shows that this check comes
    // before ffmpeg gets to open the file.
    const auto layout = media::WorkLayout::from_output_dir(dir / "missing.mp4", dir / "out");
    for (double d : {std::numeric_limits<double>::infinity(), std::nan(""), 8 * 24 * 3600.0}) {
        auto shots = media::detect_shots(layout, options(), d);
        ASSERT_FALSE(shots);
        EXPECT_NE(shots.error().display().find("invalid video duration for shots"), std::string::npos);
    }
    // Refused before anything is created or run.
    EXPECT_FALSE(media_test::fs::exists(dir / "out"));
}

TEST(SceneDetect, RealClipWithHardCuts) {
    TempDir dir;
    const auto clip = media_test::make_clip(dir / "cuts.mp4");
    auto duration = media::probe_duration("ffprobe", clip);
    ASSERT_TRUE(duration) << duration.error().display();
    const auto layout = media::WorkLayout::from_output_dir(clip, dir / "cuts_output");
    auto shots = media::detect_shots(layout, options(), *duration);
    ASSERT_TRUE(shots) << shots.error().display();
    ASSERT_EQ(shots->size(), 3u);
    // The fixture changes colour every two seconds at 25 frames per second, so a detected cut may
    // be off by one frame, 0.04 seconds.
    const double frame = 1.0 / 25;
    EXPECT_NEAR((*shots)[0].end, 2.0, frame);
    EXPECT_NEAR((*shots)[1].end, 4.0, frame);
    EXPECT_EQ((*shots)[0].start, 0.0);
    // Compared exactly, unlike the cut times: one shot must begin where the previous one ends,
    // without gap or overlap.
    EXPECT_EQ((*shots)[1].start, (*shots)[0].end);
    EXPECT_EQ((*shots)[2].start, (*shots)[1].end);
    EXPECT_EQ((*shots)[2].end, media::round_ms(*duration));
    (void)spans_of(*shots);
    EXPECT_TRUE(media_test::fs::is_directory(layout.keyframes));
}

TEST(SceneDetect, RealClipWithoutCutsFallsBackToWindows) {
    TempDir dir;
    // The clip has to be longer than the 60-second window. A shorter one would give a single shot
    // either way, and the fallback could not be told from a plain result. The small picture and
    // low frame rate keep the encoding quick.
    const auto clip = media_test::make_clip(
        dir / "still.mp4", {.colours = {"gray"}, .segment_seconds = 70, .width = 160, .height = 120, .fps = 5});
    auto duration = media::probe_duration("ffprobe", clip);
    ASSERT_TRUE(duration) << duration.error().display();
    EXPECT_NEAR(*duration, 70.0, 0.25);
    auto shots = media::detect_shots(media::WorkLayout::from_output_dir(clip, dir / "out"), options(), *duration);
    ASSERT_TRUE(shots) << shots.error().display();
    EXPECT_EQ(spans_of(*shots), (Spans{{0, 60}, {60, media::round_ms(*duration)}}));
}

TEST(SceneDetect, FailedFilterRunIsReturned) {
    TempDir dir;
    const auto layout = media::WorkLayout::from_output_dir(dir / "missing.mp4", dir / "out");
    // Here the duration is valid, so the call reaches ffmpeg and fails on the missing video. The
    // failure is passed on and not covered up by fixed windows.
    auto shots = media::detect_shots(layout, options(), 10.0);
    ASSERT_FALSE(shots);
    EXPECT_EQ(shots.error().kind, core::ErrorKind::CommandFailed);
    // A tool that cannot be started is reported as not found, which callers can tell apart from a
    // tool that ran and failed.
    auto no_ffmpeg = media::detect_shots(layout, {"velmora-no-ffmpeg", 10s, 0.35}, 10.0);
    ASSERT_FALSE(no_ffmpeg);
    EXPECT_TRUE(no_ffmpeg.error().is_not_found());
}
