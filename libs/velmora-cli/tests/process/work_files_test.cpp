// `process` run by the built engine where the files around it are not as a run leaves them: a log
// linked from elsewhere, a folder where a keyframe belongs.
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
