/*
 * Checks how episode markers get into a Markdown script: recognising heading and marker lines,
 * snapping boundary times to scene starts, finding the script file, and the build that rewrites
 * the script and writes a report. The snapper joins script headings with scene times read from
 * disk, so write_scenes has to run before any snap or build that is meant to succeed. Boundaries
 * come from at() in memory, or from the episode_offsets.json that the build reads. Placing or
 * building again over an earlier result must leave the same text.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "common/scene_work_dir.hpp"
#include "velmora/core/digest.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/pipeline/episodes/markers.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;
using scene_test::WorkDir;

namespace {

namespace fs = std::filesystem;

// Spelled out literally, so comparing with them also pins the count of rule characters and the
// spaces; a marker built by episode_marker_line would only be compared with itself.
const std::string kMarker2 = "════════════════ 第 2 集 ════════════════";
const std::string kMarker3 = "════════════════ 第 3 集 ════════════════";

// One annotated shot per scene, each scene starting at the given second.
void write_scenes(const WorkDir& dir, const std::vector<double>& starts) {
    // The two files are joined by shot id: annotations give the scene of a shot, shots.json gives
    // its time. For starts {0, 58, 121} the second shot is shot_0002, scene "2", from 58 to 59 s.
    Json annotations = Json::array(), shots = Json::array();
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::string id = fmt::format("shot_{:04}", i + 1);
        annotations.push_back(Json{{"shot_id", id}, {"scene_id", fmt::format("{}", i + 1)}});
        shots.push_back(Json{{"id", id}, {"start", starts[i]}, {"end", starts[i] + 1}});
    }
    dir.write_json("shot_annotations.json", annotations);
    dir.write_json("structured_data/shots.json", shots);
}

// Every boundary gets the source "episode_offsets"; a test that needs another source builds its
// EpisodeBoundary directly.
std::vector<EpisodeBoundary> at(std::vector<std::pair<double, std::uint32_t>> times) {
    std::vector<EpisodeBoundary> out;
    for (auto [t, e] : times) out.push_back({"episode_offsets", t, e});
    return out;
}

// Three headings for the three scenes that most tests write. Scene ids are "1", "2", "3" while the
// headings read 1-1, 1-2, 2-1, so they can be paired by position but not by number.
const char* kMarkersScript =
    "# 剧本\n"
    "\n"
    "场1-1 日 内 客厅\n"
    "张三：你好。\n"
    "场1-2 夜 外 街道\n"
    "李四：走吧。\n"
    "\n"
    "场2-1 日 内 办公室\n"
    "王五：开会。\n";

}  // namespace

// A heading is 场, digits, a hyphen and digits, followed by white space, a full-width colon or the
// end of the line; leading spaces are allowed. A marker needs the rule characters as well as a
// real number, but a single one on each side is enough.
TEST(EpisodeMarkers, HeadingAndMarkerPatterns) {
    struct Case {
        const char* line;
        bool heading;
        bool marker;
    };
    // "场2-1夜" fails because text follows the number directly, and "第场2-1 夜" because something
    // other than space comes before 场.
    const Case cases[] = {
        {"场3-12 日 内 客厅", true, false},
        {"  场2-1 夜", true, false},
        {"场2-1：夜", true, false},
        {"场2-1夜", false, false},
        {"场2-1", true, false},
        {"场２-１ 夜", true, false},  // full-width digits are Unicode digits
        {"第场2-1 夜", false, false},
        {"场2 夜", false, false},
        {"════════════════ 第 2 集 ════════════════", false, true},
        {"\u3000═第12集═ ", false, true},
        {"═ 第 x 集 ═", false, false},
        {"第 2 集", false, false},
    };
    // Both predicates run on each line, so a heading accepted as a marker, or the reverse, fails
    // as well.
    for (const auto& c : cases) {
        EXPECT_EQ(is_scene_heading(c.line), c.heading) << c.line;
        EXPECT_EQ(is_episode_marker(c.line), c.marker) << c.line;
    }
    EXPECT_EQ(episode_marker_line(2), kMarker2);
}

// Each boundary goes before the heading whose scene start is nearest, and snap_delta_s is that
// start minus the boundary time. The expected text also fixes the spacing: an empty line on each
// side of a marker group, and a single newline at the end of the script.
TEST(EpisodeMarkers, PlacementTable) {
    struct Case {
        const char* label;
        std::vector<double> starts;
        std::vector<std::pair<double, std::uint32_t>> boundaries;
        std::string script;
        std::string expected;
        std::vector<double> deltas;
    };
    // Worked distances: 60 is 2 s from 58, giving -2. 89.5 is 31.5 s from both 58 and 121, and the
    // earlier start wins. 100 is 42 s from 58 but 21 s from 121, and 130 is 9 s past 121, so both
    // land on the third heading. With scenes at 100 and 200 only, the third and fourth headings
    // count as starting at 0; time 10 is nearest to those, and the first of them takes the marker.
    const Case cases[] = {
        {"nearest scene start",
         {0, 58, 121},
         {{60, 2}},
         kMarkersScript,
         "# 剧本\n\n场1-1 日 内 客厅\n张三：你好。\n\n" + kMarker2 + "\n\n场1-2 夜 外 街道\n李四：走吧。\n\n场2-1 日 内 办公室\n王五：开会。\n",
         {-2.0}},
        {"halfway goes to the earlier heading",
         {0, 58, 121},
         {{89.5, 2}},
         kMarkersScript,
         "# 剧本\n\n场1-1 日 内 客厅\n张三：你好。\n\n" + kMarker2 + "\n\n场1-2 夜 外 街道\n李四：走吧。\n\n场2-1 日 内 办公室\n王五：开会。\n",
         {-31.5}},
        {"two boundaries on one scene, lower episode first, one blank line each side",
         {0, 58, 121},
         {{100, 2}, {130, 3}},
         kMarkersScript,
         "# 剧本\n\n场1-1 日 内 客厅\n张三：你好。\n场1-2 夜 外 街道\n李四：走吧。\n\n" + kMarker2 + "\n" + kMarker3 +
             "\n\n场2-1 日 内 办公室\n王五：开会。\n",
         {21.0, -9.0}},
        {"first line heading gets a leading empty line",
         {0, 58},
         {{1, 2}},
         "场1-1 日\n甲\n场1-2 夜\n乙",
         "\n" + kMarker2 + "\n\n场1-1 日\n甲\n场1-2 夜\n乙\n",
         {-1.0}},
        {"headings beyond the scenes start at 0",
         {100, 200},
         {{10, 2}},
         "场1-1 a\n场1-2 b\n场1-3 c\n场1-4 d\n",
         "场1-1 a\n场1-2 b\n\n" + kMarker2 + "\n\n场1-3 c\n场1-4 d\n",
         {-10.0}},
        {"old markers and their blank lines are replaced, CRLF becomes LF",
         {0, 58, 121},
         {{121, 2}},
         "场1-1 a\r\n\r\n" + kMarker3 + "\r\n \r\n场1-2 b\r\n场2-1 c\r\n\r\n\r\n",
         "场1-1 a\n场1-2 b\n\n" + kMarker2 + "\n\n场2-1 c\n",
         {0.0}},
        {"a line of spaces before the heading is not empty",
         {0, 58},
         {{58, 2}},
         "场1-1 a\n  \n场1-2 b\n",
         "场1-1 a\n  \n\n" + kMarker2 + "\n\n场1-2 b\n",
         {0.0}},
    };
    // A fresh folder for each case keeps the scene times of one case out of the next.
    for (const auto& c : cases) {
        WorkDir dir;
        write_scenes(dir, c.starts);
        auto snapped = snap_boundaries_to_scenes(c.script, dir.path(), at(c.boundaries));
        ASSERT_TRUE(snapped) << c.label << ": " << snapped.error().display();
        EXPECT_EQ(snapped->text, c.expected) << c.label;
        // Deltas are compared in the order the boundaries were placed, so a swap of two episodes
        // would show here even if the text matched.
        std::vector<double> deltas;
        for (const auto& p : snapped->placed) deltas.push_back(p["snap_delta_s"].get<double>());
        EXPECT_EQ(deltas, c.deltas) << c.label;
        // Placing again over the result changes nothing.
        auto again = snap_boundaries_to_scenes(snapped->text, dir.path(), at(c.boundaries));
        // This holds because markers already in the text, with the blank lines around them, are
        // taken out before new ones go in; otherwise each pass would add another marker.
        ASSERT_TRUE(again);
        EXPECT_EQ(again->text, snapped->text) << c.label;
    }
}

// The timecode is recorded as given, while the delta is rounded: 58 - 60.0004 is -2.0004 and is
// stored as -2.0. The source string is carried over from the boundary.
TEST(EpisodeMarkers, PlacedBoundaryRecord) {
    WorkDir dir;
    write_scenes(dir, {0, 58, 121});
    auto snapped = snap_boundaries_to_scenes(kMarkersScript, dir.path(), {{"manual", 60.0004, 2}});
    ASSERT_TRUE(snapped);
    ASSERT_EQ(snapped->placed.size(), 1u);
    EXPECT_EQ(snapped->placed[0], (Json{{"episode", 2},
                                        {"timecode", 60.0004},
                                        {"source", "manual"},
                                        {"snapped_scene_heading", "场1-2 夜 外 街道"},
                                        {"snap_delta_s", -2.0}}));
}

// The first call has to come before write_scenes, since it depends on shot_annotations.json being
// absent. The second has scenes but a script without headings, so the script is the one thing left
// to fail.
TEST(EpisodeMarkers, SnapFailures) {
    WorkDir dir;
    auto no_annotations = snap_boundaries_to_scenes(kMarkersScript, dir.path(), at({{1, 2}}));
    ASSERT_FALSE(no_annotations);
    EXPECT_EQ(no_annotations.error().path, dir / "shot_annotations.json");
    write_scenes(dir, {0});
    auto no_headings = snap_boundaries_to_scenes("正文\n", dir.path(), at({{1, 2}}));
    ASSERT_FALSE(no_headings);
    EXPECT_EQ(no_headings.error().display(), "script contains no scene headings");
}

// The default name is the folder name without a trailing "_output", plus "+拉片.md"; "output"
// without the underscore stays whole, and "_output" leaves an empty stem. If that file is absent,
// another file with this ending is taken. The ending is case-sensitive, so "x+拉片.MD" does not
// count.
TEST(EpisodeMarkers, ScriptLookup) {
    testsupport::TempDir root;
    struct Case {
        const char* dir_name;
        std::vector<const char*> files;
        const char* expected;  // file name, or the error
    };
    // In the first case z+拉片.md is written last, so the default name has to win over a script that
    // is at least as recent.
    const Case cases[] = {
        {"剧名_output", {"剧名+拉片.md", "z+拉片.md"}, "剧名+拉片.md"},
        {"output", {"output+拉片.md"}, "output+拉片.md"},
        {"_output", {"+拉片.md"}, "+拉片.md"},
        {"plain", {"plain+拉片.md"}, "plain+拉片.md"},
        {"other_output", {"notes.md", "b+拉片.md"}, "b+拉片.md"},
        {"empty_output", {"notes.md", "x+拉片.MD"}, "script markdown not found in "},
    };
    for (const auto& c : cases) {
        const fs::path dir = root / c.dir_name;
        fs::create_directories(dir);
        for (const char* f : c.files) testsupport::write_file(dir / f, "x");
        auto found = resolve_episode_script_path(dir, std::nullopt);
        const std::string got = found ? found->filename().string() : found.error().display();
        // Only the beginning is compared, because the error goes on with the temporary folder's
        // path, which changes from run to run.
        EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.dir_name;
        // A std::filesystem path ending in a slash has an empty filename(), so the lookup must
        // still work out the folder name or the default script would be missed.
        auto trailing = resolve_episode_script_path(dir.string() + "/", std::nullopt);
        EXPECT_EQ(trailing.has_value(), found.has_value()) << c.dir_name;
        if (found && trailing) {
            EXPECT_EQ(trailing->filename(), found->filename()) << c.dir_name;
        }
    }
    // Without the default name the most recently modified script wins.
    const fs::path dir = root / "newest_output";
    fs::create_directories(dir);
    testsupport::write_file(dir / "a+拉片.md", "x");
    testsupport::write_file(dir / "b+拉片.md", "x");
    // b is written last but set an hour older than a, so neither writing order nor the clock's
    // resolution can decide the result.
    fs::last_write_time(dir / "b+拉片.md", fs::last_write_time(dir / "a+拉片.md") - std::chrono::hours(1));
    EXPECT_EQ(resolve_episode_script_path(dir, std::nullopt)->filename(), "a+拉片.md");
    // An explicit path is taken unchecked; a missing work folder cannot be listed.
    EXPECT_EQ(*resolve_episode_script_path(root / "missing", root / "s.md"), root / "s.md");
    auto unlisted = resolve_episode_script_path(root / "missing", std::nullopt);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().path, root / "missing");
}

// Three builds run over one folder, and their order matters: the dry run must see the untouched
// script, the real run inserts the marker, and the last one starts from a script that already
// holds it.
TEST(EpisodeMarkers, BuildWritesScriptAndReport) {
    WorkDir dir;
    write_scenes(dir, {0, 58, 121});
    const fs::path script = dir / "work+拉片.md";
    dir.write_text("work+拉片.md", kMarkersScript);
    dir.write_text("episode_offsets.json", R"({"boundaries": [{"episode": 2, "timecode": 60}]})");

    auto dry = build_episode_boundaries(dir.path(), {.script_path = script, .dry_run = true});
    ASSERT_TRUE(dry) << dry.error().display();
    EXPECT_EQ(*dry, dir / "structured_data/episode_boundaries.json");
    // A dry run writes the report but must leave the script as it was.
    EXPECT_EQ(core::sha256_hex(dir.read("work+拉片.md")), core::sha256_hex(kMarkersScript));
    const Json report = dir.read_json("structured_data/episode_boundaries.json");
    EXPECT_EQ(report["dry_run"], true);
    EXPECT_EQ(report["boundary_count"], 1);
    EXPECT_EQ(report["source"], "episode_offsets");
    EXPECT_EQ(report["schema_version"], "1.0");
    // The report holds resolved paths, so the expected ones go through canonical too; the
    // temporary folder may be reached through a symbolic link.
    EXPECT_EQ(report["offsets_path"], fs::canonical(dir / "episode_offsets.json").string());
    EXPECT_EQ(report["script_path"], fs::canonical(script).string());
    EXPECT_EQ(report["boundaries"][0]["snapped_scene_heading"], "场1-2 夜 外 街道");

    auto real = build_episode_boundaries(dir.path(), {.script_path = script});
    ASSERT_TRUE(real);
    const std::string once = dir.read("work+拉片.md");
    // Time 60 snaps to the scene at 58, the second heading, so the marker stands one empty line
    // above 场1-2.
    EXPECT_NE(once.find(kMarker2 + "\n\n场1-2"), std::string::npos);
    EXPECT_EQ(dir.read_json("structured_data/episode_boundaries.json")["dry_run"], false);
    ASSERT_TRUE(build_episode_boundaries(dir.path(), {.script_path = script}));
    EXPECT_EQ(dir.read("work+拉片.md"), once);
}

// A failed build must write neither the script nor the report. The cases can share one folder
// because each is expected to leave nothing behind except the offsets file, which the next case
// overwrites.
TEST(EpisodeMarkers, BuildFailuresLeaveTheScript) {
    WorkDir dir;
    write_scenes(dir, {0, 58});
    dir.write_text("s+拉片.md", "场1-1 a\n场1-2 b\n");
    const fs::path script = dir / "s+拉片.md";
    struct Case {
        const char* label;
        std::string offsets;
        std::optional<fs::path> script;
        std::string expected;
    };
    const Case cases[] = {
        {"bad offsets", R"({"boundaries": [{"episode": 1, "timecode": 3}]})", script,
         "boundary episode must start from 2"},
        {"explicit script missing", R"({"boundaries": [{"episode": 2, "timecode": 3}]})", dir / "nope.md",
         "I/O error at " + (dir / "nope.md").string()},
    };
    for (const auto& c : cases) {
        dir.write_text("episode_offsets.json", c.offsets);
        auto built = build_episode_boundaries(dir.path(), {.script_path = c.script});
        ASSERT_FALSE(built) << c.label;
        EXPECT_EQ(built.error().display().substr(0, c.expected.size()), c.expected) << c.label;
        EXPECT_EQ(dir.read("s+拉片.md"), "场1-1 a\n场1-2 b\n") << c.label;
        EXPECT_FALSE(fs::exists(dir / "structured_data/episode_boundaries.json")) << c.label;
    }
    // A script that is not UTF-8 is an I/O error naming it.
    dir.write_text("episode_offsets.json", R"({"boundaries": [{"episode": 2, "timecode": 3}]})");
    // The byte 0xff cannot occur in UTF-8. The offsets were made valid just before, so the script
    // is the only input left to fail.
    dir.write_text("s+拉片.md", "场1-1 \xff\n");
    auto invalid = build_episode_boundaries(dir.path(), {.script_path = script});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(invalid.error().path, script);
}
