/*
 * Checks the parity audit, which compares a candidate work folder (native) with a reference one
 * (python), at two levels. The ParityAudit tests run the engine on two freshly written folders
 * with the same content, change one or both, and compare the exit code, the console text and the
 * JSON and Markdown reports. The remaining tests call the library functions directly to load a
 * side, find its script, count lines, check files and render the report. A missing file or failed
 * validation is expected as an error on the candidate side, but only as a warning on the reference
 * side.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/engine_fixture.hpp"
#include "velmora/cli/eval/parity_audit.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/work_folder.hpp"

using namespace velmora;
using namespace velmora::cli::testing;
using core::Json;

namespace {

// Compared whole against stdout, so an extra line fails the test too. A passing run without
// warnings prints no failed_checks, warning_checks, error or warning lines; FailedConsoleBlock
// shows where those go.
const std::string kOkOut =
    "parity audit: ok\n"
    "  gate=pass\n"
    "  required_files_ok=true validations_ok=true annotation_dialogues_match=true script_dialogues_match=true\n"
    "  errors=0 warnings=0\n";

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty: an empty string is found at
// each position, and the loop would keep inserting.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Turns a JSON array of strings into a vector, so that a failed comparison prints readable lists.
// An element that is not a string makes get throw.
std::vector<std::string> texts(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    return out;
}

// Reads, changes in memory and writes back. The file must already exist and parse, because the
// read result is dereferenced unchecked. The failed assertion of a write leaves only this helper,
// which must return void for that; the calling test goes on.
void edit_json(const fs::path& path, const std::function<void(Json&)>& edit) {
    Json doc = *core::read_json_checked(path);
    edit(doc);
    ASSERT_TRUE(core::atomic_write_json(path, doc));
}

// A work folder left with no spoken line anywhere: aligned rows, annotations and script.
void remove_every_line(const fs::path& work) {
    // Aligned rows keep their lines under "dialogues", annotations under "dialogue". Both are
    // emptied so that the annotations still agree with the rows they are validated against, and
    // the candidate has no error of its own.
    edit_json(work / "structured_data/aligned_data.json", [](Json& rows) {
        for (auto& row : rows) row["dialogues"] = Json::array();
    });
    edit_json(work / "shot_annotations.json", [](Json& rows) {
        for (auto& row : rows) row["dialogue"] = Json::array();
    });
    // A title and a scene heading remain, so the required script file still exists but yields no
    // dialogue.
    write_file(work / "drama+拉片.md", "# drama 拉片\n\n场1-1 日 内 客厅\n");
}

class ParityAudit : public EngineFixture {
protected:
    // Both sides start with the same content, so whatever a test finds in the report comes from
    // the change it made itself.
    void SetUp() override {
        EngineFixture::SetUp();
        native = testsupport::write_complete_work_folder(dir / "native");
        python = testsupport::write_complete_work_folder(dir / "python");
    }

    // The engine on the two folders with --out and --markdown; the report when one was written.
    ChildResult audit(std::vector<std::string> extra = {}) {
        std::vector<std::string> words = {"parity-audit", native.string(), python.string(), "--out", report_path().string(),
                                          "--markdown", markdown_path().string()};
        // Options of a single case go behind the fixed words, so the two folders stay the first
        // arguments after the command.
        words.insert(words.end(), extra.begin(), extra.end());
        return run(words);
    }
    fs::path report_path() const { return dir / "reports" / "parity.json"; }
    fs::path markdown_path() const { return dir / "reports" / "parity.md"; }
    // Reads the file again at each call, so it shows the latest run. A missing or unreadable
    // report gives a null Json; tests that run the engine twice delete the reports folder in
    // between to keep an old report from passing as the new one.
    Json report() const {
        auto doc = core::read_json_checked(report_path());
        return doc ? *doc : Json();
    }

    // The candidate and the reference, in the order the command takes them. Swapping them would
    // turn reference warnings into candidate errors.
    fs::path native, python;
};

// Built from the source folder given at compile time, so the golden files are found whatever
// folder the tests are started from.
fs::path audit_golden(const char* name) { return fs::path(VELMORA_SOURCE_DIR) / "libs/velmora-cli/tests/eval/golden" / name; }

}  // namespace

TEST_F(ParityAudit, IdenticalCopiesPass) {
    const auto r = audit();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kOkOut);
    EXPECT_EQ(r.err, "");
    // The temporary folder differs from run to run and its path appears in both reports. It is
    // replaced by a fixed mark before comparing, and the golden files hold that same mark.
    const std::string root = dir.path().string();
    EXPECT_EQ(replace_all(read_file(report_path()), root, "@ROOT@"), read_file(audit_golden("parity_pass.json")));
    const std::string markdown = read_file(markdown_path());
    EXPECT_EQ(replace_all(markdown, root, "@ROOT@"), read_file(audit_golden("parity_pass.md")));
    EXPECT_TRUE(markdown.ends_with("- script missing in python: `0`\n"));
    // Ties the position in the counts array to the artifact as well: keyframes is the seventh
    // entry. Two on each side gives difference 0 and status "same".
    EXPECT_EQ(report()["counts"][6], Json::parse(R"({"artifact": "keyframes", "native_count": 2, "python_count": 2,
                                                      "difference": 0, "status": "same"})"));

    // Without report options only the console lines.
    fs::remove_all(dir / "reports");
    // The same two folders without --out and --markdown: stdout must not change, and the reports
    // folder just deleted must not come back.
    const auto plain = run({"parity-audit", native.string(), python.string()});
    EXPECT_EQ(plain.out, kOkOut);
    EXPECT_FALSE(fs::exists(dir / "reports"));
}

// Each case changes a fresh pair of folders, runs the audit and compares the exit code with the
// gate status, check codes and message texts of the report. The lists are compared whole and in
// order, so a case also proves that nothing else was reported.
TEST_F(ParityAudit, MutationTable) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& native, const fs::path& python)> mutate;
        std::vector<std::string> extra;
        int code;
        const char* status;
        // Check codes as found under gate: failed_checks, warning_checks and reference_checks. The
        // last two lists are the full texts under errors and warnings.
        std::vector<std::string> failed, warning_codes, reference_codes, errors, warnings;
    };
    // One text for each of the ten required files, in the order the report lists them. The
    // comparison is by position, so the order here matters as much as the names.
    std::vector<std::string> reference_missing;
    for (const char* f : {"structured_data/sentences.json", "structured_data/shots.json",
                          "structured_data/aligned_data.json", "shot_annotations.json", "dialogue_resolved.json",
                          "analysis.md", "breakdown.csv", "structured_data/character_map.json", "usage.json",
                          "drama+拉片.md"})
        reference_missing.push_back(std::string("required reference file missing: ") + f);
    // The folder is created again after deletion because a reference folder that does not exist is
    // a read error and leaves no report to look at. An empty one gives a usable report with its
    // files missing.
    const auto empty_reference = [](const fs::path&, const fs::path& python) {
        fs::remove_all(python);
        fs::create_directories(python);
    };
    // An empty reference counts as 0 dialogue lines rather than as having no count, so 5 against 0
    // is reported as a difference. Shots, sentences and the other artifacts add no such text here.
    // The file warnings come first, then the counts.
    auto with_counts = reference_missing;
    with_counts.push_back("count differs for annotation_dialogues: native=Some(5) python=Some(0)");
    with_counts.push_back("count differs for script_dialogues: native=Some(5) python=Some(0)");

    // The exit code follows the candidate: reference_unusable alone still ends with 0. The case
    // with --recall-min 1.5 asks for more than a full recall of 1.0, so script validation fails on
    // both sides, as an error for native and a warning for python, while annotation validation is
    // not affected.
    const std::vector<Case> cases = {
        {"empty reference, candidate with lines", empty_reference, {}, 1, "fail",
         {"ANNOTATION_DIALOGUES_MISSING_IN_PYTHON", "SCRIPT_DIALOGUES_MISSING_IN_PYTHON"},
         {"REFERENCE_UNUSABLE", "COUNT_MISMATCH"},
         {"REFERENCE_REQUIRED_FILES_MISSING"},
         {"annotation dialogues missing in python: 5", "script dialogues missing in python: 5"},
         with_counts},
        {"empty reference, candidate without lines",
         [&](const fs::path& n, const fs::path& p) {
             // With no line in the candidate there is nothing the empty reference could lack. The
             // two dialogue errors of the case before vanish, both dialogue counts are 0, and only
             // the unusable reference remains.
             remove_every_line(n);
             empty_reference(n, p);
         },
         {}, 0, "reference_unusable", {}, {"REFERENCE_UNUSABLE"}, {"REFERENCE_REQUIRED_FILES_MISSING"}, {},
         reference_missing},
        {"two candidate files deleted",
         [](const fs::path& n, const fs::path&) {
             // The reference still has both files, so these are plain candidate errors, one per
             // file and a single check code for the two.
             fs::remove(n / "analysis.md");
             fs::remove(n / "usage.json");
         },
         {}, 1, "fail", {"REQUIRED_FILES_MISSING"}, {}, {},
         {"required candidate file missing: analysis.md", "required candidate file missing: usage.json"}, {}},
        {"one more shot",
         [](const fs::path& n, const fs::path&) {
             // Four shots against three is only a warning by default, and the gate still passes
             // with exit code 0.
             edit_json(n / "structured_data/shots.json", [](Json& shots) { shots.push_back(Json{{"id", "shot_0004"}}); });
         },
         {}, 0, "pass", {}, {"COUNT_MISMATCH"}, {}, {}, {"count differs for shots: native=Some(4) python=Some(3)"}},
        {"one more shot, strict counts",
         [](const fs::path& n, const fs::path&) {
             // The same change under --strict-counts: the identical text moves from warnings to
             // errors, the code becomes STRICT_COUNT_MISMATCH in place of COUNT_MISMATCH, and the
             // exit code turns to 1.
             edit_json(n / "structured_data/shots.json", [](Json& shots) { shots.push_back(Json{{"id", "shot_0004"}}); });
         },
         {"--strict-counts"}, 1, "fail", {"STRICT_COUNT_MISMATCH"}, {}, {},
         {"count differs for shots: native=Some(4) python=Some(3)"}, {}},
        {"one line repeated in the candidate",
         [](const fs::path& n, const fs::path&) {
             edit_json(n / "shot_annotations.json", [](Json& rows) {
                 // Lines are compared with their number of copies. The candidate now has this one
                 // twice and the reference once, so one copy is missing in python, and the totals
                 // are 6 against 5. A comparison of distinct texts would not notice. The script is
                 // left alone and still matches.
                 rows[1]["dialogue"].push_back(Json{{"dialogue_id", "d_shot_0002_001"}, {"speaker", "林晓"}, {"text", "我们走吧。"}});
             });
         },
         {}, 1, "fail", {"ANNOTATION_DIALOGUES_MISSING_IN_PYTHON"}, {"COUNT_MISMATCH"}, {},
         {"annotation dialogues missing in python: 1"},
         {"count differs for annotation_dialogues: native=Some(6) python=Some(5)"}},
        {"blanks and zero-width characters",
         [](const fs::path& n, const fs::path&) {
             // Outer blanks, a zero-width space and a byte order mark are dropped before texts are
             // compared, so neither the dialogue diff nor the candidate's own validation may
             // notice these edits.
             edit_json(n / "shot_annotations.json", [](Json& rows) {
                 rows[0]["dialogue"][0]["text"] = " 你回来了。\u200B ";
                 rows[2]["dialogue"][1]["text"] = "\uFEFF快点！";
             });
         },
         {}, 0, "pass", {}, {}, {}, {}, {}},
        // The script is checked even when neither side has one.
        {"neither side has a script",
         [](const fs::path& n, const fs::path& p) {
             // One missing file is reported twice, as an error for the candidate and as a warning
             // for the reference.
             fs::remove(n / "drama+拉片.md");
             fs::remove(p / "drama+拉片.md");
         },
         {}, 1, "fail", {"REQUIRED_FILES_MISSING"}, {"REFERENCE_UNUSABLE"}, {"REFERENCE_REQUIRED_FILES_MISSING"},
         {"required candidate file missing: drama+拉片.md"}, {"required reference file missing: drama+拉片.md"}},
        // Any other file neither side has is one such runs do not write: no check either way.
        {"neither side has analysis.md",
         [](const fs::path& n, const fs::path& p) {
             fs::remove(n / "analysis.md");
             fs::remove(p / "analysis.md");
         },
         {}, 0, "pass", {}, {}, {}, {}, {}},
        {"analysis.md on neither side, usage.json on one",
         [](const fs::path& n, const fs::path& p) {
             // analysis.md is absent on both sides and goes unmentioned. usage.json is there in
             // the candidate only, so it alone makes the reference unusable, and with no candidate
             // error the exit code stays 0.
             fs::remove(n / "analysis.md");
             fs::remove(p / "analysis.md");
             fs::remove(p / "usage.json");
         },
         {}, 0, "reference_unusable", {}, {"REFERENCE_UNUSABLE"}, {"REFERENCE_REQUIRED_FILES_MISSING"}, {},
         {"required reference file missing: usage.json"}},
        {"annotations without aligned rows",
         [](const fs::path& n, const fs::path&) { fs::remove(n / "structured_data/aligned_data.json"); },
         {}, 1, "fail", {"REQUIRED_FILES_MISSING"}, {}, {},
         {"required candidate file missing: structured_data/aligned_data.json"}, {}},
        {"recall minimum reaches only the script validations", [](const fs::path&, const fs::path&) {},
         {"--recall-min", "1.5"}, 1, "fail", {"NATIVE_SCRIPT_VALIDATION_FAILED"}, {"REFERENCE_UNUSABLE"},
         {"PYTHON_SCRIPT_VALIDATION_FAILED"}, {"native script validation failed"}, {"python script validation failed"}},
        {"reference annotation without visual_description",
         [](const fs::path&, const fs::path& p) {
             // Breaks the annotation schema on the reference side only. A failed validation there
             // is a warning that makes the reference unusable, not a failure of the candidate.
             edit_json(p / "shot_annotations.json", [](Json& rows) { rows[0].erase("visual_description"); });
         },
         {}, 0, "reference_unusable", {}, {"REFERENCE_UNUSABLE"}, {"PYTHON_ANNOTATION_VALIDATION_FAILED"}, {},
         {"python annotation validation failed"}},
    };
    for (const auto& c : cases) {
        // Cases delete and edit files in place, so both folders are built anew for each one. The
        // reports go as well: a run that wrote none would otherwise be judged by the report of the
        // case before.
        fs::remove_all(dir / "native");
        fs::remove_all(dir / "python");
        fs::remove_all(dir / "reports");
        native = testsupport::write_complete_work_folder(dir / "native");
        python = testsupport::write_complete_work_folder(dir / "python");
        c.mutate(native, python);
        const auto r = audit(c.extra);
        EXPECT_EQ(r.code, c.code) << c.label << "\n" << r.out << r.err;
        const Json doc = report();
        EXPECT_EQ(doc["gate"]["status"], c.status) << c.label;
        // "ok" means that the candidate has no failure, so it is also true with status
        // reference_unusable and agrees with the exit code in each case.
        EXPECT_EQ(doc["ok"], c.code == 0) << c.label;
        EXPECT_EQ(texts(doc["gate"]["failed_checks"]), c.failed) << c.label;
        EXPECT_EQ(texts(doc["gate"]["warning_checks"]), c.warning_codes) << c.label;
        EXPECT_EQ(texts(doc["gate"]["reference_checks"]), c.reference_codes) << c.label;
        EXPECT_EQ(texts(doc["errors"]), c.errors) << c.label;
        EXPECT_EQ(texts(doc["warnings"]), c.warnings) << c.label;
        if (c.code != 0) {
            EXPECT_TRUE(r.err.ends_with("error: parity audit failed\n")) << c.label << r.err;
        }
    }
}

// Fixes the order of the console block: the summary lines, then the check codes, then the error
// texts, then the warning texts. Two deleted files give two errors but one code, and the
// additional shot gives the single warning. Validations and dialogue matches stay true because
// neither change touches them.
TEST_F(ParityAudit, FailedConsoleBlock) {
    fs::remove(native / "analysis.md");
    fs::remove(native / "usage.json");
    edit_json(native / "structured_data/shots.json", [](Json& shots) { shots.push_back(Json{{"id", "shot_0004"}}); });
    const auto r = run({"parity-audit", native.string(), python.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "parity audit: failed\n"
              "  gate=fail\n"
              "  required_files_ok=false validations_ok=true annotation_dialogues_match=true script_dialogues_match=true\n"
              "  errors=2 warnings=1\n"
              "  failed_checks=REQUIRED_FILES_MISSING\n"
              "  warning_checks=COUNT_MISMATCH\n"
              "  error: required candidate file missing: analysis.md\n"
              "  error: required candidate file missing: usage.json\n"
              "  warning: count differs for shots: native=Some(4) python=Some(3)\n");
    EXPECT_EQ(r.err, "error: parity audit failed\n");
}

TEST_F(ParityAudit, ScriptRowsAndAbsentValidations) {
    fs::remove(native / "drama+拉片.md");
    fs::remove(python / "drama+拉片.md");
    audit();
    Json files = report()["files"];
    ASSERT_EQ(files.size(), 10u);
    // Index 9 makes the script the last of the ten rows. A file that neither side has still gets
    // its row, with null rather than 0 for both sizes.
    EXPECT_EQ(files[9], Json::parse(R"({"label": "script", "relative_path": "drama+拉片.md", "required": true,
        "native_exists": false, "python_exists": false, "native_size_bytes": null, "python_size_bytes": null})"));
    EXPECT_TRUE(report()["native_script_validation"].is_null());
    // The script counts against the file checks even when neither side has one.
    EXPECT_EQ(report()["summary"]["required_files_ok"], false);
    EXPECT_EQ(report()["gate"]["candidate_checks_passed"], false);

    // Only native is rebuilt, so python still has no script from the first half. The row label
    // checked further down depends on that.
    fs::remove_all(dir / "reports");
    native = testsupport::write_complete_work_folder(dir / "native");
    fs::remove(native / "structured_data/aligned_data.json");
    audit();
    // Annotations are validated against the aligned rows, so without these there is no result and
    // the report holds null. The next check shows that an absent result does not count as a failed
    // validation; the missing file is reported by the file checks instead.
    EXPECT_TRUE(report()["native_annotation_validation"].is_null());
    EXPECT_EQ(report()["summary"]["candidate_validations_ok"], true);
    // With a script on one side only, the label names that side. It is still a single row, so the
    // total stays at ten.
    EXPECT_EQ(report()["files"][9]["label"], "native script");
    EXPECT_EQ(report()["files"].size(), 10u);
}

// A folder or file that cannot be read ends the run with exit code 1 before any output: stdout
// stays empty and neither report is written, unlike a failed audit, which prints its block and
// writes both.
TEST_F(ParityAudit, ReadErrorsPrintAndWriteNothing) {
    struct Case {
        const char* label;
        std::function<void()> mutate;
        std::vector<std::string> words;
        std::string err_prefix;
    };
    // The words and prefixes are built before the loop replaces the native folder. They stay right
    // because it is rebuilt at the same path. In the second case both sides are unreadable, and
    // the message must name the candidate file. Only a prefix is compared, since the rest of the
    // message is the detail of the failure.
    const std::vector<Case> cases = {
        {"reference folder does not exist", [] {}, {"parity-audit", native.string(), (dir / "nowhere").string()},
         "error: I/O error at " + (dir / "nowhere").string() + ": "},
        {"candidate read error wins over a missing reference",
         [&] { write_file(native / "structured_data/aligned_data.json", "{\"a\": 1}"); },
         {"parity-audit", native.string(), (dir / "nowhere").string()},
         "error: JSON error at " + (native / "structured_data/aligned_data.json").string() + ": "},
        {"candidate script not UTF-8", [&] { write_file(native / "drama+拉片.md", "林晓：\xff\n"); },
         {"parity-audit", native.string(), python.string()},
         "error: I/O error at " + (native / "drama+拉片.md").string() + ": "},
    };
    for (const auto& c : cases) {
        // Only native is rebuilt, because no case changes the python folder.
        fs::remove_all(dir / "native");
        native = testsupport::write_complete_work_folder(dir / "native");
        c.mutate();
        auto words = c.words;
        words.insert(words.end(), {"--out", report_path().string(), "--markdown", markdown_path().string()});
        const auto r = run(words);
        EXPECT_EQ(r.code, 1) << c.label;
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << c.label << ": " << r.err;
        EXPECT_FALSE(fs::exists(report_path())) << c.label;
        EXPECT_FALSE(fs::exists(markdown_path())) << c.label;
    }
}

TEST_F(ParityAudit, BlockedReportWriteStopsBeforeMarkdown) {
    // A plain file stands where the parent folder of the report would have to be, so the JSON
    // report cannot be written. That must stop the run before the Markdown file, whose own path is
    // writable, and before the console block.
    write_file(dir / "blocker", "a file where the report folder should be");
    const auto r = run({"parity-audit", native.string(), python.string(), "--out", (dir / "blocker/parity.json").string(),
                        "--markdown", markdown_path().string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: I/O error at " + (dir / "blocker").string())) << r.err;
    EXPECT_FALSE(fs::exists(markdown_path()));
}

// The name is the folder name without one "_output" ending, plus "+拉片.md". A trailing slash is
// ignored and only one ending is removed, so out_output_output gives out_output. The folder
// "_output" leaves an empty stem. A path without a usable name, or with a name that is not UTF-8,
// falls back to "output".
TEST(ParitySide, DefaultScriptName) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"drama_output", "drama+拉片.md"}, {"drama", "drama+拉片.md"},       {"_output", "+拉片.md"},
        {"/x/drama_output/", "drama+拉片.md"}, {"/", "output+拉片.md"},     {"", "output+拉片.md"},
        {"a/\xff_output", "output+拉片.md"},   {"out_output_output", "out_output+拉片.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::parity_default_script_name(c.path), c.expected) << c.path;
}

TEST(ParitySide, DialogueMultisetAndDiff) {
    // The two spellings of 你好 become the same key once blanks and the zero-width space are gone,
    // hence count 2. The two entries made of nothing else are dropped instead of being counted as
    // an empty line.
    const auto lines = cli::build_dialogue_multiset({" 你好 ", "你好\u200B", "  ", "\u200B", "b", "a"});
    EXPECT_EQ(lines, (cli::DialogueMultiset{{"a", 1}, {"b", 1}, {"你好", 2}}));
    // Native has a once and b three times; python has a twice, b once and c once. Native lacks one
    // a and one c, python lacks two b. The totals add up missing copies, not distinct texts, so
    // both are 2 although python lacks only one text.
    const auto diff = cli::diff_dialogue_multisets({{"a", 1}, {"b", 3}}, {{"a", 2}, {"c", 1}, {"b", 1}});
    std::vector<std::string> missing_native, missing_python;
    // Written as text=native/python, so that one comparison covers the text, both counts and the
    // order of the entries.
    for (const auto& e : diff.missing_in_native) missing_native.push_back(e.text + "=" + std::to_string(e.native_count) + "/" + std::to_string(e.python_count));
    for (const auto& e : diff.missing_in_python) missing_python.push_back(e.text + "=" + std::to_string(e.native_count) + "/" + std::to_string(e.python_count));
    EXPECT_EQ(missing_native, (std::vector<std::string>{"a=1/2", "c=0/1"}));
    EXPECT_EQ(missing_python, (std::vector<std::string>{"b=3/1"}));
    EXPECT_EQ(diff.total_missing_in_native, 2u);
    EXPECT_EQ(diff.total_missing_in_python, 2u);
}

// Loads one side through the library without running the engine, which lets a test look at fields
// the console does not show.
class ParitySnapshot : public ::testing::Test {
protected:
    // The folder name matters: without its ending it gives drama+拉片.md, the default script name
    // that ScriptDiscovery relies on.
    fs::path work() const { return dir / "drama_output"; }
    // A failed load is recorded with its message and an empty side returned, so the test goes on
    // to its other checks instead of reading a value that is not there.
    cli::ParitySide load() {
        auto side = cli::load_parity_side(work());
        EXPECT_TRUE(side) << side.error().display();
        return side ? *side : cli::ParitySide{};
    }
    testsupport::TempDir dir;
};

TEST_F(ParitySnapshot, ScriptDiscovery) {
    struct Case {
        const char* label;
        std::vector<const char*> files;
        const char* expected;  // "" for none
    };
    // The default name wins even over a name that sorts before it. Without it the first fitting
    // name in byte order is taken, not the first one created: b is written before a here. The
    // change log would sort first because of its 0, but is refused, and the ending must match in
    // case.
    const Case cases[] = {
        {"default wins", {"a+拉片.md", "drama+拉片.md"}, "drama+拉片.md"},
        {"first in byte order, change log refused",
         {"b+拉片.md", "a+拉片.md", "0_精校变更记录+拉片.md", "other+拉片.MD"}, "a+拉片.md"},
        {"upper-case ending is no script", {"other+拉片.MD"}, ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(work());
        fs::create_directories(work());
        for (const char* f : c.files) write_file(work() / f, "林晓：你好。\n");
        const auto side = load();
        EXPECT_EQ(side.script_path ? side.script_path->filename().string() : "", c.expected) << c.label;
        EXPECT_EQ(cli::script_relative_path(side).value_or(""), c.expected) << c.label;
        if (side.script_path) {
            // The speaker and the colon are not part of the text that is counted.
            EXPECT_EQ(side.script_dialogues, (cli::DialogueMultiset{{"你好。", 1}})) << c.label;
        }
    }
    // A missing folder is no error: nothing found, nothing counted.
    const auto missing = cli::load_parity_side(dir / "nowhere");
    // The loader is lenient here, while the command reports an I/O error for a reference folder
    // that does not exist, as ReadErrorsPrintAndWriteNothing shows. Callers cannot rely on the
    // loader to find a mistyped path.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->script_path);
    EXPECT_FALSE(missing->keyframes_count);
    EXPECT_FALSE(missing->annotations);
}

TEST_F(ParitySnapshot, ShapesCountsAndKeyframes) {
    fs::create_directories(work() / "structured_data");
    // Valid JSON that is not an array gives no count and no error. For an array the count is its
    // length, and the elements need not be objects.
    write_file(work() / "structured_data/shots.json", "{\"shots\": []}");
    write_file(work() / "structured_data/sentences.json", "[1, 2]");
    auto side = load();
    EXPECT_FALSE(side.shots_count);
    EXPECT_EQ(side.sentences_count, 2u);
    EXPECT_FALSE(side.keyframes_count);

    fs::create_directories(work() / "structured_data/keyframes");
    // An existing but empty keyframes folder counts as 0, whereas a missing one had no count at
    // all just before. The report keeps these two apart.
    EXPECT_EQ(load().keyframes_count, 0u);
    // Only a final .jpg or .jpeg counts, in upper or lower case. The name .jpg is a hidden file
    // without an extension, and c.jpg.txt ends in .txt.
    for (const char* f : {"0001.JPG", "0002.jpeg", "0003.png", ".jpg", "a.", "b.JpEg", "c.jpg.txt"})
        write_file(work() / "structured_data/keyframes" / f, "x");
    // Entries are judged by name alone, so a folder with a fitting name raises the count as well.
    fs::create_directories(work() / "structured_data/keyframes/d.jpg");
    EXPECT_EQ(load().keyframes_count, 4u);  // 0001.JPG, 0002.jpeg, b.JpEg and the folder d.jpg

    // Aligned rows are stricter than shots: an object in place of the array is an error that fails
    // the whole load.
    write_file(work() / "structured_data/aligned_data.json", "{}");
    auto aligned = cli::load_parity_side(work());
    ASSERT_FALSE(aligned);
    EXPECT_TRUE(aligned.error().display().starts_with("JSON error at " + (work() / "structured_data/aligned_data.json").string()))
        << aligned.error().display();
}

TEST_F(ParitySnapshot, FileSizes) {
    // Sets up the odd kinds of path: a folder with the name of a file, a link to nothing and a
    // link to itself. A link to nothing counts as absent, but a link loop cannot be resolved and
    // is an error.
    fs::create_directories(work() / "analysis.md");
    fs::create_symlink(work() / "gone.json", work() / "usage.json");
    fs::create_symlink(work() / "loop.json", work() / "loop.json");
    write_file(work() / "breakdown.csv", std::string(2048, 'x'));
    // Only the work folder is set, which is enough for the file check. The same side is passed
    // twice, so reading the native half of the result suffices.
    cli::ParitySide side;
    side.work_dir = work();
    struct Case {
        const char* rel;
        bool exists;
        const char* size;  // "absent", a number, or "error"
    };
    // A path that leads through a missing folder, or through a plain file as in
    // breakdown.csv/inside, means the file is absent, not that reading failed.
    const Case cases[] = {
        {"breakdown.csv", true, "2048"},
        {"usage.json", false, "absent"},
        {"missing/deeper.json", false, "absent"},
        {"breakdown.csv/inside", false, "absent"},
        {"loop.json", false, "error"},
    };
    for (const auto& c : cases) {
        auto check = cli::check_parity_file({c.rel, "x", true}, side, side);
        if (std::string(c.size) == "error") {
            ASSERT_FALSE(check) << c.rel;
            EXPECT_TRUE(check.error().display().starts_with("I/O error at " + (work() / c.rel).string())) << c.rel;
            continue;
        }
        ASSERT_TRUE(check) << c.rel << ": " << check.error().display();
        EXPECT_EQ(check->native_exists, c.exists) << c.rel;
        EXPECT_EQ(check->native_size_bytes ? std::to_string(*check->native_size_bytes) : "absent", c.size) << c.rel;
    }
    // A folder in place of a file does not count as existing, yet it still gets a size. Code that
    // takes a size as proof of existence would be wrong here.
    auto folder = cli::check_parity_file({"analysis.md", "analysis", true}, side, side);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->native_exists);
    EXPECT_TRUE(folder->native_size_bytes.has_value());
}

TEST(ParityReport, MarkdownPieces) {
    // The size is ignored when the file is missing, and left out when it is not known.
    EXPECT_EQ(cli::file_status_text(false, 12), "missing");
    EXPECT_EQ(cli::file_status_text(true, 2048), "ok (2048 B)");
    EXPECT_EQ(cli::file_status_text(true, std::nullopt), "ok");

    cli::ParityReport r;
    r.gate.status = "fail";
    r.gate.failed_checks = {"REQUIRED_FILES_MISSING"};
    r.native_work_dir = "n";
    r.python_work_dir = "p";
    // Only the error count is set, and the warning count stays 0 although two warnings are added
    // below. The expected text shows `0`, which proves that the header prints the summary numbers
    // and not the lengths of the lists.
    r.summary.error_count = 1;
    r.files = {{"usage", "usage.json", true, true, false, 2048, std::nullopt}};
    // A side without a count is shown as a dash in the table and leaves the difference null in the
    // JSON, so that it cannot be mistaken for 0.
    r.counts = {{"shots", 3, std::nullopt, std::nullopt, "missing_one"}};
    r.errors = {"required candidate file missing: x"};
    r.warnings = {"w1", "w2"};
    EXPECT_EQ(cli::render_parity_markdown(r),
              "# Velmora Parity Audit\n\n"
              "- status: `failed`\n- gate: `fail`\n- native_work_dir: `n`\n- python_work_dir: `p`\n"
              "- errors: `1`\n- warnings: `0`\n\n"
              "## Gate\n\n- status: `fail`\n- failed_checks:\n  - `REQUIRED_FILES_MISSING`\n"
              "- warning_checks: `none`\n\n"
              "## Files\n\n| File | Required | Native | Python |\n|---|---:|---:|---:|\n"
              "| `usage.json` | true | ok (2048 B) | missing |\n\n"
              "## Counts\n\n| Artifact | Native | Python | Status |\n|---|---:|---:|---|\n"
              "| `shots` | 3 | - | missing_one |\n\n"
              "## Dialogue Diffs\n\n"
              "- annotation missing in native: `0`\n- annotation missing in python: `0`\n"
              "- script missing in native: `0`\n- script missing in python: `0`\n\n"
              "## Errors\n\n- required candidate file missing: x\n\n"
              "## Warnings\n\n- w1\n- w2\n");
    const auto json = r.to_json();
    EXPECT_TRUE(json["counts"][0]["difference"].is_null());
    EXPECT_TRUE(json["native_annotation_validation"].is_null());
    EXPECT_TRUE(json["files"][0]["python_size_bytes"].is_null());
}
