/*
 * Runs the media steps against small generated clips in temporary folders and checks both the
 * files they leave and how often they start a tool. The steps receive logging wrappers in place of
 * ffmpeg and ffprobe, so a reused file shows up as a call count that stays the same. The count
 * runs on through a whole test, which makes the order of the steps part of each expectation.
 * Fixture helpers such as probe_stream do not go through the wrappers and leave the count alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "media_fixtures.hpp"
#include "velmora/core/io.hpp"
#include "velmora/media/media_steps.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/tool_wrapper.hpp"

using namespace velmora;
using media::Shot;
using media_test::fs::path;
using media_test::TempDir;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::tool_calls;
using namespace std::chrono_literals;

namespace {

// Logging wrappers of the real tools, in their own folder.
struct WrappedTools {
    // Both wrappers append to the same log, so calls() counts ffmpeg and ffprobe runs together.
    // The log path is set in the initialiser list because the constructor body already hands it to
    // the wrappers.
    explicit WrappedTools(const path& dir) : log(dir / "calls.log") {
        auto real = media::MediaTools::locate();
        EXPECT_TRUE(real);
        ffmpeg = velmora::testsupport::write_tool_wrapper(dir / "bin", "ffmpeg", real->ffmpeg, log);
        ffprobe = velmora::testsupport::write_tool_wrapper(dir / "bin", "ffprobe", real->ffprobe, log);
    }
    std::size_t calls() const { return tool_calls(log).size(); }
    path log, ffmpeg, ffprobe;
};

// Puts the output folder beside the video, so each TempDir holds its own results. The video need
// not exist: the shot id test passes a path that was never written.
media::WorkLayout layout_for(const path& video) {
    return media::WorkLayout::from_output_dir(video, video.parent_path() / "clip_output");
}

// A pid no process holds, for a temporary left by a run that died.
constexpr const char* kDeadPid = "2147483646";

}  // namespace

// Follows one audio.wav through four states: missing, present, emptied and removed before a
// failing run. The log count after each state tells whether ffmpeg ran again.
TEST(MediaSteps, AudioIsExtractedOnceAndEmptyOrPartialFilesDoNotCount) {
    TempDir dir;
    WrappedTools tools(dir.path());
    const auto clip = media_test::make_clip(dir / "clip.mp4", {.audio = true});
    const auto layout = layout_for(clip);

    auto audio = media::ensure_audio(layout, tools.ffmpeg, 6);
    ASSERT_TRUE(audio) << audio.error().display();
    EXPECT_EQ(*audio, layout.audio);
    const auto stream = media_test::probe_stream(layout.audio);
    EXPECT_EQ(stream.value("codec_name", ""), "pcm_s16le");
    EXPECT_EQ(stream.value("channels", 0), 1);
    EXPECT_EQ(stream.value("sample_rate", ""), "16000");
    EXPECT_EQ(tools.calls(), 1u);
    // The logged command must name a temporary carrying this process's pid, which shows that
    // ffmpeg does not write to audio.wav directly. The temporary still ends in .wav because ffmpeg
    // picks the output format from the extension.
    EXPECT_EQ(tool_calls(tools.log)[0].find(".audio.wav." + std::to_string(::getpid()) + ".tmp.wav") !=
                  std::string::npos,
              true);

    ASSERT_TRUE(media::ensure_audio(layout, tools.ffmpeg, 6));
    EXPECT_EQ(tools.calls(), 1u) << "a present audio.wav is reused";

    // An empty audio.wav and a temporary of a dead run: extracted again, the temporary removed.
    media_test::write_file(layout.audio, "");
    // Same name pattern as a live temporary, but with a pid that no process holds. That is what
    // marks the file as left over and not as the work of another running extraction.
    const auto stale = layout.output_dir / (std::string(".audio.wav.") + kDeadPid + ".tmp.wav");
    media_test::write_file(stale, "partial");
    ASSERT_TRUE(media::ensure_audio(layout, tools.ffmpeg, 6));
    EXPECT_EQ(tools.calls(), 2u);
    // A WAV file with only its usual 44-byte header would exist and not be empty, so the size
    // limit asks for actual samples.
    EXPECT_GT(media_test::fs::file_size(layout.audio), 1000u);
    EXPECT_FALSE(media_test::fs::exists(stale));

    // A failed extraction leaves neither audio.wav nor a temporary.
    media_test::fs::remove(layout.audio);
    // Two calls are logged by now, so the next extraction is call 3 and is the one that fails.
    // Adding or removing an ffmpeg run above means changing this number.
    ScopedEnv fail("VELMORA_TOOL_FAIL_CALL", "3");
    auto failed = media::ensure_audio(layout, tools.ffmpeg, 6);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, core::ErrorKind::CommandFailed);
    EXPECT_FALSE(media_test::fs::exists(layout.audio));
    // Looks in the output folder itself, where the temporaries are written. The iterator also
    // lists names that start with a dot, so a leftover .audio.wav temporary would be seen.
    for (const auto& entry : media_test::fs::directory_iterator(layout.output_dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(MediaSteps, MetadataIsProbedOnceAndBadProbeOutputNamesTheVideo) {
    TempDir dir;
    WrappedTools tools(dir.path());
    // One colour gives one two-second segment, hence the duration of 2.0 expected below.
    const auto clip = media_test::make_clip(dir / "clip.mp4", {.colours = {"red"}});
    const auto layout = layout_for(clip);

    auto first = media::load_or_probe_metadata(layout, tools.ffprobe);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_NEAR(media::probe_duration_from_json(*first), 2.0, 0.1);
    // The saved file must hold the same document that was returned, since the second call answers
    // from it without starting ffprobe.
    auto saved = core::read_json_checked(layout.structured_data / "metadata.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, *first);
    auto second = media::load_or_probe_metadata(layout, tools.ffprobe);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(tools.calls(), 1u);

    // ffprobe printing text that is not JSON.
    const auto fake = dir / "fake" / "ffprobe";
    media_test::write_file(fake, "#!/bin/sh\necho not json\n");
    // The script needs its execute bit, otherwise the start would fail and the JSON error checked
    // below would not be reached.
    media_test::fs::permissions(fake, media_test::fs::perms::owner_all);
    // A second output folder over the same clip. With the first layout the metadata.json saved
    // above would be reused and the fake probe would not run.
    const auto other = media::WorkLayout::from_output_dir(clip, dir / "other_output");
    auto bad = media::load_or_probe_metadata(other, fake);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, core::ErrorKind::Json);
    // The error carries the path of the video, not that of the probe or of metadata.json, so a
    // user can tell which input failed.
    EXPECT_EQ(bad.error().path, clip);
    // Unreadable output must not be saved, or later runs would take it for a finished probe.
    EXPECT_FALSE(media_test::fs::exists(other.structured_data / "metadata.json"));
}

TEST(MediaSteps, SettingsFromTheEnvironment) {
    struct Case {
        std::optional<std::string> threshold, scene_timeout, keyframe_timeout;
        double expected_threshold;
        media::Timeout expected_scene, expected_keyframe;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 0.35, 3600s, 60s},
        {"0.2", "120", "5", 0.2, 120s, 5s},
        {" 0.2", "-1", "inf", 0.35, 3600s, 60s},  // untrimmed; negative and infinite time-outs give the default
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // A row without a value unsets the variable explicitly, so that a setting in the
        // surrounding shell cannot change the defaults under test.
        c.threshold ? env.set("PELLIX_SCENE_THRESHOLD", *c.threshold) : env.unset("PELLIX_SCENE_THRESHOLD");
        c.scene_timeout ? env.set("PELLIX_FFMPEG_SCENE_TIMEOUT_S", *c.scene_timeout)
                        : env.unset("PELLIX_FFMPEG_SCENE_TIMEOUT_S");
        c.keyframe_timeout ? env.set("PELLIX_FFMPEG_KEYFRAME_TIMEOUT_S", *c.keyframe_timeout)
                           : env.unset("PELLIX_FFMPEG_KEYFRAME_TIMEOUT_S");
        const auto scene = media::scene_detection_config("/x/ffmpeg");
        EXPECT_EQ(scene.ffmpeg, "/x/ffmpeg");
        EXPECT_EQ(scene.threshold, c.expected_threshold);
        EXPECT_EQ(scene.timeout, c.expected_scene);
        const auto keyframes = media::keyframe_config("/x/ffmpeg");
        EXPECT_EQ(keyframes.timeout, c.expected_keyframe);
        EXPECT_EQ(keyframes.max_width, 768u);
    }
}

// Shot ids become file names under the keyframes folder, so an id that could leave that folder or
// break the name fails the whole call.
TEST(MediaSteps, ShotIdsThatAreNotPlainNamesAreRefusedBeforeAnyGrab) {
    TempDir dir;
    WrappedTools tools(dir.path());
    const auto layout = layout_for(dir / "clip.mp4");
    for (const std::string id : {"..", ".", "../x", "a/b", "a\\b", "a\nb", ""}) {
        // The bad id comes second, after a valid one. The call count of 0 below therefore shows
        // that the whole list is checked before the first frame is grabbed, not shot by shot.
        const std::vector<Shot> shots{Shot{"shot_0001", 0, 1, 1}, Shot{id, 1, 2, 1}};
        auto report = media::extract_keyframes(layout, shots, media::keyframe_config(tools.ffmpeg));
        ASSERT_FALSE(report) << id;
        EXPECT_NE(report.error().display().find("shot id"), std::string::npos) << report.error().display();
    }
    EXPECT_EQ(tools.calls(), 0u);
    EXPECT_EQ(*media::keyframe_path(layout, Shot{"shot_0001", 0, 1, 1}), layout.keyframes / "shot_0001.jpg");
}

TEST(MediaSteps, AudioSegmentArgumentsAndCache) {
    // The -t value is a length, not an end time: 601.5 to 1201.5 gives 600.000. An end before the
    // start, as in 7 to 3, is held at 0.000 and does not turn negative.
    const struct {
        double start, end;
        const char* ss;
        const char* t;
    } cases[] = {{601.5, 1201.5, "601.500", "600.000"}, {5, 5, "5.000", "0.000"}, {7, 3, "7.000", "0.000"}};
    for (const auto& c : cases) {
        const auto argv = media::audio_segment_args("/f/ffmpeg", "/w/audio.wav", "/w/c.wav", c.start, c.end);
        EXPECT_EQ(argv, (media::Argv{"/f/ffmpeg", "-y", "-ss", c.ss, "-t", c.t, "-i", "/w/audio.wav", "-vn", "-ac",
                                     "1", "-ar", "16000", "-acodec", "pcm_s16le", "/w/c.wav"}));
    }

    TempDir dir;
    WrappedTools tools(dir.path());
    const auto clip = media_test::make_clip(dir / "clip.mp4", {.audio = true});
    const auto layout = layout_for(clip);
    ASSERT_TRUE(media::ensure_audio(layout, tools.ffmpeg, 6));
    // Neither cache nor deep exists yet, so the cut succeeds only if the target's parent folders
    // are created first.
    const auto target = dir / "cache" / "deep" / "chunk_0000.wav";
    auto cut = media::extract_audio_segment(tools.ffmpeg, layout.audio, target, 1.0, 3.5);
    ASSERT_TRUE(cut) << cut.error().display();
    EXPECT_NEAR(std::stod(media_test::probe_stream(target).value("duration", "0")), 2.5, 0.05);
    ASSERT_TRUE(media::extract_audio_segment(tools.ffmpeg, layout.audio, target, 1.0, 3.5));
    // Call 1 is the audio extraction and call 2 the first cut; the repeated cut adds none. The
    // reuse goes by the target path, so callers need a separate path for each span.
    EXPECT_EQ(tools.calls(), 2u) << "an existing segment is a cache";
    const auto calls = tool_calls(tools.log);
    EXPECT_NE(calls[1].find("-ss 1.000 -t 2.500 -i " + layout.audio.string()), std::string::npos) << calls[1];
}
