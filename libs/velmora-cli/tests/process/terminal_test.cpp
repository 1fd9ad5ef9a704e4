// The engine typed into a terminal: a pseudo-terminal is its controlling terminal and its process
// group the terminal's foreground group, as an interactive shell starts a command, while the test
// reads the terminal all along. The tools it starts must never take that terminal, closing the
// terminal must end the run as Ctrl-C does, and Ctrl-Z stops the tools with the engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process/process_fixture.hpp"

extern char** environ;

namespace velmora::cli::testing {
namespace {

using testsupport::Route;

constexpr auto kTerminalGuard = std::chrono::seconds(240);

// A job-control shell in the forked child (async-signal-safe calls only): the engine runs as a job
// in a process group of its own, in the terminal's foreground; when it stops the shell takes the
// terminal back and waits for a byte on `commands`, then gives the job the terminal again and
// continues its group, as `fg` does. Ends with the job's exit status. The job's pid goes to `report`.
[[noreturn]] void act_as_job_shell(int tty, char** argv, char** envp, int report, int commands) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Handing the terminal over from the background.
    ::sigaction(SIGTTOU, &ignore, nullptr);
    const pid_t job = ::fork();
    if (job < 0) ::_exit(125);
    if (job == 0) {
        ::setpgid(0, 0);
        ::tcsetpgrp(tty, ::getpid());
        for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
        if (tty > 2) ::close(tty);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::setpgid(job, job);
    ::tcsetpgrp(tty, job);
    if (::write(report, &job, sizeof job) != static_cast<ssize_t>(sizeof job)) ::_exit(124);
    for (;;) {
        int status = 0;
        if (::waitpid(job, &status, WUNTRACED) != job) ::_exit(123);
        if (WIFSTOPPED(status)) {
            ::tcsetpgrp(tty, ::getpgrp());
            char c = 0;
            if (::read(commands, &c, 1) != 1) ::_exit(122);
            ::tcsetpgrp(tty, job);
            ::kill(-job, SIGCONT);
            continue;
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

// The engine on a fresh pseudo-terminal: the session's leader itself (its process group then
// counts as orphaned: no parent in the session outside it), or a job of a shell that leads the
// session. Its output is read from the terminal's master side by a thread of its own until the
// terminal goes away, so the engine never blocks on a full terminal.
class EngineOnTerminal {
public:
    EngineOnTerminal(const std::vector<std::string>& words, const std::vector<std::string>& env,
                     bool under_shell = false) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* slave_name = ::ptsname(master_);
        if (!slave_name) return;
        const std::string slave(slave_name);
        if (::pipe2(stop_, O_CLOEXEC) != 0) return;
        // Everything the child needs is built before fork: after it only async-signal-safe calls.
        std::vector<char*> argv, envp;
        for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        sigset_t none;
        sigemptyset(&none);
        int report[2] = {-1, -1};
        if (under_shell && (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(commands_, O_CLOEXEC) != 0)) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // As a shell would: a session and group of its own on the terminal, in the foreground.
            ::setsid();
            const int tty = ::open(slave.c_str(), O_RDWR);
            if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0 || ::tcsetpgrp(tty, ::getpid()) != 0) ::_exit(126);
            if (under_shell) act_as_job_shell(tty, argv.data(), envp.data(), report[1], commands_[0]);
            for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
            if (tty > 2) ::close(tty);
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        engine_ = pid_;
        if (under_shell) {
            ::close(report[1]);
            if (pid_ > 0 && ::read(report[0], &engine_, sizeof engine_) != static_cast<ssize_t>(sizeof engine_))
                engine_ = -1;
            ::close(report[0]);
        }
        if (pid_ > 0) reader_ = std::thread([this] { read_terminal(); });
    }

    ~EngineOnTerminal() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_terminal();
        if (reader_.joinable()) reader_.join();
        for (int fd : {stop_[0], stop_[1], commands_[0], commands_[1]})
            if (fd >= 0) ::close(fd);
    }

    bool started() const { return pid_ > 0 && engine_ > 0; }
    // The engine's pid (under a shell, the shell is the one waited for).
    pid_t pid() const { return engine_; }

    // Keys typed on the terminal: "\x1a" is Ctrl-Z, "\x03" Ctrl-C.
    bool type(std::string_view keys) {
        return master_ >= 0 && ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    // The shell's fg for the stopped engine.
    bool fg() { return commands_[1] >= 0 && ::write(commands_[1], "f", 1) == 1; }

    // Hangs the terminal up, as closing its window does: the master side is closed.
    void close_terminal() {
        if (stop_[1] >= 0 && !closing_.exchange(true)) (void)!::write(stop_[1], "x", 1);
    }

    // The exit status (128 + signal when killed), or -1 when the engine is still running at the limit.
    // Once it has ended, what it wrote last may still wait in the terminal for the reader, which
    // reads on to the terminal's end (bounded: something it left may still hold the terminal).
    int wait(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                for (int i = 0; i < 1500 && !reader_done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // What the terminal showed, its line ends as written by the program.
    std::string output() {
        std::lock_guard guard(lock_);
        std::string text;
        for (char c : shown_)
            if (c != '\r') text.push_back(c);
        return text;
    }

private:
    void read_terminal() {
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents) break;
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            // EIO once every holder of the terminal's other side has gone.
            if (n <= 0) break;
            std::lock_guard guard(lock_);
            shown_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(master_);
        master_ = -1;
        reader_done_ = true;
    }

    int master_ = -1;
    int stop_[2] = {-1, -1};
    int commands_[2] = {-1, -1};
    pid_t pid_ = -1;
    pid_t engine_ = -1;
    bool reaped_ = false;
    std::atomic<bool> closing_{false};
    std::atomic<bool> reader_done_{false};
    std::thread reader_;
    std::mutex lock_;
    std::string shown_;
};

// Processes whose environment carries `marker`: the engine and everything it started.
std::vector<pid_t> processes_marked(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (env.find(marker) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

class TerminalRun : public ProcessEngine {
protected:
    void SetUp() override {
        ProcessEngine::SetUp();
        marker = fmt::format("VELMORA_TEST_TERMINAL={}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
        // A tool that takes the terminal is stopped and waits out its time limit: let that show
        // as a failure within the guard.
        env.set("PELLIX_FFMPEG_AUDIO_TIMEOUT_S", "60");
    }
    void TearDown() override {
        for (const pid_t pid : processes_marked(marker)) ::kill(pid, SIGKILL);
        ProcessEngine::TearDown();
    }

    std::unique_ptr<EngineOnTerminal> start_on_terminal(bool under_shell = false) {
        std::vector<std::string> words{VELMORA_ENGINE_PATH, "process", clip().string(), "--product-output",
                                       "--output-root", out_root().string()};
        std::vector<std::string> vars{marker};
        for (char** e = environ; *e; ++e) vars.emplace_back(*e);
        return std::make_unique<EngineOnTerminal>(words, vars, under_shell);
    }

    // The first call of `ffmpeg` whose arguments hold `word` runs at the video's own pace (-re plus
    // `extra`) and writes its pid to `started`; every other call is the real tool as it is.
    void slow_first_ffmpeg(std::string_view word, std::string_view extra, const fs::path& started) {
        auto real = media::MediaTools::locate();
        ASSERT_TRUE(real);
        write_file(engine_root() / "bin" / "ffmpeg",
                   fmt::format("#!/bin/sh\n"
                               "case \"$*\" in *{2}*)\n"
                               "  if [ ! -e '{0}' ]; then echo $$ > '{0}.tmp'; mv '{0}.tmp' '{0}'; exec '{1}' -re {3} \"$@\"; fi;;\n"
                               "esac\n"
                               "exec '{1}' \"$@\"\n",
                               started.string(), real->ffmpeg.string(), word, extra));
        fs::permissions(engine_root() / "bin" / "ffmpeg", fs::perms::owner_all);
    }

    // Bounded: a process the engine ended may take a moment to be gone.
    bool all_gone() {
        for (int i = 0; i < 500; ++i) {
            if (processes_marked(marker).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string marker;
};

TEST_F(TerminalRun, ARunTypedIntoATerminalEndsWithItsProduct) {
    auto engine = start_on_terminal();
    ASSERT_TRUE(engine->started());
    const int code = engine->wait(kTerminalGuard);
    const std::string shown = engine->output();
    ASSERT_EQ(code, 0) << shown;
    EXPECT_NE(shown.find("process-native completed: "), std::string::npos) << shown;
    EXPECT_TRUE(fs::is_regular_file(out_root() / "clip_output" / "clip+拉片.md"));
    EXPECT_TRUE(fs::is_regular_file(out_root() / "clip_output" / "clip+分镜表.csv"));
    const auto settles = sim->requests(Route::CreditSettle);
    EXPECT_EQ(settles.size(), 1u);
    EXPECT_TRUE(all_gone());
}

TEST_F(TerminalRun, ClosingTheTerminalMidRunCancelsTheHoldAndLeavesNothingRunning) {
    // The audio extraction is the first ffmpeg call; here it runs until it is ended, so the
    // terminal closes while a real ffmpeg of the run is at work.
    const fs::path started = dir / "ffmpeg-started";
    ASSERT_NO_FATAL_FAILURE(slow_first_ffmpeg("", "-stream_loop -1", started));

    auto engine = start_on_terminal();
    ASSERT_TRUE(engine->started());
    for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(started)) << engine->output();
    ASSERT_EQ(sim->requests(Route::CreditHold).size(), 1u);

    engine->close_terminal();
    // A shell that loses its terminal passes the hang-up on to its job: a second SIGHUP.
    ::kill(engine->pid(), SIGHUP);
    const int code = engine->wait(std::chrono::seconds(60));
    EXPECT_EQ(code, 130) << engine->output();

    const auto cancels = sim->requests(Route::CreditCancelHold);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].json()["reason"], "user_cancel");
    ASSERT_EQ(sim->holds().size(), 1u);
    EXPECT_EQ(sim->holds()[0].status, "cancelled");
    EXPECT_TRUE(sim->requests(Route::Transcriptions).empty());
    EXPECT_TRUE(all_gone()) << "a process of the run outlived it";
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(fs::exists(out_root() / "clip_output"));
}

// Ctrl-Z typed during shot detection. Under a job-control shell the engine stops and so does its
// ffmpeg, which leads a process group of its own; after fg both go on and the run ends as it would
// have (or Ctrl-C then ends it as usual). With the engine's process group orphaned the kernel
// discards the stop: nothing of the run is left stopped and it ends as usual.
struct Suspension {
    const char* name;
    bool under_shell;
    bool ctrl_c_after_fg = false;
};

void PrintTo(const Suspension& c, std::ostream* os) { *os << c.name; }

// The state letter in /proc/<pid>/stat ('T' stopped), or 0 once the process is gone.
char run_process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Bounded: until `done` holds, or `limit` has passed.
template <class Done>
bool within_bound(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

class SuspendedRun : public TerminalRun, public ::testing::WithParamInterface<Suspension> {};

TEST_P(SuspendedRun, CtrlZStopsTheToolsWithTheEngine) {
    const Suspension& c = GetParam();
    // A tool left stopped would wait out this limit and fail the run.
    env.set("PELLIX_FFMPEG_SCENE_TIMEOUT_S", "60");
    const fs::path started = dir / "scene-detection-started";
    ASSERT_NO_FATAL_FAILURE(slow_first_ffmpeg("showinfo", "", started));
    auto engine = start_on_terminal(c.under_shell);
    ASSERT_TRUE(engine->started());
    ASSERT_TRUE(within_bound([&] { return fs::exists(started); }, std::chrono::seconds(120))) << engine->output();
    const pid_t ffmpeg = static_cast<pid_t>(std::stol(read_file(started)));

    ASSERT_TRUE(engine->type("\x1a"));
    if (c.under_shell) {
        EXPECT_TRUE(within_bound([&] { return run_process_state(engine->pid()) == 'T'; })) << "the engine did not stop";
        EXPECT_TRUE(within_bound([&] { return run_process_state(ffmpeg) == 'T'; })) << "its ffmpeg did not stop";
        ASSERT_TRUE(engine->fg());
        EXPECT_TRUE(within_bound([&] { return run_process_state(engine->pid()) != 'T'; }));
    }
    EXPECT_TRUE(within_bound([&] { return run_process_state(ffmpeg) != 'T'; })) << "ffmpeg left stopped";

    if (c.ctrl_c_after_fg) {
        ASSERT_TRUE(engine->type("\x03"));
        const int code = engine->wait(std::chrono::seconds(60));
        EXPECT_EQ(code, 130) << engine->output();
        const auto cancels = sim->requests(Route::CreditCancelHold);
        ASSERT_EQ(cancels.size(), 1u);
        EXPECT_EQ(cancels[0].json()["reason"], "user_cancel");
        ASSERT_EQ(sim->holds().size(), 1u);
        EXPECT_EQ(sim->holds()[0].status, "cancelled");
        EXPECT_TRUE(all_gone()) << "a process of the run outlived it";
        EXPECT_FALSE(fs::exists(out_root() / "clip_output"));
        return;
    }
    const int code = engine->wait(kTerminalGuard);
    const std::string shown = engine->output();
    ASSERT_EQ(code, 0) << shown;
    EXPECT_NE(shown.find("process-native completed: "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("error:"), std::string::npos) << shown;
    EXPECT_TRUE(fs::is_regular_file(out_root() / "clip_output" / "clip+拉片.md"));
    EXPECT_TRUE(fs::is_regular_file(out_root() / "clip_output" / "clip+分镜表.csv"));
    EXPECT_EQ(sim->requests(Route::CreditSettle).size(), 1u);
    EXPECT_TRUE(sim->requests(Route::CreditCancelHold).empty());
    EXPECT_TRUE(all_gone());
}

INSTANTIATE_TEST_SUITE_P(DuringShotDetection, SuspendedRun,
                         ::testing::Values(Suspension{"UnderAShellFgGoesOn", true},
                                           Suspension{"UnderAShellCtrlCAfterFg", true, true},
                                           Suspension{"OrphanedGroupGoesOnAtOnce", false}),
                         [](const ::testing::TestParamInfo<Suspension>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::cli::testing
