/*
 * Runs apply_character_map on a temporary work directory and checks the rewritten rows, the guard
 * text, the report and the backup, then tests the before/after statistics on their own. The
 * fixture writes annotations, resolved rows and a character map before each test. Their ids line
 * up, so a change to one of the three usually needs the others changed too. Tests that compare the
 * guard text run the apply in a forked child; the others call it in process. Digests of the work
 * directory show whether a run touched its files.
 */
#include "velmora/pipeline/character_map/apply.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/scene_work_dir.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/character_map/dialogue_rows.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"
#include "velmora/testsupport/files.hpp"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::OrderedJson;
using scene_test::WorkDir;

// The clock is shared state, so the destructor sets an empty function to drop the fixed time for
// later tests. Keep the object alive during the run under test, because backup names contain these
// seconds.
struct FixedClock {
    explicit FixedClock(long long secs) {
        core::set_clock([secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); });
    }
    ~FixedClock() { core::set_clock({}); }
};

// Three shots; the ids follow the annotation lines so the whole-episode locks can hold.
Json annotations() {
    Json shots = Json::array();
    const std::pair<const char*, int> layout[] = {{"S01", 3}, {"S02", 4}, {"S03", 1}};
    // The counter runs on across shots, so S02 begins with 台词3 at 3.0 to 3.5. The total of 3 + 4 +
    // 1 = 8 lines has to match the eight rows and the line count in write_lock.
    int n = 0;
    for (auto [shot, lines] : layout) {
        Json dialogue = Json::array();
        for (int i = 0; i < lines; ++i, ++n)
            dialogue.push_back(Json{{"speaker", "[待确认]"}, {"text", "台词" + std::to_string(n)},
                                    {"start", n * 1.0}, {"end", n * 1.0 + 0.5}});
        shots.push_back(Json{{"shot_id", shot}, {"scene_id", "1"}, {"dialogue", dialogue}});
    }
    return shots;
}

OrderedJson row(const char* id, const char* shot, Json speaker, double confidence = 0.3) {
    OrderedJson r = OrderedJson::object();
    r["dialogue_id"] = id;
    r["shot_id"] = shot;
    r["original_speaker"] = "[待确认]";
    // A null speaker leaves the key out instead of storing null, which gives one row where apply
    // has to add it.
    if (!speaker.is_null()) r["speaker_resolved"] = speaker;
    r["confidence"] = confidence;
    r["evidence"] = OrderedJson::array({"scene_continuity:last_speaker"});
    r["needs_review"] = true;
    r["scene_id"] = "1";
    return r;
}

OrderedJson rows() {
    return OrderedJson::array({
        row("d_S01_000", "S01", "老\"K\""),         // named: a different name is refused
        row("d_S01_001", "S01", "陆总", 0.85),      // named: the same name is re-applied
        row("d_S01_002", "S01", "  [待确认] "),     // spaces make it a name for the overwrite rule
        row("d_S02_000", "S02", "[未知]"),          // hallucination
        row("d_S02_001", "S02", "[待确认]"),        // 0.49 → review
        row("d_S02_002", "S02", ""),                // 0.5 → no review
        row("d_S02_003", "S02", nullptr),           // no speaker; confidence missing; locked afterwards
        row("d_S03_000", "S03", "[待确认]"),        // no mapping
    });
}

// The evidence list holds an object, a bare string and a number, which apply turns into the tags
// context_inference, plain_tag and unknown. A null confidence leaves the key out, and apply then
// uses 0.0.
Json mapping(const char* id, const char* speaker, Json confidence, bool hallucination = false) {
    Json m = {{"dialogue_id", id},
              {"assigned_speaker", speaker},
              {"evidence", Json::array({Json{{"evidence_type", "context_inference"}, {"shot_id", "S"}, {"text", "x"}},
                                        "plain_tag", 7})},
              {"roster_hallucination", hallucination}};
    if (!confidence.is_null()) m["confidence"] = confidence;
    return m;
}

// d_S02_003 is mapped twice with equal values, and the last entry has a number as its id and so
// matches no row. Neither may make the run fail.
Json character_map() {
    return Json{{"schema_version", "1.0"},
                {"mode", "full_pipeline"},
                {"roster", Json::array()},
                {"stats", Json::object()},
                {"mappings", Json::array({mapping("d_S01_000", "林晚", 0.9), mapping("d_S01_001", "陆总", 0.7),
                                          mapping("d_S01_002", "林晚", 0.9), mapping("d_S02_000", "林晚", 0.9, true),
                                          mapping("d_S02_001", "旁白", 0.49), mapping("d_S02_002", "小明", 0.5),
                                          mapping("d_S02_003", "系统", nullptr), mapping("d_S02_003", "系统", nullptr),
                                          Json{{"dialogue_id", 5}, {"assigned_speaker", "无效"}}})}};
}

class ApplyCharacterMap : public ::testing::Test {
protected:
    void SetUp() override {
        work.write_json("shot_annotations.json", annotations());
        work.write_text("dialogue_resolved.json", core::to_json_pretty(rows()));
        work.write_json("structured_data/character_map.json", character_map());
    }

    void write_lock(const char* id, const char* name) {
        // The lock file carries a hash of the instruction built from the lines as they load now,
        // so call this after SetUp and leave the annotations alone afterwards. A failed ASSERT
        // returns from this helper only; the calling test goes on.
        auto lines = load_whole_episode_lines(work.path());
        ASSERT_TRUE(lines.has_value());
        work.write_json(kWholeEpisodeAppliedFile,
                        Json{{"applied", true},
                             {"instruction_sha256", instruction_sha256(build_whole_episode_instruction(*lines))},
                             {"left_for_script", Json::array()}, {"lines", 8},
                             {"locked", Json::array({Json{{"dialogue_id", id}, {"speaker_resolved", name}}})},
                             {"rules_sha256", kWholeEpisodeRulesSha256}});
    }

    // Comparing two of these maps shows files that were added, removed or changed. Directories are
    // skipped, so a new empty folder goes unnoticed.
    std::map<std::string, std::string> digests() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(work.path()))
            if (entry.is_regular_file())
                out[entry.path().lexically_relative(work.path()).string()] = core::sha256_hex(testsupport::read_file(entry.path()));
        return out;
    }

    WorkDir work;
};

// Runs the apply in a child whose standard error is a file; returns the child's exit status.
int apply_in_child(const fs::path& work_dir, const fs::path& stderr_file, bool dry_run) {
    // The child exits with 0 when apply succeeds, 1 when it returns an error and 3 when standard
    // error cannot be redirected. The parent returns -1 if fork fails, a signal ends the child or
    // time runs out.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Descriptor 2 itself is replaced, so the child's standard error lands in the file.
        // Leaving through _exit keeps the child from running on into the rest of the test program.
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(3);
        auto result = apply_character_map(work_dir, {.character_map = std::nullopt, .dry_run = dry_run, .backup = true});
        ::_exit(result ? 0 : 1);
    }
    if (pid < 0) return -1;
    // Polling every 20 ms gives 60000 / 20 = 3000 tries, about a minute, before a hung child is
    // killed. The blocking waitpid after the kill reaps it.
    for (int waited_ms = 0; waited_ms < 60000; waited_ms += 20) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// Values are printed quoted, with inner quotes escaped and outer blanks kept. d_S01_001 is not
// listed because its mapped name equals the one it has.
constexpr std::string_view kGuardLines =
    "[Layer 1.6 Apply][guard] 拒绝覆盖已具名/终态行: \"d_S01_000\" 现值=String(\"老\\\"K\\\"\") 被拒映射值=String(\"林晚\")\n"
    "[Layer 1.6 Apply][guard] 拒绝覆盖已具名/终态行: \"d_S01_002\" 现值=String(\"  [待确认] \") 被拒映射值=String(\"林晚\")\n";

TEST_F(ApplyCharacterMap, RewritesPlaceholdersGuardsNamesAndReportsInAChild) {
    // Has to be set before the fork, since the child gets its clock from a copy of the parent's
    // memory.
    FixedClock clock(1718000000);
    write_lock("d_S02_003", "林晚");
    const fs::path err = work / "stderr.txt";
    ASSERT_EQ(apply_in_child(work.path(), err, false), 0) << work.read("stderr.txt");
    EXPECT_EQ(testsupport::read_file(err), kGuardLines);

    auto after = load_dialogue_resolved(work.path());
    ASSERT_TRUE(after);
    const auto& r = *after;
    // Refused rows keep speaker, confidence, evidence and review flag.
    EXPECT_EQ(r[0], rows()[0]);
    // The value is compared untrimmed, so the blanks make it a name and the mapped 林晚 is refused
    // in spite of its 0.9.
    EXPECT_EQ(r[2], rows()[2]);
    // Same name re-applied: new confidence, evidence extended, review recomputed.
    EXPECT_EQ(r[1]["speaker_resolved"], "陆总");
    EXPECT_EQ(r[1]["confidence"], 0.7);
    EXPECT_EQ(r[1]["evidence"], OrderedJson::array({"scene_continuity:last_speaker", "context_inference", "plain_tag", "unknown"}));
    EXPECT_EQ(r[1]["needs_review"], false);
    // Hallucination.
    EXPECT_EQ(r[3]["speaker_resolved"], "[待确认]");
    EXPECT_EQ(r[3]["confidence"], 0.0);
    // The mapping's own three evidence entries are dropped along with its name and its 0.9; a
    // single tag takes their place.
    EXPECT_EQ(r[3]["evidence"], OrderedJson::array({"scene_continuity:last_speaker", "roster_hallucination"}));
    EXPECT_EQ(r[3]["needs_review"], true);
    // Confidence 0.49 and 0.5.
    EXPECT_EQ(r[4]["speaker_resolved"], "旁白");
    EXPECT_EQ(r[4]["needs_review"], true);
    EXPECT_EQ(r[5]["speaker_resolved"], "小明");
    EXPECT_EQ(r[5]["needs_review"], false);
    // Missing confidence gives 0.0; the lock then puts its name back over the map's.
    EXPECT_EQ(r[6]["confidence"], 0.0);
    EXPECT_EQ(r[6]["needs_review"], true);
    EXPECT_EQ(r[6]["speaker_resolved"], "林晚");
    EXPECT_EQ(r[7], rows()[7]);

    // A rewritten row keeps its keys in their order; a row that lacked a speaker gains it last.
    std::vector<std::string> keys;
    for (const auto& [key, value] : r[4].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"dialogue_id", "shot_id", "original_speaker", "speaker_resolved",
                                              "confidence", "evidence", "needs_review", "scene_id"}));
    EXPECT_EQ(std::prev(r[6].end()).key(), "speaker_resolved");

    // The report counts the rows of the map (系统), not the re-locked ones.
    // The work directory is a fresh temp folder; the golden file names it <work>.
    std::string report = work.read(kCharacterBackfillReportFile);
    const std::string dir_text = work.path().string();
    // Just the first occurrence is replaced, so a report with the path in a second place would
    // differ from the golden file.
    if (const auto at = report.find(dir_text); at != std::string::npos) report.replace(at, dir_text.size(), "<work>");
    const std::string expected = testsupport::read_file(
        fs::path(VELMORA_SOURCE_DIR) / "libs/velmora-pipeline/tests/character_map/golden/character_backfill_report.json");
    EXPECT_EQ(report, expected);
    if (report != expected)
        testsupport::write_file(fs::path(::testing::TempDir()) / "character_backfill_report.json.actual", report);
    EXPECT_EQ(work.read("dialogue_resolved_backups/dialogue_resolved_1718000000.json"), core::to_json_pretty(rows()));
}

TEST_F(ApplyCharacterMap, DryRunPrintsGuardsAndWritesNothing) {
    const auto before = digests();
    // The output file sits outside the work directory; inside, it would show up in digests() and
    // break the comparison.
    const fs::path err = fs::path(::testing::TempDir()) / "charmap_dry_run_stderr.txt";
    ASSERT_EQ(apply_in_child(work.path(), err, true), 0);
    EXPECT_EQ(testsupport::read_file(err), kGuardLines);
    EXPECT_EQ(digests(), before);
    // digests() lists regular files only, so an empty backup folder needs its own check.
    EXPECT_FALSE(fs::exists(work / "dialogue_resolved_backups"));
    fs::remove(err);
}

TEST_F(ApplyCharacterMap, SecondApplyInOneSecondGetsNumberedBackup) {
    FixedClock clock(1718000000);
    ::testing::internal::CaptureStderr();
    // The result has two layers: the outer says whether apply succeeded, the inner holds the
    // report's path. Hence the double dereference below.
    auto first = apply_character_map(work.path(), {});
    auto second = apply_character_map(work.path(), {});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->has_value() && second->has_value());
    auto report = core::read_json_checked(**second);
    ASSERT_TRUE(report);
    // Both runs fall in the same second, so the first takes the plain name and the second gets
    // _01.
    EXPECT_EQ((*report)["rollback"]["backup_path"], "dialogue_resolved_backups/dialogue_resolved_1718000000_01.json");
    EXPECT_EQ((*report)["rollback"]["restore_command"], "velmora restore-speakers " + work.path().string());

    auto no_backup = apply_character_map(work.path(), {.character_map = std::nullopt, .dry_run = false, .backup = false});
    ASSERT_TRUE(no_backup);
    report = core::read_json_checked(**no_backup);
    EXPECT_TRUE((*report)["rollback"]["backup_path"].is_null());
    EXPECT_TRUE((*report)["rollback"]["restore_command"].is_null());
}

TEST_F(ApplyCharacterMap, FailuresStopBeforeAnyWrite) {
    struct Case {
        const char* map_text;
        std::string error;
    };
    // The second map lacks both mappings and stats, and the message names mappings. The third has
    // the number 1.0 where the string "1.0" is required.
    const Case cases[] = {
        {"[]", "character_map must be a JSON object"},
        {R"({"schema_version": "1.0", "mode": "x", "roster": []})", "character_map missing required key: mappings"},
        {R"({"schema_version": 1.0, "mode": "x", "roster": [], "mappings": [], "stats": {}})",
         "unsupported character_map schema_version; expected 1.0"},
    };
    const auto before = digests();
    for (const auto& c : cases) {
        work.write_text("other_map.json", c.map_text);
        auto result = apply_character_map(work.path(), {.character_map = work / "other_map.json", .dry_run = false, .backup = true});
        ASSERT_FALSE(result) << c.map_text;
        EXPECT_EQ(result.error().display(), c.error);
    }
    auto missing = apply_character_map(work.path(), {.character_map = work / "absent.json", .dry_run = false, .backup = true});
    ASSERT_FALSE(missing);
    // A given path that does not exist is an error; apply does not fall back to the usable map in
    // structured_data.
    EXPECT_TRUE(missing.error().is_not_found());
    fs::remove(work / "other_map.json");
    EXPECT_EQ(digests(), before);
}

TEST(CharacterMapStats, RatiosTypesAndBuckets) {
    const auto parse = [](std::string_view text) {
        auto doc = core::parse_json_ordered(text);
        EXPECT_TRUE(doc) << text;
        return DialogueRows(doc->begin(), doc->end());
    };
    const auto empty = compute_dialogue_speaker_stats({});
    EXPECT_EQ(empty.total, 0u);
    EXPECT_EQ(empty.unresolved_ratio, 0.0);

    // Five of these six rows count as unresolved: two exact placeholders, one with blanks, one
    // without the key and one holding a number. 5 / 6 is rounded to 0.8333. Blanks are trimmed
    // here, unlike in the overwrite rule.
    const auto before = parse(R"([{"speaker_resolved": "[待确认]"}, {"speaker_resolved": " [待确认] "}, {},
                                  {"speaker_resolved": 3}, {"speaker_resolved": "[待确认]"}, {"speaker_resolved": "林晚"}])");
    const auto after = parse(R"([{"speaker_resolved": "旁白", "confidence": 0.5}, {"speaker_resolved": "系统", "confidence": 0.85},
                                 {"speaker_resolved": "[未知]", "confidence": 1.2}, {"speaker_resolved": "", "confidence": "x"},
                                 {"speaker_resolved": "VO", "confidence": 0.7}, {"speaker_resolved": "林晚", "confidence": 1}])");
    const auto stats = compute_dialogue_speaker_stats(before);
    EXPECT_EQ(stats.unresolved_count, 5u);
    EXPECT_EQ(stats.unresolved_ratio, 0.8333);
    EXPECT_EQ(stats.speaker_distribution, (std::map<std::string, std::uint64_t>{{"[待确认]", 5}, {"林晚", 1}}));

    const auto cmp = compare_backfill_stats(before, after);
    EXPECT_EQ(cmp.unresolved_reduction_count, 5);
    // The count is before minus after, 5 - 0, but the ratio is after minus before, 0.0 - 0.8333,
    // so progress gives a positive count and a negative ratio.
    EXPECT_EQ(cmp.unresolved_reduction_ratio, -0.8333);
    // [未知] and the empty name count as CHAR, 旁白 and VO as VO. 林晚 is left out because that row had
    // its name before.
    EXPECT_EQ(cmp.newly_resolved_by_type, (std::map<std::string, std::uint64_t>{{"CHAR", 2}, {"SYSTEM", 1}, {"VO", 2}}));
    // Lower bounds are inclusive, so 0.5, 0.7 and 0.85 each start their bucket. 1.2 goes into the
    // last one, and the text "x" is counted in the lowest.
    EXPECT_EQ(core::to_json_compact(build_confidence_histogram(after)),
              R"j({"[0.0-0.5)":1,"[0.5-0.7)":1,"[0.7-0.85)":1,"[0.85-1.0]":3})j");
}

}  // namespace
}  // namespace velmora::pipeline
