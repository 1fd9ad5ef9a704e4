/*
 * Takes the media episode functions from bare file names up to a real ffmpeg join. The early tests
 * pin down name rules, sort keys, the concat list and the manifest with made-up paths that need
 * not exist. join_folder then chains the same functions over a folder of generated clips: inputs
 * are picked and sorted, probed, listed, stream-copied into one file and described in a JSON
 * manifest. Files and durations are matched by index along that path, so their order has to hold
 * from start to end.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "media_fixtures.hpp"
#include "velmora/core/io.hpp"
#include "velmora/media/episodes.hpp"

using namespace velmora;
using media_test::fs::path;
using media_test::TempDir;
using namespace std::chrono_literals;

TEST(Episodes, VideoExtensions) {
    struct Case {
        std::string name;
        bool video;
    };
    // The last extension decides, in either letter case, so clip.mp4.part is refused. A leading
    // dot starts a name rather than an extension: .mp4 has none, while ..mp4 is the stem "." with
    // .mp4 after it.
    const Case cases[] = {
        {"clip.MP4", true},  {"clip.WebM", true}, {"a/b/ep1.ts", true},  {"x.mkv", true},
        {"clip.mp4.part", false}, {"clip", false},  {".mp4", false},       {"clip.", false},
        {"..mp4", true},     {"clip.mp3", false}, {"clip.m\xff", false}, {"dir/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(media::is_video_file(c.name), c.video) << c.name;
}

TEST(Episodes, NaturalOrder) {
    auto less = [](const path& a, const path& b) { return media::natural_sort_key(a) < media::natural_sort_key(b); };
    auto same = [](const path& a, const path& b) { return media::natural_sort_key(a) == media::natural_sort_key(b); };
    // Digit runs compare by value, so leading zeros do not count.
    EXPECT_TRUE(same("a1b", "a01b"));
    // The folder and the letter case stay out of the key.
    EXPECT_TRUE(same("/x/EP1.mp4", "ep01.MP4"));
    // 1 against 2 settles it before the trailing b is looked at.
    EXPECT_TRUE(less("a1b", "a2"));
    // Text sorts ahead of a number, the reverse of byte order, where '1' comes before 'b'.
    EXPECT_TRUE(less("b", "1"));
    EXPECT_TRUE(less("ep99999999999999999999", "ep1"));  // too long for 64 bits: counts as 0
    // Compared as bytes, 10 would come first because '1' is less than '2'.
    EXPECT_TRUE(less("第2集.mp4", "第10集.mp4"));
    EXPECT_TRUE(less("ep", "ep1"));
    EXPECT_EQ(media::natural_sort_key("İ").front().text, "i\xcc\x87");  // full lower-case mapping

    std::vector<path> names{"ep10.mp4", "Ep2.mp4", "EP1.mp4", "Don't.mp4"};
    // Different names can have equal keys, as EP1.mp4 and ep01.MP4 do above; a stable sort leaves
    // such names in their given order.
    std::stable_sort(names.begin(), names.end(), less);
    EXPECT_EQ(names, (std::vector<path>{"Don't.mp4", "EP1.mp4", "Ep2.mp4", "ep10.mp4"}));
}

TEST(Episodes, MergedVideoName) {
    struct Case {
        std::vector<path> episodes;
        path merged;
    };
    // The name comes from the first episode with its trailing number, episode marker and
    // separators cut off, so Show-S01E01 gives Show and Scene2 loses its e as well. If nothing is
    // left the folder's name is used, and "episodes" if there is no folder name either. The
    // extension is lower-cased, with mp4 when there is none, and the count is the length of the
    // list, repeats included.
    const Case cases[] = {
        {std::vector<path>(20, "/d/drama/重生之路第1集.mp4"), "/d/drama/重生之路_merged_20episodes.mp4"},
        {{"/d/Show-S01E01.MKV", "/d/Show-S01E02.MKV"}, "/d/Show_merged_2episodes.mkv"},
        {{"/d/Scene2.mp4"}, "/d/Scen_merged_1episodes.mp4"},
        {{"/d/剧名/第1集.mp4", "/d/剧名/第2集.mp4"}, "/d/剧名/剧名_merged_2episodes.mp4"},
        {{"/d/x/EP03.mp4"}, "/d/x/x_merged_1episodes.mp4"},
        {{"/d/Title 3 集.Mov"}, "/d/Title_merged_1episodes.mov"},
        {{"/ep1.mp4"}, "/episodes_merged_1episodes.mp4"},
        {{"ep1"}, "episodes_merged_1episodes.mp4"},
        {{}, "episodes_merged_0episodes.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(media::merged_video_name(c.episodes), c.merged) << c.merged;

    EXPECT_TRUE(media::is_merged_video_name("/d/Show_merged_2episodes.mkv"));
    EXPECT_TRUE(media::is_merged_video_name("episodes_merged_12episodes.MP4"));
    // Digits are required between _merged_ and episodes.
    EXPECT_FALSE(media::is_merged_video_name("/d/Show_merged_episodes.mkv"));
    EXPECT_FALSE(media::is_merged_video_name("/d/Show_merged_2episodes.txt"));
    EXPECT_FALSE(media::is_merged_video_name("/d/ep2.mp4"));
}

TEST(Episodes, ConcatListAndArguments) {
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote is
    // added and the string is opened again.
    EXPECT_EQ(media::concat_list_line("/v/Don't.mp4"), "file '/v/Don'\\''t.mp4'");
    EXPECT_EQ(media::concat_list_line("/v/plain.mp4"), "file '/v/plain.mp4'");
    // ffmpeg resolves relative entries against the list file's folder, so a relative path is made
    // absolute from the current one first.
    EXPECT_EQ(media::concat_list_line("rel.mp4"), "file '" + (media_test::fs::current_path() / "rel.mp4").string() + "'");
    // "-safe 0" lets the concat demuxer accept absolute paths, and "-c copy" joins the streams
    // without encoding them again.
    EXPECT_EQ(media::concat_args("ffmpeg", "/w/.m.concat.txt", "/w/m.mp4"),
              (media::Argv{"ffmpeg", "-y", "-f", "concat", "-safe", "0", "-i", "/w/.m.concat.txt", "-c", "copy",
                           "/w/m.mp4"}));

    TempDir dir;
    // Nothing here creates sub, so writing the list has to.
    const auto list = dir / "sub" / ".m.concat.txt";
    ASSERT_TRUE(media::write_concat_list(list, {"/v/a.mp4", "/v/it's.mp4"}));
    EXPECT_EQ(media_test::read_file(list), "file '/v/a.mp4'\nfile '/v/it'\\''s.mp4'\n");

    // The list holds one entry a line, so a newline inside a path would start a second entry.
    for (const char* bad : {"/v/a\nfile '/etc/passwd'.mp4", "/v/a\r.mp4", "/v/\x1b.mp4"}) {
        // The good path comes first, which shows that a later bad one still leaves no file behind.
        auto err = media::write_concat_list(dir / "bad.txt", {"/v/ok.mp4", bad});
        ASSERT_FALSE(err);
        EXPECT_NE(err.error().display().find("episode path holds a control character: /v/"), std::string::npos);
        EXPECT_EQ(err.error().display().find('\n'), std::string::npos);
        EXPECT_FALSE(media_test::fs::exists(dir / "bad.txt"));
    }
}

TEST(Episodes, Manifest) {
    // Values are rounded to three decimals: 600.0004 and 599.9996 are both stored as 600.0. A
    // boundary is the start of each episode after the first, so the sums are 600.0 and 1200.0 and
    // the last duration, 610, adds none.
    const auto manifest = media::build_episode_manifest({"/d/e1.mp4", "/d/e2.mp4", "/d/e3.mp4"}, {600.0004, 599.9996, 610});
    // Comparing the text also checks the number format: 600 in place of 600.0 would fail.
    EXPECT_EQ(core::to_json_pretty(manifest["boundaries"]),
              core::to_json_pretty(*core::parse_json(
                  R"([{"episode":2,"timecode":600.0},{"episode":3,"timecode":1200.0}])")));
    EXPECT_EQ(core::to_json_compact(manifest["episodes"][0]),
              R"({"duration":600.0,"episode":1,"filename":"e1.mp4","path":"/d/e1.mp4"})");
    EXPECT_EQ(manifest["episodes"][2]["duration"], 610.0);
    EXPECT_EQ(manifest["schema_version"], "1.0");
    EXPECT_EQ(manifest["source"], "episode_manifest");

    // One duration for two episodes: the missing one is stored as 0, and no boundaries are given,
    // not even the 12.5 that could be worked out.
    const auto short_durations = media::build_episode_manifest({"/d/a.mp4", "/d/b.mp4"}, {12.5});
    EXPECT_EQ(short_durations["episodes"].size(), 2u);
    EXPECT_EQ(short_durations["episodes"][1]["duration"], 0.0);
    EXPECT_TRUE(short_durations["boundaries"].empty());
}

namespace {

struct Joined {
    media::EpisodeInputs inputs;
    core::Json manifest;
};

// The join as the episode command runs it: inputs, probes, list, stream copy, manifest.
Joined join_folder(const path& folder) {
    auto inputs = media::episode_inputs(folder, std::nullopt);
    EXPECT_TRUE(inputs) << inputs.error().display();
    // EXPECT_TRUE does not end the function, so this return keeps the code below from using a
    // failed result.
    if (!inputs) return {};
    std::vector<double> durations;
    for (const auto& file : inputs->files) {
        auto d = media::probe_duration("ffprobe", file);
        EXPECT_TRUE(d) << d.error().display();
        // A failed probe adds 0, so that durations keeps one entry for each file.
        durations.push_back(d.value_or(0));
    }
    const auto list = inputs->output.parent_path() / ".merged.concat.txt";
    EXPECT_TRUE(media::write_concat_list(list, inputs->files));
    auto ok = media::run_command_quiet(media::concat_args("ffmpeg", list, inputs->output), 120s);
    EXPECT_TRUE(ok) << ok.error().display();
    media_test::fs::remove(list);
    auto manifest = media::build_episode_manifest(inputs->files, durations);
    EXPECT_TRUE(core::atomic_write_json(inputs->output.parent_path() / "episode_offsets.json", manifest));
    return {*inputs, manifest};
}

}  // namespace

TEST(Episodes, RealJoinInNaturalOrder) {
    TempDir dir;
    // Four different lengths make a wrong order visible in the boundaries. Sorted, they are 0.5,
    // 2.0, 1.5 and 1.0, giving boundaries at 0.5, 2.5 and 4.0 and a total of 5.0.
    const std::vector<std::pair<std::string, double>> files{
        {"ep10.mp4", 1.0}, {"Ep2.mp4", 1.5}, {"EP1.mp4", 2.0}, {"Don't.mp4", 0.5}};
    // The clips share size, frame rate and codec, which a join by stream copy depends on.
    for (const auto& [name, seconds] : files)
        media_test::make_clip(dir / name, {.colours = {"red"}, .segment_seconds = seconds, .width = 160, .height = 120});
    media_test::write_file(dir / "notes.txt", "not a video");

    const auto first = join_folder(dir.path());
    ASSERT_EQ(first.inputs.files.size(), 4u);
    std::vector<std::string> order;
    for (const auto& f : first.inputs.files) order.push_back(f.filename().string());
    EXPECT_EQ(order, (std::vector<std::string>{"Don't.mp4", "EP1.mp4", "Ep2.mp4", "ep10.mp4"}));
    EXPECT_EQ(first.inputs.output, dir / "Don't_merged_4episodes.mp4");

    // Boundaries are the running sums of the probed durations, and the merged video holds them all.
    const auto& b = first.manifest["boundaries"];
    ASSERT_EQ(b.size(), 3u);
    double sum = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        sum += first.manifest["episodes"][i]["duration"].get<double>();
        // Three stored durations and the boundary itself can each be off by 0.0005 from rounding,
        // together 0.002.
        EXPECT_NEAR(b[i]["timecode"].get<double>(), sum, 0.002);
    }
    // Encoded clips last whole frames, 0.04 s each at 25 a second, so lengths are checked loosely.
    EXPECT_NEAR(b[0]["timecode"].get<double>(), 0.5, 0.05);
    EXPECT_NEAR(b[2]["timecode"].get<double>(), 4.0, 0.1);
    auto merged = media::probe_duration("ffprobe", first.inputs.output);
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_NEAR(*merged, 5.0, 0.15);

    // The merged video now lies among the episodes; a second run leaves it out and agrees.
    const auto second = join_folder(dir.path());
    EXPECT_EQ(second.inputs.files, first.inputs.files);
    EXPECT_EQ(second.inputs.output, first.inputs.output);
    EXPECT_EQ(second.manifest, first.manifest);
}

TEST(Episodes, InputsLeaveOutTheOutputAndNeedTwo) {
    TempDir dir;
    // Empty files will do, since the inputs are chosen without reading the video.
    for (const char* name : {"a1.mp4", "a2.mp4", "a3.mp4"}) media_test::write_file(dir / name, "");
    auto explicit_output = media::episode_inputs(dir.path(), dir / "a3.mp4");
    ASSERT_TRUE(explicit_output) << explicit_output.error().display();
    EXPECT_EQ(explicit_output->files, (std::vector<path>{dir / "a1.mp4", dir / "a2.mp4"}));
    EXPECT_EQ(explicit_output->output, dir / "a3.mp4");

    media_test::fs::remove(dir / "a2.mp4");
    // With a2 gone and a3 set aside as the output, a1 is the one input left.
    auto one = media::episode_inputs(dir.path(), dir / "a3.mp4");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().display(), "need at least 2 episode video files to concat");

    auto missing = media::episode_inputs(dir / "nowhere", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
}
