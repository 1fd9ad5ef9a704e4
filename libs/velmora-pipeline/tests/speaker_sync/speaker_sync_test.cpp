/*
 * Checks three parts of the speaker sync without touching a work folder: reading spoken lines from
 * a script, pairing them with rows of resolved dialogue, and writing the report. The pairing takes
 * script lines and source dialogues in the same order, finds the row through the dialogue id, and
 * changes the rows and the report in place. The tests therefore look at both after a call. Speaker
 * names and texts are built by hand here, so each rule can be seen on its own.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/speaker_sync/speaker_sync.hpp"

using namespace velmora;
using core::OrderedJson;
using namespace velmora::pipeline;

namespace {

TEST(SpeakerSyncLines, CollectsDialogueLinesNumberedFromOne) {
    const std::string script =
        "## 场1\r\n"
        "人物：沈砚、林晚\r\n"
        "\r\n"
        "△沈砚推门\r\n"
        "  【字幕：沈氏集团】\r\n"
        "场景：客厅\r\n"
        "旁白说明：夜\r\n"
        "沈砚（冷笑）：你回来了\r\n"
        "待确认： 嗯\u200b \r\n"
        "：没有名字\r\n"
        "林晚 OS：空\r\n"
        "沈砚：   \r\n"
        "林晚：最后";
    EXPECT_EQ(collect_script_speaker_lines(script),
              (std::vector<ScriptSpeakerLine>{{"沈砚", "你回来了", 8}, {"待确认", "嗯", 9}, {"", "没有名字", 10},
                                              {"林晚", "空", 11}, {"林晚", "最后", 13}}));
}

// One script line against one row. The fields before `after` are input; `after` and the rest are
// the expected outcome, where zero counts and `changed = false` mean that nothing happened.
struct PairCase {
    const char* name;
    std::string script_speaker;
    std::string script_text;
    std::string row_speaker;
    bool locked = false;
    // expected
    std::string after;
    std::uint64_t mismatches = 0;
    std::uint64_t conflicts = 0;
    bool changed = false;
};

TEST(SpeakerSyncPairing, WritesOnlyPlaceholdersAndCountsTheRest) {
    const std::vector<PairCase> cases = {
        {"a placeholder is filled", "沈砚", "你好", "[待确认]", false, "沈砚", 0, 0, true},
        {"voice-over placeholder is overwritten", "沈砚", "你好", "[画外音]", false, "沈砚", 0, 0, true},
        {"white space and zero-width characters are equal", "沈砚", "你好\u200d", " [待确认]", false, "沈砚", 0, 0, true},
        {"a text mismatch writes nothing", "沈砚", "你好吗", "[待确认]", false, "[待确认]", 1, 0, false},
        {"a named row is kept and conflicts", "林晚", "你好", "沈砚", false, "沈砚", 0, 1, false},
        {"a trailing OS mark is no conflict", "沈砚", "你好", "沈砚OS", false, "沈砚OS", 0, 0, false},
        {"a bracketed note is no conflict", "沈砚", "你好", "沈砚（冷）", false, "沈砚（冷）", 0, 0, false},
        {"a locked placeholder stays", "沈砚", "你好", "[待确认]", true, "[待确认]", 0, 1, false},
        {"a locked equal name is no conflict", "沈砚", "你好", "沈砚", true, "沈砚", 0, 0, false},
        {"a placeholder label writes nothing", "[未识别]", "你好", "[待确认]", false, "[待确认]", 0, 0, false},
        {"a not-a-line label counts nothing", "误检", "你好", "沈砚", false, "沈砚", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 7 stands for the script line number. It has no part in the pairing and must come
        // back unchanged in the recorded change.
        const std::vector<ScriptSpeakerLine> script = {{c.script_speaker, c.script_text, 7}};
        const std::vector<contracts::SourceDialogue> sources = {{"S1", "d_S1_000", "你好", "你好"}};
        // The row starts with a low confidence and an open review flag, so the check below can
        // show that filling in a name leaves the confidence at 0.2.
        std::vector<OrderedJson> rows = {OrderedJson{{"dialogue_id", "d_S1_000"}, {"speaker_resolved", c.row_speaker},
                                                     {"confidence", 0.2}, {"needs_review", true}}};
        std::set<std::string> locked;
        if (c.locked) locked.insert("d_S1_000");
        SpeakerSyncReport report;
        pair_script_speakers(script, sources, rows, locked, report);
        EXPECT_EQ(rows[0]["speaker_resolved"], c.after);
        EXPECT_EQ(rows[0]["confidence"], 0.2);
        EXPECT_EQ(report.text_mismatch_pairs, c.mismatches);
        EXPECT_EQ(report.named_conflicts, c.conflicts);
        if (c.changed) {
            // The old value is recorded exactly as it stood in the row. For " [待确认]" the leading
            // blank stays in the change, although it was ignored when the placeholder was
            // recognised.
            EXPECT_EQ(report.changes, (std::vector<SpeakerSyncChange>{{"d_S1_000", "S1", 7, c.row_speaker, c.after}}));
        } else {
            EXPECT_TRUE(report.changes.empty());
        }
        // The count is taken after the writes: a filled row no longer counts, while a placeholder
        // kept because of a lock, a text mismatch or an unusable label still does.
        EXPECT_EQ(report.remaining_placeholders, c.after == "[待确认]" || c.after == "[画外音]" ? 1u : 0u);
    }
}

// Rows 0 and 1 share an id, and the last one is the target, so row 0 keeps its placeholder. The
// source "gone" has no row and adds to neither the mismatches nor the conflicts.
TEST(SpeakerSyncPairing, UnknownIdsAreSkippedAndLaterRowsWinAnId) {
    const std::vector<ScriptSpeakerLine> script = {{"沈砚", "一", 1}, {"林晚", "二", 2}};
    const std::vector<contracts::SourceDialogue> sources = {{"S1", "d_S1_000", "一", "一"}, {"S1", "gone", "二", "二"}};
    std::vector<OrderedJson> rows = {OrderedJson{{"dialogue_id", "d_S1_000"}, {"speaker_resolved", "[待确认]"}},
                                     OrderedJson{{"dialogue_id", "d_S1_000"}, {"speaker_resolved", 5}},
                                     OrderedJson{{"speaker_resolved", "[画外音]"}}};
    SpeakerSyncReport report;
    pair_script_speakers(script, sources, rows, {}, report);
    EXPECT_EQ(rows[0]["speaker_resolved"], "[待确认]");
    EXPECT_EQ(rows[1]["speaker_resolved"], "沈砚");
    EXPECT_EQ(report.changes, (std::vector<SpeakerSyncChange>{{"d_S1_000", "S1", 1, "", "沈砚"}}));
    // Two are left: the shadowed row 0 and the row without an id. Rows that can't be paired are
    // still counted.
    EXPECT_EQ(report.remaining_placeholders, 2u);
    EXPECT_EQ(report.text_mismatch_pairs + report.named_conflicts, 0u);
}

TEST(SpeakerSyncReport, SerialisesInKeyOrderAndSummarises) {
    SpeakerSyncReport report;
    report.status = "noop";
    report.reason = "shot_annotations.json 不存在";
    // The text is compared as a whole, so the key order is part of the contract. Unset optional
    // values appear as null instead of being left out.
    EXPECT_EQ(core::to_json_compact(report.to_json()),
              R"({"schema_version":1,"status":"noop","reason":"shot_annotations.json 不存在","script":null,)"
              R"("script_dialogue_lines":0,"source_dialogues":0,"text_mismatch_pairs":0,"named_conflicts":0,)"
              R"("remaining_placeholders":0,"changes":[],"breakdown_csv":"untouched","backup":null})");
    EXPECT_EQ(report.summary_line(), "noop (shot_annotations.json 不存在)");
    report.reason.reset();
    EXPECT_EQ(report.summary_line(), "noop (no reason)");
    report.status = "applied";
    // Only the number of changes matters to the summary, so two default entries are enough.
    report.changes.resize(2);
    report.named_conflicts = 1;
    report.remaining_placeholders = 3;
    report.breakdown_csv = "skipped: structured_data/shots.json missing";
    EXPECT_EQ(report.summary_line(),
              "applied changes=2 named_conflicts=1 remaining_placeholders=3 csv=skipped: structured_data/shots.json missing");
}

}  // namespace
