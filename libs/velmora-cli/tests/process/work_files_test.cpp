// `process` run by the built engine where the files around it are not as a run leaves them: a file
// system without no-replace renames or hard links, a log linked from elsewhere, a folder where a
// keyframe belongs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/captured_output.hpp"
#include "process/process_fixture.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

namespace velmora::cli::testing {
namespace {

using testsupport::Route;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The files in `folder` whose names start with `prefix`.
std::vector<fs::path> files_starting(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    return found;
}

// Some FUSE mounts (a network share, exFAT through FUSE) have neither no-replace renames nor hard
// links. The whole product run still takes and releases its lock, backs up the annotations it
// rewrites, and keeps a broken index and run history aside, each by an exclusive create and a copy.
TEST_F(ProcessEngine, AProductRunWorksWhereNamesCanOnlyBeClaimedByExclusiveCreate) {
    const fs::path work_root = out_root() / ".velmora-work";
    const fs::path run_work = work_root / "runs" / "fuse" / "clip_output";
    write_file(work_root / "index.json", "{\"runs\": [");
    write_file(history(), "not a list");
    const fs::path refused = dir / "refused.log";
    env.set("VELMORA_RUN_ID", "fuse")
        .set("LD_PRELOAD", VELMORA_NO_HARD_LINKS_SHIM)
        .set("VELMORA_TEST_LINK_ERRNO", "EOPNOTSUPP")
        .set("VELMORA_TEST_SHIM_LOG", refused.string());
    auto r = process({"--product-output", "--output-root", out_root().string()});
    env.unset("LD_PRELOAD");
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // The lock's name was claimed the third way, and the lock is gone after the run.
    const std::string log = read_file(refused);
    EXPECT_NE(log.find("link " + (run_work / ".pipeline.lock").string() + "\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(run_work / ".pipeline.lock"));

    const auto backups = files_starting(run_work / "shot_annotations_backups", "scene_state_");
    ASSERT_FALSE(backups.empty());
    for (const auto& backup : backups) EXPECT_TRUE(core::parse_json(read_file(backup)).has_value()) << backup;

    const auto kept_index = files_starting(work_root, "index.json.corrupt-");
    ASSERT_EQ(kept_index.size(), 1u);
    EXPECT_EQ(read_file(kept_index[0]), "{\"runs\": [");
    auto index = core::read_json_checked(work_root / "index.json");
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ((*index)["runs"].size(), 1u);
    EXPECT_TRUE((*index)["runs"].contains("fuse"));
    EXPECT_NE(r.err.find("is not a readable delivery index; kept it as " + kept_index[0].string()), std::string::npos)
        << r.err;

    const auto kept_history = files_starting(data_dir(), "runs.json.corrupt-");
    ASSERT_EQ(kept_history.size(), 1u);
    EXPECT_EQ(read_file(kept_history[0]), "not a list");
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(fs::exists(out_root() / "clip_output" / "clip+拉片.md"));
}

// A pipeline.log that is a second hard link of a file elsewhere: the run's lines must not reach
// that file. The name gets a fresh file of its own (one warning), the other link keeps what it
// had, and the run logs as usual.
TEST_F(ProcessEngine, AHardLinkedLogIsReplacedByAFileOfItsOwn) {
    const fs::path outside = dir / "outside.log";
    write_file(outside, "someone else's lines\n");
    fs::create_directories(work());
    fs::create_hard_link(outside, work() / "pipeline.log");
    auto r = process({"--skip-layer1", "--output-root", out_root().string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    EXPECT_EQ(read_file(outside), "someone else's lines\n");
    const std::string log = read_file(work() / "pipeline.log");
    EXPECT_NE(log.find("process-native started version="), std::string::npos) << log;
    EXPECT_NE(log.find("process-native finished"), std::string::npos) << log;
    EXPECT_EQ(log.find("someone else's lines"), std::string::npos) << log;
    struct stat st {};
    ASSERT_EQ(::stat((work() / "pipeline.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(occurrences(r.err, "had another hard link"), 1u) << r.err;
}

// A folder standing at a keyframe's name counts as a keyframe already there: the run goes on, and
// the annotation tells the model that shot's keyframe is missing.
TEST_F(ProcessEngine, AFolderAtAKeyframesNameIsSkippedAndTakenForAMissingKeyframe) {
    const fs::path blocker = work() / "structured_data" / "keyframes" / "shot_0001.jpg";
    fs::create_directories(blocker);
    auto r = process({"--skip-layer2", "--output-root", out_root().string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line_starting(lines_of(r.out), "[layer0/native] keyframes extracted=2 skipped=1 total=3")) << r.out;
    EXPECT_TRUE(fs::is_directory(blocker));
    EXPECT_TRUE(fs::is_regular_file(work() / "structured_data" / "keyframes" / "shot_0002.jpg"));

    std::string prompts;
    for (const auto& request : sim->requests(Route::Chat)) prompts += request.body;
    EXPECT_NE(prompts.find("[shot_0001] (关键帧缺失)"), std::string::npos);
    EXPECT_EQ(prompts.find("[shot_0002] (关键帧缺失)"), std::string::npos);
}

}  // namespace
}  // namespace velmora::cli::testing
