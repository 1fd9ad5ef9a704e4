/*
 * Pins the exact text the JSON writer produces and which inputs the reader takes or refuses. The
 * writer tests build documents in memory and compare whole strings, so number form, key order,
 * escaping and spacing are all fixed. The reader tests look at the result of parse_json: a value
 * when the text is accepted, otherwise an error carrying line, column and message. Limits on
 * nesting and on quoted tokens are checked with texts that go past them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velmora/core/json.hpp"
#include "velmora/core/unicode.hpp"

using namespace velmora::core;

TEST(JsonWriter, FloatForms) {
    struct Case {
        double in;
        const char* out;
    };
    // Plain digits are used from 1e-5 up to 1e15, and the exponent form appears at 1e-6 and 1e16.
    // A whole number in plain form keeps ".0", so 3.0 does not read back as an integer, and
    // negative zero keeps its sign.
    const Case cases[] = {
        {3.0, "3.0"},    {0.1, "0.1"},         {-0.0, "-0.0"},          {1e15, "1000000000000000.0"},
        {1e16, "1e16"},  {1.5e-5, "0.000015"}, {1e-5, "0.00001"},       {1e-6, "1e-6"},
        {123.456, "123.456"}, {1.2345e20, "1.2345e20"}, {2.5e-7, "2.5e-7"}, {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_float(c.in), c.out) << c.in;
}

TEST(JsonWriter, PrettyAndCompactForms) {
    Json doc = Json::object();
    doc["b"] = 1;
    doc["a"] = Json::array();
    doc["c"] = Json::object();
    // JSON has no NaN, so the writer puts null in its place.
    doc["d"] = std::numeric_limits<double>::quiet_NaN();
    doc["e"] = "中文\"\\\n\x01";
    doc["f"] = Json::array({1, 2.0, true, nullptr});
    const char* expected =
        "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": null,\n  \"e\": \"中文\\\"\\\\\\n\\u0001\",\n"
        "  \"f\": [\n    1,\n    2.0,\n    true,\n    null\n  ]\n}";
    EXPECT_EQ(to_json_pretty(doc), expected);
    EXPECT_EQ(to_json_compact(doc), "{\"a\":[],\"b\":1,\"c\":{},\"d\":null,\"e\":\"中文\\\"\\\\\\n\\u0001\",\"f\":[1,2.0,true,null]}");
    EXPECT_EQ(to_json_pretty(Json::object()), "{}");
    Json one = {{"k", "v"}};
    EXPECT_EQ(to_json_pretty(one), "{\n  \"k\": \"v\"\n}");
}

TEST(JsonWriter, TypedRecordsKeepFieldOrderAndKeysSortByBytes) {
    OrderedJson rec;
    rec["b"] = 1;
    rec["a"] = 2;
    EXPECT_EQ(to_json_compact(rec), "{\"b\":1,\"a\":2}");
    // Byte order puts Z (0x5A) before z (0x7A), and é last because its UTF-8 form starts with
    // 0xC3.
    Json generic = {{"é", 1}, {"z", 2}, {"Z", 3}};
    EXPECT_EQ(to_json_compact(generic), "{\"Z\":3,\"z\":2,\"é\":1}");
}

TEST(JsonReader, StrictInputs) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {" {\"a\": 1}\r\n", true}, {"\xEF\xBB\xBF{}", false}, {"   ", false},     {"", false},
        {"{} x", false},           {"[1,]", false},           {"{\"a\":1}{}", false}, {"// c\n{}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.text;
    const auto err = parse_json("{\n  \"a\": }");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().line, 2u);
    EXPECT_NE(err.error().message.find("line 2"), std::string::npos);
}

TEST(JsonReader, IntegersStayIntegersAndLimits) {
    auto v = parse_json("{\"i\": 40, \"f\": 40.0}");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["i"].is_number_integer());
    EXPECT_TRUE((*v)["f"].is_number_float());
    EXPECT_EQ(to_json_compact(*v), "{\"f\":40.0,\"i\":40}");
    EXPECT_TRUE(parse_json("{\"a\":1,\"a\":2}"));
    EXPECT_FALSE(parse_json("{\"a\":1,\"a\":2}", {.reject_duplicate_keys = true}));
    // Keys are compared within one object: the two a's have different parents, so neither is a
    // duplicate.
    EXPECT_TRUE(parse_json("{\"x\":{\"a\":1},\"y\":{\"a\":2}}", {.reject_duplicate_keys = true}));
    // The brackets balance, so only the depth can cause this refusal.
    EXPECT_FALSE(parse_json(std::string(200, '[') + std::string(200, ']')));
}

// Every refusal names where reading stopped, in the message and in the same figures as fields.
TEST(JsonReader, ErrorsNameLineAndColumn) {
    struct Case {
        std::string text;
        JsonReadOptions opts;
        std::size_t line, column;
    };
    // The column is where reading stopped, which can lie after the start of the faulty token. The
    // repeated key is known at its closing quote, column 5, and 1e400 ends only when the bracket
    // in column 7 has been read. Of 129 open brackets the last is the one refused, so 128 levels
    // are allowed.
    const Case cases[] = {
        {"{} x", {}, 1, 4},
        {"", {}, 1, 1},
        {"{\n  \"a\": 1,\n  \"a\": 2}", {.reject_duplicate_keys = true}, 3, 5},
        {std::string(129, '['), {}, 1, 129},
        {"[1,\n 1e400]", {}, 2, 7},
        // A NUL byte ends input for the underlying parser; it must not hide what follows.
        {std::string("{}\0", 3), {}, 1, 3},
        {std::string("{\"a\": 1}\n\0{\"b\": 2}", 19), {}, 2, 1},
    };
    for (const auto& c : cases) {
        const auto r = parse_json(c.text, c.opts);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().line, c.line) << c.text;
        EXPECT_EQ(r.error().column, c.column) << c.text;
        const auto at = "line " + std::to_string(c.line);
        EXPECT_NE(r.error().message.find(at), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find("column " + std::to_string(c.column)), std::string::npos) << r.error().message;
    }
}

// A broken megabyte-long string gives a short one-line error: the quoted token is cut at a
// character boundary and bytes that are not UTF-8 show as U+FFFD.
TEST(JsonReader, ErrorsQuoteAShortPieceOfTheToken) {
    const std::string long_text = std::string(2 << 20, 'x');
    struct Case {
        std::string text;
        JsonReadOptions opts;
        std::string message;
    };
    // Quoted text is cut to 80 characters, an opening quote included, hence 79 x's before the
    // dots. Columns count bytes: a bracket, a quote and six bytes of Chinese put the bad byte in
    // column 9. For the unclosed string 2 + 2097152 bytes are read, and the error sits one past
    // them, at 2097155.
    const Case cases[] = {
        {"[\"" + long_text, {},
         "parse error at line 1, column 2097155: syntax error while parsing value - invalid string: missing closing "
         "quote; last read: '\"" + std::string(79, 'x') + "...'"},
        {"[\"中文\xff\"]", {},
         "parse error at line 1, column 9: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
         "last read: '\"中文\xef\xbf\xbd'"},
        {"[\"" + std::string(100, 'y') + "\"] tail", {},
         "parse error at line 1, column 107: syntax error while parsing value - invalid literal; last read: '\"" +
             std::string(79, 'y') + "...'; expected end of input"},
        {"[1e" + std::string(200, '9') + "]", {}, "number overflow parsing '1e" + std::string(78, '9') + "...' at line 1 column 204"},
        {"{\"" + long_text + "\": 1, \"" + long_text + "\": 2}", {.reject_duplicate_keys = true},
         "duplicate field `" + std::string(80, 'x') + "...` at line 1 column 4194314"},
        {"{\"a\": tru}", {}, "parse error at line 1, column 10: syntax error while parsing value - invalid literal; last read: '\"a\": tru}'"},
    };
    for (const auto& c : cases) {
        const auto r = parse_json(c.text, c.opts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_LT(r.error().message.size(), 400u);
        EXPECT_TRUE(is_valid_utf8(r.error().message));
    }
}
