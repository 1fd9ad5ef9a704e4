/*
 * Checks how a user-supplied character table is refused, normalised and read from disk.
 * parse_user_characters takes parsed JSON and returns either the normalised document or a message,
 * and read_user_characters does the same for a path, with an error kind that tells bad content,
 * broken JSON and an absent file apart. The expected texts are compared whole, so wording and the
 * order of the checks are part of the contract.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "velmora/contracts/user_characters.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora::contracts;
using velmora::core::Json;
namespace fs = std::filesystem;

TEST(UserCharacters, RejectsWithTheFirstApplicableMessage) {
    struct Case {
        std::string document, message;
    };
    const Case cases[] = {
        {R"([{"name": "小米"}])", "顶层必须是对象 {\"characters\": [...]}，收到的是裸数组。格式见 docs/characters.md"},
        {R"("小米")", "顶层必须是对象 {\"characters\": [...]}，收到的是别的类型。格式见 docs/characters.md"},
        {R"({"characters": [], "version": 1})", "顶层只认 characters 一个键，多出来的键：version"},
        {R"({"b": 1, "characters": [], "a": 2})", "顶层只认 characters 一个键，多出来的键：a、b"},
        {R"({})", "缺少 characters 数组（顶层必须是 {\"characters\": [...]}）"},
        {R"({"characters": {"name": "小米"}})", "缺少 characters 数组（顶层必须是 {\"characters\": [...]}）"},
        {R"({"characters": []})", "characters 是空数组，没有可用的人物"},
        {R"({"characters": [{"name": "小米"}, "大米"]})", "第 2 条不是对象"},
        {R"({"characters": [{"name": " \u3000 "}]})", "第 1 条缺少非空的 name"},
        {R"({"characters": [{"name": 5}]})", "第 1 条缺少非空的 name"},
        {R"({"characters": [{"aliases": []}]})", "第 1 条缺少非空的 name"},
        {R"({"characters": [{"name": " 小米 ", "aliases": "米"}]})", "第 1 条（小米）的 aliases 不是数组"},
        {R"({"characters": [{"name": "小米", "aliases": ["米", 3]}]})", "第 1 条（小米）的 aliases 里有非字符串项"},
        {R"({"characters": [{"name": "小米", "aliases": ["  ", 3]}]})", "第 1 条（小米）的 aliases 里有空字符串"},
        {R"({"characters": [{"name": "小米:阿米"}]})", "「小米:阿米」含冒号（第 1 条）"},
        {R"({"characters": [{"name": "甲"}, {"name": "小米", "aliases": ["米：二"]}]})", "「米：二」含冒号（第 2 条）"},
        {R"({"characters": [{"name": "小米", "aliases": ["旁白说明员"]}]})", "「旁白说明员」以元数据前缀「旁白说明」开头（第 1 条）"},
        {R"({"characters": [{"name": "场景哥"}]})", "「场景哥」以元数据前缀「场」开头（第 1 条）"},
        // Both tests run on one text before the next text is looked at.
        {R"({"characters": [{"name": "人物甲", "aliases": ["a:b"]}]})", "「人物甲」以元数据前缀「人物」开头（第 1 条）"},
        {R"({"characters": [{"name": "小米", "aliases": ["X"]}, {"name": "X"}]})",
         "「X」既是第 1 条的别名，又是第 2 条的 name——那个人会从名册里消失"},
        {R"({"characters": [{"name": "甲", "aliases": ["Y"]}, {"name": "乙"}, {"name": "丙", "aliases": ["Y"]}]})",
         "「Y」同时是第 1 条和第 3 条的别名"},
        // For one alias, every name is compared before any alias list.
        {R"({"characters": [{"name": "甲", "aliases": ["Y"]}, {"name": "乙", "aliases": ["Y"]}, {"name": "Y"}]})",
         "「Y」既是第 1 条的别名，又是第 3 条的 name——那个人会从名册里消失"},
    };
    for (const auto& c : cases) {
        const auto got = parse_user_characters(Json::parse(c.document));
        // Stops the test if the document was accepted, because error() may not be called on a
        // result that holds a value.
        ASSERT_FALSE(got) << c.document;
        EXPECT_EQ(got.error(), "人物表不合格：" + c.message) << c.document;
    }
}

// An alias equal to its own name stays; two entries with one name are not refused.
TEST(UserCharacters, NormalisedDocument) {
    // " 米米" and "米米 " are equal once trimmed, so only the first stays and the order is otherwise
    // kept. The supplied confidence 0.1 is replaced by 0.8, and a null or absent aliases becomes
    // an empty array.
    const auto got = parse_user_characters(Json::parse(R"({"characters": [
        {"name": " 小米 ", "role": "主角", "aliases": [" 米米", "米米 ", "小米", "阿米"], "confidence": 0.1},
        {"name": "Mi", "aliases": null},
        {"name": "Mi"}
    ]})"));
    ASSERT_TRUE(got) << got.error();
    // Comparing the whole text also proves what is absent: role is kept where given and not
    // invented for the entries without it.
    EXPECT_EQ(velmora::core::to_json_pretty(*got), R"({
  "characters": [
    {
      "aliases": [
        "米米",
        "小米",
        "阿米"
      ],
      "confidence": 0.8,
      "name": "小米",
      "role": "主角"
    },
    {
      "aliases": [],
      "confidence": 0.8,
      "name": "Mi"
    },
    {
      "aliases": [],
      "confidence": 0.8,
      "name": "Mi"
    }
  ]
})");
}

TEST(UserCharacters, ReadingAFile) {
    const velmora::testsupport::TempDir tmp;
    const fs::path dir = tmp.path();
    const auto write = [&](const std::string& name, const std::string& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is returned and the file read.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    const auto good = read_user_characters(write("good.json", R"({"characters": [{"name": "小米"}]})"));
    // The message is evaluated only when the assertion fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(good) << good.error().display();
    EXPECT_EQ((*good)["characters"][0]["confidence"], 0.8);

    const auto bad = read_user_characters(write("bad.json", R"({"characters": []})"));
    ASSERT_FALSE(bad);
    // Valid JSON with unacceptable content keeps the parser's own message, whereas text that is
    // not JSON gives kind Json together with the path.
    EXPECT_EQ(bad.error().kind, velmora::core::ErrorKind::Message);
    EXPECT_EQ(bad.error().display(), "人物表不合格：characters 是空数组，没有可用的人物");

    const auto broken = read_user_characters(write("broken.json", "{"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, velmora::core::ErrorKind::Json);
    EXPECT_EQ(broken.error().path, dir / "broken.json");

    const auto missing = read_user_characters(dir / "absent.json");
    ASSERT_FALSE(missing);
    // An absent file must stay recognisable as not found, distinct from a file that exists but is
    // refused.
    EXPECT_TRUE(missing.error().is_not_found());
    fs::remove_all(dir);
}
