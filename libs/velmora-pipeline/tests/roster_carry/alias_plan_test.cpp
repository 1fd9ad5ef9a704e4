/*
 * Checks how names that belong to one character are grouped under a canonical name, and how that
 * plan renames speakers. Small builders make the roster, spoken lines and shots; plan_alias_groups
 * turns them into groups, refusals with a reason, an alias map and a set of kept names.
 * carry_roster_name then applies a finished plan to one name at a time and collects the aliases it
 * used. Whole structures are compared, so changed wording in a refusal detail fails here too.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/roster_carry/alias_plan.hpp"

using namespace velmora;
using core::OrderedJson;
using namespace velmora::pipeline;

namespace {

OrderedJson row(const char* canonical, std::vector<std::string> aliases, const char* type = nullptr) {
    OrderedJson r = {{"canonical_name", canonical}, {"aliases", aliases}};
    // Without a type the key is left out, and such a row is still planned as a character.
    if (type) r["speaker_type"] = type;
    return r;
}

OrderedJson roster(std::vector<OrderedJson> rows) { return OrderedJson{{"roster", rows}}; }

std::vector<OrderedJson> spoken(std::vector<std::string> speakers) {
    std::vector<OrderedJson> rows;
    for (auto& s : speakers) rows.push_back(OrderedJson{{"speaker_resolved", s}});
    return rows;
}

OrderedJson shot(const char* id, std::vector<std::string> characters, std::vector<std::string> on_screen = {}) {
    return OrderedJson{{"shot_id", id}, {"characters", characters}, {"on_screen_text", on_screen}};
}

struct PlanCase {
    const char* name;
    OrderedJson character_map;
    std::vector<OrderedJson> dialogue;
    std::vector<OrderedJson> shots;
    // No value means there is no user table, and the choice of canonical falls to the nameplates
    // and counts.
    std::optional<OrderedJson> users;
    // expected
    std::vector<CanonicalGroup> groups;
    std::vector<SkippedGroup> skipped;
    std::map<std::string, std::string> alias_to_canonical;
    // Holds each group's canonical, and also members that were taken out of a group, such as 沈砚
    // evicted for sharing a shot or the refused alias 老板：沈. Names from rows refused as a whole do
    // not appear.
    std::set<std::string> kept_names;
};

// Refusals of a whole row name no member and no shots, hence the empty defaults; removing a single
// member names it.
SkippedGroup skip(const char* canonical, const char* reason, const char* detail,
                  std::optional<std::string> member = std::nullopt, std::vector<std::string> shots = {}) {
    return {canonical, reason, detail, std::move(member), std::move(shots)};
}

TEST(AliasPlan, PlansGroupsAsTheRulesSay) {
    // The canonical is chosen in steps: the user's table, then a single member shown on a
    // nameplate, then the most spoken member, then a tie rule. So 沈砚 with 0 lines beats 沈总 with 2
    // when only 沈砚 is on screen. With counts 沈砚 0, 沈总 1 and 阿砚 1, the tie excludes the map's
    // canonical and the first tied member, 沈总, wins. In the shared-shot case 沈砚 meets 沈总 in S1 and
    // S2 and is evicted, though it is the map's canonical; 沈总, with 2 lines, keeps 阿砚.
    const std::vector<PlanCase> cases = {
        {"user table names the canonical, even outside the members",
         roster({row("沈总", {"砚哥"})}), {}, {},
         OrderedJson{{"characters", {{{"name", " 沈砚 "}, {"aliases", {"沈总"}}}}}},
         {{"沈砚", {"沈总", "砚哥"}, "沈总", "user_characters", {{"沈总", 0}, {"砚哥", 0}}, {}}}, {},
         {{"沈总", "沈砚"}, {"砚哥", "沈砚"}}, {"沈砚"}},
        {"one nameplate member wins over the counts",
         roster({row("沈总", {"沈砚"})}), spoken({"沈总", "沈总"}), {shot("S1", {}, {"沈氏集团总裁 沈砚"})}, std::nullopt,
         {{"沈砚", {"沈总"}, "沈总", "on_screen_nameplate", {{"沈总", 2}, {"沈砚", 0}}, {}}}, {},
         {{"沈总", "沈砚"}}, {"沈砚"}},
        {"a voice mark on a nameplate and a speaker is cut off",
         roster({row("沈总", {"沈砚"})}), spoken({"沈总 VO", "沈总"}), {shot("S1", {}, {"沈砚OS", "OS"})}, std::nullopt,
         {{"沈砚", {"沈总"}, "沈总", "on_screen_nameplate", {{"沈总", 2}, {"沈砚", 0}}, {}}}, {},
         {{"沈总", "沈砚"}}, {"沈砚"}},
        {"the most spoken member, types other than CHAR ignored",
         roster({row("沈总", {"沈砚", "阿砚"}), row("旁白", {"画外"}, "VO"), row("某人", {"某某"}, "char")}),
         spoken({"沈砚", "沈砚", "沈总", "[待确认]"}), {}, std::nullopt,
         {{"沈砚", {"沈总", "阿砚"}, "沈总", "dialogue_resolved_count", {{"沈总", 1}, {"沈砚", 2}, {"阿砚", 0}}, {}}},
         {}, {{"沈总", "沈砚"}, {"阿砚", "沈砚"}}, {"沈砚"}},
        {"nobody speaks: the map's canonical ties; placeholders, repeats and the canonical dropped",
         roster({row("沈砚", {"[未知]", "沈砚", "沈总", "沈总"}), row("[待确认]", {"某某"})}), {}, {}, std::nullopt,
         {{"沈砚", {"沈总"}, "沈砚", "tie_character_map", {{"沈总", 0}, {"沈砚", 0}}, {}}}, {},
         {{"沈总", "沈砚"}}, {"沈砚"}},
        {"a tie without the map's canonical takes the first member",
         roster({row("沈砚", {"沈总", "阿砚"})}), spoken({"沈总", "阿砚"}), {}, std::nullopt,
         {{"沈总", {"沈砚", "阿砚"}, "沈砚", "dialogue_resolved_count", {{"沈总", 1}, {"沈砚", 0}, {"阿砚", 1}}, {}}},
         {}, {{"沈砚", "沈总"}, {"阿砚", "沈总"}}, {"沈总"}},
        {"a shared alias refuses both rows",
         roster({row("沈砚", {"老板"}), row("沈砚", {"老板"}), row("李强", {"强哥"})}), {}, {}, std::nullopt,
         {{"李强", {"强哥"}, "李强", "tie_character_map", {{"李强", 0}, {"强哥", 0}}, {}}},
         {skip("沈砚", "alias_conflict", "同一别名映到两个正名（冲突）"),
          skip("沈砚", "alias_conflict", "同一别名映到两个正名（冲突）")},
         {{"强哥", "李强"}}, {"李强"}},
        {"an alias that is another row's canonical is a chain",
         roster({row("沈砚", {"沈总", "李强"}), row("李强", {"强哥"}), row("王五", {"王五"})}), {}, {}, std::nullopt,
         {{"李强", {"强哥"}, "李强", "tie_character_map", {{"李强", 0}, {"强哥", 0}}, {}}},
         {skip("沈砚", "alias_chain", "别名「李强」同时是另一条的正名（链/环）")}, {{"强哥", "李强"}}, {"李强"}},
        {"members sharing a shot are two people",
         roster({row("沈砚", {"沈总", "阿砚"})}), spoken({"沈总", "沈总", "阿砚"}),
         {shot("S2", {"沈砚", " 沈总 "}), shot("S1", {"沈砚", "沈总OS"}), shot("S3", {"阿砚"})}, std::nullopt,
         {{"沈总", {"阿砚"}, "沈砚", "dialogue_resolved_count", {{"沈总", 2}, {"沈砚", 0}, {"阿砚", 1}}, {"沈砚"}}},
         {skip("沈砚", "co_occurrence", "「沈砚」与本组其他成员同镜出现（S1、S2），判为两个人，逐出本组", "沈砚",
               {"S1", "S2"})},
         {{"阿砚", "沈总"}}, {"沈总", "沈砚"}},
        {"colons: an alias is refused alone, a canonical refuses the row; metadata prefixes too",
         roster({row("沈砚", {"沈总", "老板：沈"}), row("李强:", {"强哥"}), row("人物甲", {"甲"})}), {}, {}, std::nullopt,
         {{"沈砚", {"沈总"}, "沈砚", "tie_character_map", {{"沈总", 0}, {"沈砚", 0}, {"老板：沈", 0}}, {}}},
         {skip("沈砚", "alias_has_colon", "别名「老板：沈」含冒号，改写后会被当成台词行，拒收", "老板：沈"),
          skip("李强:", "canonical_has_colon", "正名「李强:」含冒号"),
          skip("人物甲", "canonical_metadata_prefix", "正名「人物甲」以元数据前缀开头")},
         {{"沈总", "沈砚"}}, {"沈砚", "老板：沈"}},
        {"every alias removed leaves no group but its records",
         roster({row("沈砚", {"沈总"})}), {}, {shot("S1", {"沈砚", "沈总"})}, std::nullopt, {},
         {skip("沈砚", "co_occurrence", "「沈总」与本组其他成员同镜出现（S1），判为两个人，逐出本组", "沈总", {"S1"})},
         {}, {"沈总", "沈砚"}},
    };
    for (const auto& c : cases) {
        // Adds the case name to each failure below, since the four comparisons are the same for
        // every case.
        SCOPED_TRACE(c.name);
        const AliasPlan plan = plan_alias_groups(c.character_map, c.dialogue, c.shots, c.users);
        EXPECT_EQ(plan.groups, c.groups);
        EXPECT_EQ(plan.skipped, c.skipped);
        EXPECT_EQ(plan.alias_to_canonical, c.alias_to_canonical);
        EXPECT_EQ(plan.kept_names, c.kept_names);
    }
}

TEST(AliasPlan, AliasesSortByBytesAndSerialiseInKeyOrder) {
    const AliasPlan plan = plan_alias_groups(roster({row("沈砚", {"阿砚", "沈总"})}), {}, {}, std::nullopt);
    ASSERT_EQ(plan.groups.size(), 1u);
    // Order is by UTF-8 bytes, not by the roster: 沈 starts with E6 and 阿 with E9, so 沈总 comes
    // first although it was listed second.
    EXPECT_EQ(plan.groups[0].aliases, (std::vector<std::string>{"沈总", "阿砚"}));
    // The text is compared as a whole, so key order counts as well. This group evicted nobody, and
    // its JSON has no key for that.
    EXPECT_EQ(core::to_json_compact(plan.groups[0].to_json()),
              R"({"canonical":"沈砚","aliases":["沈总","阿砚"],"character_map_canonical":"沈砚",)"
              R"("chosen_by":"tie_character_map","counts":{"沈总":0,"沈砚":0,"阿砚":0}})");
    const SkippedGroup member_skip{"沈砚", "co_occurrence", "d", "沈总", {"S1"}};
    EXPECT_EQ(core::to_json_compact(member_skip.to_json()),
              R"({"canonical_name":"沈砚","reason":"co_occurrence","detail":"d","member":"沈总","shots":["S1"]})");
}

TEST(AliasPlan, SplitsVoiceSuffixOnTheLastTwoBytes) {
    // The mark is the last two bytes, OS or VO in one case throughout, so Os stays part of the
    // name. A space before it belongs to the suffix, which lets base plus suffix rebuild the
    // input. OS alone leaves an empty base, and KOS is cut to K because no word boundary is
    // required. Chinese characters cannot match by accident: their UTF-8 bytes all lie above the
    // ASCII range.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"沈砚OS", "沈砚", "OS"}, {"沈砚 VO", "沈砚", " VO"}, {"沈砚vo", "沈砚", "vo"}, {"沈砚Os", "沈砚Os", ""},
        {"KOS", "K", "OS"},       {"OS", "", "OS"},          {"O", "O", ""},          {"沈砚", "沈砚", ""}};
    for (const auto& [name, base, suffix] : cases) EXPECT_EQ(split_voice_suffix(name), (VoiceSplit{base, suffix})) << name;
}

TEST(AliasPlan, CarriesNamesWithTheirVoiceMark) {
    const AliasPlan plan = plan_alias_groups(roster({row("沈砚", {"沈总"})}), {}, {}, std::nullopt);
    UsedAliases used;
    EXPECT_EQ(carry_roster_name(plan, " 沈总 ", used), "沈砚");
    // The mark returns exactly as it was cut, with or without its space. Outer blanks around the
    // name, as in the call above, are not restored.
    EXPECT_EQ(carry_roster_name(plan, "沈总 VO", used), "沈砚 VO");
    EXPECT_EQ(carry_roster_name(plan, "沈总OS", used), "沈砚OS");
    // A name that is already canonical gives no value, which tells the caller that nothing
    // changes, and it adds nothing to the used set.
    EXPECT_EQ(carry_roster_name(plan, "沈砚", used), std::nullopt);
    // Three renames leave one entry, because the alias is recorded without its voice mark and the
    // set drops repeats.
    EXPECT_EQ(used, (UsedAliases{"沈总"}));
}

}  // namespace
