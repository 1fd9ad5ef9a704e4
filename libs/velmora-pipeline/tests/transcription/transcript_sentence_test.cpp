/*
 * Checks how sentences are written to disk and how a single one is read from a loose JSON value.
 * The writer must keep the order text, start, end and print times as floating-point numbers, while
 * the reader either returns a trimmed sentence or nothing.
 */
#include <gtest/gtest.h>

#include "common/transcript_test_util.hpp"
#include "velmora/pipeline/transcription/timed_text.hpp"
#include "velmora/pipeline/transcription/transcript_sentence.hpp"

using namespace velmora;
using pipeline::TranscriptSentence;

TEST(TranscriptSentence, WritesFieldOrderAndEmptyList) {
    pipeline::test_support::TempDir dir;
    const auto path = dir.path() / "sentences.json";
    ASSERT_TRUE(pipeline::write_sentences(path, {{"你好", 1, 2.5}}));
    EXPECT_EQ(pipeline::test_support::read_file(path),
              "[\n  {\n    \"text\": \"你好\",\n    \"start\": 1.0,\n    \"end\": 2.5\n  }\n]");
    // Writing to the same path again must replace the earlier content completely.
    ASSERT_TRUE(pipeline::write_sentences(path, {}));
    EXPECT_EQ(pipeline::test_support::read_file(path), "[]");
}

TEST(TimedText, FromValue) {
    struct Case {
        const char* value;
        std::optional<TranscriptSentence> expected;
    };
    // The text decides whether there is a sentence: it must be a string that is not blank after
    // trimming, ideographic spaces included. Times never cause a rejection; a missing time or one
    // that is not a JSON number becomes 0, even the string "3.5".
    const Case cases[] = {
        {R"({"text":"  你好 ","start":1.5,"end":3})", TranscriptSentence{"你好", 1.5, 3.0}},
        {R"({"text":"a","start":-2,"end":18446744073709551615})", TranscriptSentence{"a", -2.0, 18446744073709551615.0}},
        {R"({"text":"a","start":"3.5"})", TranscriptSentence{"a", 0.0, 0.0}},
        {R"({"text":"a","start":null,"end":true})", TranscriptSentence{"a", 0.0, 0.0}},
        {R"({"text":" \u3000\n"})", std::nullopt},
        {R"({"text":12,"start":1})", std::nullopt},
        {R"({"start":1})", std::nullopt},
        {R"(["a",1,2])", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = core::Json::parse(c.value);
        EXPECT_EQ(pipeline::timed_text_from_value(value), c.expected) << c.value;
    }
}
