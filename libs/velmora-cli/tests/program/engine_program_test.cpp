// The built engine program, run as a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "velmora/cli/program/command_tree.hpp"

using namespace velmora::cli;
using velmora::cli::testing::Child;
using velmora::cli::testing::run_child;

namespace fs = std::filesystem;

namespace {

const std::string kEngine = VELMORA_ENGINE_PATH;

// `program` becomes the path to execute, which lets a test start the engine under another file
// name.
std::vector<std::string> engine(std::vector<std::string> words, const std::string& program = kEngine) {
    words.insert(words.begin(), program);
    return words;
}

// Gives the text the parser produces inside the test process. Help output also arrives through
// error(), so argv must be a line that does not parse into a command.
std::string in_process_text(std::vector<std::string> argv) { return parse_cli_args(argv).error().text; }

}  // namespace

// Requested text, such as help and version, goes to stdout with status 0, while usage errors go to
// stderr with status 2. Each check also requires the other stream to be empty.
TEST(EngineProgram, HelpVersionAndUsageErrors) {
    const auto none = run_child(engine({}));
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, in_process_text({"velmora"}));
    EXPECT_EQ(none.err.rfind("Velmora migration CLI\n\nUsage: velmora <COMMAND>\n", 0), 0u);

    const auto version = run_child(engine({"--version"}));
    EXPECT_EQ(version.code, 0);
    // The version is written out here, so raising it means changing this line as well.
    EXPECT_EQ(version.out, "velmora-cli 0.4.26\n");
    EXPECT_EQ(version.err, "");

    const auto help = run_child(engine({"help", "doctor"}));
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, in_process_text({"velmora", "help", "doctor"}));
    EXPECT_EQ(help.err, "");

    const auto bogus = run_child(engine({"process-legacy", "--bogus"}));
    EXPECT_EQ(bogus.code, 2);
    EXPECT_EQ(bogus.out, "");
    EXPECT_EQ(bogus.err.rfind("error: unexpected argument '--bogus' found\n", 0), 0u) << bogus.err;
}

// Holds only for an engine built with the gateway-only option on, since other builds hand this
// command to its handler.
TEST(EngineProgram, GateRefusalIsOneLineAndStatusOne) {
    const auto refused = run_child(engine({"process-legacy", "v.mp4"}));
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error: Gateway-only 发行版不允许使用本机 Provider/Legacy Python 路径\n");
}

TEST(EngineProgram, DesktopProcessLineParses) {
    const auto dir = fs::temp_directory_path() / ("velmora-cli-desktop-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The video is never created, so the run has to end in an error line. A status other than 2
    // and no usage text show that the error came after parsing.
    const auto r = run_child(engine({"process", (dir / "missing video.mp4").string(), "--output-root",
                                     (dir / "out").string(), "--product-output", "--expected-hold-credits", "12",
                                     "--characters", (dir / "chars.json").string(), "--gateway-job-id", "job-1",
                                     "--gateway-hold-id", "hold-1", "--gateway-job-claim-id", "claim-1"}));
    // Whatever the handler makes of a missing video, the line itself is accepted.
    EXPECT_NE(r.code, 2);
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    fs::remove_all(dir);
}

// The usage line must show the file name the program was started under, so both names have to
// exist beside the engine. `status` without its directory brings up that line, and `ui` shows that
// the gate applies under either name.
TEST(EngineProgram, OtherNamesShowThemselves) {
    const fs::path dir = fs::path(kEngine).parent_path();
    for (const std::string name : {"pellix", "velmora_native"}) {
        const auto r = run_child(engine({"status"}, (dir / name).string()));
        EXPECT_EQ(r.code, 2) << name;
        EXPECT_NE(r.err.find("\nUsage: " + name + " status <WORK_DIR>\n"), std::string::npos) << r.err;
        const auto refused = run_child(engine({"ui"}, (dir / name).string()));
        EXPECT_EQ(refused.code, 1);
    }
}

TEST(EngineOutput, LinesReachAPipeReaderAtOnce) {
    Child child({VELMORA_PRINT_PROBE_PATH});
    ASSERT_TRUE(child.started());
    const std::string first = "process-native work_dir: /tmp/w\n";
    // The probe is blocked on stdin: the line can only be here if it was flushed.
    EXPECT_EQ(child.read_stdout(first.size()), first);
    child.write_stdin("go\n");
    const auto r = child.finish();
    EXPECT_EQ(r.code, 0);
    // The first line was already taken by read_stdout, so the remaining output starts at batch 0
    // and must run through to batch 199.
    EXPECT_EQ(r.out.rfind("[layer1/native] batch 0\n", 0), 0u);
    EXPECT_TRUE(r.out.ends_with("[layer1/native] batch 199\n"));
    EXPECT_EQ(r.err, "alive\n");
}

TEST(EngineOutput, ClosedPipeDoesNotKillTheEngine) {
    Child child({VELMORA_PRINT_PROBE_PATH});
    ASSERT_TRUE(child.started());
    // Reading one byte first proves that the probe has started and printed. The pipe is then
    // closed before "go" is sent, so the later batches are written with no reader left.
    ASSERT_FALSE(child.read_stdout(1).empty());
    child.close_stdout();
    child.write_stdin("go\n");
    const auto r = child.finish();
    EXPECT_EQ(r.code, 0) << "128+13 means SIGPIPE ended it";
    // Reaching this stderr line shows that the probe carried on after its writes to stdout could
    // no longer be delivered.
    EXPECT_EQ(r.err, "alive\n");
}
