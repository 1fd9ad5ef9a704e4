/*
 * Runs the concat-episodes command on short clips made with ffmpeg and checks the joined video,
 * the offsets manifest and the console text. The clip lengths are chosen so that the total and
 * each boundary can be worked out by hand. Both success and failure are covered, including that
 * the temporary list file is gone afterwards. The tests need ffmpeg and ffprobe in /usr/bin,
 * because the helpers call them by absolute path.
 */
#include <gtest/gtest.h>

#include "common/engine_fixture.hpp"
#include "velmora/core/io.hpp"

using namespace velmora;
using namespace velmora::cli::testing;
using core::Json;

namespace {

// A colour clip of `seconds` at 10 frames a second, so its length is exact.
void make_clip(const fs::path& path, const char* seconds) {
    fs::create_directories(path.parent_path());
    const auto r = run_child({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                              std::string("color=c=blue:s=64x48:r=10:d=") + seconds, "-c:v", "mpeg4", path.string()});
    ASSERT_EQ(r.code, 0) << r.err;
}

// ffprobe reports the duration as a JSON string, hence the conversion. Output that is not JSON
// gives -1.0, which lies far outside the tolerance of the caller.
double probe_seconds(const fs::path& path) {
    const auto r = run_child({"/usr/bin/ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", path.string()});
    const auto doc = core::parse_json(r.out);
    return doc ? std::stod(doc->at("format").at("duration").get<std::string>()) : -1.0;
}

class ConcatEpisodes : public EngineFixture {
protected:
    fs::path episodes = dir / "剧集";
};

}  // namespace

// Plain byte order would put 第10集 first, since the digit 0 sorts before the bytes of 集. Natural
// order compares the numbers and gives 1, 2, 10. The clips are created in another order so that
// creation time cannot give the right result by chance.
TEST_F(ConcatEpisodes, JoinsInNaturalOrderAndWritesTheManifest) {
    make_clip(episodes / "第10集.mp4", "2.0");
    make_clip(episodes / "第2集.mp4", "1.5");
    make_clip(episodes / "第1集.mp4", "1.0");
    write_file(episodes / "notes.txt", "not a video");
    const fs::path output = dir / "out" / "merged.mp4";

    const auto r = run({"concat-episodes", episodes.string(), "--out", output.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path manifest = dir / "out" / "episode_offsets.json";
    EXPECT_EQ(r.out, "concat completed:\n  video: " + output.string() + "\n  offsets: " + manifest.string() + "\n");
    // 1.0 + 1.5 + 2.0 seconds make 4.5; the tolerance is half a frame at 10 frames a second.
    EXPECT_NEAR(probe_seconds(output), 4.5, 0.05);
    EXPECT_FALSE(fs::exists(dir / "out" / ".merged.concat.txt"));
    // The manifest belongs beside the output file, not in the folder of the sources.
    EXPECT_FALSE(fs::exists(episodes / "episode_offsets.json"));

    const Json doc = *core::read_json_checked(manifest);
    EXPECT_EQ(doc["source"], "episode_manifest");
    std::vector<std::string> names;
    for (const auto& e : doc["episodes"]) names.push_back(e["filename"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"第1集.mp4", "第2集.mp4", "第10集.mp4"}));
    // A boundary is the sum of the lengths before it: episode 2 starts at 1.0 and episode 3 at 1.0
    // + 1.5 = 2.5. Episode 1 has no entry, and the numbers follow the position in the join, so
    // 第10集 is episode 3.
    EXPECT_EQ(doc["boundaries"], Json::parse(R"([{"episode": 2, "timecode": 1.0}, {"episode": 3, "timecode": 2.5}])"));
}

TEST_F(ConcatEpisodes, DefaultOutputLiesInTheEpisodesFolder) {
    make_clip(episodes / "ep1.mp4", "1.0");
    make_clip(episodes / "ep2.mp4", "1.0");
    const auto r = run({"concat-episodes", episodes.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The command prints the resolved path, so the expected one must have its symbolic links
    // resolved as well.
    const fs::path manifest = fs::canonical(episodes) / "episode_offsets.json";
    EXPECT_TRUE(r.out.ends_with("  offsets: " + manifest.string() + "\n")) << r.out;
    EXPECT_EQ(core::read_json_checked(manifest)->at("boundaries"), Json::parse(R"([{"episode": 2, "timecode": 1.0}])"));
    // A second run leaves the merged video of the first out.
    const auto again = run({"concat-episodes", episodes.string()});
    EXPECT_EQ(again.code, 0) << again.err;
    // The merged video now lies among the sources; counting it would give three episodes.
    EXPECT_EQ(core::read_json_checked(manifest)->at("episodes").size(), 2u);
}

TEST_F(ConcatEpisodes, Failures) {
    make_clip(episodes / "第1集.mp4", "1.0");
    // One video fails before ffmpeg is looked for: with no tools on PATH the message is the same.
    env.set("PATH", (dir / "empty").string());
    auto r = run({"concat-episodes", episodes.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: need at least 2 episode video files to concat\n");

    // A broken second clip: the probe fails, nothing is written, no list is left.
    env.set("PATH", "/usr/bin:/bin");
    write_file(episodes / "第2集.mp4", "not a video");
    // The first clip is valid, so it is the second one that stops the run, after the count check
    // has passed.
    r = run({"concat-episodes", episodes.string(), "--out", (dir / "m.mp4").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "episode_offsets.json"));
    EXPECT_FALSE(fs::exists(dir / ".m.concat.txt"));

    r = run({"concat-episodes", (dir / "missing").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("error: I/O error at " + (dir / "missing").string())) << r.err;
}

TEST_F(ConcatEpisodes, FailedJoinRemovesTheListAndWritesNoManifest) {
    make_clip(episodes / "a1.mp4", "1.0");
    make_clip(episodes / "a2.mp4", "1.0");
    // A folder stands where the output should go, so ffmpeg cannot write it.
    fs::create_directories(dir / "out" / "merged.mp4" / "x");
    // Unlike the broken clip in the test above, both clips can be probed here, so the failure
    // comes from the join itself.
    const auto r = run({"concat-episodes", episodes.string(), "--out", (dir / "out" / "merged.mp4").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(fs::exists(dir / "out" / ".merged.concat.txt"));
    EXPECT_FALSE(fs::exists(dir / "out" / "episode_offsets.json"));
}
