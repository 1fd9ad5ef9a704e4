#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

#include "velmora/core/interrupt.hpp"

using namespace velmora::core;

namespace {

// Raises `signo` at the process and waits (bounded) for the watcher to end it.
void interrupt_self(int signo) {
    ::kill(::getpid(), signo);
    for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::_Exit(99);
}

}  // namespace

class Interrupt : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Interrupt, WithoutActionExitsWith130) {
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            interrupt_self(SIGINT);
        },
        ::testing::ExitedWithCode(130), "");
}

TEST_F(Interrupt, ActionDecidesBetween130And131) {
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            set_interrupt_action([] { return true; });
            interrupt_self(SIGTERM);
        },
        ::testing::ExitedWithCode(130), "");
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            set_interrupt_action([] { return false; });
            interrupt_self(SIGHUP);
        },
        ::testing::ExitedWithCode(131), "");
}

TEST_F(Interrupt, ClearingOnlyRemovesItsOwnAction) {
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            const auto first = set_interrupt_action([] { return true; });
            set_interrupt_action([] { return false; });
            clear_interrupt_action(first);  // stale token: the second action stays
            interrupt_self(SIGINT);
        },
        ::testing::ExitedWithCode(131), "");
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            const auto token = set_interrupt_action([] { return false; });
            clear_interrupt_action(token);
            interrupt_self(SIGINT);
        },
        ::testing::ExitedWithCode(130), "");
}

// The first interrupt's action may hang (a request nobody answers): a second interrupt still ends
// the process, at once and with 131.
TEST_F(Interrupt, ASecondInterruptEndsAHangingActionWith131) {
    for (const int second : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                if (!start_interrupt_watch()) std::_Exit(98);
                static std::atomic<bool> started{false};
                set_interrupt_action([] {
                    started = true;
                    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
                    return true;
                });
                ::kill(::getpid(), SIGINT);
                for (int i = 0; i < 3000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (!started) std::_Exit(97);
                interrupt_self(second);
            },
            ::testing::ExitedWithCode(131), "");
    }
}

TEST_F(Interrupt, SignalsStayBlockedInLaterThreadsAndPipesDoNotKill) {
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(97);
            ::close(fds[0]);
            if (::write(fds[1], "x", 1) != -1) std::_Exit(96);  // EPIPE, not death by SIGPIPE
            std::thread worker([] {
                sigset_t current;
                pthread_sigmask(SIG_BLOCK, nullptr, &current);
                if (!sigismember(&current, SIGINT) || !sigismember(&current, SIGTERM)) std::_Exit(95);
                interrupt_self(SIGINT);
            });
            worker.join();
        },
        ::testing::ExitedWithCode(130), "");
}

namespace {

// State letter of a process from /proc, or 0 when it is gone.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

pid_t start_in_own_group(const char* script) {
    pid_t pid = -1;
    const int rc = spawn_registered_child(
        [&](pid_t& started) {
            posix_spawnattr_t attr;
            posix_spawnattr_init(&attr);
            sigset_t none;
            sigemptyset(&none);
            posix_spawnattr_setsigmask(&attr, &none);
            posix_spawnattr_setpgroup(&attr, 0);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
            const char* argv[] = {"/bin/sh", "-c", script, nullptr};
            const int r = ::posix_spawn(&started, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
            posix_spawnattr_destroy(&attr);
            pid = started;
            return r;
        },
        true);
    return rc == 0 ? pid : -1;
}

}  // namespace

// Ctrl-C while children run: the engine ends with 130 and takes them along, a child that ignores
// SIGTERM included (it gets SIGKILL after the grace).
TEST(InterruptChildren, RegisteredChildrenEndWithTheEngine) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
        ::close(report[0]);
        if (!start_interrupt_watch()) ::_exit(98);
        const pid_t polite = start_in_own_group("exec sleep 300");
        const pid_t stubborn = start_in_own_group("trap '' TERM; exec sleep 301");
        const pid_t pids[2] = {polite, stubborn};
        if (::write(report[1], pids, sizeof pids) != sizeof pids) ::_exit(97);
        for (int i = 0; i < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::_exit(96);
    }
    ::close(report[1]);
    pid_t pids[2] = {-1, -1};
    ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
    ::close(report[0]);
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);
    // Let the stubborn shell reach its trap before the interrupt (bounded).
    for (int i = 0; i < 500 && process_state(pids[1]) != 0; ++i) {
        std::ifstream cmd("/proc/" + std::to_string(pids[1]) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (text.starts_with("sleep")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(engine, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(engine, &status, 0), engine);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    for (const pid_t pid : pids) {
        char state = process_state(pid);
        for (int i = 0; i < 200 && state != 0 && state != 'Z'; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            state = process_state(pid);
        }
        EXPECT_TRUE(state == 0 || state == 'Z') << "child " << pid << " still running";
        if (state != 0 && state != 'Z') ::kill(-pid, SIGKILL);
    }
}
