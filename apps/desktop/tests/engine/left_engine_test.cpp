#include "velmora/desktop/engine/left_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <set>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "fake_engine/fake_engine_setup.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/desktop/engine/engine_launch.hpp"
#include "velmora/desktop/jobs/pending_job.hpp"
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


// Processes started with a launch's marker, as the engine and what it starts carry it, beside
// processes that only look alike.
class LaunchEndTest : public ::testing::Test {
protected:
    ~LaunchEndTest() override {
        for (const pid_t pid : strays) ::kill(pid, SIGKILL);
    }

    media::SpawnOptions marked(const std::string& value) {
        media::SpawnOptions o;
        o.env_overrides.emplace_back(std::string(kLaunchMarkerVariable), value);
        return o;
    }
    std::unique_ptr<media::Child> keep(std::expected<media::Child, int> child) {
        EXPECT_TRUE(child);
        return child ? std::make_unique<media::Child>(std::move(*child)) : nullptr;
    }
    // The fake engine on job J playing `steps`, its files in <dir>/<name>.
    std::unique_ptr<media::Child> fake_engine(const std::string& name, const std::string& marker,
                                              const std::string& steps) {
        const fs::path root = dir / name;
        fs::create_directories(root);
        testsupport::write_file(root / "scenario.txt", steps);
        return keep(media::spawn_child({VELMORA_FAKE_ENGINE_PATH, (root / "scenario.txt").string(), "process",
                                        (dir / "ep1.mp4").string(), "--output-root", root.string(),
                                        "--product-output", "--gateway-job-id", "J"},
                                       marked(marker)));
    }
    // A desktop that has ended: a process that ran and was reaped.
    ProcessIdentity ended_desktop() {
        auto child = keep(media::spawn_child({"sleep", "30"}, {}));
        const ProcessIdentity id{static_cast<std::uint32_t>(child->pid()), process_start_ticks(child->pid()).value()};
        child->kill_and_reap();
        return id;
    }
    EngineLaunch launch(const std::optional<ProcessIdentity>& owner) {
        EngineLaunch l;
        l.launch_id = marker;
        l.job_id = "J";
        l.owner = owner;
        return l;
    }
    // Every running process whose environment holds the marker's exact entry, read here without
    // the code under test.
    std::set<pid_t> carrying(const std::string& value) {
        const std::string entry = std::string(kLaunchMarkerVariable) + "=" + value;
        std::set<pid_t> found;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (testing::process_gone(pid)) continue;
            std::ifstream in(e.path() / "environ", std::ios::binary);
            for (std::string item; std::getline(in, item, '\0');)
                if (item == entry) found.insert(pid);
        }
        return found;
    }
    std::set<pid_t> pids_of(const std::vector<LaunchProcess>& processes) {
        std::set<pid_t> out;
        for (const auto& p : processes) out.insert(static_cast<pid_t>(p.id.pid));
        return out;
    }

    testsupport::TempDir dir;
    const std::string marker = new_uuid_v4();
    std::vector<pid_t> strays;  // processes no Child owns
};

TEST_F(LaunchEndTest, EveryProcessOfTheLaunchEndsAndNothingThatOnlyLooksAlike) {
    const ProcessIdentity gone_desktop = ended_desktop();
    // The engine, a worker in its group and a tool in a group of its own.
    auto engine = fake_engine("engine", marker, "pid\nchild\ngroup-child\nhang\n");
    ASSERT_TRUE(engine);
    const pid_t worker = testing::wait_pid_file(dir / "engine" / "child.pid");
    const pid_t tool = testing::wait_pid_file(dir / "engine" / "group-child.pid");
    ASSERT_GT(worker, 0);
    ASSERT_GT(tool, 0);
    // An ffprobe whose engine is gone (its parent exited), blocked on a pipe nobody writes.
    const auto ffprobe = config::find_tool("ffprobe");
    ASSERT_TRUE(ffprobe);
    ASSERT_EQ(::mkfifo((dir / "never").c_str(), 0600), 0);
    auto orphaner = keep(media::spawn_child(
        {"sh", "-c", "\"$0\" -v quiet \"$1\" & echo $! > \"$2\"", ffprobe->string(), (dir / "never").string(),
         (dir / "orphan.pid").string()},
        marked(marker)));
    ASSERT_TRUE(orphaner);
    ASSERT_TRUE(orphaner->wait());
    const pid_t orphan = testing::wait_pid_file(dir / "orphan.pid");
    ASSERT_GT(orphan, 0);
    strays.push_back(orphan);
    // A shell that merely has the variable, and what it runs.
    auto shell = keep(media::spawn_child({"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", (dir / "shell-child.pid").string()},
                                         marked(marker)));
    ASSERT_TRUE(shell);
    const pid_t shell_child = testing::wait_pid_file(dir / "shell-child.pid");
    ASSERT_GT(shell_child, 0);
    // An engine of the same job carrying another launch's marker that starts with this one.
    auto other = fake_engine("other", marker + "0", "pid\nhang\n");
    ASSERT_TRUE(other);
    ASSERT_GT(testing::wait_pid_file(dir / "other" / "engine.pid"), 0);

    const std::set<pid_t> of_launch{engine->pid(), worker, tool, orphan};
    const std::set<pid_t> bystanders{shell->pid(), shell_child, other->pid()};
    EXPECT_EQ(pids_of(launch_processes(launch(gone_desktop))), of_launch);
    EXPECT_EQ(carrying(marker).size(), of_launch.size() + 2) << "the shell and its child carry it too";

    // While the desktop that made the launch runs (here: this process), nothing is touched.
    EXPECT_EQ(end_engine_launch(launch(own_process_identity())).value(), LaunchEnd::OwnerAlive);
    for (const pid_t pid : of_launch) EXPECT_FALSE(testing::process_gone(pid)) << pid;

    const auto ended = end_engine_launch(launch(gone_desktop));
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, LaunchEnd::Ended);
    for (const pid_t pid : of_launch) EXPECT_TRUE(testing::process_gone(pid)) << pid;
    for (const pid_t pid : bystanders) EXPECT_FALSE(testing::process_gone(pid)) << pid;
    EXPECT_EQ(end_engine_launch(launch(gone_desktop)).value(), LaunchEnd::NothingLeft);
    strays.push_back(shell_child);
}

TEST_F(LaunchEndTest, AnEngineThatKeepsStartingToolsLeavesNoneBehind) {
    // Every look finds new tools started since the last: only stopping them all before the kill,
    // and looking again, leaves nothing of the launch running.
    const EngineLaunch of_gone_desktop = launch(ended_desktop());
    auto engine = fake_engine("engine", marker, "spawn-forever\n");
    ASSERT_TRUE(engine);
    ASSERT_TRUE(testing::eventually([&] { return carrying(marker).size() >= 5; }));
    const auto ended = end_engine_launch(of_gone_desktop);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, LaunchEnd::Ended);
    EXPECT_TRUE(testing::process_gone(engine->pid()));
    EXPECT_EQ(carrying(marker), std::set<pid_t>{});
}

// The state letter of /proc/<pid>/stat ('T' stopped), '?' when it can't be read.
char launch_test_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

TEST_F(LaunchEndTest, ARefusedPidfdLeavesTheLaunchAsItWasFound) {
    // Only "no such process" means ended; any other refusal is an error, and what was stopped
    // before it runs on.
    struct Case {
        const char* name;
        int refused_call;  // the n-th pidfd_open (from 1) refuses, the others are the kernel's
        int error;
    } cases[] = {
        {"no such call", 1, ENOSYS},
        {"filtered", 1, EPERM},
        {"no free descriptor, one process stopped already", 2, EMFILE},
    };
    const EngineLaunch of_gone_desktop = launch(ended_desktop());
    auto engine = fake_engine("engine", marker, "pid\ngroup-child\nhang\n");
    ASSERT_TRUE(engine);
    const pid_t tool = testing::wait_pid_file(dir / "engine" / "group-child.pid");
    ASSERT_GT(tool, 0);
    strays.push_back(tool);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        LaunchEndOptions options;
        options.pidfd_open = [&](pid_t pid) {
            if (++calls == c.refused_call) return -c.error;
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
            return fd < 0 ? -errno : fd;
        };
        const auto ended = end_engine_launch(of_gone_desktop, options);
        ASSERT_FALSE(ended);
        EXPECT_NE(ended.error().find(std::strerror(c.error)), std::string::npos) << ended.error();
        for (const pid_t pid : {engine->pid(), tool}) {
            EXPECT_FALSE(testing::process_gone(pid)) << pid;
            EXPECT_TRUE(testing::eventually([&] { return launch_test_state(pid) != 'T'; })) << pid << " left stopped";
        }
    }

    // This desktop's own launch, ended while it runs (after its engine's group): all of it goes.
    LaunchEndOptions own;
    own.own = true;
    const auto swept = end_engine_launch(launch(own_process_identity()), own);
    ASSERT_TRUE(swept) << swept.error();
    EXPECT_EQ(*swept, LaunchEnd::Ended);
    EXPECT_TRUE(testing::process_gone(engine->pid()));
    EXPECT_TRUE(testing::process_gone(tool));
    EXPECT_EQ(carrying(marker), std::set<pid_t>{});
}

}  // namespace
}  // namespace velmora::desktop
