#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
