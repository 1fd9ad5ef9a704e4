#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velmora/core/secret_spelling.hpp"

using namespace velmora::core;

namespace {

constexpr std::string_view kMark = "[redacted]";

}  // namespace

// How servers have been seen to echo a login body back, and spellings that only look alike.
TEST(SecretSpelling, EveryJsonAndUrlSpellingIsReplaced) {
    struct Case {
        std::string secret;
        std::string text;
        std::string expected;
    };
    const std::string pw = "密码Pw1!";
    const Case cases[] = {
        {pw, R"({"password":"密码Pw1!"})", R"({"password":"[redacted]"})"},
        {pw, R"({"password":"\u5bc6\u7801Pw1!"})", R"({"password":"[redacted]"})"},
        {pw, R"({"password":"\u5BC6\u7801Pw1!"})", R"({"password":"[redacted]"})"},
        {pw, R"({"password":"\u5Bc6\u7801Pw1!"})", R"({"password":"[redacted]"})"},
        {pw, R"({"password":"密\u7801Pw1!"})", R"({"password":"[redacted]"})"},
        {pw, R"({"password":"\u5bc6\u7801\u0050\u0077\u0031\u0021"})", R"({"password":"[redacted]"})"},
        {pw, R"({"password":"\u5bc6码P\u0077\u0031!"})", R"({"password":"[redacted]"})"},
        {pw, "password=%E5%AF%86%E7%A0%81Pw1%21&x=1", "password=[redacted]&x=1"},
        {pw, "password=%e5%af%86%e7%a0%81Pw1!&x=1", "password=[redacted]&x=1"},
        {pw, "a 密码Pw1! b \\u5bc6\\u7801Pw1! c", "a [redacted] b [redacted] c"},
        // Beyond the BMP: a surrogate pair in either case.
        {"k😀ey", R"("k\ud83d\ude00ey")", R"("[redacted]")"},
        {"k😀ey", R"("k\uD83D\uDE00ey")", R"("[redacted]")"},
        {"k😀ey", "k%F0%9F%98%80ey", "[redacted]"},
        // Characters JSON escapes itself, and a backslash that is part of the secret.
        {R"(a"b\c/d)", R"("a\"b\\c\/d")", R"("[redacted]")"},
        {R"(a"b\c/d)", R"("a\u0022b\u005Cc/d")", R"("[redacted]")"},
        {R"(x\u)", R"(x\\u and x\u)", R"([redacted] and [redacted])"},
        {"tab\there", R"("tab\there")", R"("[redacted]")"},
        {"my pass", "p=my+pass&q=my%20pass", "p=[redacted]&q=[redacted]"},
        // Not the secret: another character, JSON has no "\U", an escape cut short.
        {pw, R"("\u5bc6\u7802Pw1!")", R"("\u5bc6\u7802Pw1!")"},
        {pw, R"("\U5bc6\U7801Pw1!")", R"("\U5bc6\U7801Pw1!")"},
        {pw, R"("\u5bc\u7801Pw1!")", R"("\u5bc\u7801Pw1!")"},
        {"hunter22", "hunter2", "hunter2"},
        {"", "nothing to hide", "nothing to hide"},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_secret_spellings(c.text, c.secret, kMark), c.expected) << c.text;
}

// A text cut short ends in a piece of a spelling: the caller learns how much of the secret it spells.
TEST(SecretSpelling, APieceAtTheEndOfTheTextIsReported) {
    struct Case {
        std::string text;
        std::size_t at;
        std::optional<std::size_t> end;
        std::size_t secret_bytes;
    };
    const std::string pw = "密码Pw1!";  // 6 bytes of Chinese, then 4
    const Case cases[] = {
        {R"(x "\u5bc6\u7801Pw1!" y)", 3, 19, pw.size()},
        {R"(x "\u5bc6\u78)", 3, 13, 3},
        {R"(x "\u5bc6\u7801P)", 3, 16, 7},
        {"x %E5%AF%86%E7", 2, 14, 3},
        {R"(x "\u5bc6\u7802)", 3, std::nullopt, 0},
        {"x zz", 2, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto hit = match_secret_spelling(c.text, c.at, pw);
        ASSERT_EQ(hit.has_value(), c.end.has_value()) << c.text;
        if (!hit) continue;
        EXPECT_EQ(hit->end, *c.end) << c.text;
        EXPECT_EQ(hit->secret_bytes, c.secret_bytes) << c.text;
    }
}
