/*
 * Pins the text, exit code and output stream that the command parser chooses for help requests and
 * usage errors. Each test passes an argument vector, program name first, to `parse_cli_args`
 * through one helper, which expects the parse to end in a `CliExit` rather than a parsed command.
 * The tests read the text and the stream choice from that returned value instead of capturing
 * output. Whole pages are compared byte for byte, so a renamed option, a new command or a shifted
 * column fails here until the expected text is changed with it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/cli/program/command_tree.hpp"

using namespace velmora::cli;

namespace {

// `EXPECT_FALSE` records a failure but lets the function go on, so an unexpected successful parse
// must still return something. The empty `CliExit` covers that case, since `error()` may only be
// read when there is no value.
CliExit exit_of(std::vector<std::string> argv) {
    auto got = parse_cli_args(argv);
    EXPECT_FALSE(got.has_value());
    return got ? CliExit{} : got.error();
}

// The raw string starts right after the opening parenthesis, so the page has no leading blank
// line, and it ends with one newline after the last option. Commands are listed in this fixed
// order, and only `help` carries a description, so adding or moving a command means editing this
// list too.
const std::string kTopHelp = R"(Velmora migration CLI

Usage: velmora <COMMAND>

Commands:
  login
  register
  process
  process-legacy
  process-native
  transcribe
  transcribe-legacy
  transcribe-native
  annotate
  annotate-legacy
  annotate-native
  generate
  generate-legacy
  script
  script-legacy
  script-native
  refine
  refine-legacy
  refine-native
  refine-native-apply
  roster-carry
  sync-refined-speakers
  episodes
  episodes-legacy
  episodes-native
  concat-episodes
  name-characters
  name-characters-legacy
  person-probe
  identity-fusion
  identity-fusion-legacy
  speaker-resolve
  scene-state
  backfill-speakers
  backfill-speakers-legacy
  backfill-native
  restore-speakers
  refine-unresolved
  refine-unresolved-legacy
  apply-unresolved-review
  apply-unresolved-review-legacy
  ab-test-layer1
  ab-test-layer1-legacy
  compare-transcribe
  compare-transcribe-legacy
  compare-shots
  parity-audit
  status
  doctor
  ui
  usage
  usage-account-legacy
  history
  record-run
  estimate-cost
  probe-media
  extract-audio
  fallback-shots
  detect-shots
  extract-keyframes
  align-data
  transcript-health
  breakdown-csv
  analysis
  cleanup
  cleanup-legacy
  cleanup-locks
  validate-annotations
  validate-script
  apply-character-map
  progress
  help                            Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
)";

}  // namespace

// Asking for help is a success: code 0 on stdout for all three spellings. Running with no command
// gives the same page but counts as misuse, hence code 2 on stderr.
TEST(HelpText, TopLevelExactly) {
    // Only the first list names its type. The element type of the braced range is deduced from it,
    // and the shorter lists then convert to that type.
    for (const auto& argv : {std::vector<std::string>{"velmora", "help"}, {"velmora", "--help"}, {"velmora", "-h"}}) {
        const auto e = exit_of(argv);
        EXPECT_EQ(e.text, kTopHelp);
        EXPECT_EQ(e.code, 0);
        EXPECT_FALSE(e.to_stderr);
    }
    const auto none = exit_of({"velmora"});
    EXPECT_EQ(none.text, kTopHelp);
    EXPECT_EQ(none.code, 2);
    EXPECT_TRUE(none.to_stderr);
}

// Each page must read the same through `help <sub>` and `<sub> --help`. The rows cover different
// shapes: defaults, required options, optional and repeated positionals, and a page with nothing
// but `--help`.
TEST(HelpText, SubcommandPagesExactly) {
    struct Case {
        std::string sub;
        std::string text;
    };
    // The description column sits two spaces after the longest option on the page. For `doctor`,
    // `--no-check-api` ends at column 20, so descriptions start after 22 characters. Required
    // options are spelled out in the usage line: `register` has only those and therefore shows no
    // `[OPTIONS]`, while `refine-native-apply` shows both.
    const Case cases[] = {
        {"doctor",
         "Usage: velmora doctor [OPTIONS]\n"
         "\n"
         "Options:\n"
         "      --check-api     [default: true]\n"
         "      --no-check-api\n"
         "  -h, --help          Print help\n"},
        {"process",
         "Usage: velmora process [OPTIONS] <VIDEO>\n"
         "\n"
         "Arguments:\n"
         "  <VIDEO>\n"
         "\n"
         "Options:\n"
         "      --skip-layer1\n"
         "      --skip-layer2\n"
         "      --skip-script\n"
         "      --skip-analysis\n"
         "      --skip-csv\n"
         "      --skip-refine\n"
         "      --skip-backfill\n"
         "      --skip-episodes\n"
         "  -n, --episode-count <EPISODE_COUNT>\n"
         "      --output-root <OUTPUT_ROOT>\n"
         "      --characters <path>                              开跑前提供人物表（JSON，格式见 docs/characters.md）\n"
         "      --product-output\n"
         "      --expected-hold-credits <EXPECTED_HOLD_CREDITS>\n"
         "      --gateway-job-id <GATEWAY_JOB_ID>\n"
         "      --gateway-hold-id <GATEWAY_HOLD_ID>\n"
         "      --gateway-job-claim-id <GATEWAY_JOB_CLAIM_ID>\n"
         "      --force\n"
         "      --fresh\n"
         "      --native-layer0\n"
         "      --legacy-layer0\n"
         "  -h, --help                                           Print help\n"},
        {"person-probe",
         "Usage: velmora person-probe [ARGS]...\n"
         "\n"
         "Arguments:\n"
         "  [ARGS]...\n"
         "\n"
         "Options:\n"
         "  -h, --help  Print help\n"},
        {"register",
         "Usage: velmora register --email <EMAIL> --invite-code <INVITE_CODE>\n"
         "\n"
         "Options:\n"
         "      --email <EMAIL>\n"
         "      --invite-code <INVITE_CODE>\n"
         "  -h, --help                       Print help\n"},
        {"usage",
         "Usage: velmora usage [OPTIONS] [WORK_DIR]\n"
         "\n"
         "Arguments:\n"
         "  [WORK_DIR]\n"
         "\n"
         "Options:\n"
         "      --account\n"
         "      --start-time <START_TIME>\n"
         "      --end-time <END_TIME>\n"
         "      --project-id <PROJECT_IDS>\n"
         "  -h, --help                      Print help\n"},
        {"name-characters",
         "Usage: velmora name-characters [OPTIONS] <WORK_DIR>\n"
         "\n"
         "Arguments:\n"
         "  <WORK_DIR>\n"
         "\n"
         "Options:\n"
         "      --out <OUT_PATH>\n"
         "      --max-candidates <MAX_CANDIDATES>              [default: 30]\n"
         "      --images-per-candidate <IMAGES_PER_CANDIDATE>  [default: 1]\n"
         "      --transcript-chars <TRANSCRIPT_CHARS>          [default: 3000]\n"
         "      --candidate-batch-size <CANDIDATE_BATCH_SIZE>  [default: 8]\n"
         "  -h, --help                                         Print help\n"},
        {"refine-native-apply",
         "Usage: velmora refine-native-apply [OPTIONS] --corrections <CORRECTIONS> <WORK_DIR>\n"
         "\n"
         "Arguments:\n"
         "  <WORK_DIR>\n"
         "\n"
         "Options:\n"
         "      --script <SCRIPT>\n"
         "      --corrections <CORRECTIONS>\n"
         "      --output <OUTPUT>\n"
         "  -h, --help                       Print help\n"},
        {"ui",
         "Usage: velmora ui\n"
         "\n"
         "Options:\n"
         "  -h, --help  Print help\n"},
        {"help",
         "Print this message or the help of the given subcommand(s)\n"
         "\n"
         "Usage: velmora help [COMMAND]\n"
         "\n"
         "Arguments:\n"
         "  [COMMAND]  Print help for the subcommand(s)\n"},
    };
    for (const auto& c : cases) {
        const auto via_help = exit_of({"velmora", "help", c.sub});
        EXPECT_EQ(via_help.text, c.text) << c.sub;
        EXPECT_EQ(via_help.code, 0);
        // The page of `help` itself is compared only through `help help`; it has no options
        // section, unlike the other pages.
        if (c.sub != "help") {
            EXPECT_EQ(exit_of({"velmora", c.sub, "--help"}).text, c.text) << c.sub;
        }
    }
}

TEST(HelpText, UsageErrorLayoutAndProgramName) {
    // The name in the usage line is the last path component of the first argument, so
    // `/opt/velmora/bin/pellix` becomes `pellix`. It is not a fixed product name.
    EXPECT_EQ(exit_of({"/opt/velmora/bin/pellix", "status"}).text,
              "error: the following required arguments were not provided:\n"
              "  <WORK_DIR>\n"
              "\n"
              "Usage: pellix status <WORK_DIR>\n"
              "\n"
              "For more information, try '--help'.\n");
    // With an unknown command there is no subcommand to describe, so the usage line falls back to
    // the top-level form.
    EXPECT_EQ(exit_of({"velmora_native", "nope"}).text,
              "error: unrecognized subcommand 'nope'\n"
              "\n"
              "Usage: velmora_native <COMMAND>\n"
              "\n"
              "For more information, try '--help'.\n");
    // Only the folders are cut off; the `.exe` ending stays.
    EXPECT_NE(exit_of({"C:/tools/velmora.exe", "help", "ui"}).text.find("Usage: velmora.exe ui\n"), std::string::npos);
    // An empty first argument leaves no name to show, and `velmora-cli` takes its place.
    EXPECT_NE(exit_of({"", "help", "ui"}).text.find("Usage: velmora-cli ui\n"), std::string::npos);
    // The value is shown as given, the option by its long name.
    EXPECT_NE(exit_of({"velmora", "process", "v", "-n", "-1"})
                  .text.find("error: a value is required for '--episode-count <EPISODE_COUNT>' but none was supplied\n"),
              std::string::npos);
}
