/*
 * Checks how lines whose speaker is still a placeholder are found, described for a review, and
 * given the speakers that the review returns. find_placeholder_lines numbers them u_0001, u_0002
 * and so on in script order, and the mappings refer to lines by those ids, so a review only fits
 * the script it was made from. apply_review_mappings works on text alone; apply_unresolved_review
 * does the same for a file and adds a candidate script and a report. The file tests use temporary
 * directories, and the one that checks candidate names also fixes the clock.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "velmora/core/clock.hpp"
#include "velmora/pipeline/refine/residual.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

const std::string kScript = "场1-1 客厅\n[待确认]：你来了\n场1-2 门口\n  【待确认】: 走吧 \n旁白：[待确认]：嗯\n";

// A null confidence or text leaves the key out altogether, which lets the cases tell a missing
// value from one of the wrong type.
Json review_mapping(const char* id, const Json& speaker, const Json& confidence, const Json& text = Json()) {
    Json m = {{"occurrence_id", id}, {"speaker", speaker}};
    if (!confidence.is_null()) m["confidence"] = confidence;
    if (!text.is_null()) m["text"] = text;
    return m;
}

Json review(const std::vector<Json>& mappings) { return Json{{"mappings", Json(mappings)}}; }

}  // namespace

TEST(ResidualReview, FindsPlaceholderLines) {
    const auto lines = find_placeholder_lines(kScript);
    ASSERT_EQ(lines.size(), 2u);
    // The fourth value is the trimmed text and the fifth the raw line with its spaces. Line
    // numbers here start at 1.
    EXPECT_EQ(lines[0], (PlaceholderLine{"u_0001", "场1-1 客厅", "你来了", "[待确认]：你来了", 2}));
    EXPECT_EQ(lines[1], (PlaceholderLine{"u_0002", "场1-2 门口", "走吧", "  【待确认】: 走吧 ", 4}));

    // A line before the first heading gets an empty heading, and a placeholder with no text after
    // the colon is still listed. Carriage returns are not part of the stored line.
    const auto none = find_placeholder_lines("[待确认]：开头\r\n 场3－4 夜\r\n[待确认]:\r\n");
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].scene_heading, "");
    EXPECT_EQ(none[1].scene_heading, "场3－4 夜");
    EXPECT_EQ(none[1].text, "");
    EXPECT_EQ(none[1].line, "[待确认]:");
    EXPECT_EQ(none[1].line_no, 3u);
}

TEST(ResidualReview, Payload) {
    const auto lines = find_placeholder_lines(kScript);
    const std::string text = build_residual_payload(kScript, lines, "{\"map\":1}", "");
    const Json doc = Json::parse(text);
    // Printing the parsed document again must give the same text, which pins the key order and
    // indentation. The map and the report travel as strings, not as nested JSON.
    EXPECT_EQ(text, core::to_json_pretty(doc));
    EXPECT_EQ(doc["script_text"], kScript);
    EXPECT_EQ(doc["character_map_json"], "{\"map\":1}");
    EXPECT_EQ(doc["backfill_report_json"], "");
    EXPECT_EQ(doc["unresolved"][1],
              Json::parse(R"({"line_no":4,"occurrence_id":"u_0002","scene_heading":"场1-2 门口","text":"走吧"})"));
}

TEST(ResidualReview, AppliesMappings) {
    struct Case {
        const char* what;
        Json review_map;
        double min_confidence;
        std::string expected;
    };
    // Only the speaker changes: indent and colon stay as they were, while the spaces around the
    // text go.
    const std::string changed = "场1-1 客厅\n[待确认]：你来了\n场1-2 门口\n  小米:走吧\n旁白：[待确认]：嗯\n";
    // The refused speakers are tried with confidence 1 and minimum 0, so only the name itself can
    // be the reason. A line feed or colon in a name would change how the line parses. A missing
    // confidence passes at minimum 0 but not at 0.1. When an id comes twice the later mapping
    // replaces the earlier before the minimum is applied, so 0.9 followed by 0.1 leaves the script
    // unchanged.
    const Case cases[] = {
        {"applied, indent and ASCII colon kept", review({review_mapping("u_0002", "小米", 0.9)}), 0.6, changed},
        {"below the minimum", review({review_mapping("u_0002", "小米", 0.5)}), 0.6, kScript},
        {"exactly the minimum", review({review_mapping("u_0002", "小米", 0.6)}), 0.6, changed},
        {"no confidence, minimum 0", review({review_mapping("u_0002", "小米", Json())}), 0.0, changed},
        {"no confidence, minimum above 0", review({review_mapping("u_0002", "小米", Json())}), 0.1, kScript},
        {"confidence as text", review({review_mapping("u_0002", "小米", "0.9")}), 0.1, kScript},
        {"speaker 待确认", review({review_mapping("u_0002", "待确认", 1)}), 0, kScript},
        {"speaker 系统", review({review_mapping("u_0002", "系统", 1)}), 0, kScript},
        {"speaker of spaces", review({review_mapping("u_0002", "  ", 1)}), 0, kScript},
        {"speaker 【待确认】", review({review_mapping("u_0002", "【待确认】", 1)}), 0, kScript},
        {"speaker with a line feed", review({review_mapping("u_0002", "小米\n张三：我", 1)}), 0, kScript},
        {"speaker with a colon", review({review_mapping("u_0002", "小米：", 1)}), 0, kScript},
        {"speaker with an ASCII colon", review({review_mapping("u_0002", "a:b", 1)}), 0, kScript},
        {"speaker not text", review({review_mapping("u_0002", 5, 1)}), 0, kScript},
        {"unknown id", review({review_mapping("u_0009", "小米", 1)}), 0, kScript},
        {"text with spaces passes", review({review_mapping("u_0002", "小米", 0.9, " 走吧\u3000")}), 0.6, changed},
        {"object keyed by id", Json{{"u_0002", Json{{"speaker", "小米"}, {"confidence", 0.9}}}, {"u_0001", 3}}, 0.6,
         changed},
        {"object under mappings", Json{{"mappings", Json{{"u_0002", Json{{"speaker", "小米"}, {"confidence", 0.9}}}}}},
         0.6, changed},
        {"later mapping wins", review({review_mapping("u_0002", "小米", 0.9), review_mapping("u_0002", "周明", 0.1)}), 0.6, kScript},
        {"mappings of another type", Json{{"mappings", "u_0002"}}, 0, kScript},
        {"array without ids", Json::array({Json{{"speaker", "小米"}, {"confidence", 1}}}), 0, kScript},
        {"bare array", Json::array({review_mapping("u_0002", "小米", 0.9)}), 0.6, changed},
    };
    for (const auto& c : cases) {
        const auto out = apply_review_mappings(kScript, c.review_map, c.min_confidence);
        ASSERT_TRUE(out) << c.what << ": " << out.error().display();
        EXPECT_EQ(*out, c.expected) << c.what;
    }

    // The speaker is trimmed before it is written, and the full-width colon of this line is kept.
    const auto first = apply_review_mappings(kScript, review({review_mapping("u_0001", " 周明 ", 1)}), 0.5);
    EXPECT_EQ(*first, "场1-1 客厅\n周明：你来了\n场1-2 门口\n  【待确认】: 走吧 \n旁白：[待确认]：嗯\n");
}

TEST(ResidualReview, LineEnds) {
    // Output lines end in a plain line feed even if the input had carriage returns, and a missing
    // final line end is not added.
    const Json m = review({review_mapping("u_0001", "甲", 1)});
    EXPECT_EQ(*apply_review_mappings("[待确认]：a\r\n乙：b\r\n", m, 0), "甲：a\n乙：b\n");
    EXPECT_EQ(*apply_review_mappings("[待确认]：a\n乙：b", m, 0), "甲：a\n乙：b");
}

TEST(ResidualReview, IntegrityErrors) {
    // A mapping that quotes the dialogue must quote it exactly, apart from outer white space. A
    // difference fails the whole call instead of skipping that mapping.
    const auto mismatch = apply_review_mappings(kScript, review({review_mapping("u_0001", "小米", 1, "你来")}), 0);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind, core::ErrorKind::Message);
    EXPECT_EQ(mismatch.error().display(), R"(u_0001 text mismatch: source="你来了", mapping="你来")");

    const auto escaped =
        apply_review_mappings("[待确认]：他说\"走\"\n", review({review_mapping("u_0001", "小米", 1, "他说\"走\"\t")}), 0);
    ASSERT_TRUE(escaped);
    const auto quoted =
        apply_review_mappings("[待确认]：他说\"走\"\n", review({review_mapping("u_0001", "小米", 1, "他\\说")}), 0);
    EXPECT_EQ(quoted.error().display(), R"(u_0001 text mismatch: source="他说\"走\"", mapping="他\\说")");
    // Quotes, backslashes and control characters are escaped in the message, so it stays on one
    // line.
    const auto control = apply_review_mappings(kScript, review({review_mapping("u_0001", "小米", 1, "你\n来\x1b")}), 0);
    EXPECT_EQ(control.error().display(), R"(u_0001 text mismatch: source="你来了", mapping="你\n来\u{1b}")");

    // Each text must turn up somewhere in the new script, whoever speaks it. The empty second text
    // cannot be lost, and the third is compared without its tab.
    const auto lines = find_placeholder_lines("[待确认]：你来了\n[待确认]：\n[待确认]：\"走\"\t\n");
    EXPECT_TRUE(check_placeholder_texts_kept(lines, "甲：你来了\n乙：\"走\""));
    const auto lost = check_placeholder_texts_kept(lines, "甲：你来\n乙：\"走\"");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().display(), R"(dialogue text was modified or lost: "你来了")");
    const auto second = check_placeholder_texts_kept(lines, "你来了");
    EXPECT_EQ(second.error().display(), R"(dialogue text was modified or lost: "\"走\"")");
}

TEST(ResidualReview, Excerpt) {
    EXPECT_EQ(line_excerpt(std::string(60, 'a')), std::string(50, 'a') + "…");
    EXPECT_EQ(line_excerpt(std::string(50, 'a')), std::string(50, 'a'));
    // The limit counts characters, not bytes: 51 of these take 153 bytes, and the first 50 take
    // 150.
    std::string cjk;
    for (int i = 0; i < 51; ++i) cjk += "字";
    EXPECT_EQ(line_excerpt("  " + cjk + "  "), cjk.substr(0, 150) + "…");
    EXPECT_EQ(line_excerpt(" \u3000x "), "x");
}

TEST(ResidualReview, WritesCandidatesAndTheReport) {
    // The candidate name starts with the clock's seconds, so a fixed time makes the paths
    // predictable.
    core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
    TempDir dir;
    write_file(dir / "demo+拉片.md", kScript);
    const Json m = review({review_mapping("u_0002", "小米", 0.9)});

    const auto first = apply_unresolved_review(dir.path(), dir / "demo+拉片.md", m, 0.6);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, dir / "script_candidates" / "1700000000_demo+拉片_speaker-refined.md");
    EXPECT_EQ(read_file(*first), "场1-1 客厅\n[待确认]：你来了\n场1-2 门口\n  小米:走吧\n旁白：[待确认]：嗯\n");
    // The source script is left as it was; the result goes only into the candidate.
    EXPECT_EQ(read_file(dir / "demo+拉片.md"), kScript);
    EXPECT_EQ(read_file(dir / "structured_data" / "unresolved_review_apply_report.json"), R"({
  "candidate": "script_candidates/1700000000_demo+拉片_speaker-refined.md",
  "min_confidence": 0.6,
  "replaced_count": 1,
  "schema_version": "1.0",
  "source_script": "demo+拉片.md",
  "unresolved_after": 1,
  "unresolved_before": 2
})");

    // Two applications in one second: the second candidate gets its own name.
    const auto second = apply_unresolved_review(dir.path(), dir / "demo+拉片.md", review(std::vector<Json>{}), NAN);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, dir / "script_candidates" / "1700000000_demo+拉片_speaker-refined_01.md");
    // A review without mappings still writes a candidate, equal to the source.
    EXPECT_EQ(read_file(*second), kScript);
    // The report has one fixed name, so the second run replaces the first one's, while both
    // candidates remain.
    const Json report = Json::parse(read_file(dir / "structured_data" / "unresolved_review_apply_report.json"));
    EXPECT_EQ(report["replaced_count"], 0);
    // JSON has no NaN, so the minimum is reported as null.
    EXPECT_EQ(report["min_confidence"], nullptr);
    EXPECT_EQ(report["candidate"], "script_candidates/1700000000_demo+拉片_speaker-refined_01.md");

    // A source without an extension still gets a candidate ending in .md.
    write_file(dir / "noext", "[待确认]：a\n");
    const auto bare = apply_unresolved_review(dir.path(), dir / "noext", review(std::vector<Json>{}), 0.5);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->filename(), "1700000000_noext_speaker-refined.md");
    // Drops the fixed time so that it does not carry over into later tests of the same process.
    core::set_clock({});
}

TEST(ResidualReview, FailuresWriteNothing) {
    TempDir dir;
    const auto missing = apply_unresolved_review(dir.path(), dir / "none.md", review(std::vector<Json>{}), 0.5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(missing.error().path, dir / "none.md");

    write_file(dir / "s.md", kScript);
    // The texts are compared before any output directory is made, so a refused review leaves no
    // trace.
    const auto mismatch =
        apply_unresolved_review(dir.path(), dir / "s.md", review({review_mapping("u_0001", "甲", 1, "别的")}), 0.5);
    ASSERT_FALSE(mismatch);
    EXPECT_FALSE(fs::exists(dir / "script_candidates"));
    EXPECT_FALSE(fs::exists(dir / "structured_data"));
}
