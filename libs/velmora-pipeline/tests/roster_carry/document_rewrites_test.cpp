/*
 * Checks how a plan of alias groups is applied to the JSON documents in memory. A plan is built
 * from small roster, annotation and dialogue snippets, then handed to the rewrite function for one
 * document type, which edits its argument in place and returns how much changed. The functions
 * that take a UsedAliases set also record there which aliases they replaced. The cases concentrate
 * on what must stay untouched, how rows merge, and when a change counts.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/roster_carry/document_rewrites.hpp"

using namespace velmora;
using core::OrderedJson;
using namespace velmora::pipeline;

namespace {

// Builds a plan from JSON literals. The helper takes annotations before dialogue, while
// plan_alias_groups wants dialogue before annotations, so the two are swapped in the call; mixing
// them up would still compile, as both are vectors of OrderedJson.
AliasPlan plan_of(const char* roster_json, const char* annotations_json = "[]", const char* dialogue_json = "[]") {
    const OrderedJson annotations = OrderedJson::parse(annotations_json);
    const OrderedJson dialogue = OrderedJson::parse(dialogue_json);
    return plan_alias_groups(OrderedJson{{"roster", OrderedJson::parse(roster_json)}},
                             std::vector<OrderedJson>(dialogue.begin(), dialogue.end()),
                             std::vector<OrderedJson>(annotations.begin(), annotations.end()), std::nullopt);
}

// B folds into the A row, which keeps its place and its extra key. The empty role is filled with
// R, the higher confidence wins over mid, the evidence texts are joined with ；, and B joins the
// aliases after A2. The count is 2 because both source rows are counted, not the single row that
// results.
TEST(Layer3RosterMerge, FoldsRowsOfOneCanonicalName) {
    const AliasPlan plan = plan_of(R"([{"canonical_name": "A", "aliases": ["B"]}])");
    OrderedJson doc = OrderedJson::parse(R"({"version": 2, "characters": [
        {"canonical_name": "A", "aliases": ["A2"], "role": "", "confidence": "mid", "evidence": "e1", "extra": 1},
        {"canonical_name": "B", "aliases": [], "role": "R", "confidence": "high", "evidence": "e2"},
        {"canonical_name": "C"}]})");
    UsedAliases used;
    EXPECT_EQ(carry_into_layer3_roster(doc, plan, used), 2u);
    EXPECT_EQ(doc, OrderedJson::parse(R"({"version": 2, "characters": [
        {"canonical_name": "A", "aliases": ["A2", "B"], "role": "R", "confidence": "high", "evidence": "e1；e2", "extra": 1},
        {"canonical_name": "C"}]})"));
    EXPECT_EQ(used, UsedAliases{"B"});
}

TEST(Layer3RosterMerge, MergesByTheRules) {
    struct Case {
        const char* name;
        const char* rows;
        std::uint64_t count;
        const char* expected;
    };
    // Shot S1 shows 沈砚 and 阿砚 together, which speaks against their being one person. The last case
    // depends on this: 阿砚 and 阿砚OS leave the alias list, while the unrelated 老沈 stays.
    const AliasPlan plan =
        plan_of(R"([{"canonical_name": "沈砚", "aliases": ["沈总", "阿砚"]}])", R"([{"shot_id": "S1", "characters": ["沈砚", "阿砚"]}])");
    // Rows group by trimmed name, so X and " X " merge although the plan knows neither, and equal
    // evidence is not repeated. A voice mark is part of the key: 沈总OS becomes 沈砚OS and stays apart
    // from 沈砚. For confidence, low wins over both "High" and 0.9, so neither a capitalised word
    // nor a number outranks it.
    const std::vector<Case> cases = {
        {"nothing to fold", R"([{"canonical_name": "X", "aliases": ["Y"]}])", 0, R"([{"canonical_name": "X", "aliases": ["Y"]}])"},
        {"a repeated name without any alias", R"([{"canonical_name": "X", "role": "", "evidence": "e"}, {"canonical_name": " X ", "role": "r", "evidence": "e", "aliases": ["Z"]}])",
         2, R"([{"canonical_name": "X", "role": "r", "evidence": "e", "aliases": ["Z"]}])"},
        {"a lone alias row takes the canonical name", R"([{"canonical_name": "沈总", "aliases": []}])", 1,
         R"([{"canonical_name": "沈砚", "aliases": ["沈总"]}])"},
        {"a voice mark groups apart", R"([{"canonical_name": "沈总OS"}, {"canonical_name": "沈砚"}])", 1,
         R"([{"canonical_name": "沈砚OS", "aliases": ["沈总OS"]}, {"canonical_name": "沈砚"}])"},
        {"ranked confidences; blank evidence ignored", R"([{"canonical_name": "沈砚", "confidence": "High", "evidence": " "},
             {"canonical_name": "沈总", "confidence": "low"}, {"canonical_name": "沈总", "confidence": 0.9}])",
         3, R"([{"canonical_name": "沈砚", "confidence": "low", "evidence": " ", "aliases": ["沈总"]}])"},
        {"a co-occurring member is not listed", R"([{"canonical_name": "沈砚", "aliases": ["阿砚", "阿砚OS", "老沈"]}, {"canonical_name": "沈总"}])", 2,
         R"([{"canonical_name": "沈砚", "aliases": ["老沈", "沈总"]}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrderedJson doc = {{"characters", OrderedJson::parse(c.rows)}};
        UsedAliases used;
        EXPECT_EQ(carry_into_layer3_roster(doc, plan, used), c.count);
        EXPECT_EQ(doc["characters"], OrderedJson::parse(c.expected));
    }
    // When characters is not an array the document is left as it is and the count is 0.
    OrderedJson no_array = {{"characters", "x"}};
    UsedAliases used;
    EXPECT_EQ(carry_into_layer3_roster(no_array, plan, used), 0u);
    EXPECT_EQ(no_array, (OrderedJson{{"characters", "x"}}));
}

TEST(DocumentRewrites, ReplacesSpeakersInResolvedRows) {
    const AliasPlan plan = plan_of(R"([{"canonical_name": "沈砚", "aliases": ["沈总"]}])");
    std::vector<OrderedJson> rows;
    // Voice marks survive with their spacing, OS attached and VO after a blank, while outer blanks
    // are trimmed. Four rows change: 沈砚 is already right, and the number added below is not a
    // name.
    for (const char* s : {"沈总", "沈总OS", "沈总 VO", " 沈总 ", "沈砚"})
        rows.push_back(OrderedJson{{"dialogue_id", "d"}, {"speaker_resolved", s}, {"confidence", 0.5}});
    rows.push_back(OrderedJson{{"speaker_resolved", 3}});
    UsedAliases used;
    EXPECT_EQ(carry_into_dialogue_resolved(rows, plan, used), 4u);
    std::vector<std::string> after;
    // Stops at 5 because the sixth row holds a number, on which get<std::string>() would throw.
    for (std::size_t i = 0; i < 5; ++i) after.push_back(rows[i]["speaker_resolved"].get<std::string>());
    EXPECT_EQ(after, (std::vector<std::string>{"沈砚", "沈砚OS", "沈砚 VO", "沈砚", "沈砚"}));
    // Replacing the value must not move the key: dialogue_id is still first in the row.
    EXPECT_EQ(rows[0].begin().key(), "dialogue_id");
}

TEST(DocumentRewrites, CarriesIntoShotAnnotationsButNeverTheirTexts) {
    // 李强 is the canonical name for 强哥 while 李强哥 is an alias of 王五, so replacing 强哥 in 强哥哥 produces
    // another alias. That is the unstable text in S2. 明 is there for the one-character rule in S5.
    const AliasPlan plan = plan_of(R"([{"canonical_name": "沈砚", "aliases": ["沈总"]}, {"canonical_name": "李强", "aliases": ["强哥"]}, {"canonical_name": "王五", "aliases": ["李强哥"]}, {"canonical_name": "小明", "aliases": ["明"]}])");
    std::vector<OrderedJson> annotations = {
        OrderedJson::parse(R"({"shot_id": "S1", "characters": ["沈总", "沈砚"], "visual_description": "沈总推门",
            "dialogue": [{"speaker": "沈总", "text": "沈总来了"}, {"speaker": "林晚", "text": "嗯"}]})"),
        OrderedJson::parse(R"({"shot_id": "S2", "characters": ["沈砚", "沈砚"], "visual_description": "强哥哥跟上"})"),
        OrderedJson::parse(R"({"shot_id": "S3", "characters": [1, "沈总"]})"),
        OrderedJson::parse(R"({"shot_id": "S4", "characters": [1, "沈砚"]})"),
        OrderedJson::parse(R"({"shot_id": "S5", "characters": ["明"], "visual_description": "明天一早，他说明了来意",
            "dialogue": [{"speaker": "明", "text": "说明白"}]})"),
        OrderedJson("not an object"),
    };
    UsedAliases used;
    // The four character lists are those of S1, S2, S3 and S5. S2 counts although it holds no
    // alias, because its repeated 沈砚 is collapsed. The two speakers are in S1 and S5, the one
    // description is in S1, and the entry that is not an object is skipped.
    EXPECT_EQ(carry_into_shot_annotations(annotations, plan, used),
              (AnnotationCarryCounts{.characters = 4, .speakers = 2, .visual_descriptions = 1, .unstable_texts = 1}));
    EXPECT_EQ(annotations[0], OrderedJson::parse(R"({"shot_id": "S1", "characters": ["沈砚"], "visual_description": "沈砚推门",
            "dialogue": [{"speaker": "沈砚", "text": "沈总来了"}, {"speaker": "林晚", "text": "嗯"}]})"));
    EXPECT_EQ(annotations[1]["characters"], OrderedJson::parse(R"(["沈砚"])"));
    EXPECT_EQ(annotations[1]["visual_description"], "强哥哥跟上");
    // A rewritten list keeps only its names, so the number 1 disappears here; in S4 nothing needs
    // replacing and the same number stays.
    EXPECT_EQ(annotations[2]["characters"], OrderedJson::parse(R"(["沈砚"])"));
    EXPECT_EQ(annotations[3]["characters"], OrderedJson::parse(R"([1, "沈砚"])"));
    // A one-character alias: the names move, the description keeps its words.
    EXPECT_EQ(annotations[4], OrderedJson::parse(R"({"shot_id": "S5", "characters": ["小明"],
        "visual_description": "明天一早，他说明了来意", "dialogue": [{"speaker": "小明", "text": "说明白"}]})"));
}

TEST(DocumentRewrites, RewritesCharacterMapRosterRows) {
    // 沈总 speaks most, so the group's canonical is the map's alias.
    const AliasPlan plan = plan_of(R"([{"canonical_name": "沈砚", "aliases": ["沈总", "[未知]"]}, {"canonical_name": "李强", "aliases": ["强子"]}])",
                                   "[]", R"([{"speaker_resolved": "沈总"}])");
    // The map is not the roster the plan was built from: k3 has the extra alias 旧名, which shows
    // that a rewritten row takes its aliases from the plan's group instead of merging its own.
    OrderedJson map = OrderedJson::parse(R"({"roster": [
        {"speaker_key": "k1", "canonical_name": "沈砚", "aliases": ["沈总", "[未知]"], "speaker_type": "CHAR"},
        {"speaker_key": "k2", "canonical_name": "沈总", "aliases": []},
        {"speaker_key": "k3", "canonical_name": " 李强 ", "aliases": ["强子", "旧名"]},
        {"speaker_key": "k4", "canonical_name": "李强", "aliases": ["强子"]}], "mapping": {}})");
    // Two rows change. k1 swaps its names, as 沈总 is now canonical, and loses the placeholder [未知];
    // k3 is trimmed and loses 旧名. k2 and k4 already have the canonical name and stay as they are,
    // even with the empty alias list in k2.
    EXPECT_EQ(carry_into_character_map_roster(map, plan.groups), 2u);
    EXPECT_EQ(map, OrderedJson::parse(R"({"roster": [
        {"speaker_key": "k1", "canonical_name": "沈总", "aliases": ["沈砚"], "speaker_type": "CHAR"},
        {"speaker_key": "k2", "canonical_name": "沈总", "aliases": []},
        {"speaker_key": "k3", "canonical_name": "李强", "aliases": ["强子"]},
        {"speaker_key": "k4", "canonical_name": "李强", "aliases": ["强子"]}], "mapping": {}})"));
}

}  // namespace
