/*
 * Checks how a finished work folder becomes a delivered script: counting lines without a known
 * speaker, setting the note on top, comparing the refined script with the annotations, and
 * deliver_product, which brings these together. The first three are tested on strings and JSON
 * built in memory, the last on files in a temporary folder. annotations_with and script_with build
 * matching inputs from one list of texts, so a test causes a mismatch by changing one side.
 * Expected texts are compared exactly, which makes the wording of the note and the reasons part of
 * what is tested.
 */
#include "velmora/cli/process/product_delivery.hpp"

#include <gtest/gtest.h>

#include "common/engine_fixture.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::cli {
namespace {

using core::Json;
using testing::read_file;
using testing::write_file;

const std::string kNote2 = "△（本集有 2 句台词没认出是谁讲的，已标「待确认」，请对照视频核对）";

// A count above zero puts the note and one blank line before the script; zero takes away a note
// that is there, together with the blank lines after it.
TEST(UnknownSpeakerNote, SetReplaceAndRemove) {
    struct Case {
        std::string script;
        std::size_t count;
        std::string expected;
    };
    const std::string body = "## 场景一\n林夏：你好\n";
    // Blank lines at the top go even when no note precedes them, with either line ending: "\n\r\n"
    // plus the body and a count of 0 gives just the body.
    const std::vector<Case> cases = {
        {body, 2, kNote2 + "\n\n" + body},
        {body, 0, body},
        {"\n\r\n" + body, 0, body},
        // An earlier note is replaced, never stacked.
        {kNote2 + "\n\n" + body, 3, "△（本集有 3 句台词没认出是谁讲的，已标「待确认」，请对照视频核对）\n\n" + body},
        {kNote2 + "\r\n\r\n" + body, 0, body},
        // A line that only starts like the note is script text.
        {"△（本集有 很多\n" + body, 0, "△（本集有 很多\n" + body},
    };
    for (const auto& c : cases) EXPECT_EQ(unknown_speaker_note(c.script, c.count), c.expected) << c.script;
    // Applying the note to its own output with the same count must change nothing, since a script
    // may be delivered more than once.
    const std::string once = unknown_speaker_note(body, 2);
    EXPECT_EQ(unknown_speaker_note(once, 2), once);
}

TEST(UnattributedLines, CountsPlaceholderSpeakersOnly) {
    const std::string script =
        "## 场景一\n"
        "林夏：你好\n"
        "待确认：谁在那儿\n"
        "未识别：快走\r\n"
        "未知：是我\n"
        "△ 门开了\n"
        "没有冒号的一行\n";
    // The two are the lines of 待确认 and 未识别, the latter despite its \r\n ending. 未知 is not counted,
    // nor are the heading, the △ line and the line without a colon.
    EXPECT_EQ(count_unattributed_lines(script), 2u);
    EXPECT_EQ(count_unattributed_lines("林夏：好\n"), 0u);
}

// Gives each text a shot of its own with a single dialogue entry, so the number of dialogue lines
// equals the number of texts.
Json annotations_with(const std::vector<std::string>& texts) {
    Json shots = Json::array();
    for (std::size_t i = 0; i < texts.size(); ++i)
        shots.push_back(Json{{"shot_id", "s" + std::to_string(i)},
                             {"dialogue", Json::array({Json{{"speaker", "林夏"}, {"text", texts[i]}}})}});
    return shots;
}

// The heading comes first and must not count as dialogue, or the line totals would differ from
// those of annotations_with.
std::string script_with(const std::vector<std::string>& texts, const std::string& speaker = "林夏") {
    std::string out = "## 场景一\n";
    for (const auto& t : texts) out += speaker + "：" + t + "\n";
    return out;
}

TEST(Layer3Check, ReasonsForRejection) {
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("第" + std::to_string(i) + "句话");
    const Json source = annotations_with(twelve);

    EXPECT_EQ(layer3_rejection_reason(source, script_with(twelve, "周明")), std::nullopt) << "speaker changes pass";
    auto eleven = twelve;
    eleven.pop_back();
    // The first eleven lines still match, so only the missing last one causes the rejection.
    EXPECT_EQ(layer3_rejection_reason(source, script_with(eleven)), "台词行数不一致（标注源 12 行，最终 11 行）");
    auto changed = twelve;
    changed[2] = "改过的台词";
    EXPECT_EQ(layer3_rejection_reason(source, script_with(changed)), "第 3 行台词文本不一致");
}

class DeliverProductTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "ep1.mp4", "v");
        // Planned before the other inputs are written, because they go into the work folder that
        // the layout names.
        auto planned = plan_delivery_layout(dir / "ep1.mp4", dir / "out", std::string("run-a"));
        ASSERT_TRUE(planned);
        layout = *planned;
        // These two lines are the reference for the tests below; a refined script with other texts
        // or another count is rejected.
        write_file(layout.work_dir / "shot_annotations.json", core::to_json_pretty(annotations_with({"你好", "再见"})));
        write_file(layout.work_dir / "breakdown.csv", "镜号,画面\n1,门\n");
    }
    fs::path script_path() const { return layout.work_dir / "ep1+拉片.md"; }
    // Overwrites the Layer 1 report, so one test can go from an unreliable result to a reliable
    // one. The tests use 0.6 and 0.2 for the two sides.
    void unreliable(double ratio) {
        write_file(layout.work_dir / "layer1_quality_report.json", core::to_json_pretty(Json{{"unknown_speaker_ratio", ratio}}));
    }

    testsupport::TempDir dir;
    DeliveryLayout layout;
};

TEST_F(DeliverProductTest, AcceptedRefinedScriptIsPublished) {
    // The refined script names 周明 and the text passed in names 林夏, so the published file shows
    // which of them was used.
    write_file(script_path(), script_with({"你好", "再见"}, "周明"));
    auto delivered = deliver_product(layout, script_with({"你好", "再见"}));
    ASSERT_TRUE(delivered) << delivered.error().display();
    EXPECT_EQ(delivered->rejection_reason, std::nullopt);
    EXPECT_EQ(read_file(layout.final_script), script_with({"你好", "再见"}, "周明"));
    EXPECT_EQ(read_file(layout.storyboard), "镜号,画面\n1,门\n");
}

TEST_F(DeliverProductTest, RejectedRefinedScriptFallsBackToThePreLayer3Text) {
    write_file(script_path(), script_with({"你好"}, "周明"));
    const std::string before = script_with({"你好", "再见"});
    auto delivered = deliver_product(layout, before);
    // A rejection is not an error: the delivery succeeds with the earlier text and carries the
    // reason.
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->rejection_reason, "台词行数不一致（标注源 2 行，最终 1 行）");
    EXPECT_EQ(read_file(layout.final_script), before);
    EXPECT_NE(read_file(layout.work_dir / "pipeline.log").find("Layer 3 改动被拒绝，原因: 台词行数不一致"), std::string::npos);
}

TEST_F(DeliverProductTest, UnattributedNoteFollowsTheLayer1Report) {
    const std::string script = "## 场景一\n待确认：你好\n林夏：再见\n";
    write_file(script_path(), script);
    unreliable(0.6);
    ASSERT_TRUE(deliver_product(layout, script));
    const std::string noted = read_file(layout.final_script);
    EXPECT_EQ(noted, "△（本集有 1 句台词没认出是谁讲的，已标「待确认」，请对照视频核对）\n\n" + script);
    // Twice: still one note. Then every line attributed: the note goes.
    ASSERT_TRUE(deliver_product(layout, script));
    // Delivering again over the existing files must succeed and leave the same text.
    EXPECT_EQ(read_file(layout.final_script), noted);
    // The old note at the top is not dialogue, so the comparison still finds two matching lines. A
    // rejection would publish `script`, with 待确认 in it, and fail the check below.
    write_file(script_path(), "△（本集有 1 句台词没认出是谁讲的，已标「待确认」，请对照视频核对）\n\n## 场景一\n周明：你好\n林夏：再见\n");
    ASSERT_TRUE(deliver_product(layout, script));
    EXPECT_EQ(read_file(layout.final_script), "## 场景一\n周明：你好\n林夏：再见\n");
    // A reliable Layer 1 leaves an earlier note alone.
    unreliable(0.2);
    write_file(script_path(), noted);
    ASSERT_TRUE(deliver_product(layout, script));
    EXPECT_EQ(read_file(layout.final_script), noted);
}

TEST_F(DeliverProductTest, BrokenInputsEndTheStage) {
    write_file(script_path(), script_with({"你好", "再见"}));
    write_file(layout.work_dir / "shot_annotations.json", "{");
    auto bad_json = deliver_product(layout, "");
    ASSERT_FALSE(bad_json);
    EXPECT_NE(bad_json.error().display().find("shot_annotations.json"), std::string::npos);
    // Valid but empty annotations replace the broken ones, so the error that follows has to come
    // from the missing script.
    write_file(layout.work_dir / "shot_annotations.json", "[]");
    fs::remove(script_path());
    auto no_script = deliver_product(layout, "");
    ASSERT_FALSE(no_script);
    EXPECT_NE(no_script.error().display().find("ep1+拉片.md"), std::string::npos);
    // Neither failed call may leave a delivery folder behind.
    EXPECT_FALSE(fs::exists(layout.delivery_dir));
}

}  // namespace
}  // namespace velmora::cli
