/*
 * Checks the status table of a work folder: eleven rows in a fixed order, each with a layer, a
 * label, a path and the state found on disk. collect_output_status is run on folders filled with
 * real files, on paths whose name alone matters, and on a folder that does not exist. The small
 * helpers build expected states for comparison. Later tests address rows by position, with 6 for
 * the script and 7 for the script candidate, so a change of order breaks them.
 */
#include "velmora/runtime/status.hpp"

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"

using namespace velmora::runtime;
using namespace velmora::runtime::testing;

namespace {

ArtifactState missing() { return {}; }
// A file is described by its size in bytes, a folder by its number of entries with the size left
// at 0.
ArtifactState file(std::uint64_t size) { return {ArtifactKind::File, size, false, 0}; }
ArtifactState folder(std::uint64_t count) { return {ArtifactKind::Folder, 0, true, count}; }

}  // namespace

TEST(OutputStatus, ElevenRowsOnARealWorkFolder) {
    TempDir dir;
    const auto work = dir.path() / "ep01_output";
    const auto data = work / "structured_data";
    write_file(data / "metadata.json", "{\"format\": {}}");
    write_file(data / "shots.json", "[]");
    // With the crops folder made next, keyframes holds 120 files and one folder. The expected
    // count of 121 shows that direct entries of either kind are counted.
    for (int i = 0; i < 120; ++i) write_file(data / "keyframes" / ("shot_" + std::to_string(i) + ".jpg"), "jpg");
    fs::create_directories(data / "keyframes" / "crops");
    // The row reports what is really there, an empty folder, instead of calling the file missing.
    fs::create_directories(work / "shot_annotations.json");  // a folder where a file is expected
    write_file(work / "ep01+拉片.md", "# 拉片");
    write_file(work / "script_candidates" / "a.md", "aa");
    write_file(work / "script_candidates" / "b.md", "bbb");
    // Made after both candidates, so it would win on time if folders were considered.
    fs::create_directories(work / "script_candidates" / "newer-folder");
    write_file(work / "breakdown.csv", "h\n");

    // Two candidates with one modification time: the one listed last wins.
    const auto when = fs::file_time_type::clock::now();
    fs::last_write_time(work / "script_candidates" / "a.md", when);
    fs::last_write_time(work / "script_candidates" / "b.md", when);
    // The order of a directory listing is unspecified, so the expected winner is found by listing
    // the same folder here instead of being fixed to a.md or b.md.
    fs::path listed_last;
    for (const auto& e : fs::directory_iterator(work / "script_candidates"))
        if (e.is_regular_file()) listed_last = e.path();

    const auto status = collect_output_status(work);
    EXPECT_EQ(status.work_dir, work);
    struct Row {
        const char* layer;
        std::string label;
        fs::path path;
        ArtifactState state;
    };
    // Sizes count bytes, not characters: {"format": {}} has 14, and the script's heading is
    // measured through its UTF-8 string because its characters take several bytes each.
    const Row expected[] = {
        {"Layer 0", "metadata", data / "metadata.json", file(14)},
        {"Layer 0", "sentences", data / "sentences.json", missing()},
        {"Layer 0", "shots", data / "shots.json", file(2)},
        {"Layer 0", "aligned", data / "aligned_data.json", missing()},
        {"Layer 0", "keyframes/", data / "keyframes", folder(121)},
        {"Layer 1", "annotations", work / "shot_annotations.json", folder(0)},
        {"Layer 2", "ep01+拉片.md", work / "ep01+拉片.md", file(std::string("# 拉片").size())},
        {"Layer 2", "script candidate", listed_last, file(fs::file_size(listed_last))},
        {"Layer 2", "script validation", work / "_script_validation_report.json", missing()},
        {"Layer 2", "analysis", work / "analysis.md", missing()},
        {"Layer 2", "breakdown", work / "breakdown.csv", file(2)},
    };
    // An ASSERT, because the loop below indexes eleven rows.
    ASSERT_EQ(status.rows.size(), 11u);
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(status.rows[i].layer, expected[i].layer) << i;
        EXPECT_EQ(status.rows[i].label, expected[i].label) << i;
        EXPECT_EQ(status.rows[i].path, expected[i].path) << i;
        EXPECT_EQ(status.rows[i].state, expected[i].state) << i;
    }

    // A newer candidate takes over; an empty candidates folder shows the folder itself.
    fs::last_write_time(work / "script_candidates" / "a.md", when + std::chrono::seconds(5));
    // The five extra seconds break the tie, so a.md wins whatever the listing order.
    EXPECT_EQ(collect_output_status(work).rows[7].path, work / "script_candidates" / "a.md");
    fs::remove_all(work / "script_candidates");
    fs::create_directories(work / "script_candidates");
    const auto empty = collect_output_status(work).rows[7];
    EXPECT_EQ(empty.label, "script candidate");
    EXPECT_EQ(empty.path, work / "script_candidates");
    EXPECT_EQ(empty.state, folder(0));
}

// The script's label is the folder's name without a trailing "_output", followed by a fixed
// ending. The ending is matched by case, so ep01_OUTPUT stays whole, and a folder called just
// "_output" leaves an empty stem. A trailing slash makes no difference.
TEST(OutputStatus, ScriptNameFromTheFolderName) {
    const std::pair<const char*, const char*> cases[] = {
        {"out/ep01_output", "ep01+拉片.md"},
        {"out/ep01", "ep01+拉片.md"},
        {"out/ep01_OUTPUT", "ep01_OUTPUT+拉片.md"},
        {"out/_output", "+拉片.md"},
        {"out/ep01_output/", "ep01+拉片.md"},
    };
    for (const auto& [work, label] : cases) {
        const auto row = collect_output_status(work).rows[6];
        EXPECT_EQ(row.label, label) << work;
        // The path has to end in the same name as the label, so the row shows the file it checked.
        EXPECT_EQ(row.path.filename(), label) << work;
    }
    // The root has no folder name to build on, so a plain word stands in.
    EXPECT_EQ(script_label("/"), "script");
}

TEST(OutputStatus, MissingFolderGivesElevenMissingRows) {
    TempDir dir;
    const auto status = collect_output_status(dir.path() / "nothing_output");
    ASSERT_EQ(status.rows.size(), 11u);
    for (const auto& row : status.rows) EXPECT_EQ(row.state, missing()) << row.label;
    // Without any candidate the row falls back to the folder where candidates would be, even when
    // that folder is missing too.
    EXPECT_EQ(status.rows[7].path, dir.path() / "nothing_output" / "script_candidates");
}
