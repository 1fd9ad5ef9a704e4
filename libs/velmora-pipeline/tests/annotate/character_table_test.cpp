/*
 * Follows the character table from its place in the work folder through reading to its list of
 * records, where a failed read is an error but a document of another shape gives an empty list.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "velmora/pipeline/annotate/character_table.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

TEST(CharacterTable, RecordsOfTable) {
    // The 3 is counted too: entries are handed over unfiltered, so callers must check their kind.
    EXPECT_EQ(character_records(Json::parse(R"({"characters":[{"name":"甲"},3]})")).size(), 2u);
    EXPECT_TRUE(character_records(Json::parse(R"({"characters":{"name":"甲"}})")).empty());
    EXPECT_TRUE(character_records(Json::parse(R"({"source":{}})")).empty());
    EXPECT_TRUE(character_records(Json::parse(R"([{"name":"甲"}])")).empty());
}

TEST(CharacterTable, ReadNamesTheFile) {
    const velmora::testsupport::TempDir tmp;
    const auto work = tmp / "work";
    const auto path = character_table_path(work);
    EXPECT_EQ(path, work / "structured_data" / "characters.json");

    auto missing = read_character_table(path);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());

    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is written before the
    // read; opening the path again below truncates it.
    std::ofstream(path) << R"({"characters": [{"character_id": "CH01", "name": "林夏"}], "source": {}})";
    auto table = read_character_table(path);
    ASSERT_TRUE(table) << table.error().display();
    EXPECT_EQ(character_records(*table).at(0)["name"], "林夏");

    std::ofstream(path) << R"({"characters": [)";
    auto broken = read_character_table(path);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, core::ErrorKind::Json);
    EXPECT_NE(broken.error().display().find("characters.json"), std::string::npos);
}
