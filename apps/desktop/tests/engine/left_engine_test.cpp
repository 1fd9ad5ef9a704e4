#include "velmora/desktop/engine/left_engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "fake_engine/fake_engine_setup.hpp"
#include "velmora/media/process.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

class LeftEngineTest : public ::testing::Test {
protected:
    // The fake engine on job J, hanging, with a `sleep` of its own in its process group.
    std::unique_ptr<media::Child> engine(const std::string& name) {
        const fs::path root = dir / name;
        fs::create_directories(root);
        testsupport::write_file(root / "scenario.txt", "child\npid\nhang\n");
        auto child = media::spawn_child({VELMORA_FAKE_ENGINE_PATH, (root / "scenario.txt").string(), "process",
                                         (dir / "ep1.mp4").string(), "--output-root", root.string(), "--product-output",
                                         "--gateway-job-id", "J"},
                                        {});
        EXPECT_TRUE(child);
        if (!child) return nullptr;
        EXPECT_GT(testing::wait_pid_file(root / "engine.pid"), 0);
        return std::make_unique<media::Child>(std::move(*child));
    }
    std::unique_ptr<media::Child> sleeper() {
        auto child = media::spawn_child({"sleep", "30"}, {});
        EXPECT_TRUE(child);
        return child ? std::make_unique<media::Child>(std::move(*child)) : nullptr;
    }

    testsupport::TempDir dir;
};

TEST_F(LeftEngineTest, OnlyThatEngineOfThatJobIsEndedWithItsGroup) {
    struct Case {
        const char* name;
        bool is_engine;
        std::function<LeftEngine(pid_t pid, std::uint64_t ticks)> recorded;
        LeftEngineEnd end;
    } cases[] = {
        {"the engine of this job", true, [](pid_t p, std::uint64_t t) { return LeftEngine{std::uint32_t(p), t, "J"}; },
         LeftEngineEnd::Ended},
        {"the same id started at another time", true,
         [](pid_t p, std::uint64_t t) { return LeftEngine{std::uint32_t(p), t + 1, "J"}; }, LeftEngineEnd::NotRunning},
        {"an engine of another job", true, [](pid_t p, std::uint64_t t) { return LeftEngine{std::uint32_t(p), t, "K"}; },
         LeftEngineEnd::NotRunning},
        {"a process that is no engine", false,
         [](pid_t p, std::uint64_t t) { return LeftEngine{std::uint32_t(p), t, "J"}; }, LeftEngineEnd::NotRunning},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "run" + std::to_string(n++);
        auto child = c.is_engine ? engine(name) : sleeper();
        ASSERT_TRUE(child);
        const pid_t pid = child->pid();
        const auto ticks = process_start_ticks(pid);
        ASSERT_TRUE(ticks);
        const pid_t worker = c.is_engine ? testing::wait_pid_file(dir / name / "child.pid") : 0;
        const LeftEngine left = c.recorded(pid, *ticks);
        EXPECT_EQ(left_engine_running(left), c.end == LeftEngineEnd::Ended);
        const auto ended = end_left_engine(left);
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_EQ(*ended, c.end);
        const bool gone = c.end == LeftEngineEnd::Ended;
        EXPECT_EQ(testing::process_gone(pid), gone);
        if (worker > 0) {
            for (int i = 0; gone && i < 1000 && !testing::process_gone(worker); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(testing::process_gone(worker), gone) << "the engine's workers share its fate";
            if (!gone) ::kill(worker, SIGKILL);
        }
    }

    // An engine that has ended is left as it is.
    auto ended = engine("ended");
    ASSERT_TRUE(ended);
    const LeftEngine left{std::uint32_t(ended->pid()), process_start_ticks(ended->pid()).value(), "J"};
    ::kill(testing::wait_pid_file(dir / "ended" / "child.pid"), SIGKILL);
    ended->kill_and_reap();
    EXPECT_FALSE(left_engine_running(left));
    EXPECT_EQ(end_left_engine(left).value(), LeftEngineEnd::NotRunning);
    EXPECT_FALSE(process_start_ticks(0));
}

}  // namespace
}  // namespace velmora::desktop
