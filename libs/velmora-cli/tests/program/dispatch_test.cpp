/*
 * Checks how run_cli turns a list of words into an exit status and stderr text, without doing any
 * real work. The `run` helper installs a recording callback as the handler, so a test sees the
 * status, the captured stderr and the parsed command, if one got that far. Together the tests pin
 * the order parse, then gateway-only gate, then handler, and the way the handler's Status ends up
 * as a status and one error line. The mapping from error to status and the I/O error builder are
 * also called directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmora/cli/program/dispatch.hpp"

using namespace velmora;
using namespace velmora::cli;
using core::VelmoraError;

namespace {

// Compared with the whole of stderr, newline included, so one extra line of output beside the
// refusal fails the gate test.
constexpr std::string_view kRefusal = "error: Gateway-only 发行版不允许使用本机 Provider/Legacy Python 路径\n";

struct Run {
    int code = 0;
    std::string err;
    // Stays empty when run_cli returns without calling the handler, which is how the tests tell a
    // parse error or a refusal from a command that ran.
    std::optional<CliCommand> dispatched;
};

// run_cli with a handler stand-in that records what reached it and answers `outcome`.
Run run(std::vector<std::string> words, bool gateway_only = true, core::Status outcome = {}) {
    Run r;
    CliOptions options;
    options.build.gateway_only_release = gateway_only;
    options.dispatch = [&](CliCommand c) {
        r.dispatched = std::move(c);
        return outcome;
    };
    // The parser expects the program name as the first word. `words` is a copy, so the gate test
    // can pass the same table row twice without the name piling up.
    words.insert(words.begin(), "velmora");
    ::testing::internal::CaptureStderr();
    // Must sit between the two capture calls: GoogleTest allows one stderr capture at a time, so
    // `run` cannot be nested or called while another capture is open.
    r.code = run_cli(words, options);
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

}  // namespace

TEST(Dispatch, ExitCodeForError) {
    struct Case {
        VelmoraError error;
        int code;
    };
    // Status 2 needs both a plain message error and the exact lower-case text "pipeline locked"
    // anywhere in it. The same words in an I/O path, a JSON path or a layout error still give 1. A
    // failed command passes on its own status, so 3 stays 3 and 137 stays 137, while a missing
    // status or 0 becomes 1.
    const Case cases[] = {
        {VelmoraError::message("pipeline locked by pid 4242 for /v/a.mp4"), 2},
        {VelmoraError::message("stage failed: pipeline locked"), 2},
        {VelmoraError::message("PIPELINE LOCKED by pid 1"), 1},
        {VelmoraError::io_error("/w/pipeline locked/x.json", core::IoKind::NotFound, "No such file"), 1},
        {VelmoraError::json_error("/w/pipeline locked.json", "bad"), 1},
        {VelmoraError::invalid_layout("pipeline locked"), 1},
        {VelmoraError::command_failed("ffmpeg -i a.mp4", 3), 3},
        {VelmoraError::command_failed("python3 worker.py", 137), 137},
        {VelmoraError::command_failed("python3 worker.py", std::nullopt), 1},
        // A failure never exits as a success.
        {VelmoraError::command_failed("python3 worker.py", 0), 1},
        {VelmoraError::message("anything else"), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_code_for_error(c.error), c.code) << c.error.display();
}

TEST(Dispatch, GatewayOnlyGate) {
    struct Case {
        std::vector<std::string> words;
        bool refused;
    };
    // Each row has to parse, because a malformed line would end with 2 before the gate is asked.
    // The rows show that the gate is no search for the word "legacy": `ui` and
    // `compare-transcribe` are refused without it, while `generate w --legacy` passes. Flags count
    // too: `usage w` passes and `usage w --account` does not.
    const Case cases[] = {
        {{"process-legacy", "v.mp4"}, true},
        {{"transcribe-legacy", "v.mp4"}, true},
        {{"annotate-legacy"}, true},
        {{"generate-legacy", "w"}, true},
        {{"script-legacy", "anything", "--at", "all"}, true},
        {{"refine-legacy"}, true},
        {{"episodes-legacy", "w"}, true},
        {{"name-characters-legacy", "w"}, true},
        {{"identity-fusion-legacy"}, true},
        {{"backfill-speakers-legacy"}, true},
        {{"refine-unresolved-legacy"}, true},
        {{"apply-unresolved-review-legacy"}, true},
        {{"ab-test-layer1-legacy"}, true},
        {{"compare-transcribe", "w"}, true},
        {{"compare-transcribe-legacy"}, true},
        {{"ui"}, true},
        {{"usage-account-legacy"}, true},
        {{"cleanup-legacy", "--apply"}, true},
        {{"process", "v.mp4", "--legacy-layer0"}, true},
        {{"process-native", "v.mp4", "--native-layer0", "--legacy-layer0"}, true},
        {{"usage", "w", "--account"}, true},
        {{"usage", "--account"}, true},
        {{"process", "v.mp4"}, false},
        {{"process-native", "v.mp4", "--native-layer0"}, false},
        {{"usage", "w"}, false},
        {{"usage"}, false},
        {{"person-probe", "--video", "x"}, false},
        {{"generate", "w", "--legacy"}, false},
        {{"ab-test-layer1", "w"}, false},
        {{"compare-shots", "v.mp4"}, false},
        {{"cleanup"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front());
        const auto gated = run(c.words);
        if (c.refused) {
            EXPECT_EQ(gated.code, 1);
            EXPECT_EQ(gated.err, kRefusal);
            EXPECT_FALSE(gated.dispatched);
        } else {
            EXPECT_EQ(gated.code, 0);
            EXPECT_EQ(gated.err, "");
            EXPECT_TRUE(gated.dispatched);
        }
        // A build that is not gateway-only hands every one of them to its handler.
        const auto open = run(c.words, false);
        EXPECT_EQ(open.code, 0);
        EXPECT_TRUE(open.dispatched);
    }
}

TEST(Dispatch, ParseComesBeforeTheGate) {
    // Each line names a command or flag that the gate refuses, but is also malformed.
    // `process-legacy` alone, for instance, lacks the video that lets it parse in the gate table.
    // Status 2 with usage text, and no refusal text, proves that the parser answered first.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"process-legacy", "--bogus"},
             {"process-legacy"},
             {"compare-transcribe"},
             {"usage", "--account", "--start-time", "x"},
             {"transcribe-legacy", "v.mp4", "--ffmpeg", "f"},
             {"ui", "extra"},
         }) {
        const auto r = run(words);
        EXPECT_EQ(r.code, 2) << words.front();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
        EXPECT_EQ(r.err.find("Gateway-only"), std::string::npos);
        EXPECT_NE(r.err.find("\nUsage: velmora "), std::string::npos);
        EXPECT_FALSE(r.dispatched);
    }
}

TEST(Dispatch, HandlerOutcomeBecomesOneErrorLineAndStatus) {
    struct Case {
        core::Status outcome;
        int code;
        std::string err;
    };
    // An empty Status is success and must print nothing. The other rows tie the status to the
    // printed line: the ffmpeg failure exits with 3 and also shows that number as "Some(3)".
    const Case cases[] = {
        {{}, 0, ""},
        {core::fail_message("pipeline locked by pid 7 for a.mp4"), 2, "error: pipeline locked by pid 7 for a.mp4\n"},
        {core::fail(VelmoraError::command_failed("ffmpeg -i a.mp4", 3)), 3,
         "error: command failed: ffmpeg -i a.mp4 exited with Some(3)\n"},
        {core::fail(VelmoraError::io_error("/w/out.json", core::IoKind::PermissionDenied, "Permission denied")), 1,
         "error: I/O error at /w/out.json: Permission denied\n"},
    };
    for (const auto& c : cases) {
        const auto r = run({"status", "w"}, true, c.outcome);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        // Stops the test here because the next line dereferences the optional, which is undefined
        // when it is empty.
        ASSERT_TRUE(r.dispatched);
        EXPECT_TRUE(*r.dispatched == (CliCommand{Subcommand::Status, WorkDirArgs{"w"}}));
    }
}

TEST(Dispatch, ErrorLineHidesSecrets) {
    const auto r = run({"status", "w"}, true,
                       core::fail_message("gateway said 401 for OPENAI_API_KEY=sk-proj-abcDEF_123-xyz"));
    EXPECT_EQ(r.code, 1);
    // Only the absence of the key's value is checked, not what replaces it. The variable name must
    // survive, so the reader still learns which credential was rejected.
    EXPECT_EQ(r.err.find("sk-proj-abcDEF_123-xyz"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("error: gateway said 401 for OPENAI_API_KEY=", 0), 0u) << r.err;
}

TEST(Dispatch, IoErrorBuilderKeepsThePath) {
    const auto e = cli_io_error(std::make_error_code(std::errc::no_such_file_or_directory), "/w/a b.json");
    EXPECT_EQ(e.kind, core::ErrorKind::Io);
    EXPECT_TRUE(e.is_not_found());
    EXPECT_EQ(e.path, "/w/a b.json");
    // The text after the path comes from the system and differs between platforms, so only the
    // prefix is compared.
    EXPECT_EQ(e.display().rfind("I/O error at /w/a b.json: ", 0), 0u);
}
