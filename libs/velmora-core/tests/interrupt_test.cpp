#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
    for (int i = 0; i < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::_Exit(99);
}

// Waits (bounded) until `flag` is set; ends the process with `code` when it never is.
void await(const std::atomic<bool>& flag, int code) {
    for (int i = 0; i < 3000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!flag) std::_Exit(code);
}

bool signal_pending(int signo) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, signo) == 1;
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
            set_interrupt_action([](InterruptDeadline) { return true; });
            interrupt_self(SIGTERM);
        },
        ::testing::ExitedWithCode(130), "");
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            set_interrupt_action([](InterruptDeadline) { return false; });
            interrupt_self(SIGHUP);
        },
        ::testing::ExitedWithCode(131), "");
}

TEST_F(Interrupt, ClearingOnlyRemovesItsOwnAction) {
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            const auto first = set_interrupt_action([](InterruptDeadline) { return true; });
            set_interrupt_action([](InterruptDeadline) { return false; });
            clear_interrupt_action(first);  // stale token: the second action stays
            interrupt_self(SIGINT);
        },
        ::testing::ExitedWithCode(131), "");
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            const auto token = set_interrupt_action([](InterruptDeadline) { return false; });
            clear_interrupt_action(token);
            interrupt_self(SIGINT);
        },
        ::testing::ExitedWithCode(130), "");
}

// While the first interrupt is handled a SIGINT ends the process at once with 131; SIGTERM and
// SIGHUP (a closing terminal may send several) leave the action to finish.
TEST_F(Interrupt, WhileTheActionRunsOnlySigintEndsItEarly) {
    struct Case {
        int second;
        int code;
    };
    for (const Case c : {Case{SIGINT, 131}, Case{SIGTERM, 130}, Case{SIGHUP, 130}}) {
        EXPECT_EXIT(
            {
                if (!start_interrupt_watch()) std::_Exit(98);
                static std::atomic<bool> started{false};
                static std::atomic<bool> finish{false};
                set_interrupt_action([](InterruptDeadline) {
                    started = true;
                    await(finish, 94);
                    return true;
                });
                ::kill(::getpid(), SIGINT);
                await(started, 97);
                ::kill(::getpid(), c.second);
                for (int i = 0; i < 3000 && signal_pending(c.second); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // The watcher has taken the signal; a watcher that ended the process for it would
                // have done so by now.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                finish = true;
                for (int i = 0; i < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::_Exit(99);
            },
            ::testing::ExitedWithCode(c.code), "");
    }
}

// Every 131 writes one line: the action's own when it has one for the way the process ends, else
// the failure line given with the action (ready before a second SIGINT, which ends the process at
// once); a 130 and an action without lines write nothing.
TEST_F(Interrupt, Every131WritesOneLine) {
    struct Case {
        const char* what;
        const char* failure_line;  // given with the action
        const char* refined;       // the action's own replacement of it ("" none)
        const char* exit_line;     // set by the action before it ends ("" none)
        bool second_sigint;        // the action waits; a SIGINT ends the process meanwhile
        bool cancelled;            // else the action's result
        int code;
        const char* shown;  // standard error, exactly
    };
    const Case cases[] = {
        {"the action fails", "error: hold h1 may still be held", "", "", false, false, 131,
         "error: hold h1 may still be held\n"},
        {"the action fails with its own line", "error: hold h1 may still be held", "", "error: hold h1 was settled", false,
         false, 131, "error: hold h1 was settled\n"},
        {"the action succeeds", "error: hold h1 may still be held", "", "", false, true, 130, ""},
        {"a second SIGINT", "error: hold h1 may still be held", "", "", true, true, 131,
         "error: hold h1 may still be held\n"},
        {"a second SIGINT after the action named more", "error: a hold may be pending", "error: hold h2 may still be held",
         "", true, true, 131, "error: hold h2 may still be held\n"},
        {"a second SIGINT with nothing armed to say", "", "", "", true, true, 131, ""},
        {"control characters from the gateway", "error: hold \x1b]0;x\x07 held", "", "", false, false, 131,
         "error: hold \\x1b]0;x\\x07 held\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                if (!start_interrupt_watch()) std::_Exit(98);
                static std::atomic<bool> started{false};
                set_interrupt_action(
                    [c](InterruptDeadline) {
                        if (*c.refined) set_interrupt_failure_line(c.refined);
                        if (*c.exit_line) set_interrupt_exit_line(c.exit_line);
                        started = true;
                        if (c.second_sigint)
                            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
                        return c.cancelled;
                    },
                    c.failure_line);
                ::kill(::getpid(), SIGINT);
                await(started, 97);
                // The action has started: the watcher has taken the first SIGINT.
                if (c.second_sigint) ::kill(::getpid(), SIGINT);
                for (int i = 0; i < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::_Exit(99);
            },
            ::testing::ExitedWithCode(c.code), ::testing::StrEq(c.shown));
    }
}

// The run's end began before the signal: the interrupt runs the hand-over's action and stops
// nothing, so the run ends with its own status.
TEST_F(Interrupt, AHandOverBeforeTheSignalLetsTheRunEnd) {
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            static std::atomic<bool> waiting{false};
            const auto token = hand_over_run([](InterruptDeadline) {
                release_interrupt_watchdog();
                waiting = true;
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
                return false;
            });
            if (token == 0) std::_Exit(97);
            ::kill(::getpid(), SIGHUP);
            await(waiting, 96);
            interrupt_gate();
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

// The signal came first: the hand-over is refused, and no thread of the run passes a gate, starts a
// child or goes on after reaping one; the interrupt ends the process with its action's status.
TEST_F(Interrupt, ASignalBeforeTheHandOverStopsTheRun) {
    enum class Next { HandOver, Gate, Spawn, Reap };
    for (const Next next : {Next::HandOver, Next::Gate, Next::Spawn, Next::Reap}) {
        EXPECT_EXIT(
            {
                if (!start_interrupt_watch()) std::_Exit(98);
                // A child started before the signal that exits at once.
                pid_t early = -1;
                const int spawned = spawn_registered_child(
                    [&](pid_t& pid) {
                        const char* argv[] = {"/bin/true", nullptr};
                        const int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
                        early = pid;
                        return rc;
                    },
                    false);
                if (spawned != 0) std::_Exit(95);
                static std::atomic<bool> started{false};
                static std::atomic<bool> go{false};
                set_interrupt_action([](InterruptDeadline) {
                    started = true;
                    await(go, 94);
                    return false;
                });
                ::kill(::getpid(), SIGTERM);
                await(started, 97);
                int status = 0;
                switch (next) {
                    case Next::HandOver:
                        if (hand_over_run([](InterruptDeadline) { return true; }) != 0) std::_Exit(93);
                        go = true;
                        interrupt_gate();
                        break;
                    case Next::Gate:
                        go = true;
                        interrupt_gate();
                        break;
                    case Next::Spawn:
                        go = true;
                        spawn_registered_child([](pid_t&) -> int { std::_Exit(92); }, false);
                        break;
                    case Next::Reap:
                        go = true;
                        if (reap_registered_child(early, &status, true) != early) std::_Exit(91);
                        break;
                }
                std::_Exit(90);
            },
            ::testing::ExitedWithCode(131), "");
    }
}

// An action still running at the deadline (15 s after the signal): the watchdog ends the process
// with 131 after the action's last line.
TEST_F(Interrupt, TheWatchdogEndsAnActionStillRunningAtTheDeadline) {
    EXPECT_EXIT(
        {
            if (!start_interrupt_watch()) std::_Exit(98);
            static const auto signalled = std::chrono::steady_clock::now();
            set_interrupt_action([](InterruptDeadline deadline) {
                const auto given = deadline - signalled;
                if (given < kInterruptLimit || given > kInterruptLimit + std::chrono::seconds(1)) std::_Exit(94);
                set_interrupt_deadline_line("error: nobody answered");
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
                return true;
            });
            ::kill(::getpid(), SIGINT);
            for (int i = 0; i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::_Exit(99);
        },
        ::testing::ExitedWithCode(131), "error: nobody answered");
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

// Ctrl-Z: a child leading a group of its own is out of the terminal's reach. It stops with the
// engine and goes on when the engine is continued (a shell's fg or bg: SIGCONT to the engine's
// group); when the engine's own stop is discarded (its process group orphaned) it goes on at once.
TEST(InterruptChildren, CtrlZStopsTheChildrenWithTheEngine) {
    auto wait_until = [](auto done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    for (const bool orphaned : {false, true}) {
        SCOPED_TRACE(orphaned ? "orphaned process group" : "process group with a shell above it");
        const std::string base = ::testing::TempDir() + "ctrl-z-" + std::to_string(::getpid()) + (orphaned ? "-o" : "-s");
        const std::string ready = base + ".ready", continued = base + ".continued";
        std::remove(ready.c_str());
        std::remove(continued.c_str());
        // The child notes each SIGCONT it gets (after the sleep it is in, which stops with it).
        const std::string script = "trap ': > " + continued + "' CONT; : > " + ready + "; while :; do sleep 0.05; done";
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t engine = ::fork();
        ASSERT_GE(engine, 0);
        if (engine == 0) {
            ::close(report[0]);
            // Orphaned: a session of its own, so no parent is in the group's session outside it.
            if (orphaned ? ::setsid() < 0 : ::setpgid(0, 0) != 0) ::_exit(95);
            if (!start_interrupt_watch()) ::_exit(98);
            const pid_t child = start_in_own_group(script.c_str());
            if (::write(report[1], &child, sizeof child) != sizeof child) ::_exit(97);
            for (int i = 0; i < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::_exit(96);
        }
        ::close(report[1]);
        pid_t child = -1;
        ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(report[0]);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(wait_until([&] { return std::ifstream(ready).good(); }));

        ::kill(engine, SIGTSTP);
        if (!orphaned) {
            EXPECT_TRUE(wait_until([&] { return process_state(engine) == 'T' && process_state(child) == 'T'; }))
                << process_state(engine) << process_state(child);
            EXPECT_FALSE(std::ifstream(continued).good());
            ::kill(-engine, SIGCONT);
        }
        EXPECT_TRUE(wait_until([&] { return std::ifstream(continued).good(); })) << "the child was never continued";
        EXPECT_NE(process_state(child), 'T');
        EXPECT_NE(process_state(engine), 'T');

        ::kill(-child, SIGKILL);
        ::kill(engine, SIGKILL);
        ::waitpid(engine, nullptr, 0);
        std::remove(ready.c_str());
        std::remove(continued.c_str());
    }
}
