/*
 * Runs the speaker sync on real files in a temporary work folder and checks what it leaves on
 * disk. The stage reads the annotations, the resolved dialogue and the script, and ends in a
 * report with the status noop, skipped or applied; these outcomes are successful results, not
 * errors. The helpers `annotations`, `rows` and `script` produce matching ids and texts from the
 * same running index, so a test only varies the names and the number of lines.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/speaker_sync/speaker_sync.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using velmora::core::OrderedJson;
using namespace velmora::pipeline;
namespace fs = std::filesystem;

namespace {

// A work folder named like the pipeline names them, so the default script name is "demo+拉片.md".
class SyncDir {
public:
    SyncDir() { fs::create_directories(root_); }
    const fs::path& path() const { return root_; }
    void json(const fs::path& rel, const OrderedJson& value) const {
        // A fatal assertion ends only this helper, not the test that called it. The test goes on
        // and may then fail again on the missing file.
        ASSERT_TRUE(core::atomic_write_json(root_ / rel, value).has_value());
    }
    void text(const fs::path& rel, std::string_view value) const {
        ASSERT_TRUE(core::atomic_write(root_ / rel, value).has_value());
    }
    OrderedJson read(const fs::path& rel) const {
        auto doc = core::read_json_checked_ordered(root_ / rel);
        // A string is returned in place of a document that can't be read, so a comparison with the
        // expected array fails instead of reading through an empty result.
        return doc ? *doc : OrderedJson("<unreadable>");
    }

private:
    testsupport::TempDir dir_;
    // Built from `dir_`, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    fs::path root_ = dir_.path() / "demo_output";
};

OrderedJson annotations(std::size_t lines) {
    OrderedJson dialogue = OrderedJson::array();
    // Text i is "第i句", counted from 0. `script` writes the same text, otherwise the pairs would
    // count as mismatches.
    for (std::size_t i = 0; i < lines; ++i) dialogue.push_back(OrderedJson{{"speaker", "[待确认]"}, {"text", fmt::format("第{}句", i)}});
    return OrderedJson::array({OrderedJson{{"shot_id", "S1"}, {"dialogue", dialogue}}});
}

OrderedJson rows(std::vector<std::string> speakers) {
    OrderedJson out = OrderedJson::array();
    for (std::size_t i = 0; i < speakers.size(); ++i)
        out.push_back(OrderedJson{{"dialogue_id", fmt::format("d_S1_{:03}", i)}, {"shot_id", "S1"},
                                        {"speaker_resolved", speakers[i]}, {"confidence", 0.1}});
    return out;
}

std::string script(std::vector<std::string> labels) {
    std::string out = "## 场1\n\n";
    for (std::size_t i = 0; i < labels.size(); ++i) out += fmt::format("{}：第{}句\n", labels[i], i);
    return out;
}

// The steps build on each other: each one adds the input that the run before reported as missing,
// which also fixes the order in which inputs are checked. In the last step everything is there,
// but the row already has a name, so there is nothing to write.
TEST(SpeakerSyncStage, EndsWithANoopReportForEachMissingInput) {
    SyncDir work;
    auto run = [&] {
        auto outcome = sync_refined_speakers(work.path());
        EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().display());
        return outcome ? outcome->report.summary_line() : std::string();
    };
    EXPECT_EQ(run(), "noop (shot_annotations.json 不存在)");
    // The report file is written even when the first input is missing, with a null backup.
    EXPECT_EQ(work.read(kSpeakerSyncReportFile)["backup"], nullptr);
    work.json("shot_annotations.json", annotations(1));
    EXPECT_EQ(run(), "noop (dialogue_resolved.json 不存在)");
    work.json("dialogue_resolved.json", rows({"[待确认]"}));
    EXPECT_EQ(run(), "noop (找不到 demo+拉片.md)");
    work.text("demo+拉片.md", script({"沈砚"}));
    work.json("dialogue_resolved.json", rows({"沈砚"}));
    EXPECT_EQ(run(), "noop (精修没有把任何占位符改成具名，无需写回)");
    // A backup is made only when rows are about to be written, so no run so far has created the
    // folder.
    EXPECT_FALSE(fs::exists(work.path() / "dialogue_resolved_backups"));
}

TEST(SpeakerSyncStage, SkipsScriptsThatCannotBePairedInOrder) {
    SyncDir work;
    work.json("shot_annotations.json", annotations(11));
    work.json("dialogue_resolved.json", rows(std::vector<std::string>(11, "[待确认]")));
    // Ten script lines face eleven annotated ones. Pairing goes by position, so with unequal
    // counts a name could land on the wrong line; the stage writes none and reports both counts.
    work.text("demo+拉片.md", script(std::vector<std::string>(10, "沈砚")));
    auto outcome = sync_refined_speakers(work.path());
    ASSERT_TRUE(outcome.has_value());
    const OrderedJson report = work.read(kSpeakerSyncReportFile);
    EXPECT_EQ(report["status"], "skipped");
    EXPECT_EQ(report["reason"], "剧本台词行 10 ≠ 标注台词 11，无法按顺序对齐");
    EXPECT_EQ(report["script"], "demo+拉片.md");
    EXPECT_EQ(report["script_dialogue_lines"], 10);
    EXPECT_EQ(report["source_dialogues"], 11);
    EXPECT_EQ(work.read("dialogue_resolved.json"), rows(std::vector<std::string>(11, "[待确认]")));
}

TEST(SpeakerSyncStage, FillsPlaceholdersBacksUpAndReports) {
    SyncDir work;
    // The backup name contains the time in seconds, so the clock is fixed to make the name
    // predictable.
    core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1718000000)); });
    work.json("shot_annotations.json", annotations(3));
    work.json("dialogue_resolved.json", rows({"[待确认]", "林晚", "[画外音]"}));
    // Each label meets a different rule: the first fills a placeholder, the second disagrees with
    // the named row 林晚 and counts as a conflict, and the third is itself a placeholder, so row 2
    // stays open. This gives the 1, 1 and 1 in the summary.
    work.text("demo+拉片.md", script({"沈砚", "沈砚", "待确认"}));
    auto outcome = sync_refined_speakers(work.path());
    // The clock is global state. It is reset before the first fatal assertion, because a failure
    // there would leave the test and pass the fixed time on to later ones.
    core::set_clock({});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->report.summary_line(),
              "applied changes=1 named_conflicts=1 remaining_placeholders=1 csv=skipped: structured_data/shots.json missing");
    EXPECT_EQ(outcome->report_path, work.path() / kSpeakerSyncReportFile);
    const OrderedJson report = work.read(kSpeakerSyncReportFile);
    EXPECT_EQ(report["changes"], OrderedJson::parse(R"([{"dialogue_id": "d_S1_000", "shot_id": "S1", "script_line": 3,
                                                         "from": "[待确认]", "to": "沈砚"}])"));
    EXPECT_EQ(report["backup"], "dialogue_resolved_backups/dialogue_resolved_1718000000.json");
    EXPECT_TRUE(fs::exists(work.path() / "dialogue_resolved_backups" / "dialogue_resolved_1718000000.json"));
    auto written = core::read_json_checked_ordered(work.path() / "dialogue_resolved.json");
    // The missing shots file only skips the CSV part; the rows are written all the same.
    ASSERT_TRUE(written.has_value());
    // Comparing the compact text shows that the key order and the other fields survive the
    // rewrite.
    EXPECT_EQ(core::to_json_compact((*written)[0]),
              R"({"dialogue_id":"d_S1_000","shot_id":"S1","speaker_resolved":"沈砚","confidence":0.1})");
}

}  // namespace
