#include <gtest/gtest.h>

#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/reply_json.hpp"

using namespace velmora;
using core::Json;
using pipeline::extract_llm_json;
using velmora::pipeline::SpanStretches;
using pipeline::parse_json_lenient;
using pipeline::remove_trailing_commas;
using pipeline::strip_code_fences;

TEST(ReplyJson, StripCodeFences) {
    const std::pair<std::string, std::string> cases[] = {
        {"  plain text \n", "plain text"},
        {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
        {"prose first\n```\n[1]\n```  \n", "[1]"},
        {"````json\r\n[1]\r\n```", "[1]"},
        {"```\n[1]\n``` ` \u3000", "[1]"},
        // Text after the closing fence keeps the body whole, fence and note included.
        {"```json\n[1]\n```\nnote", "[1]\n```\nnote"},
        // No closing fence: the trimmed text, opening fence included.
        {" ```json\n{\"a\":1}", "```json\n{\"a\":1}"},
        // An empty block, and JSON standing on the opening fence line.
        {"```json\n```", ""},
        {"```json {\"a\":1}\n```", ""},
        // No line break after the opening fence: nothing is left of the body.
        {"```json {\"a\":1}```", "```json {\"a\":1}```"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_code_fences(in), out) << in;
}

TEST(ReplyJson, RemoveTrailingCommas) {
    const std::pair<std::string, std::string> cases[] = {
        {"[1,2,]", "[1,2]"},
        {"{\"a\":1 ,\n }", "{\"a\":1 }"},
        {"[1,\u3000\t]", "[1]"},
        {"[1,\u0085\u00a0\u2028]", "[1]"},
        {"[1,\u180e]", "[1,\u180e]"},  // the Mongolian vowel separator is no white space
        {"[1,\u200b]", "[1,\u200b]"},
        {",,]", ",]"},
        {"a, b, c", "a, b, c"},
        {"\"x,]\"", "\"x]\""},  // blind to strings
        {"\xff,]", "\xff]"},    // invalid UTF-8 is no reason to give up
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(remove_trailing_commas(in), out) << in;
}

TEST(ReplyJson, ParseLenient) {
    struct Case {
        std::string text;
        std::optional<Json> value;
        std::string message;  // prefix of the slot; empty when a first reading leaves it alone
    };
    const Case cases[] = {
        {"[1] [2]", Json::parse("[1]"), ""},
        {" {\"a\":1} and more", Json::parse(R"({"a":1})"), ""},
        {"1 abc", Json(1), ""},
        {"true]", Json(true), ""},
        {"\"s\" tail", Json("s"), ""},
        {"[1,]", Json::parse("[1]"), "failed to parse L: "},  // the first message stays
        {" \n\t", std::nullopt, "failed to parse L: empty"},
        {"1abc", std::nullopt, "failed to parse L: "},
        {"[1 2]", std::nullopt, "failed to parse L: "},          // the fix changes nothing
        {"[1,,]", std::nullopt, "failed to parse L (comma-fixed): "},
        {"[1 2] then [3,]", std::nullopt, "failed to parse L (comma-fixed): "},  // a comma after the value
        {"[", std::nullopt, "failed to parse L: "},
    };
    for (const auto& c : cases) {
        std::optional<std::string> slot = "earlier";
        const auto value = parse_json_lenient(c.text, "L", slot);
        EXPECT_EQ(value, c.value) << c.text;
        if (c.message.empty()) {
            EXPECT_EQ(slot, "earlier") << c.text;
        } else {
            ASSERT_TRUE(slot) << c.text;
            EXPECT_EQ(slot->rfind(c.message, 0), 0u) << c.text << " -> " << *slot;
        }
    }
    std::optional<std::string> slot;
    parse_json_lenient("[1 2]", "L", slot);
    EXPECT_NE(slot->find("line 1, column 4"), std::string::npos) << *slot;

    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json_lenient(nested(128), "L", slot));
    EXPECT_FALSE(parse_json_lenient(nested(129), "L", slot));
    EXPECT_FALSE(parse_json_lenient(nested(100000), "L", slot));
}

TEST(ReplyJson, ExtractLlmJson) {
    struct Case {
        std::string reply;
        std::string json;     // expected value, compact; empty when the reply fails
        std::string message;  // prefix of the error
    };
    const Case cases[] = {
        {"```json\n{\"a\": 1}\n```", R"({"a":1})", ""},
        {"{\"a\": 1}\nThat is all.", R"({"a":1})", ""},
        {"Here you go: [{\"a\":1},{\"b\":2}]", R"({"a":1})", ""},
        {"{\"a\": 1,}", R"({"a":1})", ""},
        {"[1, 2,\n]", "[1,2]", ""},
        {"Answer: [1, 2]", "[1,2]", ""},
        {"```json {\"a\":1}\n```", R"({"a":1})", ""},
        {"```json\n{\"a\":1}", R"({"a":1})", ""},
        {"```json\n{\"a\":1}\n```\nnote", R"({"a":1})", ""},
        {"", "", "failed to find JSON object or array in LLM output"},
        {"no json here", "", "failed to find JSON object or array in LLM output"},
        {"```json\n```", "", "failed to find JSON object or array in LLM output"},
        {"note {\"a\":\"}\"}", "", "failed to parse depth-matched LLM JSON: "},
        {"[1 2", "", "failed to parse stripped LLM JSON: "},
        {"note {\"a\":1 2,}", "", "failed to parse depth-matched LLM JSON (comma-fixed): "},
        {"note {\"a\":1 2} x,]", "", "failed to parse depth-matched LLM JSON: "},  // the comma is not in the span
    };
    for (const auto& c : cases) {
        const auto value = extract_llm_json(c.reply);
        if (!c.json.empty()) {
            ASSERT_TRUE(value) << c.reply << " -> " << value.error().display();
            EXPECT_EQ(core::to_json_compact(*value), c.json) << c.reply;
        } else {
            ASSERT_FALSE(value) << c.reply;
            EXPECT_EQ(value.error().kind, core::ErrorKind::Message);
            EXPECT_EQ(value.error().text.rfind(c.message, 0), 0u) << c.reply << " -> " << value.error().text;
        }
    }
}

TEST(ReplyJson, ExtractFromDeepNesting) {
    const std::size_t depth = 100000;
    const auto value = extract_llm_json("note " + std::string(depth, '[') + "1" + std::string(depth, ']'));
    ASSERT_TRUE(value);
    std::size_t levels = 0;
    for (const Json* v = &*value; v->is_array(); v = &v->at(0)) ++levels;
    EXPECT_EQ(levels, pipeline::kReplyJsonMaxDepth);
}

TEST(ReplyJson, BracketSpans) {
    const auto spans = pipeline::bracket_spans("[[1,2] x [", '[', ']');
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].close, std::string_view::npos);
    EXPECT_EQ(spans[1].open, 1u);
    EXPECT_EQ(spans[1].close, 5u);
    EXPECT_EQ(spans[2].close, std::string_view::npos);
}

// A model reply holding a broken 2 MB string with bytes that aren't UTF-8: the error is one
// short line of valid UTF-8.
TEST(ReplyJson, BrokenLongStringGivesAShortError) {
    const std::string reply = "here: {\"note\": \"" + std::string(2 << 20, 'x') + "\xff\xfe" + std::string(1000, 'y') + "}";
    const auto value = extract_llm_json(reply);
    ASSERT_FALSE(value);
    const std::string shown = value.error().display();
    EXPECT_TRUE(shown.starts_with("failed to parse ")) << shown.substr(0, 200);
    EXPECT_LT(shown.size(), 400u) << shown.substr(0, 400);
    EXPECT_TRUE(core::is_valid_utf8(shown));
    EXPECT_EQ(shown.find('\n'), std::string::npos);
}

// Every span's stretch from the one-pass table equals the scan of that span on its own, on random
// texts of brackets, quotes, backslashes and deep nesting.
TEST(ReplyJson, SpanStretchesMatchTheScanOfEachSpan) {
    using pipeline::first_json_value_stretch;
    using pipeline::SpanStretches;
    std::uint64_t state = 7;
    const auto next = [&](std::uint64_t range) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % range;
    };
    const std::string alphabet = "[]{}\"\\ a,:1";
    std::vector<std::string> texts = {"", "[", "[\\\"[\\\"]]", std::string(200, '[') + std::string(200, ']'),
                                      "{\"a\":\"}\"}", "[\"\\\\\"]"};
    for (int i = 0; i < 300; ++i) {
        std::string t;
        const std::size_t n = next(60);
        for (std::size_t k = 0; k < n; ++k) t.push_back(alphabet[next(alphabet.size())]);
        texts.push_back(t);
    }
    std::string deep;
    for (int i = 0; i < 140; ++i) deep += i % 3 ? "[" : "{\"k\":";
    texts.push_back(deep + "\"x\"" + std::string(200, ']'));
    for (const auto& t : texts) {
        const SpanStretches stretches(t);
        for (std::size_t open = 0; open < t.size(); ++open) {
            if (t[open] != '[' && t[open] != '{') continue;
            for (std::size_t length = 1; open + length <= t.size(); ++length)
                ASSERT_EQ(stretches.stretch(open, length), first_json_value_stretch(std::string_view(t).substr(open, length)))
                    << t << " open " << open << " length " << length;
        }
    }
}

// The comma-fixed reading of every span from the one cleaned copy equals cleaning and reading
// that span on its own, whatever its length, on random texts rich in trailing commas.
TEST(ReplyJson, SpanCommaFixedReadsMatchCleaningEachSpan) {
    using pipeline::read_first_json_value_comma_fixed;
    using pipeline::SpanStretches;
    std::uint64_t state = 11;
    const auto next = [&](std::uint64_t range) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % range;
    };
    const std::vector<std::string> pieces = {"[", "]", "{", "}", ",", ", ", ",\n", "\"", "\\", "1", "\"k\":", "\u3000",
                                             std::string("\0", 1)};
    std::vector<std::string> texts = {"[1,]", "[[1,],[2, ]]", "{\"a\":[1,2,],}", "[\\\",]", "[1,\u3000]"};
    for (int i = 0; i < 300; ++i) {
        std::string t;
        const std::size_t n = next(30);
        for (std::size_t k = 0; k < n; ++k) t += pieces[next(pieces.size())];
        texts.push_back(t);
    }
    const auto same = [](const auto& a, const auto& b) {
        if (a.has_value() != b.has_value()) return false;
        if (!a) return true;
        if (a->has_value() != b->has_value()) return false;
        return a->has_value() ? **a == **b : a->error().message == b->error().message;
    };
    for (const auto& t : texts) {
        const SpanStretches stretches(t);
        for (std::size_t open = 0; open < t.size(); ++open) {
            if (t[open] != '[' && t[open] != '{') continue;
            for (std::size_t length = 1; open + length <= t.size(); ++length)
                ASSERT_TRUE(same(stretches.read_first_value_comma_fixed(open, length),
                                 read_first_json_value_comma_fixed(std::string_view(t).substr(open, length))))
                    << t << " open " << open << " length " << length;
        }
    }
}

// JSON that a model encoded twice, and other hostile shapes: the same results and messages as
// reading each span on its own.
TEST(ReplyJson, HostileShapesGiveTheSameOutcome) {
    const auto repeat = [](std::string_view piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {repeat("[\\\"", 2000) + repeat("]", 2000), "failed to parse depth-matched LLM JSON: "},
        // Every span holds a trailing comma, so every span is also read comma-fixed.
        {repeat("[\\\"", 2000) + repeat(",]", 2000), "failed to parse depth-matched LLM JSON (comma-fixed): "},
        {"note " + repeat("[\\\"", 50) + repeat("]", 50) + " then [1, 2]", ""},
        {"x " + repeat("{\"a\":", 200) + "1" + repeat("}", 200), ""},  // an inner span is within the cap
        {std::string("x [\"a\0b\"] [3]", 13), ""},
    };
    for (const auto& [reply, error_start] : cases) {
        const auto value = extract_llm_json(reply);
        if (error_start.empty()) {
            ASSERT_TRUE(value) << value.error().display();
        } else {
            ASSERT_FALSE(value);
            EXPECT_TRUE(value.error().display().starts_with(error_start)) << value.error().display();
        }
    }
    EXPECT_EQ(*extract_llm_json("note " + repeat("[\\\"", 50) + repeat("]", 50) + " then [1, 2]"), Json::parse("[1,2]"));
    EXPECT_EQ(*extract_llm_json(std::string("x [\"a\0b\"] [3]", 13)), Json::parse("[3]"));
}
