/*
 * Checks the scan that sorts out unusable transcript sentences, the warnings it raises for dense
 * runs of them, and the two files written from the result. A scan yields a health record, tests
 * may add entries to it, and the writer then stores it beside a cleaned sentence list. The
 * expected files are compared byte for byte, so a fixed clock has to be in place wherever the time
 * of the scan is part of the comparison. The last test makes the writes fail and checks the error
 * reported.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/transcript_test_util.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/pipeline/transcription/transcript_health.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
using test_support::read_file;
using test_support::write_file;
using test_support::TempDir;

namespace {

std::vector<Json> health_sentences(const std::string& json) { return Json::parse(json).get<std::vector<Json>>(); }

// `count` unusable sentences spread evenly from `start` to `end`.
std::vector<Json> garbage_run(std::size_t count, double start, double end) {
    std::vector<Json> out;
    // With count 3 from 10 to 16 the step is 2, giving 10-12, 12-14 and 14-16. The last end is set
    // to `end` itself, because adding up steps could miss it by a rounding error and upset exact
    // comparisons. A count of 0 returns an empty list.
    const double step = (end - start) / static_cast<double>(count);
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(Json{{"text", ""}, {"start", start + step * i}, {"end", i + 1 == count ? end : start + step * (i + 1)}});
    return out;
}

std::vector<Json> concat(std::vector<std::vector<Json>> parts) {
    std::vector<Json> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Json kGood = Json{{"text", "好"}, {"start", 0}, {"end", 1}};

// Replaces the clock that the core library hands out and puts the default back when it goes out of
// scope. The object must stay alive until the files are written, and being a local it also
// restores the clock when a failed ASSERT leaves the test early.
struct HealthClock {
    explicit HealthClock(std::chrono::milliseconds unix_time) {
        core::set_clock([unix_time] { return std::chrono::system_clock::time_point(unix_time); });
    }
    ~HealthClock() { core::set_clock({}); }
};

}  // namespace

TEST(GarbageScan, QuarantineRule) {
    struct Case {
        const char* sentence;
        std::optional<std::size_t> garbage;  // nothing: kept
    };
    // Control characters and the replacement character U+FFFD are counted as garbage, and one is
    // enough to quarantine a sentence. Blank, missing or null texts are quarantined too, with a
    // count of 0, so a count of 0 does not mean the sentence was kept. Numbers and arrays are kept
    // although they are not strings, as is a text holding U+007F.
    const Case cases[] = {
        {R"({"text":"你好\n"})", 1},
        {R"({"text":"a\tb\r"})", 2},
        {R"({"text":"\u0000x"})", 1},
        {R"({"text":"坏\ufffd字"})", 1},
        {R"({"text":"   "})", 0},
        {R"({"text":"\u3000"})", 0},
        {R"({})", 0},
        {R"({"text":null})", 0},
        {R"({"text":12})", std::nullopt},
        {R"({"text":[1]})", std::nullopt},
        {R"({"text":"\u007f ok"})", std::nullopt},
        {R"({"text":" 好 "})", std::nullopt},
    };
    for (const auto& c : cases) {
        // The good sentence comes first so that the expected index is 1; an index that was never
        // filled in would show up as 0.
        const auto health = scan_transcript_garbage({kGood, Json::parse(c.sentence)});
        EXPECT_EQ(health.total_sentences, 2u);
        if (!c.garbage) {
            EXPECT_TRUE(health.quarantined.empty()) << c.sentence;
            continue;
        }
        // This has to be an ASSERT, because the lines after it read element 0.
        ASSERT_EQ(health.quarantined.size(), 1u) << c.sentence;
        EXPECT_EQ(health.quarantined[0]["index"], 1) << c.sentence;
        EXPECT_EQ(health.quarantined[0]["garbage_chars"], *c.garbage) << c.sentence;
    }
}

TEST(GarbageScan, EntryTextIsFirstEightyCharacters) {
    std::string text;
    // The character takes three bytes in UTF-8, so a limit counted in bytes would stop after 26
    // characters and cut the next one apart. The line feed is the 100th character: it lies beyond
    // the stored 80 but must still be counted.
    for (int i = 0; i < 99; ++i) text += "字";
    text += "\n";
    const auto health = scan_transcript_garbage({Json{{"text", text}}});
    ASSERT_EQ(health.quarantined.size(), 1u);
    std::string first80;
    for (int i = 0; i < 80; ++i) first80 += "字";
    EXPECT_EQ(health.quarantined[0]["text"], first80);
    EXPECT_EQ(health.quarantined[0]["garbage_chars"], 1);
}

TEST(GarbageScan, RetranscribeWarnings) {
    struct Case {
        const char* name;
        std::vector<Json> sentences;
        std::vector<RetranscribeWarning> expected;
    };
    // The expected values are start, end, rate and two counts. The rate is entries per second,
    // capped at 1: 3 over 6 s is 0.5, and 20 over 5 s would be 4 but is stored as 1.0. Three over
    // 4.9 s raise nothing despite a higher rate, since the run is too short, and a rate of 0.3 is
    // too low. A good sentence splits a run, so two and two are not added up to four. An
    // unreadable start counts as 0.
    const Case cases[] = {
        {"three over 6 s", garbage_run(3, 10.0, 16.0), {{10.0, 16.0, 0.5, 3, 3}}},
        {"three over 4.9 s", garbage_run(3, 10.0, 14.9), {}},
        {"three over 10 s: rate 0.3", garbage_run(3, 10.0, 20.0), {}},
        {"two", garbage_run(2, 10.0, 16.0), {}},
        {"twenty over 5 s", garbage_run(20, 0.0, 5.0), {{0.0, 5.0, 1.0, 20, 20}}},
        {"run broken by a good sentence", concat({garbage_run(2, 0, 3), {kGood}, garbage_run(2, 3, 6)}), {}},
        {"run between good sentences", concat({{kGood}, garbage_run(4, 30, 38), {kGood}}), {{30.0, 38.0, 0.5, 4, 4}}},
        {"two runs", concat({garbage_run(3, 0, 6), {kGood}, garbage_run(5, 100, 110)}),
         {{0, 6, 0.5, 3, 3}, {100, 110, 0.5, 5, 5}}},
        {"string times and an unreadable start",
         health_sentences(R"([{"text":"","start":"x","end":1},{"text":"","start":2,"end":3},{"text":"","start":4,"end":"6"}])"),
         {{0.0, 6.0, 0.5, 3, 3}}},
    };
    for (const auto& c : cases) {
        const auto health = scan_transcript_garbage(c.sentences);
        EXPECT_EQ(health.retranscribe_warnings, c.expected) << c.name;
        EXPECT_EQ(health.total_sentences, c.sentences.size()) << c.name;
    }
}

TEST(GarbageScan, FilterByQuarantinedIndexes) {
    const auto sentences = health_sentences(R"([{"text":"0"},{"text":"1"},{"text":"2"},{"text":"3"}])");
    // Only the whole number 1 removes anything here, and its repetition does no harm. The string
    // "2" and the floating-point 2.0 do not count as indexes, -1 does not reach back from the end,
    // and 99, an entry without an index and a bare 5 are ignored.
    const auto quarantined = health_sentences(
        R"([{"index":1},{"index":1},{"index":-1},{"index":"2"},{"index":2.0},{"x":3},5,{"index":99}])");
    EXPECT_EQ(filter_quarantined_sentences(sentences, quarantined),
              health_sentences(R"([{"text":"0"},{"text":"2"},{"text":"3"}])"));
}

TEST(TranscriptHealthFiles, WritesExactDocuments) {
    TempDir dir;
    const HealthClock clock(std::chrono::milliseconds(1700000000500));
    const auto sentences = health_sentences(R"([
        {"text":"你好","start":0,"end":1.5,"speaker_id":"spk_1"},
        {"text":"坏\u0001","start":2,"end":3},
        {"text":"再见","start":"4","end":5}])");
    auto health = scan_transcript_garbage(sentences);
    // These entries are added by hand because one bad sentence in three raises no warning, and the
    // expected document should show a filled entry for each of these lists.
    health.retranscribe_warnings.push_back({1.0, 7.5, 0.4, 3, 3});
    health.loop_collapses.push_back(Json{{"chunk_index", 0}, {"collapsed_count", 6}, {"start_s", 9.5}, {"end_s", 16.1}});
    health.asr_uncertain_spans.push_back(Json{{"start_s", 10}, {"end_s", 13.5}});

    const auto paths = write_clean_sentences(dir.path(), sentences, health);
    ASSERT_TRUE(paths) << paths.error().display();
    EXPECT_EQ(paths->health, dir.path() / "structured_data" / "_transcript_health.json");
    EXPECT_EQ(paths->clean, dir.path() / "structured_data" / "sentences_clean.json");
    EXPECT_TRUE(core::fs::is_directory(dir.path() / "structured_data" / "keyframes"));
    // The members come in alphabetical order, and an empty quarantined_chunks is still written.
    // There is no transcription_attempts member, since no attempts were recorded. The clock's
    // 1700000000500 ms appear as 1700000000.5 seconds.
    const std::string expected_health = R"({
  "asr_uncertain_spans": [
    {
      "end_s": 13.5,
      "start_s": 10
    }
  ],
  "loop_collapses": [
    {
      "chunk_index": 0,
      "collapsed_count": 6,
      "end_s": 16.1,
      "start_s": 9.5
    }
  ],
  "quarantined": [
    {
      "garbage_chars": 1,
      "index": 1,
      "text": "坏\u0001"
    }
  ],
  "quarantined_chunks": [],
  "retranscribe_warnings": [
    {
      "end_s": 7.5,
      "garbage_rate": 0.4,
      "quarantined_count": 3,
      "start_s": 1.0,
      "total_sentences": 3
    }
  ],
  "scanned_at": 1700000000.5,
  "total_sentences": 3
})";
    EXPECT_EQ(read_file(paths->health), expected_health);
    // The bad sentence is left out and the others keep their values as they came: 0 remains an
    // integer and "4" remains a string, with no conversion of times.
    EXPECT_EQ(read_file(paths->clean), R"([
  {
    "end": 1.5,
    "speaker_id": "spk_1",
    "start": 0,
    "text": "你好"
  },
  {
    "end": 5,
    "start": "4",
    "text": "再见"
  }
])");
    const auto reread = core::read_json_checked(paths->health);
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, transcript_health_to_json(health, 1700000000.5));
    // The types are checked separately because JSON comparison treats an integer and a
    // floating-point number of equal value as equal.
    EXPECT_TRUE((*reread)["scanned_at"].is_number_float());
    EXPECT_TRUE((*reread)["total_sentences"].is_number_integer());
}

TEST(TranscriptHealthFiles, EmptyTranscript) {
    TempDir dir;
    const HealthClock clock(std::chrono::milliseconds(12000));
    const auto paths = write_clean_sentences(dir.path(), {}, scan_transcript_garbage({}));
    ASSERT_TRUE(paths);
    // Empty lists are written as [] rather than left out, and 12000 ms appear as 12.0, so the time
    // stays a floating-point number even when it is whole.
    EXPECT_EQ(read_file(paths->health),
              "{\n  \"asr_uncertain_spans\": [],\n  \"loop_collapses\": [],\n  \"quarantined\": [],\n"
              "  \"quarantined_chunks\": [],\n  \"retranscribe_warnings\": [],\n  \"scanned_at\": 12.0,\n"
              "  \"total_sentences\": 0\n}");
    EXPECT_EQ(read_file(paths->clean), "[]");
}

TEST(TranscriptHealthFiles, AttemptRecordsAreKept) {
    // No fixed clock is needed here, since the test does not look at scanned_at.
    TempDir dir;
    auto health = scan_transcript_garbage({});
    health.transcription_attempts.push_back(Json{{"attempt", 1}, {"result", "request_failed"}});
    health.quarantined_chunks.push_back(Json{{"chunk_index", 2}});
    const auto path = write_transcript_health(dir.path(), health);
    ASSERT_TRUE(path);
    const auto doc = core::read_json_checked(*path);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["transcription_attempts"], Json::parse(R"([{"attempt":1,"result":"request_failed"}])"));
    EXPECT_EQ((*doc)["quarantined_chunks"], Json::parse(R"([{"chunk_index":2}])"));
}

TEST(TranscriptHealthFiles, Failures) {
    {
        TempDir dir;
        // A regular file occupies the folder's name, so the folder cannot be made. The error must
        // name that folder and not one of the files meant to go inside it.
        write_file(dir.path() / "structured_data", "a file where the folder goes");
        const auto result = write_clean_sentences(dir.path(), {}, scan_transcript_garbage({}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, core::ErrorKind::Io);
        EXPECT_EQ(result.error().path, dir.path() / "structured_data");
    }
    {
        // The clean file cannot replace a folder; the health file written before it stays.
        TempDir dir;
        // Placing a file below this path turns the clean file's own name into a folder.
        write_file(dir.path() / "structured_data" / "sentences_clean.json" / "blocker", "x");
        const auto result = write_clean_sentences(dir.path(), {kGood}, scan_transcript_garbage({kGood}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, core::ErrorKind::Io);
        EXPECT_TRUE(core::fs::is_regular_file(dir.path() / "structured_data" / "_transcript_health.json"));
    }
}
