/*
 * Checks that pattern matching and case conversion work on Unicode characters and not on bytes or
 * ASCII alone. Patterns can be compiled once for access to groups or handed straight to
 * regex_search, which reports a bad pattern as no match.
 */
#include <gtest/gtest.h>

#include "velmora/core/regex.hpp"
#include "velmora/core/text_case.hpp"

using namespace velmora::core;

TEST(Regex, UnicodeClassesAndBoundaries) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool match;
    };
    const Case cases[] = {
        {R"(\bmv\b)", "my mv clip", true},
        {R"(\bmv\b)", "mvp", false},
        // Chinese letters are word characters, so no boundary sits between them and "mv".
        {R"(\bmv\b)", "中mv", false},
        {R"(\bep\d)", "短剧_ep01", false},  // '_' is a word character
        {R"(\bep\d)", "s1 ep3", true},
        {R"(\bep\d)", "ep٣", true},         // Arabic-Indic digit counts as \d
        {R"(how[\s_-]?to)", "how\u3000to", true},  // ideographic space counts as \s
        {R"(教程|讲解)", "剪辑讲解合集", true},
        {"talk\\b", "talks", false},
    };
    for (const auto& c : cases) EXPECT_EQ(regex_search(c.pattern, c.subject), c.match) << c.pattern << " / " << c.subject;
}

TEST(Regex, BadPatternAndInvalidSubject) {
    std::string why;
    EXPECT_FALSE(Regex::compile("(unclosed", &why));
    EXPECT_FALSE(why.empty());
    // The subject equals the broken pattern, so a fallback to plain text search would show up as a
    // match.
    EXPECT_FALSE(regex_search("(unclosed", "(unclosed"));
    // A byte that is not UTF-8 does not stop the rest of the subject from being searched.
    EXPECT_TRUE(regex_search("vlog", std::string("\xff vlog")));
}

TEST(Regex, MatchGroups) {
    // Counted in characters, not bytes: four CJK characters fit {1,4}.
    const auto re = Regex::compile("^([^：:]{1,4})(?:（([^）]*)）)?[：:](.+)$");
    ASSERT_TRUE(re);
    const auto m = re->match("张三李四：好");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(0), "张三李四：好");
    EXPECT_EQ(m->group(1), "张三李四");
    // A group that took no part is empty in groups, while group() turns it, and an index past the
    // end, into an empty string.
    EXPECT_FALSE(m->groups[2]);  // took no part
    EXPECT_EQ(m->group(2), "");
    EXPECT_EQ(m->group(3), "好");
    EXPECT_EQ(m->group(9), "");
    // Six characters stand before the colon, and the anchored first group takes at most four.
    EXPECT_FALSE(re->match("张三李四王五：好"));
    EXPECT_FALSE(re->match("no colon"));
}

TEST(TextCase, FullMappings) {
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
    };
    // Full mappings can change the length: ß becomes SS, and İ becomes i followed by a combining
    // dot. Sigma depends on its place in the word.
    const Case cases[] = {
        {"GPT-4o", "gpt-4o", "GPT-4O"},
        {"straße", "straße", "STRASSE"},
        {"İ", "i\u0307", "İ"},
        {"ΟΔΟΣ", "\u03bf\u03b4\u03bf\u03c2", "ΟΔΟΣ"},  // word-final sigma lower-cases to ς
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower_unicode(c.in), c.lower) << c.in;
        EXPECT_EQ(to_upper_unicode(c.in), c.upper) << c.in;
    }
    // The first letter gets its full upper-case form, here two capitals, and the rest is
    // unchanged.
    EXPECT_EQ(upper_first_unicode("ßar"), "SSar");
    EXPECT_EQ(upper_first_unicode("o3"), "O3");
    EXPECT_EQ(upper_first_unicode(""), "");
}
