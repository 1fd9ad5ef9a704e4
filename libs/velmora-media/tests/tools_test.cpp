/*
 * Checks the layer that talks to ffmpeg and ffprobe: the argument lists, reading a duration from
 * probe output, time limits, finding the tools and creating the work folders. Argument lists are
 * compared word for word, then some of them are run on generated clips to show that the tools
 * accept them and deliver the expected result. Small shell scripts play the probe where a
 * particular kind of bad output is needed. Several tests change the environment or the current
 * folder, which belong to the whole process, so those changes are kept to a scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "media_fixtures.hpp"
#include "velmora/core/env.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/testsupport/scoped_env.hpp"

using namespace velmora;
using media::Argv;
using media::Shot;
using media_test::TempDir;
using velmora::testsupport::ScopedEnv;
using namespace std::chrono_literals;

namespace {

// Runs `body` with the current folder switched to `dir`.
template <class F>
void in_folder(const media_test::fs::path& dir, F&& body) {
    // The current folder is shared by the whole process and must be put back before the next test.
    // A failing ASSERT in `body` returns only from the lambda, so the folder is still restored.
    const auto saved = media_test::fs::current_path();
    media_test::fs::current_path(dir);
    body();
    media_test::fs::current_path(saved);
}

}  // namespace

TEST(MediaArgs, ExactVectorsWithAbsolutePaths) {
    TempDir dir;
    in_folder(dir.path(), [&] {
        const auto cwd = dir.path().string();
        // A relative name is made absolute, so "-x.mp4" cannot be read as an option. In the same
        // way "concat:a.wav" below cannot be taken for an ffmpeg protocol.
        EXPECT_EQ(media::ffprobe_args("/usr/bin/ffprobe", "-x.mp4"),
                  (Argv{"/usr/bin/ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                        cwd + "/-x.mp4"}));
        EXPECT_EQ(media::extract_audio_args("ffmpeg", "/v/in.mp4", "concat:a.wav"),
                  (Argv{"ffmpeg", "-y", "-i", "/v/in.mp4", "-vn", "-ac", "1", "-ar", "16000", "-acodec", "pcm_s16le",
                        cwd + "/concat:a.wav"}));
        // The frame comes from the middle of the shot: 3.0 plus half of 1.5 is 3.750. In the scale
        // filter, min(768,iw) keeps small pictures from being enlarged, and -2 derives an even
        // height that keeps the proportions.
        EXPECT_EQ(media::frame_grab_args("ffmpeg", "/v/in.mp4", Shot{"shot_0001", 3.0, 4.5, 1.5}, "/k/shot_0001.jpg", 768),
                  (Argv{"ffmpeg", "-y", "-ss", "3.750", "-i", "/v/in.mp4", "-frames:v", "1", "-vf",
                        "scale='min(768,iw)':'-2'", "-q:v", "2", "/k/shot_0001.jpg"}));
    });
    // A shot without length is grabbed at its start, with the time rounded to three decimals.
    // Index 3 is the value after -ss.
    EXPECT_EQ(media::frame_grab_args("f", "/v", Shot{"s", 12.3456, 12.3456, 0}, "/o", 320)[3], "12.346");
}

TEST(ProbeDuration, ReadsTheFormatDuration) {
    struct Case {
        const char* doc;
        double expected;
    };
    // Numbers and numeric strings both count, and whatever cannot be read as a finite number gives
    // 0. A negative value passes through unchanged, so callers must check the sign themselves.
    const Case cases[] = {
        {R"({"format":{"duration":"5400.120000"}})", 5400.12},
        {R"({"format":{"duration":5400.12}})", 5400.12},
        {R"({"format":{"duration":7}})", 7.0},
        {R"({"format":{"duration":-2.5}})", -2.5},
        {R"({"format":{"duration":" 12.5"}})", 0},
        {R"({"format":{"duration":"inf"}})", 0},
        {R"({"format":{"duration":"N/A"}})", 0},
        {R"({"format":{"duration":null}})", 0},
        {R"({"format":"x"})", 0},
        {R"({"streams":[]})", 0},
        {R"([1])", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media::probe_duration_from_json(*core::parse_json(c.doc)), c.expected) << c.doc;
}

TEST(ProbeDuration, ErrorsNameTheVideo) {
    TempDir dir;
    // Stand-in probes: one prints text that isn't JSON, one a duration of zero.
    const auto not_json = dir / "probe-text";
    media_test::write_file(not_json, "#!/bin/sh\necho 'Input #0'\n");
    const auto zero = dir / "probe-zero";
    // The leading space makes " 12.5" unreadable as a number, so it counts as 0, and
    // probe_duration turns that into an error of its own.
    media_test::write_file(zero, "#!/bin/sh\necho '{\"format\":{\"duration\":\" 12.5\"}}'\n");
    ::chmod(not_json.c_str(), 0755);
    ::chmod(zero.c_str(), 0755);

    // The video does not exist, which is fine here because the script ignores its arguments.
    auto bad = media::probe_duration(not_json, "/v/clip.mp4");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, core::ErrorKind::Json);
    EXPECT_EQ(bad.error().path, "/v/clip.mp4");

    auto invalid = media::probe_duration(zero, "/v/clip.mp4");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "invalid duration from ffprobe: /v/clip.mp4");

    // The real ffprobe runs and exits with a failure, which is a different error kind from a probe
    // that succeeds but prints nonsense.
    auto missing = media::probe_duration("ffprobe", dir / "missing.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, core::ErrorKind::CommandFailed);
}

TEST(ProbeDuration, RealClipEvenWithADashName) {
    TempDir dir;
    media_test::make_clip(dir / "-x.mp4");
    // The clip is probed by its bare name from inside its folder, the case in which the leading
    // dash would otherwise look like an option.
    in_folder(dir.path(), [&] {
        auto duration = media::probe_duration("ffprobe", "-x.mp4");
        ASSERT_TRUE(duration) << duration.error().display();
        EXPECT_NEAR(*duration, 6.0, 0.05);
    });
}

TEST(AudioExtract, TimeoutRule) {
    // Cleared first, because a value in the surrounding shell would take precedence over the rule
    // in the table.
    ScopedEnv unset("PELLIX_FFMPEG_AUDIO_TIMEOUT_S", std::nullopt);
    struct Case {
        double duration;
        media::Timeout expected;
    };
    // The limit is three seconds for each second of video, so 101 gives 303. A zero, negative or
    // NaN duration says nothing about the length and gives a full hour.
    const Case cases[] = {{0, 3600s}, {-5, 3600s}, {std::nan(""), 3600s}, {100, 300s}, {101, 303s}, {3000, 9000s}};
    for (const auto& c : cases) EXPECT_EQ(media::audio_extract_timeout(c.duration), c.expected) << c.duration;
    {
        ScopedEnv set("PELLIX_FFMPEG_AUDIO_TIMEOUT_S", "45");
        // The variable replaces the computed limit outright: 45 seconds instead of 9000.
        EXPECT_EQ(media::audio_extract_timeout(3000), 45s);
    }
    ScopedEnv negative("PELLIX_FFMPEG_AUDIO_TIMEOUT_S", "-1");
    // A negative setting is ignored and the computed limit applies again, 3 times 3000.
    EXPECT_EQ(media::audio_extract_timeout(3000), 9000s);
}

TEST(AudioExtract, RealClipGivesMono16kPcm) {
    TempDir dir;
    const auto clip = media_test::make_clip(dir / "clip.mp4", {.audio = true});
    const auto wav = dir / "audio.wav";
    auto ok = media::run_command_quiet(media::extract_audio_args("ffmpeg", clip, wav), media::audio_extract_timeout(6));
    ASSERT_TRUE(ok) << ok.error().display();
    const auto stream = media_test::probe_stream(wav);
    EXPECT_EQ(stream.value("codec_name", ""), "pcm_s16le");
    EXPECT_EQ(stream.value("channels", 0), 1);
    EXPECT_EQ(stream.value("sample_rate", ""), "16000");
}

TEST(Keyframes, ScaledDownNeverUp) {
    TempDir dir;
    struct Case {
        int width, height;
        int expected_width, expected_height;
    };
    // 1280 is brought down to 768, and 720 * 768 / 1280 gives 432. The 320-pixel clip is already
    // below the limit and keeps its size.
    const Case cases[] = {{1280, 720, 768, 432}, {320, 240, 320, 240}};
    for (const auto& c : cases) {
        const auto clip = media_test::make_clip(dir / fmt::format("clip{}.mp4", c.width),
                                                {.colours = {"red"}, .width = c.width, .height = c.height});
        const auto image = dir / fmt::format("shot{}.jpg", c.width);
        auto ok = media::run_command_quiet(
            media::frame_grab_args("ffmpeg", clip, Shot{"shot_0001", 0.0, 2.0, 2.0}, image, 768), 60s);
        ASSERT_TRUE(ok) << ok.error().display();
        const auto stream = media_test::probe_stream(image);
        EXPECT_EQ(stream.value("width", 0), c.expected_width);
        EXPECT_EQ(stream.value("height", 0), c.expected_height);
    }
}

TEST(MediaTools, LocateNamesTheMissingTool) {
    TempDir dir;
    ScopedEnv root("VELMORA_ENGINE_ROOT", std::nullopt);
    // Empty files are enough here: locate() reports a tool as found without the file holding a
    // program.
    media_test::write_file(dir / "only-ffmpeg" / "ffmpeg", "");
    media_test::write_file(dir / "both" / "ffmpeg", "");
    media_test::write_file(dir / "both" / "ffprobe", "");
    struct Case {
        std::string path;
        std::string error;  // empty: found in that folder
    };
    // ffmpeg is looked up first, so a folder with neither tool reports only ffmpeg.
    const Case cases[] = {
        {(dir / "empty").string(), "ffmpeg not found on PATH"},
        {(dir / "only-ffmpeg").string(), "ffprobe not found on PATH"},
        {(dir / "both").string(), ""},
    };
    for (const auto& c : cases) {
        // Replaces PATH completely, otherwise tools installed on the machine would be found and
        // the error rows would not fail.
        ScopedEnv path("PATH", c.path);
        auto tools = media::MediaTools::locate();
        if (c.error.empty()) {
            ASSERT_TRUE(tools) << tools.error().display();
            EXPECT_EQ(tools->ffmpeg, dir / "both" / "ffmpeg");
            EXPECT_EQ(tools->ffprobe, dir / "both" / "ffprobe");
        } else {
            ASSERT_FALSE(tools);
            EXPECT_EQ(tools.error().display(), c.error);
        }
    }
}

TEST(WorkLayout, EnsureDirsStopsAtTheFirstFailure) {
    TempDir dir;
    const auto layout = media::WorkLayout::from_output_dir(dir / "v.mp4", dir / "v_output");
    EXPECT_EQ(layout.structured_data, dir / "v_output" / "structured_data");
    EXPECT_EQ(layout.keyframes, dir / "v_output" / "structured_data" / "keyframes");
    EXPECT_EQ(layout.audio, dir / "v_output" / "audio.wav");
    ASSERT_TRUE(layout.ensure_dirs());
    EXPECT_TRUE(media_test::fs::is_directory(layout.keyframes));
    // A second call over existing folders must succeed as well, since a repeated run reuses its
    // output folder.
    ASSERT_TRUE(layout.ensure_dirs());

    media_test::write_file(dir / "file", "x");
    // A regular file stands where a parent folder is needed, so creation fails at the output
    // folder, the first of the layout, and the error names that path.
    const auto blocked = media::WorkLayout::from_output_dir(dir / "v.mp4", dir / "file" / "v_output");
    auto err = blocked.ensure_dirs();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(err.error().path, blocked.output_dir);

    media_test::write_file(dir / "clip.mp4", "");
    // Without a given output folder the name comes from the video: clip.mp4 gives clip_output
    // beside it. Unlike from_output_dir, this call fails when the video is missing.
    auto built = media::WorkLayout::for_video(dir / "clip.mp4", std::nullopt);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->output_dir, dir / "clip_output");
    EXPECT_FALSE(media::WorkLayout::for_video(dir / "missing.mp4", std::nullopt));
}

// An ffprobe found on PATH that prints without end: the capture stops at its cap, the probe's
// group is killed and the call fails naming the cap, long before its time limit.
TEST(ProbeDuration, EndlessOutputStopsAtTheCap) {
    TempDir dir;
    // exec replaces the shell with yes, so the endless writer is the very process that was
    // started.
    media_test::write_file(dir / "bin" / "ffprobe", "#!/bin/sh\nexec yes '{\"format\":{}}'\n");
    ::chmod((dir / "bin" / "ffprobe").c_str(), 0755);
    // The folder goes in front of PATH and does not replace it, because the script still has to
    // find yes.
    const std::string path = (dir / "bin").string() + ":" + core::env_text("PATH").value_or("/usr/bin:/bin");
    testsupport::ScopedEnv env;
    // The time limit is set far beyond what the test should take, so that the size cap and not the
    // clock ends the run.
    env.set("PATH", path).set("PELLIX_FFPROBE_TIMEOUT", "600");
    auto r = media::probe_duration("ffprobe", "/v/clip.mp4");
    ASSERT_FALSE(r);
    // 8388608 is 8 * 1024 * 1024 bytes.
    EXPECT_EQ(r.error().display(), "command output larger than 8388608 bytes: ffprobe");

    // Text on stderr counts towards the cap too, here with a limit of 4096 passed by the caller.
    auto stderr_flood = media::run_command({"sh", "-c", "yes >&2"}, std::chrono::seconds(600), true, true, 4096);
    ASSERT_FALSE(stderr_flood);
    EXPECT_EQ(stderr_flood.error().display(), "command output larger than 4096 bytes: sh");
}
