/*
 * Checks how names are replaced in a script's plain text. rewrite_script_names works line by line
 * and treats speaker labels, cast lists and action lines differently; action lines go through the
 * free-text replacement, which can refuse a result that would not settle.
 * carry_roster_into_script_text does the same for a whole script and then appends one note line
 * naming the groups used. The tests compare both the text and the counters, since a line can be
 * kept either because nothing matched or because its replacement was refused.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/roster_carry/script_rewrite.hpp"

using namespace velmora;
using core::OrderedJson;
using namespace velmora::pipeline;

namespace {

OrderedJson roster(std::vector<std::pair<std::string, std::vector<std::string>>> rows) {
    OrderedJson list = OrderedJson::array();
    for (auto& [canonical, aliases] : rows) list.push_back(OrderedJson{{"canonical_name", canonical}, {"aliases", aliases}});
    return OrderedJson{{"roster", list}};
}

// Passes no dialogue and no annotations, so there are no speaking counts or shared shots to sway
// the plan, and the canonical names are the ones given here.
AliasPlan plan_of(std::vector<std::pair<std::string, std::vector<std::string>>> rows) {
    return plan_alias_groups(roster(std::move(rows)), {}, {}, std::nullopt);
}

// One input line, the expected text, and the counters it should raise; an empty changes means that
// no counter moves.
struct LineCase {
    std::string in;
    std::string out;
    RosterCarryChanges changes;
};

TEST(ScriptRewrite, RewritesLabelsCastAndActionLines) {
    const AliasPlan plan = plan_of({{"沈砚", {"砚哥", "沈总"}}, {"李强", {"强子"}}});
    // A label must be the whole name, apart from blanks, a voice mark or a bracketed remark, so
    // 时间砚哥 and 砚哥家 stay. Cast lists are deduplicated after replacement, so 砚哥 and 沈砚 leave one
    // entry, and a plain repeat of 李强 counts as a change too. △ marks an action line only at the
    // very start. An old note line is removed without being counted.
    const std::vector<LineCase> cases = {
        {"砚哥（冷笑）：你回来了", "沈砚（冷笑）：你回来了", {.dialogue_lines = 1}},
        {"  砚哥 OS ：你回来了", "  沈砚 OS ：你回来了", {.dialogue_lines = 1}},
        {"砚哥OS:嗯", "沈砚OS:嗯", {.dialogue_lines = 1}},
        {"砚哥 (旁) ：嗯", "沈砚 (旁) ：嗯", {.dialogue_lines = 1}},
        {"时间砚哥：夜", "时间砚哥：夜", {}},
        {"场景：砚哥家", "场景：砚哥家", {}},
        {"沈砚：不变", "沈砚：不变", {}},
        {"没有冒号的砚哥", "没有冒号的砚哥", {}},
        {"人物：砚哥、沈砚、李强", "人物：沈砚、李强", {.cast_lines = 1}},
        {"人物:砚哥, 强子, 沈总", "人物:沈砚,李强", {.cast_lines = 1}},
        {"  人物：李强，李强", "  人物：李强", {.cast_lines = 1}},
        {"人物：   ", "人物：   ", {}},
        {"△砚哥推门进来", "△沈砚推门进来", {.action_lines = 1}},
        {"△沈砚哥看着", "△沈砚哥看着", {}},
        {"  △砚哥推门：进来", "  △砚哥推门：进来", {}},
        {"  【字幕：砚哥】", "  【字幕：砚哥】", {}},
        {"（人名已统一——砚哥 → 沈砚）", "", {}},
    };
    for (const auto& c : cases) {
        UsedAliases used;
        const ScriptRewrite r = rewrite_script_names(c.in, plan, used);
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_EQ(r.changes, c.changes) << c.in;
    }
}

TEST(ScriptRewrite, UnstableReplacementKeepsTheText) {
    // 强哥 → 李强 turns 强哥哥 into 李强哥, itself an alias: one pass does not settle.
    const AliasPlan plan = plan_of({{"李强", {"强哥"}}, {"王五", {"李强哥"}}});
    UsedAliases used;
    const FreeTextOutcome outcome = carry_roster_into_free_text("强哥哥来了", plan, used);
    EXPECT_EQ(outcome.kind, FreeTextOutcome::Kind::Unstable);
    // A refused replacement must not mark its alias as used, or the note line would announce a
    // rename that never took place.
    EXPECT_TRUE(used.empty());
    const ScriptRewrite r = rewrite_script_names("△强哥哥来了\n", plan, used);
    EXPECT_EQ(r.text, "△强哥哥来了\n");
    EXPECT_EQ(r.changes, (RosterCarryChanges{.unstable_texts = 1}));
}

// Kept names take part in the matching as spans that block aliases. In 沈砚哥 both 沈砚 and 砚哥 are two
// characters long, and 沈砚 starts first, so 砚哥 is not replaced. A result of nullopt means that the
// text has no change.
TEST(ScriptRewrite, SpansPreferLongerThenEarlierThenKeptNames) {
    const AliasPlan plan = plan_of({{"沈砚", {"砚哥", "沈总"}}, {"沈总裁", {"总裁"}}});
    // kept: 沈砚, 沈总裁; aliases 砚哥, 沈总, 总裁.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"沈砚哥来了", std::nullopt},        // kept 沈砚 starts first at equal length
        {"沈总裁到", std::nullopt},          // the longer kept name covers 沈总 and 总裁
        {"砚哥和沈总", "沈砚和沈砚"},
        {"总裁说", "沈总裁说"},
        {"无关", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        std::set<std::string> replaced;
        EXPECT_EQ(replace_alias_occurrences(text, plan, replaced), expected) << text;
    }
}

TEST(ScriptRewrite, OneCharacterAliasOnlyWhereItIsTheWholeName) {
    const AliasPlan plan = plan_of({{"小明", {"明"}}});
    const struct {
        std::string in;
        std::string out;
        RosterCarryChanges changes;
    } cases[] = {
        // Running text: 明天 and 说明 are words, not the person; no note line for an unchanged script.
        {"△明天一早，他说明了来意\n", "△明天一早，他说明了来意\n", {}},
        {"人物：明、林晚\n明：我来了\n△明天一早，他说明了来意\n",
         "人物：小明、林晚\n小明：我来了\n△明天一早，他说明了来意\n（人名已统一——明 → 小明）\n",
         {.dialogue_lines = 1, .cast_lines = 1, .note_appended = true}},
    };
    for (const auto& c : cases) {
        const ScriptRewrite r = carry_roster_into_script_text(c.in, plan);
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_EQ(r.changes, c.changes) << c.in;
    }
    // The same rule holds when the free-text function is called directly: no result, and nothing
    // reported as replaced.
    std::set<std::string> replaced;
    EXPECT_EQ(replace_alias_occurrences("明天一早，他说明了来意", plan, replaced), std::nullopt);
    EXPECT_TRUE(replaced.empty());
}

TEST(ScriptRewrite, NoteLineListsUsedGroupsAndIsAppendedOnce) {
    const AliasPlan plan = plan_of({{"沈砚", {"砚哥", "沈总"}}, {"李强", {"强子"}}, {"王五", {"老王"}}});
    EXPECT_EQ(build_roster_note_line(plan, {}), std::nullopt);
    // One used alias brings its whole group into the note: only 砚哥 was used, yet 沈总 is listed as
    // well, and in a different order from the roster's. 王五 is left out because none of its aliases
    // was used.
    EXPECT_EQ(build_roster_note_line(plan, {"砚哥", "强子"}), "（人名已统一——沈总、砚哥 → 沈砚；强子 → 李强）");

    // A newline is added before the note only if the text does not already end in one, which is
    // why empty text gives a leading blank line. Without a note nothing is added, not even a final
    // newline.
    EXPECT_EQ(append_note_line("a", {}, "N").text, "a\nN\n");
    EXPECT_EQ(append_note_line("a\n", {}, "N").text, "a\nN\n");
    EXPECT_EQ(append_note_line("", {}, "N").text, "\nN\n");
    EXPECT_TRUE(append_note_line("", {}, "N").changes.note_appended);
    EXPECT_EQ(append_note_line("a", {}, std::nullopt).text, "a");
}

TEST(ScriptRewrite, CarriesAMultiSceneCrlfScript) {
    // 强 is a one-character alias of 李强, and 李强子 is an alias of 王五. If 强 were replaced in running
    // text, 强子 would turn into 李强子, which is itself an alias.
    const AliasPlan plan = plan_of({{"沈砚", {"砚哥"}}, {"李强", {"强"}}, {"王五", {"李强子"}}});
    const std::string script =
        "## 场1 日 内 沈宅\r\n"
        "人物：砚哥, 林晚, 沈砚\r\n"
        "△砚哥推门进来\r\n"
        "砚哥（冷笑）：你回来了\r\n"
        "林晚：嗯\r\n"
        "\r\n"
        "## 场2 夜 外 街道\r\n"
        "人物：林晚、强\r\n"
        "  【字幕：砚哥到】\r\n"
        "△强子跟上\r\n"
        "砚哥 OS：她不会回头\r\n"
        "（人名已统一——旧 → 新）\r\n"
        "强：走吧";
    const ScriptRewrite r = carry_roster_into_script_text(script, plan);
    // The old note line goes and a single new one closes the script. The last line had no newline
    // and gets a bare LF, while the other lines keep CRLF. In the first cast line 砚哥 and 沈砚 merge
    // at the first position and the blanks after the commas go.
    EXPECT_EQ(r.text,
              "## 场1 日 内 沈宅\r\n"
              "人物：沈砚,林晚\r\n"
              "△沈砚推门进来\r\n"
              "沈砚（冷笑）：你回来了\r\n"
              "林晚：嗯\r\n"
              "\r\n"
              "## 场2 夜 外 街道\r\n"
              "人物：林晚、李强\r\n"
              "  【字幕：砚哥到】\r\n"
              "△强子跟上\r\n"
              "沈砚 OS：她不会回头\r\n"
              "李强：走吧\n"
              "（人名已统一——砚哥 → 沈砚；强 → 李强）\n");
    // 强 is one character: in running text it stays as written, so 强子 is not unstable either.
    EXPECT_EQ(r.changes, (RosterCarryChanges{.dialogue_lines = 3, .cast_lines = 2, .action_lines = 1,
                                             .note_appended = true}));
}

TEST(ScriptRewrite, NothingToCarryLeavesTheTextAsItCame) {
    const std::string script = "（人名已统一——旧 → 新）\n林晚：嗯";
    // With no groups the text comes back whole, so an old note line is not stripped from a script
    // that gets no new one.
    const ScriptRewrite empty_plan = carry_roster_into_script_text(script, AliasPlan{});
    EXPECT_EQ(empty_plan.text, script);
    EXPECT_EQ(empty_plan.changes, RosterCarryChanges{});
    // Only an unstable action line: the input comes back, old note line included.
    const AliasPlan plan = plan_of({{"李强", {"强哥"}}, {"王五", {"李强哥"}}});
    const ScriptRewrite unstable = carry_roster_into_script_text("（人名已统一——旧 → 新）\n△强哥哥\n", plan);
    EXPECT_EQ(unstable.text, "（人名已统一——旧 → 新）\n△强哥哥\n");
    EXPECT_EQ(unstable.changes, (RosterCarryChanges{.unstable_texts = 1}));
}

}  // namespace
