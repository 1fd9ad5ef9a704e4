#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include "media_fixtures.hpp"
#include "velmora/core/env.hpp"
#include "velmora/media/command.hpp"

using namespace velmora;
using media::Argv;
using media_test::TempDir;
using namespace std::chrono_literals;

namespace {

struct ProcInfo {
    pid_t pid;
    char state;
    pid_t ppid;
};

std::optional<ProcInfo> proc_info(pid_t pid) {
    const auto stat = media_test::read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
    ProcInfo info{pid, stat[close + 2], 0};
    info.ppid = static_cast<pid_t>(std::stol(stat.substr(close + 4)));
    return info;
}

std::vector<ProcInfo> children_of_this_process() {
    std::vector<ProcInfo> out;
    for (const auto& entry : media_test::fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto info = proc_info(static_cast<pid_t>(std::stol(name))); info && info->ppid == ::getpid())
            out.push_back(*info);
    }
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

}  // namespace

TEST(RunCommand, FailuresBecomeTheirErrors) {
    struct Case {
        Argv argv;
        core::ErrorKind kind;
        std::string display;
    };
    const Case cases[] = {
        {{}, core::ErrorKind::Message, "empty command"},
        {{"velmora-no-such-program", "-x"}, core::ErrorKind::Io,
         "I/O error at velmora-no-such-program: No such file or directory (os error 2)"},
        {{"/nonexistent/dir/tool"}, core::ErrorKind::Io, "I/O error at /nonexistent/dir/tool: No such file or directory (os error 2)"},
        // The program text is argv[0] alone, and the child's stderr stays out of the error.
        {{"sh", "-c", "echo oops >&2; exit 3"}, core::ErrorKind::CommandFailed, "command failed: sh exited with Some(3)"},
        {{"sh", "-c", "exit 255"}, core::ErrorKind::CommandFailed, "command failed: sh exited with Some(255)"},
    };
    for (const auto& c : cases) {
        for (bool capture : {false, true}) {
            auto out = media::run_command(c.argv, 10s, capture, capture);
            ASSERT_FALSE(out) << c.display;
            EXPECT_EQ(out.error().kind, c.kind);
            EXPECT_EQ(out.error().display(), c.display);
        }
    }
    auto missing = media::run_command_quiet({"velmora-no-such-program"}, 10s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_EQ(missing.error().path, "velmora-no-such-program");
}

TEST(RunCommand, CapturesEveryByteOfBothStreams) {
    TempDir dir;
    const auto a = random_bytes(5 * 1024 * 1024, 1), b = random_bytes(5 * 1024 * 1024, 2);
    media_test::write_file(dir / "a", a);
    media_test::write_file(dir / "b", b);
    // Both written at once, so a runner that drains one pipe at a time would deadlock.
    const Argv argv{"sh", "-c", "cat \"$1\" & cat \"$2\" >&2; wait", "sh", (dir / "a").string(), (dir / "b").string()};
    auto out = media::run_command(argv, 60s, true, true);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->stdout == a);
    EXPECT_TRUE(out->stderr == b);

    auto only_stdout = media::run_command_capture_stdout(argv, 60s);
    ASSERT_TRUE(only_stdout);
    EXPECT_TRUE(*only_stdout == a);
}

TEST(RunCommand, UncapturedStreamsGoNowhere) {
    TempDir dir;
    const auto sink = dir / "console";
    media_test::write_file(sink, "");
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    const int fd = ::open(sink.c_str(), O_WRONLY);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    auto out = media::run_command({"sh", "-c", "echo out; echo err >&2"}, 10s, false, false);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(fd);
    ::close(saved_out);
    ::close(saved_err);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->stdout, "");
    EXPECT_EQ(out->stderr, "");
    EXPECT_EQ(media_test::read_file(sink), "");
}

TEST(RunCommand, TimeLimitKillsTheWholeGroup) {
    TempDir dir;
    const auto pidfile = dir / "grandchild.pid";
    const Argv argv{"sh", "-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", pidfile.string()};
    const auto started = std::chrono::steady_clock::now();
    auto out = media::run_command(argv, 2s, true, true);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, core::ErrorKind::Message);
    EXPECT_EQ(out.error().display(), "command timeout after 2.0s: sh");
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 30s);  // far below the sleep: the wait did not outlive the limit

    // The shell is reaped, and its background sleep died with it (at most an unreaped corpse
    // of the new parent remains).
    EXPECT_TRUE(children_of_this_process().empty());
    // A shell that a loaded machine never let reach its echo within the limit has no grandchild.
    const auto pid_text = media_test::read_file(pidfile);
    const auto grandchild = pid_text.empty() ? pid_t{0} : static_cast<pid_t>(std::stol(pid_text));
    // SIGKILL is sent to the group; a loaded machine may take a moment to act on it.
    char state = 0;
    for (int i = 0; grandchild > 0 && i < 200; ++i) {
        auto info = proc_info(grandchild);
        state = info ? info->state : 0;
        if (state == 0 || state == 'Z') break;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << "grandchild still running";

    auto zero = media::run_command_quiet({"sleep", "5"}, 0s);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().display(), "command timeout after 0.0s: sleep");
    EXPECT_TRUE(children_of_this_process().empty());
}

TEST(RunCommand, ChildDoesNotInheritBlockedOrIgnoredSignals) {
    // The engine blocks SIGTERM in its threads and ignores SIGPIPE; a child must see defaults.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    auto term = media::run_command({"sh", "-c", "kill -TERM $$; exit 0"}, 10s, false, false);
    auto status = media::run_command_capture_stdout(
        {"sh", "-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status"}, 10s);
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

    ASSERT_FALSE(term);
    EXPECT_EQ(term.error().code, 128 + SIGTERM);
    ASSERT_TRUE(status) << status.error().display();
    auto mask_of = [&](const std::string& key) {
        const auto at = status->find(key + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(status->substr(at + key.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask_of("SigBlk"), 0u) << *status;
    EXPECT_EQ(mask_of("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << *status;
}

TEST(RunCommand, ChildSeesOnlyItsOwnDescriptors) {
    // A descriptor the engine left inheritable (and a sibling's pipe) must not reach the child.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    auto out = media::run_command_capture_stdout({"sh", "-c", "ls /proc/$$/fd"}, 10s);
    ::close(leaky[0]);
    ::close(leaky[1]);
    ASSERT_TRUE(out) << out.error().display();
    std::vector<std::string> fds;
    std::istringstream in(*out);
    for (std::string fd; in >> fd;) fds.push_back(fd);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << *out;
}

TEST(RunCommand, ChildReadsNothingFromTheEnginesStandardInput) {
    // Whatever the engine's standard input is (here a pipe with a line waiting, on a terminal the
    // terminal), a child gets /dev/null: it never waits on it or takes it over.
    int feed[2];
    ASSERT_EQ(::pipe(feed), 0);
    ASSERT_EQ(::write(feed[1], "secret\n", 7), 7);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(feed[0], STDIN_FILENO), STDIN_FILENO);
    auto out = media::run_command_capture_stdout({"sh", "-c", "readlink /proc/self/fd/0; cat"}, 10s);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(feed[0]);
    ::close(feed[1]);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "/dev/null\n");
}

TEST(RunCommand, LongChildInAnotherThreadDoesNotHoldThisOnesPipe) {
    // Files, not sleeps, fix the order: the short child ends once the long one has started, and
    // the long one runs until released after the short run returned. Had the long child kept the
    // short one's pipe open, the short run could only return when the long child gave up (exit 7).
    TempDir dir;
    const auto started = dir / "long-started", release = dir / "release";
    const std::string wait_for_1 = "i=0; until [ -e \"$1\" ]; do i=$((i+1)); [ $i -gt 600 ] && exit 7; sleep 0.05; done";
    std::string captured;
    std::thread short_runner([&] {
        auto out = media::run_command_capture_stdout({"sh", "-c", wait_for_1 + "; echo short", "sh", started.string()}, 60s);
        captured = out ? *out : out.error().display();
    });
    // The short child, and so its pipe, exists before the long child starts.
    for (int i = 0; i < 5000 && children_of_this_process().empty(); ++i) std::this_thread::sleep_for(2ms);
    std::optional<core::Status> long_result;
    std::thread long_runner([&] {
        long_result = media::run_command_quiet(
            {"sh", "-c", ": > \"$1\"; shift; " + wait_for_1, "sh", started.string(), release.string()}, 60s);
    });
    short_runner.join();
    media_test::write_file(release, "");
    long_runner.join();
    EXPECT_EQ(captured, "short\n");
    ASSERT_TRUE(long_result);
    EXPECT_TRUE(*long_result) << "the short run waited for the long child: " << long_result->error().display();
}

TEST(Timeouts, FromSecondsAndEnvironment) {
    EXPECT_EQ(media::timeout_from_seconds(2.5), 2500ms);
    EXPECT_EQ(media::timeout_from_seconds(-1), 0s);
    EXPECT_EQ(media::timeout_from_seconds(std::nan("")), 0s);
    EXPECT_EQ(media::timeout_from_seconds(1e300), media::Timeout::max());
    EXPECT_EQ(media::format_timeout(2s), "2.0");
    EXPECT_EQ(media::format_timeout(2250ms), "2.2");  // ties to even

    struct Case {
        std::optional<std::string> value;
        media::Timeout expected;
    };
    const Case cases[] = {
        {std::nullopt, 30s}, {"12.5", 12500ms}, {"0", 0s},  {" 5", 30s},
        {"abc", 30s},        {"-3", 30s},       {"inf", 30s}, {"NaN", 30s},
    };
    for (const auto& c : cases) {
        if (c.value) {
            core::env_set("VELMORA_TEST_TIMEOUT", *c.value);
        } else {
            core::env_unset("VELMORA_TEST_TIMEOUT");
        }
        EXPECT_EQ(media::timeout_from_env("VELMORA_TEST_TIMEOUT", 30), c.expected) << c.value.value_or("<unset>");
    }
    core::env_unset("VELMORA_TEST_TIMEOUT");
}
