/*
 * Drives extract_keyframes with a shell script in place of ffmpeg, to fix what its worker pool
 * does with keyframes already present, failed grabs, repeated ids and Ctrl-C. The script logs the
 * shot it was called for, runs a body chosen by the test and then turns into the real ffmpeg
 * unless the body ends or replaces it. Tests judge a run by its report, the captured progress
 * lines, the call log and the files left in the keyframe folder. Scripts and test talk through
 * files in the temporary folder, such as markers and process ids, because the grabs are separate
 * processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "media_fixtures.hpp"
#include "velmora/core/interrupt.hpp"
#include "velmora/media/media_steps.hpp"
#include "velmora/testsupport/scoped_env.hpp"

using namespace velmora;
using media::Shot;
using media_test::TempDir;
using media_test::fs::path;
using velmora::testsupport::ScopedEnv;
namespace fs = media_test::fs;

namespace keyframes_test {

// An ffmpeg stand-in: `body` (shell) runs first with $shot set to the keyframe the call writes
// ("shot_0003"); the call is logged and the real ffmpeg run unless the body exits first.
path write_grab_tool(const path& dir, const std::string& body) {
    const auto real = media::MediaTools::locate();
    EXPECT_TRUE(real);
    const path tool = dir / "bin" / "ffmpeg";
    // The shot is read from the arguments, where tail keeps the last match in case an earlier path
    // also holds such a name. The log is opened for append, so grabs running at once each add
    // their own line. The final exec keeps the process id, so an id the body wrote with $$ is also
    // that of ffmpeg, and ffmpeg's exit code is what the caller sees.
    media_test::write_file(tool, fmt::format("#!/bin/sh\n"
                                             "shot=$(printf '%s\\n' \"$*\" | grep -o 'shot_[0-9]*' | tail -n 1)\n"
                                             "printf '%s\\n' \"$shot\" >> '{}'\n"
                                             "{}\n"
                                             "exec '{}' \"$@\"\n",
                                             (dir / "calls.log").string(), body, real ? real->ffmpeg.string() : ""));
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
}

// The shots the tool was called for, in call order.
std::vector<std::string> grabbed(const path& dir) {
    // A missing log gives an empty list. With several workers the order is the one in which the
    // scripts reached the log, so tests sort it before comparing.
    std::vector<std::string> shots;
    std::ifstream in(dir / "calls.log");
    for (std::string line; std::getline(in, line);) shots.push_back(line);
    return shots;
}

// Ten 0.2 s shots over a 2 s clip.
std::vector<Shot> ten_shots() {
    std::vector<Shot> shots;
    for (std::size_t i = 1; i <= 10; ++i) {
        // Ids count from 1 and times from 0: shot 1 covers 0 to 0.2 and shot 10 covers 1.8 to 2.0.
        const double start = 0.2 * static_cast<double>(i - 1);
        shots.push_back(Shot{media::shot_id(i), start, start + 0.2, 0.2});
    }
    return shots;
}

// The progress lines of `count` finished grabs out of `todo`, after `skipped` present ones.
std::string progress(std::size_t skipped, std::size_t total, std::size_t todo, std::size_t count) {
    // For example, progress(3, 10, 7, 2) gives "keyframe 4/10 (1/7)" and "keyframe 5/10 (2/7)".
    // The lines count finished grabs and name no shot, so the text is the same whichever worker
    // finishes first.
    std::string out;
    for (std::size_t n = 1; n <= count; ++n)
        out += fmt::format("keyframe {}/{} ({}/{})\n", skipped + n, total, n, todo);
    return out;
}

struct Run {
    core::Result<media::KeyframeReport> report;
    std::string out;
};

Run extract(const media::WorkLayout& layout, const std::vector<Shot>& shots, const media::KeyframeConfig& config) {
    // A failure comes back inside the Result, so the capture is closed on that path too and the
    // next run can start its own.
    testing::internal::CaptureStdout();
    auto report = media::extract_keyframes(layout, shots, config);
    return {std::move(report), testing::internal::GetCapturedStdout()};
}

bool present(const media::WorkLayout& layout, const std::string& id) {
    return media::media_file_present(layout.keyframes / (id + ".jpg"));
}

// A grab that failed or was cut short must not leave a partly written file under a temporary name.
bool no_temporaries(const media::WorkLayout& layout) {
    for (const auto& entry : fs::directory_iterator(layout.keyframes))
        if (entry.path().filename().string().find(".tmp") != std::string::npos) return false;
    return true;
}

// Ended and reaped, or ended and left for init to reap.
bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the process exists. ESRCH means it does not;
    // another error, such as lacking permission, means it is still there.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads like "123 (sh) Z 1", and the name in brackets may itself hold spaces or
    // brackets, so the state is found two characters after the last one. If the process is reaped
    // between the kill and this read, the text is empty and the answer is false, so a caller that
    // polls gets true on its next round.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Gives 0 for a file that is missing or still empty. The shell creates the file before echo fills
// it, so callers check for a value above 0.
pid_t read_pid(const path& file) {
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

}  // namespace keyframes_test

using namespace keyframes_test;

TEST(KeyframeGrabs, WorkersFromTheEnvironment) {
    // The fallback may differ between machines, so it is read here and reused as the expected
    // value below.
    const auto fallback = media::default_keyframe_workers();
    EXPECT_GE(fallback, 1u);
    EXPECT_LE(fallback, 4u);
    // Whole numbers from 1 to 16 are accepted. Others, such as 0 and 17 just outside that range,
    // give the fallback and a warning, while an unset variable gives the fallback silently.
    const struct {
        std::optional<std::string> value;
        std::uint32_t expected;
        bool warned;
    } cases[] = {
        {std::nullopt, fallback, false},
        {"1", 1, false},
        {"4", 4, false},
        {"16", 16, false},
        {"0", fallback, true},
        {"17", fallback, true},
        {"-2", fallback, true},
        {"2.5", fallback, true},
        {" 2", fallback, true},  // numbers are read untrimmed
        {"many", fallback, true},
        {"", fallback, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env("PELLIX_KEYFRAME_WORKERS", c.value);
        testing::internal::CaptureStderr();
        const auto config = media::keyframe_config("/x/ffmpeg");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(config.workers, c.expected) << c.value.value_or("(unset)");
        // The warning has to open the error output, not merely occur in it.
        EXPECT_EQ(err.find("warning: PELLIX_KEYFRAME_WORKERS") == 0, c.warned) << err;
    }
}

// The two cases every worker count must keep: three of ten present, and one failed grab.
TEST(KeyframeGrabs, MissingOnesAreGrabbedAndAFailureKeepsWhatWasMade) {
    TempDir dir;
    const auto clip = media_test::make_clip(dir / "clip.mp4", {.colours = {"red", "blue"}, .segment_seconds = 1.0});
    // With KF_FAIL_SHOT unset the comparison is against an empty string, which no logged shot
    // equals, so the script goes on to ffmpeg.
    const auto tool = write_grab_tool(dir.path(), "[ \"$shot\" = \"${KF_FAIL_SHOT:-}\" ] && exit 7");
    const auto shots = ten_shots();
    for (const std::uint32_t workers : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("{} workers", workers));
        // Each worker count gets its own output folder, so keyframes from the first round do not
        // count as present in the second.
        const auto layout = media::WorkLayout::from_output_dir(clip, dir / fmt::format("w{}_output", workers));
        auto config = media::keyframe_config(tool);
        config.workers = workers;
        ASSERT_TRUE(layout.ensure_dirs());
        // Resets the folder to a known state: placeholders for shots 1 to 3 and nothing for the
        // other seven. The text "jpeg" passes as present, since the check does not decode the
        // image.
        const auto keep_three = [&] {
            for (std::size_t i = 0; i < shots.size(); ++i) {
                if (i < 3) media_test::write_file(layout.keyframes / (shots[i].id + ".jpg"), "jpeg");
                else fs::remove(layout.keyframes / (shots[i].id + ".jpg"));
            }
        };

        // Three of ten present: seven grabbed, the lines run from 4/10 (1/7) to 10/10 (7/7).
        keep_three();
        auto run = extract(layout, shots, config);
        ASSERT_TRUE(run.report) << run.report.error().display();
        // The report holds the total, those already present and those grabbed.
        EXPECT_EQ(*run.report, (media::KeyframeReport{10, 3, 7}));
        EXPECT_EQ(run.out, progress(3, 10, 7, 7));
        for (const auto& shot : shots) EXPECT_TRUE(present(layout, shot.id)) << shot.id;
        // 320 is the clip's width, so the last keyframe is a real picture and not a placeholder.
        EXPECT_EQ(media_test::probe_stream(layout.keyframes / "shot_0010.jpg").value("width", 0), 320);

        // The fourth of seven grabs fails: its error comes back; the three started before it
        // finish and stay. Grabs after it are started only by a pool that was ahead of the failure.
        keep_three();
        // The log is appended to across runs, so it is cleared to hold just the calls of the next
        // one.
        fs::remove(dir / "calls.log");
        {
            // The scripts inherit this variable. The inner block ends its life before the rerun,
            // which must succeed.
            ScopedEnv fail("KF_FAIL_SHOT", "shot_0007");
            run = extract(layout, shots, config);
        }
        ASSERT_FALSE(run.report);
        EXPECT_EQ(run.report.error().kind, core::ErrorKind::CommandFailed);
        EXPECT_EQ(run.report.error().code, 7);
        for (const char* id : {"shot_0004", "shot_0005", "shot_0006"}) EXPECT_TRUE(present(layout, id)) << id;
        EXPECT_FALSE(present(layout, "shot_0007"));
        // With four workers, some of shots 8 to 10 may have been made before the failure was
        // noticed, so the number is counted on disk. One worker stops exactly at shot 7, with
        // three made and four calls logged.
        std::size_t made = 0;
        for (std::size_t i = 3; i < 10; ++i) made += present(layout, shots[i].id) ? 1 : 0;
        if (workers == 1) {
            EXPECT_EQ(made, 3u);
            EXPECT_EQ(grabbed(dir.path()),
                      (std::vector<std::string>{"shot_0004", "shot_0005", "shot_0006", "shot_0007"}));
        }
        // A failed grab prints no line, so the lines match the keyframes made.
        EXPECT_EQ(run.out, progress(3, 10, 7, made));
        EXPECT_TRUE(no_temporaries(layout));

        // The rerun grabs only the rest (an emptied keyframe counts as missing).
        media_test::write_file(layout.keyframes / "shot_0002.jpg", "");
        // Worked out from the disk because it depends on the pool. With one worker it is shots 2,
        // 7, 8, 9 and 10, so the report below is 10 in total, 5 present and 5 grabbed.
        std::vector<std::string> missing;
        for (const auto& shot : shots)
            if (!present(layout, shot.id)) missing.push_back(shot.id);
        fs::remove(dir / "calls.log");
        run = extract(layout, shots, config);
        ASSERT_TRUE(run.report) << run.report.error().display();
        EXPECT_EQ(*run.report, (media::KeyframeReport{10, 10 - missing.size(), missing.size()}));
        EXPECT_EQ(run.out, progress(10 - missing.size(), 10, missing.size(), missing.size()));
        auto calls = grabbed(dir.path());
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, missing);
        for (const auto& shot : shots) EXPECT_TRUE(present(layout, shot.id)) << shot.id;

        // With nothing left to do, the run succeeds and prints nothing.
        run = extract(layout, shots, config);
        ASSERT_TRUE(run.report);
        EXPECT_EQ(*run.report, (media::KeyframeReport{10, 10, 0}));
        EXPECT_EQ(run.out, "");
    }
}

// Four grabs at once: shot 4 fails at once, shot 3 fails after it, shot 2 runs on after both.
// The call waits for shot 2, keeps its keyframe and returns shot 3's error, the first in shot
// order. The waits are bounded so a wrong pool fails the checks instead of hanging.
TEST(KeyframeGrabs, AGrabStillRunningWhenAnotherFailsIsWaitedFor) {
    TempDir dir;
    const auto clip = media_test::make_clip(dir / "clip.mp4", {.colours = {"red", "blue"}, .segment_seconds = 1.0});
    const path marks = dir / "marks";
    fs::create_directories(marks);
    // Builds a shell loop that polls for a marker file 600 times at 0.1 s, about a minute, and
    // then goes on regardless.
    const auto wait_for = [&](const std::string& name) {
        return fmt::format("i=0; while [ ! -e '{}' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done",
                           (marks / name).string());
    };
    // The markers force the order. Shot 4 sets its marker and exits; shot 3 sees it, pauses 0.3 s
    // so that the exit of shot 4 can be noticed first, then sets its own and fails. Shot 2 waits
    // for that marker, sleeps one more second and falls through to the real ffmpeg. Shot 1 matches
    // no case and is grabbed normally.
    const auto tool = write_grab_tool(
        dir.path(), fmt::format("case \"$shot\" in\n"
                                "  shot_0002) echo $$ > '{0}/slow.pid'; {1}; sleep 1 ;;\n"
                                "  shot_0003) {2}; sleep 0.3; touch '{0}/3.failed'; exit 3 ;;\n"
                                "  shot_0004) touch '{0}/4.failed'; exit 4 ;;\n"
                                "esac",
                                marks.string(), wait_for("3.failed"), wait_for("4.failed")));
    const auto layout = media::WorkLayout::from_output_dir(clip, dir / "clip_output");
    std::vector<Shot> shots = ten_shots();
    shots.resize(4);
    auto config = media::keyframe_config(tool);
    // One worker for each shot: shots 2 and 3 wait on later shots, so with fewer workers they
    // could hold up the very grab they wait for.
    config.workers = 4;

    const auto run = extract(layout, shots, config);
    ASSERT_FALSE(run.report);
    EXPECT_EQ(run.report.error().kind, core::ErrorKind::CommandFailed);
    // Shot 4 failed earlier in time, but shot 3 comes earlier in the list and its code is the one
    // returned.
    EXPECT_EQ(run.report.error().code, 3);
    const pid_t slow = read_pid(marks / "slow.pid");
    // Must stop here on 0, because kill with pid 0 addresses the test's own process group and the
    // next check would mean nothing.
    ASSERT_GT(slow, 0);
    // Asked once, without polling: the grab has to be over by the time the call returns.
    EXPECT_TRUE(process_gone(slow)) << "the slow grab still runs after the call returned";
    EXPECT_TRUE(present(layout, "shot_0002")) << "the slow grab's keyframe was not kept";
    EXPECT_TRUE(present(layout, "shot_0001"));
    EXPECT_FALSE(present(layout, "shot_0003"));
    EXPECT_FALSE(present(layout, "shot_0004"));
    EXPECT_TRUE(no_temporaries(layout));
    // Two of four grabs succeeded, so two lines are expected.
    EXPECT_EQ(run.out, progress(0, 4, 4, 2));
}

TEST(KeyframeGrabs, ARepeatedShotIdIsGrabbedOnce) {
    TempDir dir;
    const auto clip = media_test::make_clip(dir / "clip.mp4", {.colours = {"red", "blue"}, .segment_seconds = 1.0});
    const auto tool = write_grab_tool(dir.path(), "");
    const auto layout = media::WorkLayout::from_output_dir(clip, dir / "clip_output");
    // The repeated id maps to one keyframe file. It counts as already present in the report: 3
    // shots, 1 present, 2 grabbed. Four workers give both copies the chance to run at the same
    // time if they were not merged.
    const std::vector<Shot> shots{{"shot_0001", 0, 0.5, 0.5}, {"shot_0001", 0.5, 1, 0.5}, {"shot_0002", 1, 2, 1}};
    auto config = media::keyframe_config(tool);
    config.workers = 4;
    const auto run = extract(layout, shots, config);
    ASSERT_TRUE(run.report) << run.report.error().display();
    EXPECT_EQ(*run.report, (media::KeyframeReport{3, 1, 2}));
    auto calls = grabbed(dir.path());
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"shot_0001", "shot_0002"}));
}

// Ctrl-C while four grabs run: the engine ends with 130 and none of the grabs outlives it.
TEST(KeyframeGrabs, CtrlCEndsEveryRunningGrab) {
    TempDir dir;
    const auto clip = media_test::make_clip(dir / "clip.mp4", {.colours = {"red", "blue"}, .segment_seconds = 1.0});
    const path pids = dir / "pids";
    fs::create_directories(pids);
    // The exec makes sleep take over the shell's process id, so the recorded id is that of the
    // process to be ended. At 120 s it will not finish by itself before the signal arrives.
    const auto tool =
        write_grab_tool(dir.path(), fmt::format("echo $$ > '{}/'\"$shot\"; exec sleep 120", pids.string()));
    const auto layout = media::WorkLayout::from_output_dir(clip, dir / "clip_output");
    const auto shots = ten_shots();
    auto config = media::keyframe_config(tool);
    config.workers = 4;
    // Counts files with an id already written in them, not files that merely exist.
    const auto started = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(pids)) n += read_pid(entry.path()) > 0 ? 1 : 0;
        return n;
    };

    // Forked at this point (no other thread runs), so the child sees the same folders.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The fast style forks the child right here. The threadsafe style would start the test again
    // in a new process, with its own temporary folder, and the parent would find no ids in pids.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child's exit code tells what happened: 98 if the watch did not start, 97 if the
    // extraction returned instead of being ended, and the interrupt code if all went well.
    EXPECT_EXIT(
        {
            if (!core::start_interrupt_watch()) std::_Exit(98);
            std::thread([&] {
                // Waits up to a minute for four grabs to be running, then sends the signal in any
                // case so the child cannot wait forever on this thread.
                for (int i = 0; i < 600 && started() < 4; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ::kill(::getpid(), SIGINT);
            }).detach();
            (void)media::extract_keyframes(layout, shots, config);
            std::_Exit(97);
        },
        ::testing::ExitedWithCode(core::kInterruptExitCode), "");
    GTEST_FLAG_SET(death_test_style, style);

    std::vector<pid_t> grabs;
    for (const auto& entry : fs::directory_iterator(pids)) grabs.push_back(read_pid(entry.path()));
    // Ten shots were queued, so a fifth file would mean a grab started beyond the four workers or
    // after the interrupt.
    EXPECT_EQ(grabs.size(), 4u) << "four grabs run at once, no more";
    for (const pid_t pid : grabs) {
        // Stopping on 0 matters doubly here, since the SIGKILL below would then hit the test's own
        // process group.
        ASSERT_GT(pid, 0);
        bool gone = false;
        // Allows up to 30 s, because the signal may take a moment to end a process; the assignment
        // inside the condition stops the loop once it is gone.
        for (int i = 0; i < 300 && !(gone = process_gone(pid)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(gone) << "grab " << pid << " outlived the engine";
        // Keeps a failed test from leaving its sleeping process behind.
        if (!gone) ::kill(pid, SIGKILL);
    }
}
