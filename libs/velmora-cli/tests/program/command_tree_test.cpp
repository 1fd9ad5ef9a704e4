/*
 * Checks how a command line becomes a typed record, or a text with an exit status. Most tests are
 * tables: each row's words get a program name in front, go through parse_cli_args, and the result
 * is compared with a whole expected record or with a fragment of the error text. The tests on the
 * command table itself pin its order, because a Subcommand's numeric value doubles as its index
 * there and several tests pick commands by index. The last two tests go round the parser and hand
 * the conversion match sets built by hand, to reach its own guards.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmora/cli/program/command_tree.hpp"

using namespace velmora::cli;
using S = Subcommand;

namespace {

using Words = std::vector<std::string>;

// One row of a table. `expected` decides how the row is judged: when it is set, `code` and
// `fragment` are not looked at; when it is empty, the line must fail with that status and print
// that fragment on stderr.
struct ParseCase {
    Words words;                          // after the program name
    std::optional<CliCommand> expected;   // the record, when the line parses
    int code = 0;                         // else the exit status
    std::string fragment;                 // and words of the text printed
};

// The 0 and the empty fragment only fill the row, since check() does not read them for a line that
// parses.
ParseCase ok(Words w, S sub, CommandArgs args) { return {std::move(w), CliCommand{sub, std::move(args)}, 0, ""}; }
// The status is fixed at 2, the one for a wrong command line. Help and version requests also yield
// no record but exit with 0 on stdout, so they can't be written as rows and are checked by hand in
// TopLevelLines.
ParseCase err(Words w, std::string fragment) { return {std::move(w), std::nullopt, 2, std::move(fragment)}; }

// Puts `prog` where argv[0] belongs, so that the first of `words` is read as the subcommand. The
// name shows up in usage text: the process-legacy row with --bogus expects "Usage: velmora
// process-legacy", while the version text uses the tree's own name, velmora-cli.
std::expected<CliCommand, CliExit> parse(const Words& words, std::string prog = "velmora") {
    Words argv{std::move(prog)};
    argv.insert(argv.end(), words.begin(), words.end());
    return parse_cli_args(argv);
}

// Runs the rows in order. A failed ASSERT returns from this function only: the later rows of the
// table are skipped, but the test that called it goes on with its next statement.
void check(const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) {
        std::string line;
        // The brackets keep empty words and words with spaces apart in a failure message:
        // {"status", ""} reads as "[status] [] ".
        for (const auto& w : c.words) line += "[" + w + "] ";
        SCOPED_TRACE(line);
        const auto got = parse(c.words);
        if (c.expected) {
            // Has to be an ASSERT: the lines below read the record, which is not there when the
            // parse failed. The printed error text tells why the line was refused.
            ASSERT_TRUE(got.has_value()) << got.error().text;
            // Compared by name first, so that a wrong subcommand is readable in the output. The
            // comparison of the whole record below reports just true or false, and a wrong field
            // then has to be found from the traced line.
            EXPECT_EQ(subcommand_name(got->sub), subcommand_name(c.expected->sub));
            EXPECT_TRUE(*got == *c.expected);
        } else {
            // error() may be read only when there is no value, so a line that parses against
            // expectation has to stop the table here.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().code, c.code);
            EXPECT_TRUE(got.error().to_stderr);
            // A substring match, so a fragment may leave out the usage text around it. Where a row
            // must also prove that nothing more was listed, its fragment runs on through the blank
            // line that ends the list.
            EXPECT_NE(got.error().text.find(c.fragment), std::string::npos) << got.error().text;
        }
    }
}

// Ends with the line break and the two-space indent of the first missing argument, so a row
// appends that argument directly. Further arguments each need their own "\n  " in front, as in the
// process row that gives a job id alone.
const std::string kRequiredMissing = "the following required arguments were not provided:\n  ";

}  // namespace

// Pins the size and order of the command table. Adding, removing or moving a subcommand shifts the
// indexes used here and in the last two tests, so those numbers have to be changed along with it.
TEST(CommandTree, SeventyOneSubcommandsInTableOrder) {
    const auto& tree = cli_tree();
    EXPECT_EQ(tree.name, "velmora-cli");
    EXPECT_EQ(tree.version, "0.4.26");
    // Asserted before anything is indexed, so a shorter table stops the test here. The loop runs
    // to kSubcommandCount, which therefore has to agree with the 71 entries.
    ASSERT_EQ(tree.subcommands.size(), 71u);
    for (int i = 0; i < kSubcommandCount; ++i) {
        // The cast is valid because the enumerators count up from 0 in table order. The name is
        // then looked up both ways; if two subcommands shared a name, the lookup could return just
        // one of them and the other's round trip would fail.
        const auto sub = static_cast<Subcommand>(i);
        EXPECT_EQ(tree.subcommands[i].name, subcommand_name(sub));
        EXPECT_EQ(subcommand_by_name(subcommand_name(sub)), sub);
    }
    // Literal names at the start, at index 43 and at the end. The loop compares the table with the
    // enum, so it would still pass if both were reordered together; these lines would not.
    EXPECT_EQ(tree.subcommands.front().name, "login");
    EXPECT_EQ(tree.subcommands[43].name, "compare-transcribe");
    EXPECT_EQ(tree.subcommands.back().name, "progress");
    // Every argument id is a member of the record's group, in declaration order.
    EXPECT_EQ(tree.subcommands[2].group, "ProcessArgs");
    // 21 is the number of fields that the rows of ProcessRecord set between them: the video, the
    // episode count, the output root, eight skip switches, the character file, five more switches,
    // the expected credits and three gateway ids.
    EXPECT_EQ(tree.subcommands[2].args.size(), 21u);
    EXPECT_EQ(tree.subcommands[28].group, "ForwardArgs");
}

// Covers the words before and around a subcommand. Names match in full and by case, so neither
// "Doctor" nor "doc" is taken for doctor. The version switches belong to the top level and are
// refused after a subcommand, and `help` takes at most one name, which has to exist.
TEST(CommandTree, TopLevelLines) {
    check({
        err({"--bogus"}, "error: unexpected argument '--bogus' found"),
        err({"Doctor"}, "error: unrecognized subcommand 'Doctor'"),
        err({"doc"}, "unrecognized subcommand 'doc'"),
        err({"status", "--version"}, "unexpected argument '--version' found"),
        err({"status", "-V"}, "unexpected argument '-V' found"),
        err({"help", "nope"}, "unrecognized subcommand 'nope'"),
        err({"help", "status", "extra"}, "unexpected argument 'extra' found"),
        err({"ui", "extra"}, "unexpected argument 'extra' found"),
        ok({"ui"}, S::Ui, std::monostate{}),
    });
    // Both spellings print the tree's name and version followed by one line break. The text is
    // compared whole, so a new version number has to be changed here as well as in the table test.
    for (const Words& w : {Words{"--version"}, Words{"-V"}}) {
        const auto got = parse(w);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "velmora-cli 0.4.26\n");
        EXPECT_EQ(got.error().code, 0);
        EXPECT_FALSE(got.error().to_stderr);
    }
    // Each of these asks for help and so ends without a record, yet with status 0 and on stdout.
    // For person-probe this holds because --help is its first word; after another word it is
    // passed on, as the next test shows.
    for (const Words& w : {Words{"help", "doctor"}, Words{"doctor", "--help"}, Words{"doctor", "-h"},
                           Words{"process", "-h"}, Words{"status", "x", "--help"}, Words{"help"}, Words{"-h"},
                           Words{"help", "help"}, Words{"person-probe", "--help"}}) {
        const auto got = parse(w);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, 0) << w[0];
        EXPECT_FALSE(got.error().to_stderr);
    }
    // A line with no words prints the same text as `help`, but as a failure: status 2 and stderr
    // instead of 0 and stdout.
    const auto none = parse({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, 2);
    EXPECT_TRUE(none.error().to_stderr);
    EXPECT_EQ(none.error().text, parse({"help"}).error().text);
}

// Two simple record shapes. A forwarding command keeps its words as they came, options and bytes
// that are not UTF-8 included, and checks none of them. A work folder command takes exactly one
// value and refuses any option it does not define.
TEST(CommandTree, ForwardAndWorkDirRecords) {
    // For the work folder, a lone "-" is a value, while "-x" is read as an option and refused.
    // After "--" a word that starts with a dash is a value too, so "-- -weird" gives "-weird". An
    // empty word counts as no value, and the byte 0xff is kept, since a path need not be UTF-8.
    check({
        ok({"person-probe", "--video", "clip.mp4", "-k", "3"}, S::PersonProbe,
           ForwardArgs{{"--video", "clip.mp4", "-k", "3"}}),
        ok({"person-probe"}, S::PersonProbe, ForwardArgs{}),
        ok({"person-probe", "a", "--help", "-h"}, S::PersonProbe, ForwardArgs{{"a", "--help", "-h"}}),
        ok({"person-probe", "\xff\xfe"}, S::PersonProbe, ForwardArgs{{"\xff\xfe"}}),
        ok({"cleanup-legacy", "--root", "x"}, S::CleanupLegacy, ForwardArgs{{"--root", "x"}}),
        ok({"status", "w"}, S::Status, WorkDirArgs{"w"}),
        ok({"status", "\xff"}, S::Status, WorkDirArgs{"\xff"}),
        ok({"status", "--", "-weird"}, S::Status, WorkDirArgs{"-weird"}),
        ok({"status", "-"}, S::Status, WorkDirArgs{"-"}),
        err({"status"}, kRequiredMissing + "<WORK_DIR>"),
        err({"status", ""}, "a value is required for '<WORK_DIR>' but none was supplied"),
        err({"status", "a", "b"}, "unexpected argument 'b' found"),
        err({"status", "-x"}, "unexpected argument '-x' found"),
        ok({"name-characters-legacy", "w"}, S::NameCharactersLegacy, WorkDirArgs{"w"}),
        err({"roster-carry", "w", "--dry-run"}, "unexpected argument '--dry-run' found"),
        ok({"scene-state", "w"}, S::SceneState, WorkDirArgs{"w"}),
        ok({"progress", "w"}, S::Progress, WorkDirArgs{"w"}),
    });
}

// These values are text, not paths, and two rules differ from the work folder's. Bytes that are
// not UTF-8 are refused, and an empty invite code is accepted as given, so it satisfies the
// requirement. An option that takes one value may appear once; a second --email is an error and
// does not replace the first.
TEST(CommandTree, AccountRecords) {
    check({
        ok({"login"}, S::Login, LoginArgs{}),
        ok({"login", "--email", "a@b.c", "--token=t"}, S::Login, LoginArgs{"a@b.c", "t"}),
        err({"login", "--email", "\xff"}, "invalid UTF-8"),
        err({"register", "--email", "a@b.c"}, kRequiredMissing + "--invite-code <INVITE_CODE>"),
        ok({"register", "--email", "a@b.c", "--invite-code", ""}, S::Register, RegisterArgs{"a@b.c", ""}),
        err({"register", "--email", "a", "--email", "b", "--invite-code", "c"},
            "the argument '--email <EMAIL>' cannot be used multiple times"),
    });
}

// The three process commands fill the same record. Fields that a row does not name keep the
// record's defaults, so a parse that sets one of them by mistake also fails the comparison.
// Designated initializers have to follow the order in which the record declares its fields.
TEST(CommandTree, ProcessRecord) {
    const std::string desktop_usage = "process [OPTIONS] <VIDEO>";
    // The three gateway ids go together: giving one makes the others required, and the message
    // lists just those absent. An id given as empty still counts as given. A negative number needs
    // the "=" form: "--expected-hold-credits=-5" gives -5, but a separate "-5" is read as an
    // option, which leaves the value missing. -n and --episode-count are one option, so using both
    // is a repeat. 4294967296 is 2^32, one more than 32 unsigned bits hold.
    check({
        ok({"process", "v.mp4"}, S::Process, ProcessArgs{.video = "v.mp4"}),
        ok({"process-native", "v.mp4", "-n", "3"}, S::ProcessNative, ProcessArgs{.video = "v.mp4", .episode_count = 3}),
        ok({"process", "v.mp4", "--episode-count", "3"}, S::Process, ProcessArgs{.video = "v.mp4", .episode_count = 3}),
        ok({"process", "v.mp4", "-n3"}, S::Process, ProcessArgs{.video = "v.mp4", .episode_count = 3}),
        ok({"process", "v.mp4", "--episode-count=0"}, S::Process, ProcessArgs{.video = "v.mp4", .episode_count = 0}),
        err({"process", "v.mp4", "--episode-count", "4294967296"}, "invalid value '4294967296' for '--episode-count <EPISODE_COUNT>'"),
        err({"process", "v.mp4", "--episode-count", "x"}, "invalid value 'x'"),
        err({"process", "v.mp4", "-n", "3", "--episode-count", "3"}, "cannot be used multiple times"),
        err({"process"}, kRequiredMissing + "<VIDEO>"),
        err({"process", "a.mp4", "b.mp4"}, "unexpected argument 'b.mp4' found"),
        err({"process", "v.mp4", "--gateway-job-id", "J"},
            kRequiredMissing + "--gateway-hold-id <GATEWAY_HOLD_ID>\n  --gateway-job-claim-id <GATEWAY_JOB_CLAIM_ID>"),
        err({"process", "v.mp4", "--gateway-job-id", "J", "--gateway-hold-id", "H"},
            kRequiredMissing + "--gateway-job-claim-id <GATEWAY_JOB_CLAIM_ID>\n\n"),
        err({"process", "v.mp4", "--gateway-hold-id", "H", "--gateway-job-claim-id", "C"},
            kRequiredMissing + "--gateway-job-id <GATEWAY_JOB_ID>\n\n"),
        ok({"process", "v.mp4", "--gateway-job-id", "J", "--gateway-hold-id", "H", "--gateway-job-claim-id", "C"},
           S::Process, ProcessArgs{.video = "v.mp4", .gateway_job_id = "J", .gateway_hold_id = "H", .gateway_job_claim_id = "C"}),
        ok({"process", "v.mp4", "--expected-hold-credits=-5"}, S::Process, ProcessArgs{.video = "v.mp4", .expected_hold_credits = -5}),
        ok({"process", "v.mp4", "--expected-hold-credits", "0"}, S::Process, ProcessArgs{.video = "v.mp4", .expected_hold_credits = 0}),
        err({"process", "v.mp4", "--expected-hold-credits", "-5"},
            "a value is required for '--expected-hold-credits <EXPECTED_HOLD_CREDITS>' but none was supplied"),
        err({"process", "v.mp4", "--force", "--force"}, "the argument '--force' cannot be used multiple times"),
        err({"process", "v.mp4", "--force=yes"}, "unexpected value 'yes' for '--force' found"),
        err({"process", "v.mp4", "--output-root="}, "a value is required for '--output-root <OUTPUT_ROOT>'"),
        err({"process", "v.mp4", "--output-root"}, "a value is required for '--output-root <OUTPUT_ROOT>'"),
        ok({"process", "v.mp4", "--output-root", "-"}, S::Process, ProcessArgs{.video = "v.mp4", .output_root = "-"}),
        ok({"process", "v.mp4", "--gateway-job-id=", "--gateway-hold-id=", "--gateway-job-claim-id="}, S::Process,
           ProcessArgs{.video = "v.mp4", .gateway_job_id = "", .gateway_hold_id = "", .gateway_job_claim_id = ""}),
        ok({"process-legacy", "v.mp4", "--skip-layer1", "--skip-layer2", "--skip-script", "--skip-analysis",
            "--skip-csv", "--skip-refine", "--skip-backfill", "--skip-episodes", "--product-output", "--force",
            "--fresh", "--native-layer0", "--legacy-layer0"},
           S::ProcessLegacy,
           ProcessArgs{.video = "v.mp4", .skip_layer1 = true, .skip_layer2 = true, .skip_script = true,
                       .skip_analysis = true, .skip_csv = true, .skip_refine = true, .skip_backfill = true,
                       .skip_episodes = true, .product_output = true, .force = true, .fresh = true,
                       .native_layer0 = true, .legacy_layer0 = true}),
        err({"process-legacy", "--bogus"}, "unexpected argument '--bogus' found\n\nUsage: velmora process-legacy [OPTIONS] <VIDEO>"),
        // The desktop's exact line.
        ok({"process", "/videos/剧集 1.mp4", "--output-root", "/out", "--product-output", "--expected-hold-credits",
            "12", "--characters", "/tmp/chars.json", "--gateway-job-id", "job-1", "--gateway-hold-id", "hold-1",
            "--gateway-job-claim-id", "claim-1"},
           S::Process,
           ProcessArgs{.video = "/videos/剧集 1.mp4", .output_root = "/out", .characters = "/tmp/chars.json",
                       .product_output = true, .expected_hold_credits = 12, .gateway_job_id = "job-1",
                       .gateway_hold_id = "hold-1", .gateway_job_claim_id = "claim-1"}),
    });
}

// The commands that run one stage. Variants of a stage may take different options: --ffmpeg is
// known to transcribe-native but refused by transcribe and transcribe-legacy. The legacy forms of
// annotate and script forward their words, so "--at all" lands in the list unparsed.
TEST(CommandTree, StageRecords) {
    // 18446744073709551615 is 2^64 - 1, the largest chunk size that fits, and one more is "too
    // large". A leading plus is allowed, so "+2" gives episode 2. Zero passes for chunk sizes and
    // widths, so the code that uses them has to deal with it. 0.3 and 3e-1 give the same double,
    // which is why an exact comparison works.
    check({
        ok({"transcribe", "v.mp4", "--output-root", "o"}, S::Transcribe, TranscribeArgs{"v.mp4", "o"}),
        ok({"transcribe-legacy", "v.mp4"}, S::TranscribeLegacy, TranscribeArgs{"v.mp4", std::nullopt}),
        err({"transcribe", "v.mp4", "--ffmpeg", "f.exe"}, "unexpected argument '--ffmpeg' found"),
        err({"transcribe-legacy", "v.mp4", "--ffmpeg", "f"}, "unexpected argument '--ffmpeg' found"),
        ok({"transcribe-native", "v.mp4", "--scene-threshold", "0.3"}, S::TranscribeNative,
           TranscribeNativeArgs{.video = "v.mp4", .scene_threshold = 0.3}),
        ok({"transcribe-native", "v.mp4", "--scene-threshold", "3e-1", "--ffmpeg", "/f", "--ffprobe", "/p",
            "--duration-seconds", "12.5", "--skip-keyframes", "--max-width", "0"},
           S::TranscribeNative,
           TranscribeNativeArgs{.video = "v.mp4", .ffmpeg = "/f", .ffprobe = "/p", .duration_seconds = 12.5,
                                .scene_threshold = 0.3, .skip_keyframes = true, .max_width = 0}),
        err({"transcribe-native", "v.mp4", "--max-width=-1"}, "invalid value '-1' for '--max-width <MAX_WIDTH>'"),
        ok({"annotate", "w", "--characters", "t.json"}, S::Annotate, AnnotateArgs{"w", "t.json"}),
        ok({"annotate-native", "w"}, S::AnnotateNative, AnnotateArgs{"w", std::nullopt}),
        ok({"annotate-legacy", "anything", "--at", "all"}, S::AnnotateLegacy, ForwardArgs{{"anything", "--at", "all"}}),
        ok({"generate", "w", "--skip-script", "--skip-csv", "--legacy"}, S::Generate,
           GenerateArgs{.work_dir = "w", .skip_script = true, .skip_csv = true, .legacy = true}),
        ok({"generate", "w", "--skip-analysis", "--native-script"}, S::Generate,
           GenerateArgs{.work_dir = "w", .skip_analysis = true, .native_script = true}),
        ok({"script", "w", "--shots-per-chunk", "0"}, S::Script, ScriptNativeArgs{.work_dir = "w", .shots_per_chunk = 0}),
        ok({"script-native", "w", "--episode", "+2", "--output", "x.md", "--dialogues-per-chunk", "18446744073709551615"},
           S::ScriptNative,
           ScriptNativeArgs{.work_dir = "w", .episode = 2, .output = "x.md", .dialogues_per_chunk = 18446744073709551615ull}),
        err({"script", "w", "--shots-per-chunk=-1"}, "invalid value '-1' for '--shots-per-chunk <SHOTS_PER_CHUNK>'"),
        err({"script", "w", "--dialogues-per-chunk", "18446744073709551616"}, "number too large"),
        ok({"refine", "w", "--script", "s.md", "--output", "r.md"}, S::Refine, RefineNativeArgs{"w", "s.md", "r.md"}),
        ok({"refine-native", "w"}, S::RefineNative, RefineNativeArgs{"w", std::nullopt, std::nullopt}),
        ok({"script-legacy", "anything", "--at", "all"}, S::ScriptLegacy, ForwardArgs{{"anything", "--at", "all"}}),
    });
}

// Option names and field names are not always the same. Here the episode count is set by -n or
// --episodes, and process's --episode-count is refused; out_path is set by --out, not --out-path.
// The four limits of name-characters (30, 1, 3000 and 8) are filled in by the parser when the line
// leaves them out.
TEST(CommandTree, EpisodeCharacterSpeakerRecords) {
    // The scene list is stored exactly as typed: " S01, ,S02 " keeps its spaces and its empty
    // entry, so splitting and trimming are left to the reader of the record. An empty --scenes= is
    // kept as well, but an empty value for a number reaches the integer parser and fails there.
    check({
        ok({"episodes", "d", "-n", "3"}, S::Episodes, EpisodesArgs{.work_dir = "d", .episode_count = 3}),
        ok({"episodes", "d", "--episodes", "3"}, S::Episodes, EpisodesArgs{.work_dir = "d", .episode_count = 3}),
        ok({"episodes", "d", "-n", "0", "--auto", "--offsets", "x.json", "--script", "s.md", "--dry-run"}, S::Episodes,
           EpisodesArgs{.work_dir = "d", .offsets = "x.json", .script = "s.md", .dry_run = true, .auto_ = true,
                        .episode_count = 0}),
        err({"episodes", "d", "--episode-count", "3"}, "unexpected argument '--episode-count' found"),
        err({"episodes", "d", "-n", "4294967296"}, "invalid value '4294967296' for '--episodes <EPISODE_COUNT>'"),
        err({"episodes", "d", "-n", "x"}, "invalid value 'x'"),
        err({"episodes"}, kRequiredMissing + "<WORK_DIR>"),
        err({"episodes", "a", "b"}, "unexpected argument 'b' found"),
        ok({"episodes-native", "d", "--dry-run"}, S::EpisodesNative, EpisodesNativeArgs{.work_dir = "d", .dry_run = true}),
        err({"episodes-native", "d", "--auto"}, "unexpected argument '--auto' found"),
        ok({"concat-episodes", "eps", "--out", "m.mp4"}, S::ConcatEpisodes, ConcatEpisodesArgs{"eps", "m.mp4"}),
        err({"concat-episodes"}, kRequiredMissing + "<EPISODES_DIR>"),
        err({"concat-episodes", "eps", "--output", "m.mp4"}, "unexpected argument '--output' found"),
        ok({"name-characters", "d"}, S::NameCharacters,
           NameCharactersArgs{.work_dir = "d", .max_candidates = 30, .images_per_candidate = 1,
                              .transcript_chars = 3000, .candidate_batch_size = 8}),
        ok({"name-characters", "d", "--out", "x.json", "--max-candidates", "+5", "--candidate-batch-size", "0"},
           S::NameCharacters,
           NameCharactersArgs{.work_dir = "d", .out_path = "x.json", .max_candidates = 5, .images_per_candidate = 1,
                              .transcript_chars = 3000, .candidate_batch_size = 0}),
        err({"name-characters", "d", "--max-candidates=-5"}, "invalid value '-5'"),
        err({"name-characters", "d", "--images-per-candidate="}, "cannot parse integer from empty string"),
        err({"name-characters", "d", "--transcript-chars", "1.5"}, "invalid digit"),
        err({"name-characters", "d", "--out-path", "x.json"}, "unexpected argument '--out-path' found"),
        ok({"identity-fusion", "d", "--out", "r.json", "--apply"}, S::IdentityFusion, IdentityFusionArgs{"d", "r.json", true}),
        err({"identity-fusion", "d", "--out-path", "r.json"}, "unexpected argument '--out-path' found"),
        ok({"backfill-native", "d", "--scenes", " S01, ,S02 "}, S::BackfillNative,
           BackfillNativeArgs{.work_dir = "d", .scenes = " S01, ,S02 "}),
        ok({"backfill-speakers", "d", "--scenes=", "--dry-run", "--no-apply"}, S::BackfillSpeakers,
           BackfillNativeArgs{.work_dir = "d", .dry_run = true, .scenes = "", .no_apply = true}),
        ok({"speaker-resolve", "d"}, S::SpeakerResolve, WorkDirArgs{"d"}),
        ok({"sync-refined-speakers", "d"}, S::SyncRefinedSpeakers, WorkDirArgs{"d"}),
    });
}

// An option can be required just like a positional: refine-native-apply needs both its folder and
// --corrections, and names whichever is absent. apply-unresolved-review shares the confidence
// option with refine-unresolved but none of the switches that hold back writing.
TEST(CommandTree, ReviewRecords) {
    // The confidence is 0.6 when not given. It is parsed as a number with no range check, so -0.5
    // passes in the "=" form and ends up in the record.
    check({
        err({"refine-native-apply", "d"}, kRequiredMissing + "--corrections <CORRECTIONS>"),
        err({"refine-native-apply", "--corrections", "c.json"}, kRequiredMissing + "<WORK_DIR>"),
        ok({"refine-native-apply", "d", "--corrections", "c.json"}, S::RefineNativeApply,
           RefineNativeApplyArgs{.work_dir = "d", .corrections = "c.json"}),
        ok({"restore-speakers", "d", "--backup", "b.json"}, S::RestoreSpeakers, RestoreSpeakersArgs{"d", "b.json"}),
        ok({"refine-unresolved", "d"}, S::RefineUnresolved, RefineUnresolvedArgs{.work_dir = "d", .min_confidence = 0.6}),
        ok({"refine-unresolved", "d", "--dry-run", "--no-apply", "--min-confidence", "0.85"}, S::RefineUnresolved,
           RefineUnresolvedArgs{.work_dir = "d", .dry_run = true, .no_apply = true, .min_confidence = 0.85}),
        ok({"apply-unresolved-review", "d"}, S::ApplyUnresolvedReview, ApplyUnresolvedReviewArgs{"d", 0.6}),
        ok({"apply-unresolved-review", "d", "--min-confidence", "1e-1"}, S::ApplyUnresolvedReview,
           ApplyUnresolvedReviewArgs{"d", 0.1}),
        ok({"apply-unresolved-review", "d", "--min-confidence=-0.5"}, S::ApplyUnresolvedReview,
           ApplyUnresolvedReviewArgs{"d", -0.5}),
        err({"refine-unresolved", "d", "--min-confidence", "abc"}, "invalid value 'abc' for '--min-confidence <MIN_CONFIDENCE>'"),
        err({"refine-unresolved", "d", "--min-confidence="}, "cannot parse float from empty string"),
        err({"apply-unresolved-review", "d", "--dry-run"}, "unexpected argument '--dry-run' found"),
        err({"apply-unresolved-review", "d", "--no-apply"}, "unexpected argument '--no-apply' found"),
        err({"apply-unresolved-review", "d", "--script", "s"}, "unexpected argument '--script' found"),
        ok({"refine-unresolved-legacy", "--x"}, S::RefineUnresolvedLegacy, ForwardArgs{{"--x"}}),
    });
}

// Defaults come from the parser, and a given value replaces them even when it is empty or zero:
// --models "" clears the default list, and a budget of 0 is stored as 0. The provider is neither
// checked nor changed in case, so "OpenAI" stays as typed beside the default "gemini".
TEST(CommandTree, EvaluationRecords) {
    // parity-audit takes two folders in a fixed order, the native one first, and with a single
    // folder it is the second that is reported missing. Its last row lists the fields by position:
    // the two folders, --out, --markdown, --recall-min, --strict-counts.
    check({
        ok({"ab-test-layer1", "d"}, S::AbTestLayer1,
           AbTestLayer1Args{.work_dir = "d", .models = "gpt-4o-mini,gpt-5-mini", .batches = 10}),
        ok({"ab-test-layer1", "d", "--budget-cny", "0", "--run-id", "r1", "--models", ""}, S::AbTestLayer1,
           AbTestLayer1Args{.work_dir = "d", .models = "", .batches = 10, .budget_cny = 0.0, .run_id = "r1"}),
        err({"ab-test-layer1", "d", "--batches", "1.5"}, "invalid value '1.5'"),
        ok({"compare-transcribe", "d"}, S::CompareTranscribe,
           CompareTranscribeArgs{.work_dir = "d", .chunks = 2, .provider = "gemini"}),
        ok({"compare-transcribe", "d", "--provider", "OpenAI", "--mock", "--output-json", "r.json"},
           S::CompareTranscribe,
           CompareTranscribeArgs{.work_dir = "d", .chunks = 2, .provider = "OpenAI", .output_json = "r.json", .mock = true}),
        err({"compare-transcribe", "d", "--chunks=-1"}, "invalid value '-1'"),
        ok({"compare-shots", "v.mp4"}, S::CompareShots, CompareShotsArgs{.video = "v.mp4", .tolerance_seconds = 0.75}),
        ok({"compare-shots", "v.mp4", "--tolerance-seconds", "1e-1"}, S::CompareShots,
           CompareShotsArgs{.video = "v.mp4", .tolerance_seconds = 0.1}),
        err({"parity-audit", "a"}, kRequiredMissing + "<PYTHON_WORK_DIR>"),
        ok({"parity-audit", "a", "b"}, S::ParityAudit, ParityAuditArgs{.native_work_dir = "a", .python_work_dir = "b"}),
        ok({"parity-audit", "a", "b", "--strict-counts", "--recall-min", "0.9", "--out", "o.json", "--markdown", "m.md"},
           S::ParityAudit,
           ParityAuditArgs{"a", "b", "o.json", "m.md", 0.9, true}),
        ok({"compare-transcribe-legacy"}, S::CompareTranscribeLegacy, ForwardArgs{}),
    });
}

// doctor's first field is true with or without --check-api, and --no-check-api sets the second
// field without clearing the first. The parser does not settle the two against each other, so
// whoever reads the record has to look at both.
TEST(CommandTree, DiagnosticsAccountingRecords) {
    // --project-id may be repeated and collects its values in order, unlike the options that are
    // refused when given twice. Times are signed, so -10 passes in the "=" form. The return code
    // is a signed 32-bit number: -2147483648 is accepted, while 2147483648 and -2147483649 lie one
    // step outside and get different messages, too large and too small.
    check({
        ok({"doctor"}, S::Doctor, DoctorArgs{true, false}),
        ok({"doctor", "--check-api"}, S::Doctor, DoctorArgs{true, false}),
        ok({"doctor", "--check-api", "--no-check-api"}, S::Doctor, DoctorArgs{true, true}),
        err({"doctor", "--check-api", "--check-api"}, "cannot be used multiple times"),
        ok({"usage"}, S::Usage, UsageArgs{}),
        ok({"usage", "d", "--project-id", "a", "--project-id", "b"}, S::Usage,
           UsageArgs{.work_dir = "d", .project_ids = {"a", "b"}}),
        ok({"usage", "--account", "--start-time=-10", "--end-time", "+20"}, S::Usage,
           UsageArgs{.account = true, .start_time = -10, .end_time = 20}),
        err({"usage", "--account", "--start-time", "x"}, "invalid value 'x' for '--start-time <START_TIME>'"),
        ok({"history"}, S::History, HistoryArgs{std::nullopt, 20}),
        ok({"history", "--limit", "0", "--runs-file", "r.json"}, S::History, HistoryArgs{"r.json", 0}),
        err({"history", "--limit=-1"}, "invalid value '-1'"),
        err({"history", "--limit", "1.5"}, "invalid value '1.5'"),
        ok({"record-run", "d"}, S::RecordRun, RecordRunArgs{.work_dir = "d", .status = "success"}),
        ok({"record-run", "d", "--status", "failed", "--returncode", "3", "--error", "boom", "--video", "v.mp4"},
           S::RecordRun,
           RecordRunArgs{.work_dir = "d", .video = "v.mp4", .status = "failed", .returncode = 3, .error = "boom"}),
        ok({"record-run", "d", "--returncode=-1"}, S::RecordRun,
           RecordRunArgs{.work_dir = "d", .status = "success", .returncode = -1}),
        ok({"record-run", "d", "--returncode=-2147483648"}, S::RecordRun,
           RecordRunArgs{.work_dir = "d", .status = "success", .returncode = -2147483648}),
        err({"record-run", "d", "--returncode=2147483648"}, "number too large to fit in target type"),
        err({"record-run", "d", "--returncode=-2147483649"}, "number too small to fit in target type"),
        err({"record-run"}, kRequiredMissing + "<WORK_DIR>"),
        ok({"estimate-cost", "v.mp4"}, S::EstimateCost, EstimateCostArgs{"v.mp4", "openai"}),
        err({"estimate-cost"}, kRequiredMissing + "<VIDEO>"),
        ok({"usage-account-legacy", "--x"}, S::UsageAccountLegacy, ForwardArgs{{"--x"}}),
    });
}

// The commands that work on one video. A row with just the video also checks that optional
// settings keep the record's defaults. A given --duration-seconds of 0 is stored as 0.
TEST(CommandTree, MediaToolRecords) {
    // The largest width is 4294967295, which is 2^32 - 1; one more is too large, and "+640" gives
    // 640. The two forms of a negative threshold show the dash rule again: "--threshold=-0.5" is
    // stored, but with a space the value counts as missing.
    check({
        ok({"detect-shots", "clip.mp4"}, S::DetectShots, DetectShotsArgs{.video = "clip.mp4"}),
        ok({"detect-shots", "clip.mp4", "--threshold", "0.5", "--duration-seconds", "12.5"}, S::DetectShots,
           DetectShotsArgs{.video = "clip.mp4", .duration_seconds = 12.5, .threshold = 0.5}),
        ok({"detect-shots", "clip.mp4", "--duration-seconds", "0", "--threshold=-0.5", "--ffmpeg", "/bin/ffmpeg"},
           S::DetectShots,
           DetectShotsArgs{.video = "clip.mp4", .duration_seconds = 0.0, .threshold = -0.5, .ffmpeg = "/bin/ffmpeg"}),
        err({"detect-shots", "clip.mp4", "--threshold", "-0.5"}, "a value is required for '--threshold <THRESHOLD>'"),
        err({"detect-shots", "clip.mp4", "--threshold", "x"}, "invalid float literal"),
        ok({"extract-keyframes", "clip.mp4", "--max-width", "4294967295"}, S::ExtractKeyframes,
           ExtractKeyframesArgs{.video = "clip.mp4", .max_width = 4294967295u}),
        ok({"extract-keyframes", "clip.mp4", "--max-width", "+640", "--shots", "s.json"}, S::ExtractKeyframes,
           ExtractKeyframesArgs{.video = "clip.mp4", .shots = "s.json", .max_width = 640}),
        err({"extract-keyframes", "clip.mp4", "--max-width", "4294967296"}, "number too large"),
        err({"extract-keyframes", "clip.mp4", "--max-width=-1"}, "invalid value '-1'"),
        ok({"fallback-shots", "clip.mp4", "--window-seconds", "0.5"}, S::FallbackShots,
           FallbackShotsArgs{.video = "clip.mp4", .window_seconds = 0.5}),
        ok({"align-data", "clip.mp4", "--output-root", "out", "--sentences", "s.json"}, S::AlignData,
           AlignDataArgs{.video = "clip.mp4", .output_root = "out", .sentences = "s.json"}),
        ok({"transcript-health", "clip.mp4"}, S::TranscriptHealth, TranscriptHealthArgs{.video = "clip.mp4"}),
        ok({"probe-media", "clip.mp4"}, S::ProbeMedia, VideoOnlyArgs{"clip.mp4"}),
        err({"probe-media"}, kRequiredMissing + "<VIDEO>"),
        err({"extract-audio", "clip.mp4", "--output-root", "a", "--output-root", "b"},
            "the argument '--output-root <OUTPUT_ROOT>' cannot be used multiple times"),
        err({"extract-audio", "clip.mp4", "--output-root="}, "a value is required for '--output-root <OUTPUT_ROOT>'"),
        ok({"extract-audio", "clip.mp4"}, S::ExtractAudio, ExtractAudioArgs{"clip.mp4", std::nullopt}),
    });
}

// CleanupArgs is filled by position: root, all caches, caches, apply, age in days. The three
// switches in the middle have one type, so swapping two of them would still compile; the rows with
// --caches alone and with --all-caches --apply tell them apart.
TEST(CommandTree, HousekeepingRecords) {
    // An age of -1 fails in both forms for different reasons: after a space it is taken for an
    // option and the value is missing, while "=-1" reaches the number parser and is invalid there.
    // Without options, cleanup works from "." with 30 days, and --apply has to be given for its
    // switch to be set.
    check({
        ok({"cleanup"}, S::Cleanup, CleanupArgs{".", false, false, false, 30}),
        ok({"cleanup", "--caches", "--max-age-days", "0"}, S::Cleanup, CleanupArgs{".", false, true, false, 0}),
        ok({"cleanup", "--all-caches", "--max-age-days", "+7", "--apply", "--root", "/w"}, S::Cleanup,
           CleanupArgs{"/w", true, false, true, 7}),
        err({"cleanup", "--max-age-days", "-1"}, "a value is required for '--max-age-days <MAX_AGE_DAYS>'"),
        err({"cleanup", "--max-age-days=-1"}, "invalid value '-1'"),
        err({"cleanup", "--apply", "--apply"}, "the argument '--apply' cannot be used multiple times"),
        err({"cleanup", "--root="}, "a value is required for '--root <ROOT>'"),
        ok({"cleanup-locks"}, S::CleanupLocks, CleanupLocksArgs{".", false}),
        ok({"cleanup-locks", "--root", "r", "--apply"}, S::CleanupLocks, CleanupLocksArgs{"r", true}),
        ok({"breakdown-csv", "w"}, S::BreakdownCsv, WorkDirArgs{"w"}),
        ok({"analysis", "w"}, S::Analysis, WorkDirArgs{"w"}),
        err({"validate-annotations"}, kRequiredMissing + "<WORK_DIR>"),
        ok({"validate-annotations", "w", "--input", "i.json", "--output", "o.json"}, S::ValidateAnnotations,
           ValidateAnnotationsArgs{"w", "i.json", "o.json"}),
        ok({"validate-script", "w", "--recall-min", "0.8"}, S::ValidateScript, ValidateScriptArgs{"w", std::nullopt, 0.8}),
        err({"validate-script", "w", "--recall-min", "high"}, "invalid value 'high'"),
        ok({"apply-character-map", "W", "--dry-run", "--no-backup"}, S::ApplyCharacterMap,
           ApplyCharacterMapArgs{.work_dir = "W", .dry_run = true, .no_backup = true}),
        ok({"apply-character-map", "W", "--character-map", "m.json"}, S::ApplyCharacterMap,
           ApplyCharacterMapArgs{.work_dir = "W", .character_map = "m.json"}),
    });
}

TEST(CommandTree, ConversionNamesTheMissingField) {
    // The parser supplies every required value first; the conversion still guards its fields.
    const auto& tree = cli_tree();
    // A match set made by hand: the definition of one command and no values at all. The message
    // names the argument by its id, work_dir, not by the <WORK_DIR> spelling that the parser's own
    // errors use.
    const Matches empty_status(&tree.subcommands[47], {});
    const auto status = command_from_matches(empty_status);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "the following required argument was not provided: work_dir");
    // The email is supplied so that the invite code is the one thing lacking; with both absent,
    // the test could not tell which guard had answered.
    const Matches empty_register(&tree.subcommands[1], {{"email", {"a"}}});
    EXPECT_EQ(command_from_matches(empty_register).error(),
              "the following required argument was not provided: invite_code");
    // Holds values for the root and the age but for no switch. A switch absent from the matches is
    // an error here, not false: a line without --apply gives false because the parser puts that
    // value in.
    const Matches no_cleanup_flag(&tree.subcommands[64], {{"root", {"."}}, {"max_age_days", {"1"}}});
    EXPECT_EQ(command_from_matches(no_cleanup_flag).error(), "the following required argument was not provided: apply");
    // A null definition stands for a line without a subcommand. An empty command line does not
    // show this message, since the parser answers it with the help text first.
    const Matches no_subcommand(nullptr, {});
    EXPECT_EQ(command_from_matches(no_subcommand).error(), "a subcommand is required but one was not provided");
    // A definition outside the tree, with a name that no subcommand has. It is passed by address,
    // so it has to be declared before the matches and outlive them.
    CommandSpec stray{"stray", "", {}};
    const Matches unknown(&stray, {});
    EXPECT_EQ(command_from_matches(unknown).error(), "the subcommand 'stray' wasn't recognized");
}

// The suite name ends in DeathTest, which makes GoogleTest run it ahead of the other suites.
// Asking for an id that the command does not define ends the process; a defined id with no value
// is an ordinary error, as the test above shows with the same command.
TEST(CommandTreeDeathTest, AccessOutsideTheDefinitionStops) {
    const auto& tree = cli_tree();
    const Matches m(&tree.subcommands[47], {});
    // The statement runs in a child process, which has to die with this text on its stderr; the
    // test process itself goes on. The cast to void drops the result, which does not matter here.
    EXPECT_DEATH((void)m.values("video"), "Mismatch between definition and access of `video`");
}
