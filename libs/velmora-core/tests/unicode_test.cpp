/*
 * Checks the UTF-8 text helpers on literal inputs: trimming, validation, lossy repair, counting
 * and cutting by scalar value, and quoting with escapes. The tests are independent and share no
 * state.
 */
#include <gtest/gtest.h>

#include "velmora/core/unicode.hpp"

using namespace velmora::core;

TEST(Unicode, TrimAndBlank) {
    struct Case {
        std::string in, trimmed;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\u3000中文\u00A0", "中文"},
        {"\u2028\u205Fx\u200A", "x"},
        {"\t\n\v\f\r", ""},
        {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode(c.in), c.trimmed) << c.in;
        // Blank means that trimming leaves nothing, so the empty string counts as blank too.
        EXPECT_EQ(is_blank(c.in), c.trimmed.empty()) << c.in;
    }
}

TEST(Unicode, LossyAndValidity) {
    EXPECT_TRUE(is_valid_utf8("中文 ok"));
    EXPECT_FALSE(is_valid_utf8("a\xffz"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_lossy("\xe4\xb8"), "\xEF\xBF\xBD");  // truncated sequence is one replacement
}

TEST(Unicode, CountAndCutByScalarValues) {
    // The text holds 5 scalar values in 12 bytes; cutting it to 3 keeps 7 bytes, two three-byte
    // characters and "a".
    EXPECT_EQ(char_count("中文ab😀"), 5u);
    EXPECT_EQ(truncate_chars("中文ab😀", 3), "中文a");
    EXPECT_EQ(truncate_chars("中文", 10), "中文");
    EXPECT_EQ(truncate_chars("😀x", 1), "😀");
    EXPECT_EQ(encode_utf8(decode_utf8("混合 text 😀")), "混合 text 😀");
}

TEST(Unicode, QuotedLiteral) {
    // The row with "\0" passes its length, 5, because a plain literal would end at the NUL and
    // leave just "x".
    const std::pair<std::string, std::string> cases[] = {
        {"你来了", R"("你来了")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("x\0y\x1b\x7f", 5), R"("x\0y\u{1b}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted_literal(in), out) << in;
}
