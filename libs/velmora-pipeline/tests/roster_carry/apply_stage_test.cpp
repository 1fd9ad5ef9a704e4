/*
 * Runs the roster carry stage end to end in a temporary work directory: JSON and Markdown inputs
 * go in, apply_roster_carry rewrites them on disk, and the assertions read the files back. The
 * full run needs the clock fixed before the stage starts, because backup names carry the time in
 * seconds. A second test adds inputs one at a time to reach the successive reasons for doing
 * nothing. The last two tests call helpers directly: the guard on fields a carry must leave alone,
 * and the shortening of paths for display.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/roster_carry/roster_carry.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using core::Json;
using core::OrderedJson;
using namespace velmora::pipeline;
namespace fs = std::filesystem;

namespace {

// Owns the temporary directory and takes paths relative to it. The ASSERT macros in json and text
// return only from the helper, so a failed write marks the test as failed but the caller's next
// lines still run.
class CarryDir {
public:
    CarryDir() { fs::create_directories(dir_.path() / "structured_data"); }
    const fs::path& path() const { return dir_.path(); }
    void json(const fs::path& rel, const char* value) const {
        ASSERT_TRUE(core::atomic_write_json(path() / rel, OrderedJson::parse(value)).has_value());
    }
    void text(const fs::path& rel, std::string_view value) const {
        ASSERT_TRUE(core::atomic_write(path() / rel, value).has_value());
    }
    // Returns a marker instead of failing, so an absent file shows up as a plain mismatch in the
    // caller's EXPECT_EQ.
    std::string read(const fs::path& rel) const {
        auto bytes = core::read_file_bytes(path() / rel);
        return bytes ? *bytes : std::string("<unreadable>");
    }
    OrderedJson read_json(const fs::path& rel) const {
        auto doc = core::read_json_checked_ordered(path() / rel);
        return doc ? *doc : OrderedJson("<unreadable>");
    }

private:
    testsupport::TempDir dir_;
};

// Holds the shared clock at 1718000000 while the object lives; the destructor passes an empty
// function so the fixed time does not leak into later tests. Create it before the call that reads
// the clock.
struct RosterClock {
    RosterClock() {
        core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1718000000)); });
    }
    ~RosterClock() { core::set_clock({}); }
};

// 沈总 and 沈砚 have one resolved row each, so the alias has no lead and the map's canonical name
// stays. No shots.json is written, which is why the summary reports the csv step as skipped.
void write_fixture(const CarryDir& work) {
    work.json("structured_data/character_map.json",
              R"({"roster": [{"speaker_key": "k1", "canonical_name": "沈砚", "aliases": ["沈总"], "speaker_type": "CHAR"}]})");
    work.json("dialogue_resolved.json", R"([
        {"dialogue_id": "d_S1_000", "shot_id": "S1", "speaker_resolved": "沈总", "confidence": 0.5},
        {"dialogue_id": "d_S1_001", "shot_id": "S1", "speaker_resolved": "沈砚", "confidence": 0.5}])");
    work.json("shot_annotations.json", R"([{"shot_id": "S1", "characters": ["沈总", "林晚"], "visual_description": "沈总进门",
        "dialogue": [{"speaker": "沈总", "text": "沈总到了"}, {"speaker": "林晚", "text": "嗯"}]}])");
    work.json("structured_data/layer3_roster.json",
              R"({"characters": [{"canonical_name": "沈砚"}, {"canonical_name": "沈总", "role": "总裁"}]})");
    // CRLF between lines and no newline at the end: the expected text keeps the CRLFs but has a
    // bare LF around the appended note line.
    work.text("剧本.md", "人物：沈总、林晚\r\n沈总：沈总到了\r\n林晚：嗯");
}

TEST(RosterCarryStage, CarriesTheAliasIntoEveryDocument) {
    CarryDir work;
    write_fixture(work);
    RosterClock clock;
    auto outcome = apply_roster_carry(work.path());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    // One dialogue row changes because the other already says 沈砚. In the script one label and one
    // cast line change, and the third figure is 0 since there is no △ line. character_map stays at
    // 0 because its row already has the right canonical name and alias.
    EXPECT_EQ(outcome->report.summary_line(),
              "applied groups=1 skipped=0 dialogue_resolved=1 visual_descriptions=1 script_lines=1/1/0 "
              "character_map=0 csv=skipped: shots.json or shot_annotations.json missing");
    ASSERT_TRUE(outcome->plan.has_value());
    EXPECT_EQ(work.read("剧本.md"), "人物：沈砚、林晚\r\n沈砚：沈总到了\r\n林晚：嗯\n（人名已统一——沈总 → 沈砚）\n");
    EXPECT_EQ(work.read_json("dialogue_resolved.json")[0]["speaker_resolved"], "沈砚");
    // 沈总 survives inside the spoken text while the speaker, character list and description move to
    // 沈砚.
    EXPECT_EQ(work.read_json("shot_annotations.json"), OrderedJson::parse(R"([{"shot_id": "S1", "characters": ["沈砚", "林晚"],
        "visual_description": "沈砚进门", "dialogue": [{"speaker": "沈砚", "text": "沈总到了"}, {"speaker": "林晚", "text": "嗯"}]}])"));
    // The two rows fold into one: the role comes from the 沈总 row, since the first has none, and
    // the folded name stays on as an alias.
    EXPECT_EQ(work.read_json("structured_data/layer3_roster.json"),
              OrderedJson::parse(R"({"characters": [{"canonical_name": "沈砚", "aliases": ["沈总"], "role": "总裁"}]})"));
    const OrderedJson report = work.read_json(kRosterCarryReportFile);
    // The dialogue backup has its own directory and puts the stamp before the extension; the
    // others append it to the full file name. character_map.json is backed up although no row in
    // it changes.
    EXPECT_EQ(report["backups"], OrderedJson::parse(R"(["dialogue_resolved_backups/dialogue_resolved_1718000000.json",
        "roster_carry_backups/shot_annotations.json_1718000000", "roster_carry_backups/layer3_roster.json_1718000000",
        "roster_carry_backups/character_map.json_1718000000", "roster_carry_backups/剧本.md_1718000000"])"));
    EXPECT_EQ(report["sources"], OrderedJson::parse(R"({"character_map": "structured_data/character_map.json",
        "dialogue_resolved": "dialogue_resolved.json", "shot_annotations": "shot_annotations.json"})"));
    EXPECT_EQ(report["note_line"], "（人名已统一——沈总 → 沈砚）");
    // OrderedJson keeps insertion order, so begin() is the first key in the written report.
    EXPECT_EQ(report.begin().key(), "schema_version");

    // A second run in the same second: nothing left to change, fresh backups numbered _01.
    auto again = apply_roster_carry(work.path());
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_TRUE(fs::exists(work.path() / "roster_carry_backups" / "剧本.md_1718000000_01"));
    // The report file now describes the second run, which replaced no alias and so has no note
    // line to record.
    EXPECT_EQ(work.read_json(kRosterCarryReportFile)["note_line"], nullptr);
}

// The stops come in the order the stage checks them: missing map, missing dialogue, a roster
// without aliases, aliases that all fail validation. The lambda reruns the stage on the same
// directory, so the order of the writes below matters.
TEST(RosterCarryStage, NoopReasonsWriteOnlyTheReport) {
    CarryDir work;
    auto summary = [&] {
        auto outcome = apply_roster_carry(work.path());
        EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().display());
        // A no-op is a success without a plan. Testing outcome first avoids dereferencing a failed
        // result.
        EXPECT_FALSE(outcome && outcome->plan.has_value());
        return outcome ? outcome->report.summary_line() : std::string();
    };
    EXPECT_EQ(summary(), "noop (structured_data/character_map.json 不存在)");
    work.json("structured_data/character_map.json", R"({"roster": [{"canonical_name": "沈砚", "aliases": []}]})");
    EXPECT_EQ(summary(), "noop (dialogue_resolved.json 不存在)");
    work.json("dialogue_resolved.json", "[]");
    EXPECT_EQ(summary(), "noop (character_map.roster 没有可用别名)");
    // X is claimed by both A and B, so it cannot point to one canonical name. Unlike the step
    // before, aliases exist here but none passes.
    work.json("structured_data/character_map.json",
              R"({"roster": [{"canonical_name": "A", "aliases": ["X"]}, {"canonical_name": "B", "aliases": ["X"]}, {"canonical_name": "人物C", "aliases": ["Y"]}]})");
    EXPECT_EQ(summary(), "noop (别名表为空：3 条全部被校验跳过)");
    EXPECT_EQ(work.read_json(kRosterCarryReportFile)["skipped"].size(), 3u);
    // The directory is shared by the four runs above, so this shows that none of them made a
    // backup.
    EXPECT_FALSE(fs::exists(work.path() / "roster_carry_backups"));
    EXPECT_FALSE(fs::exists(work.path() / "dialogue_resolved_backups"));
}

TEST(RosterCarryStage, ProtectedAnnotationFieldsAreChecked) {
    const std::vector<OrderedJson> before = {OrderedJson::parse(R"({"shot_id": "S1", "dialogue": [{"dialogue_id": "a", "text": "你好", "speaker": "甲"}]})")};
    auto changed = [&](const char* after) {
        auto st = check_protected_annotation_fields(before, {OrderedJson::parse(after)});
        return st ? std::string("ok") : st.error().display();
    };
    // A speaker may change, here from 甲 to 乙; the shot id and the spoken text may not.
    EXPECT_EQ(changed(R"({"shot_id": "S1", "dialogue": [{"dialogue_id": "a", "text": "你好", "speaker": "乙"}]})"), "ok");
    EXPECT_EQ(changed(R"({"shot_id": "S2", "dialogue": [{"dialogue_id": "a", "text": "你好"}]})"),
              "protected annotation field changed at index 0: shot_id");
    EXPECT_EQ(changed(R"({"shot_id": "S1", "dialogue": [{"dialogue_id": "a", "text": "您好"}]})"),
              "protected dialogue text changed at annotation index 0");
    // Counts are compared as well, so a dropped annotation is an error even though there is no
    // pair of rows to compare.
    EXPECT_EQ(check_protected_annotation_fields(before, {}).error().display(),
              "shot_annotations count changed: before=1 after=0");
}

TEST(RosterCarryStage, ShowsPathsRelativeToTheWorkDirectory) {
    EXPECT_EQ(relative_display_path("/w/run", "/w/run/a/b.json"), "a/b.json");
    EXPECT_EQ(relative_display_path("/w/run/", "/w/run/a.json"), "a.json");
    // /w/other shares the leading /w with the work directory but lies outside it, so the path is
    // shown whole.
    EXPECT_EQ(relative_display_path("/w/run", "/w/other/a.json"), "/w/other/a.json");
}

}  // namespace
