/*
 * Checks the tolerant readers for loosely typed JSON: a missing or wrongly typed field gives a
 * neutral value or no entry instead of an error. The tests feed small literal documents to the
 * field, index, name and scene lookups and compare what comes back.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/common/json_fields.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

TEST(JsonFields, NumberField) {
    const Json doc = Json::parse(R"({"s":"3.5","i":3,"n":-2,"f":1.25,"b":true,"z":null})");
    const std::pair<const char*, double> cases[] = {
        {"s", 0.0}, {"i", 3.0}, {"n", -2.0}, {"f", 1.25}, {"b", 0.0}, {"z", 0.0}, {"missing", 0.0},
    };
    // No conversion takes place: the string "3.5" and true both read as 0.0, just like a missing
    // key.
    for (const auto& [key, expected] : cases) EXPECT_EQ(number_field(doc, key), expected) << key;
    EXPECT_EQ(number_field(Json::array({1}), "s"), 0.0);
    EXPECT_EQ(text_field(doc, "s"), "3.5");
    EXPECT_EQ(text_field(doc, "i"), "");
    EXPECT_EQ(member_or_null(doc, "missing"), Json());
}

TEST(JsonFields, IndexByDialogueIdLastWins) {
    std::map<std::string, Json> index;
    // The id must be a string but may be empty, so "" gets its own key while 7 and the bare "x"
    // are skipped.
    for (const char* row : {R"({"dialogue_id":"d_1_000","v":1})", R"({"dialogue_id":"d_1_000","v":2})",
                            R"({"dialogue_id":"","v":3})", R"({"dialogue_id":7,"v":4})", R"("x")"})
        index_by_dialogue_id(index, Json::parse(row));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index.at("d_1_000")["v"], 2);
    EXPECT_EQ(index.at("")["v"], 3);
}

TEST(JsonFields, CharacterNameEntry) {
    EXPECT_FALSE(character_name_entry(Json::parse(R"({"name":"   "})")));
    EXPECT_FALSE(character_name_entry(Json::parse(R"({"name":5})")));
    EXPECT_FALSE(character_name_entry(Json::parse(R"({"aliases":["甲"]})")));
    const auto entry = character_name_entry(Json::parse(R"({"name":" 林夏\u3000","aliases":[3,""," 甲 ","甲"]})"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "林夏");
    EXPECT_EQ(entry->aliases, (std::vector<std::string>{"甲", "甲"}));
    EXPECT_TRUE(character_name_entry(Json::parse(R"({"name":"乙","aliases":"x"})"))->aliases.empty());
}

TEST(JsonFields, SceneStateLookup) {
    const std::map<std::string, Json> states = {{"场1", Json{{"a", 1}}}};
    EXPECT_EQ(scene_state_lookup(states, "场1"), (Json{{"a", 1}}));
    EXPECT_FALSE(scene_state_lookup(states, "场2"));
}
