/*
 * Runs real worker processes through run_worker and checks the three things that come out: the
 * streams passed on to the engine's own stdout and stderr, the returned status and the JSON record
 * left in the runs folder. WorkerFixture supplies a temporary engine root with small Python
 * scripts, each built to provoke one behaviour, and helpers that read the records back. CaptureFd
 * redirects a descriptor of the whole test process, so a test calls finish() before it judges the
 * result. The fixture's tests need /usr/bin/python3, and the shot detector test needs ffmpeg as
 * well.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "pybridge_fixtures.hpp"
#include "velmora/core/interrupt.hpp"
#include "velmora/core/io.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/shot.hpp"
#include "velmora/pybridge/worker_run.hpp"

using namespace velmora;
using namespace pybridge_test;

namespace {

// Test workers, run by Debian's interpreter.
const std::vector<std::pair<std::string, std::string>> kWorkers{
    {"chatty", "chatty.py"}, {"bad-utf8", "bad_utf8.py"}, {"partial", "partial.py"},
    {"exit3", "exit3.py"},   {"maker", "maker.py"},       {"missing-script", "nowhere.py"},
    {"env", "env.py"},       {"sleeper", "sleeper.py"},
};

// The interpreter is fixed for every test, so the lookup order can't affect them; a test that
// wants another one changes this variable for its own duration.
struct WorkerFixture : ::testing::Test {
    EngineRoot engine;
    ScopedEnv python{"VELMORA_PYTHON_BIN", "/usr/bin/python3"};

    // A script sees the command name as sys.argv[1], so its first real argument is sys.argv[2].
    // The manifest also lists nowhere.py, which is deliberately not written.
    void SetUp() override {
        engine.write_workers(kWorkers);
        engine.write_script("chatty.py",
                            "import sys\n"
                            "for i in range(1, 201):\n"
                            "    sys.stderr.write(f'line {i}\\r\\n' if i == 150 else f'line {i}\\n')\n");
        // The long line comes after the invalid one on purpose. If the engine stopped draining
        // stderr at the bad bytes, the worker would block in this write and run_worker would not
        // return.
        engine.write_script("bad_utf8.py",
                            "import os, sys\n"
                            "os.write(2, b'ok1\\n\\xff\\xfe\\nafter\\n')\n"
                            "os.write(2, b'x' * 300000 + b'\\n')\n"  // more than a pipe holds
                            "print('done')\n");
        engine.write_script("partial.py", "import sys\nsys.stdout.write('hello\\nworld')\n");
        engine.write_script("exit3.py", "import sys\nsys.stderr.write('failing\\n')\nsys.exit(3)\n");
        engine.write_script("env.py",
                            "import json, os, sys\n"
                            "keys = ['PELLIX_TRANSCRIBE', 'PELLIX_OPENAI_TRANSCRIBE_FALLBACK', 'PATH']\n"
                            "seen = {k: os.environ.get(k) for k in keys}\n"
                            "seen['cwd'] = os.getcwd()\n"
                            "open(sys.argv[2], 'w').write(json.dumps(seen))\n");
        // The pid is written to a temporary name and then renamed, so whoever waits for the file
        // never finds it empty or half written.
        engine.write_script("sleeper.py",
                            "import os, sys, time\n"
                            "open(sys.argv[2] + '.tmp', 'w').write(str(os.getpid()))\n"
                            "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
                            "time.sleep(300)\n");
        engine.write_script("maker.py", "import sys, pathlib\npathlib.Path(sys.argv[2]).write_text('made')\n");
    }

    // With an error_code the iterator of a missing folder is simply empty instead of throwing, so
    // "no record was written" reads as an empty list.
    std::vector<fs::path> records() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(engine.runs_dir(), ec)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. With no file
    // the result is a null Json, so the caller's own checks fail instead of dereferencing nothing.
    core::Json only_record() const {
        const auto files = records();
        EXPECT_EQ(files.size(), 1u);
        if (files.empty()) return {};
        return *core::read_json_checked(files.front());
    }
};

}  // namespace

TEST_F(WorkerFixture, StderrEchoedWholeAndTailKept) {
    CaptureFd err(2);
    auto ok = pybridge::run_worker(engine.layout, {"chatty"});
    const auto echoed = err.finish();
    ASSERT_TRUE(ok) << ok.error().display();

    std::string expected;
    for (int i = 1; i <= 200; ++i) expected += fmt::format("line {}\n", i);
    EXPECT_EQ(echoed, expected);  // line 150 ended in CRLF and is echoed with LF alone
    const auto record = only_record();
    const auto& tail = record["stderr_tail"];
    ASSERT_EQ(tail.size(), 80u);
    EXPECT_EQ(tail[0], "line 121");
    EXPECT_EQ(tail[29], "line 150");
    EXPECT_EQ(tail[79], "line 200");
    EXPECT_EQ(record["exit_code"], 0);
}

TEST_F(WorkerFixture, NonUtf8LineEndsTheTailButNotTheWorker) {
    CaptureFd err(2);
    auto ok = pybridge::run_worker(engine.layout, {"bad-utf8"});
    const auto echoed = err.finish();
    ASSERT_TRUE(ok) << ok.error().display();
    // Echo and tail both stop at the first line that isn't UTF-8: "after" and the long line are
    // read but neither shown nor recorded, and the run still succeeds.
    EXPECT_EQ(echoed, "ok1\n");
    EXPECT_EQ(only_record()["stderr_tail"], core::Json::array({"ok1"}));
}

TEST_F(WorkerFixture, StdoutPassesThroughUnchanged) {
    CaptureFd out(1);
    auto ok = pybridge::run_worker(engine.layout, {"partial"});
    // finish() runs before the comparison can report, so gtest's own output on stdout never lands
    // in the capture. "world" has no newline and none is added.
    EXPECT_EQ(out.finish(), "hello\nworld");
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(only_record()["stderr_tail"], core::Json::array());
}

TEST_F(WorkerFixture, NonZeroExitIsRecordedThenFails) {
    CaptureFd err(2);
    auto failed = pybridge::run_worker(engine.layout, {"exit3", "x"});
    // The text is dropped; the capture only keeps the worker's stderr out of the test output.
    err.finish();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, core::ErrorKind::CommandFailed);
    // The error names the script file, not the command "exit3".
    EXPECT_EQ(failed.error().text, "exit3.py");
    EXPECT_EQ(failed.error().code, 3);

    const auto files = records();
    ASSERT_EQ(files.size(), 1u);
    const auto text = *core::read_text_file(files[0]);
    // Parsed with key order preserved, since the list below checks the order of the fields as well
    // as their presence.
    auto record = *core::parse_json_ordered(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"worker", "worker_version", "worker_entrypoint",
                                              "worker_entrypoint_root", "worker_owner", "retained_reason",
                                              "worker_manifest", "python_root", "command", "input_files",
                                              "output_files", "started_at", "finished_at", "exit_code",
                                              "stderr_tail"}));
    EXPECT_EQ(record["worker"], "w_exit3");
    EXPECT_EQ(record["worker_entrypoint_root"], "python_root");
    EXPECT_TRUE(record["worker_owner"].is_null());
    EXPECT_EQ(record["worker_manifest"], engine.manifest().string());
    EXPECT_EQ(record["command"], core::OrderedJson::array({"exit3", "x"}));
    EXPECT_EQ(record["exit_code"], 3);
    EXPECT_EQ(record["stderr_tail"], core::OrderedJson::array({"failing"}));
    EXPECT_LE(record["started_at"].get<double>(), record["finished_at"].get<double>());
    // The name is the start time rounded to whole seconds plus the engine's pid. run_worker runs
    // inside this process, so that is getpid() here and not the worker's pid.
    const auto name = fmt::format("{}-{}.json", std::llround(record["started_at"].get<double>()), ::getpid());
    EXPECT_EQ(files[0].filename(), name);
}

TEST_F(WorkerFixture, InputAndOutputFiles) {
    const auto made = engine.dir / "made.txt";
    const auto existing = engine.dir / "in";
    fs::create_directories(existing);
    auto ok = pybridge::run_worker(engine.layout, {"maker", made.string(), existing.string(), "not-a-file"});
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(read_file(made), "made");
    const auto record = only_record();
    // Arguments that exist before the run count as inputs, those that exist after it as outputs.
    // The directory is therefore in both lists, made.txt only in the outputs because the worker
    // creates it, and "not-a-file" in neither.
    EXPECT_EQ(record["input_files"], core::Json::array({existing.string()}));
    EXPECT_EQ(record["output_files"], core::Json::array({made.string(), existing.string()}));
}

TEST_F(WorkerFixture, RuntimeInterpreterRunsWithItsAdditions) {
    // Without the override the symlink made below is chosen, the only choice that brings
    // environment additions.
    python.unset("VELMORA_PYTHON_BIN");
    ScopedEnv transcribe("PELLIX_TRANSCRIBE", std::nullopt);
    // Already set, so the "0" default must not replace it; the worker has to see "1".
    ScopedEnv fallback("PELLIX_OPENAI_TRANSCRIBE_FALLBACK", "1");
    fs::create_directories(engine.layout.root / "bin");
    fs::create_directories(engine.layout.root / "runtime" / "python");
    fs::create_symlink("/usr/bin/python3", pybridge::runtime_python_path(engine.layout));
    const auto seen_file = engine.dir / "seen.json";
    auto ok = pybridge::run_worker(engine.layout, {"env", seen_file.string()});
    ASSERT_TRUE(ok) << ok.error().display();
    const auto seen = *core::parse_json(read_file(seen_file));
    EXPECT_EQ(seen["PELLIX_TRANSCRIBE"], "openai");
    EXPECT_EQ(seen["PELLIX_OPENAI_TRANSCRIBE_FALLBACK"], "1");
    EXPECT_EQ(seen["PATH"], (engine.layout.root / "bin").string() + ":" + *core::env_raw("PATH"));
    // os.getcwd() returns a path with symlinks resolved, so this equality also needs a temporary
    // directory whose path has none.
    EXPECT_EQ(seen["cwd"], engine.layout.python_root.string());
    // Set on the worker only.
    EXPECT_FALSE(core::env_raw("PELLIX_TRANSCRIBE"));
}

TEST_F(WorkerFixture, StartFailuresWriteNoRecord) {
    // Covers the fixture's value: resolving accepts the path as it is, and the failure only
    // appears when the program is started.
    ScopedEnv missing_python("VELMORA_PYTHON_BIN", "/nonexistent/python3");
    auto failed = pybridge::run_worker(engine.layout, {"chatty"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "Python runtime unavailable for retained Python worker: failed to start "
              "VELMORA_PYTHON_BIN=/nonexistent/python3 for Python worker 'chatty' (w_chatty). Install Python 3 or "
              "uv, or set VELMORA_PYTHON_BIN to a valid Python interpreter. Worker entrypoint: " +
                  (engine.layout.python_root / "chatty.py").string());
    EXPECT_TRUE(records().empty());

    // A missing script is the interpreter's own failure: it runs, exits 2 and is recorded.
    missing_python.set("VELMORA_PYTHON_BIN", "/usr/bin/python3");
    CaptureFd err(2);
    auto no_script = pybridge::run_worker(engine.layout, {"missing-script"});
    err.finish();
    ASSERT_FALSE(no_script);
    EXPECT_EQ(no_script.error().code, 2);
    // One record in total: it belongs to this second run, as the failed start left none.
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(WorkerFixture, RecordWriteFailureWinsOverTheExitCode) {
    // A regular file stands where the data folder should be, so the runs folder can't be created
    // below it. The worker itself exits with 3, which would give CommandFailed; the Io kind shows
    // that the write error is the one returned.
    write_file(engine.dir / "blocked", "a file where the data folder should be");
    ScopedEnv data("VELMORA_DATA_DIR", (engine.dir / "blocked").string());
    CaptureFd err(2);
    auto failed = pybridge::run_worker(engine.layout, {"exit3"});
    err.finish();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, core::ErrorKind::Io);
}

TEST_F(WorkerFixture, RecordsOfOneSecondAreAllKept) {
    auto spec = pybridge::find_worker(engine.layout, {"chatty"});
    ASSERT_TRUE(spec);
    pybridge::WorkerRun run;
    // 1000.7 rounds to 1001, so both records want the same name and the second gets "-2" instead
    // of overwriting the first. NaN has no JSON form and is written as null, as is the exit code
    // that was never set.
    run.started_at = 1000.7;
    run.finished_at = std::nan("");
    auto first = pybridge::write_worker_run_record(engine.layout, *spec, {"chatty"}, run);
    auto second = pybridge::write_worker_run_record(engine.layout, *spec, {"chatty"}, run);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), fmt::format("1001-{}.json", ::getpid()));
    EXPECT_EQ(second->filename(), fmt::format("1001-{}-2.json", ::getpid()));
    const auto record = *core::read_json_checked(*first);
    EXPECT_TRUE(record["finished_at"].is_null());
    EXPECT_TRUE(record["exit_code"].is_null());
}

TEST(WorkerRunsDir, CheckoutKeepsRecordsAtItsRoot) {
    TempDir dir;
    ScopedEnv data("VELMORA_DATA_DIR", (dir / "data").string());
    const config::ProjectLayout layout{dir / "engine", dir / "py", dir / "engine"};
    EXPECT_EQ(pybridge::worker_runs_dir(layout), dir / "data" / ".pybridge-runs");
    // The marker file turns the root into a checkout even when empty, and from then on
    // VELMORA_DATA_DIR no longer decides where records go.
    write_file(dir / "engine" / "CMakeLists.txt", "");
    EXPECT_EQ(pybridge::worker_runs_dir(layout), dir / "engine" / ".pybridge-runs");
}

TEST(ShippedWorkers, ShotDetectorFindsTheCuts) {
    // The shipped files in a fresh engine root; the interpreter is chosen the default way.
    EngineRoot engine;
    // This root has no runtime interpreter either, so the choice falls to PATH.
    ScopedEnv python("VELMORA_PYTHON_BIN", std::nullopt);
    const fs::path source = VELMORA_SOURCE_DIR;
    fs::copy(source / "python", engine.layout.root / "python", fs::copy_options::recursive);
    fs::copy_file(source / "runtime" / "python-root" / "pellix.py", engine.layout.python_root / "pellix.py");

    const auto clip = engine.dir / "cuts.mp4";
    // Three plain colours of 2 seconds each at 25 frames per second give a 6-second clip with hard
    // cuts at 2 and 4 seconds.
    media::Argv gen{"ffmpeg", "-v", "error", "-y"};
    for (const char* colour : {"red", "blue", "green"})
        gen.insert(gen.end(), {"-f", "lavfi", "-i", fmt::format("color=c={}:s=320x240:r=25:d=2", colour)});
    gen.insert(gen.end(), {"-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-c:v", "libx264",
                           "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
    ASSERT_TRUE(media::run_command_quiet(gen, std::chrono::seconds(120)));

    // The "compare" folder isn't created here, so the run has to make it.
    const auto out = engine.dir / "compare" / "pyscenedetect_shots.json";
    CaptureFd stdout_capture(1);
    auto ok = pybridge::run_worker(engine.layout, {"detect-shots-pyscenedetect", clip.string(), "--output", out.string(),
                                                   "--duration-seconds", "6.000"});
    const auto printed = stdout_capture.finish();
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_NE(printed.find("3 shots written"), std::string::npos) << printed;
    auto shots = media::read_shots(out);
    ASSERT_TRUE(shots) << shots.error().display();
    ASSERT_EQ(shots->size(), 3u);
    // The tolerance of 0.04 is one frame at 25 frames per second. The last end is compared
    // exactly, with the same 6 seconds that were passed as --duration-seconds.
    EXPECT_NEAR((*shots)[0].end, 2.0, 0.04);
    EXPECT_NEAR((*shots)[1].end, 4.0, 0.04);
    EXPECT_EQ((*shots)[2].end, 6.0);
    EXPECT_EQ((*shots)[0].id, "shot_0001");

    // A legacy command answers with a clear refusal and a non-zero exit.
    CaptureFd err(2);
    auto legacy = pybridge::run_worker(engine.layout, {"process", clip.string()});
    const auto said = err.finish();
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error().code, 2);
    EXPECT_NE(said.find("legacy Python pipeline"), std::string::npos) << said;
}

// `kill -TERM <engine>` while a worker runs: the engine exits 130 and the worker is gone too.
TEST_F(WorkerFixture, WorkerEndsWithATerminatedEngine) {
    const fs::path pid_file = engine.layout.root / "worker.pid";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit so that no destructor runs in it; a normal exit from the test
    // would delete the temporary directory the parent still uses. The codes tell failures apart:
    // 98 means the watch didn't start, 97 that run_worker returned instead of the process being
    // ended. The watch must be running before the worker starts.
    if (pid == 0) {
        if (!core::start_interrupt_watch()) ::_exit(98);
        (void)pybridge::run_worker(engine.layout, {"sleeper", pid_file.string()});
        ::_exit(97);
    }
    // Waits up to 3000 x 10 ms = 30 seconds for the worker to report its pid; the signal must not
    // be sent before there is a worker to end.
    for (int i = 0; i < 3000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t worker = static_cast<pid_t>(std::stol(*core::read_text_file(pid_file)));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 130 is 128 + 2, the shell's convention for SIGINT, and is expected here although the signal
    // sent is SIGTERM.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    std::string state = "?";
    // The worker is a child of the forked engine, not of this process, so waitpid can't be used on
    // it; its state is polled in /proc for about 200 x 25 ms = 5 seconds.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
        std::string line;
        // The state letter follows the process name, which stands in parentheses and may itself
        // contain spaces or ")", hence the search for the last one. In "1234 (python3) S 1" the
        // offset of 2 skips ") " and yields "S". An empty state means the process is gone, and "Z"
        // that it has ended but hasn't been reaped.
        state = std::getline(stat, line) ? line.substr(line.rfind(')') + 2, 1) : "";
        if (state.empty() || state == "Z") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(state.empty() || state == "Z") << "worker " << worker << " still running";
    // Keeps a failing test from leaving the worker asleep for the rest of its 300 seconds.
    if (!state.empty() && state != "Z") ::kill(worker, SIGKILL);
}
