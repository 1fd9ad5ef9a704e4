/*
 * Checks the steps that turn speech recognition replies into one clean transcript: planning
 * overlapping audio windows, reading segments and shifting them by the window's offset, dropping
 * filler phrases, flagging poor segments, collapsing repeated ones, and joining the windows
 * without doubled text. The steps are tested separately, mostly through tables of small cases in
 * which neighbouring rows sit just either side of a limit. Helpers build runs of sentences with
 * chosen lengths and gaps and reduce results to their texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velmora/pipeline/transcription/transcription.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;

namespace {

// Not-a-number and infinity stand for unusable times, which the functions under test must handle
// without letting them into their arithmetic or sorting.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sentences of one text, with the given durations, each starting `gap` after the previous end.
std::vector<TranscriptSentence> run_of(const std::vector<std::string>& texts, const std::vector<double>& durations,
                                       double start = 0, double gap = 0.1) {
    std::vector<TranscriptSentence> out;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        // The texts are reused in turn when there are more durations than texts, so `texts` must
        // not be empty. A negative gap makes neighbouring sentences overlap.
        out.push_back({texts[i % texts.size()], start, start + durations[i]});
        start += durations[i] + gap;
    }
    return out;
}

std::vector<std::string> texts(const std::vector<TranscriptSentence>& sentences) {
    std::vector<std::string> out;
    for (const auto& s : sentences) out.push_back(s.text);
    return out;
}

}  // namespace

TEST(ChunkPlan, WindowsOverlapAndEndAtDuration) {
    struct Case {
        double duration;
        std::vector<ChunkWindow> expected;
    };
    // Windows are 600 s long and start 1.5 s before the previous one ends. For 1200 s the second
    // runs from 598.5 to 1198.5, which leaves a short third from 1197 to 1200. Exactly 600 s needs
    // one window, and a duration that is zero, negative or not finite gives none.
    const Case cases[] = {
        {0, {}},
        {-5, {}},
        {kInf, {}},
        {kNaN, {}},
        {12.5, {{0, 0, 12.5}}},
        {600, {{0, 0, 600}}},
        {600.5, {{0, 0, 600}, {1, 598.5, 600.5}}},
        {1200, {{0, 0, 600}, {1, 598.5, 1198.5}, {2, 1197, 1200}}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_transcription_chunks(c.duration), c.expected) << c.duration;

    const auto three_hours = plan_transcription_chunks(3 * 3600);
    // Starts are 598.5 s apart: the 18th window ends at 10774.5, short of 10800, so a 19th is
    // needed. It starts at 10773 and is cut off at the duration.
    ASSERT_EQ(three_hours.size(), 19u);
    EXPECT_EQ(three_hours.back().end, 3 * 3600);
    for (std::size_t i = 1; i < three_hours.size(); ++i)
        EXPECT_DOUBLE_EQ(three_hours[i - 1].end - three_hours[i].start, 1.5);
}

TEST(Hallucination, WholePhraseAfterNormalising) {
    struct Case {
        std::string text;
        bool expected;
    };
    // The phrase has to be the whole text once case, outer blanks and closing punctuation are out
    // of the way, so a longer sentence containing one is kept. Other differences count: two notes
    // are not one note, and full-width commas inside a phrase do not match plain ones. A text that
    // is empty or just punctuation is not a match.
    const Case cases[] = {
        {"Thank you.", true},
        {" THANKS FOR WATCHING!!! ", true},
        {"thank you !", false},  // the blank before "!" stays after stripping
        {"♪", true},
        {"♪♪", false},
        {"谢谢观看。", true},
        {"感谢观看！！", true},
        {"(Music)", true},
        {"[MUSIC]", true},
        {"请订阅,转发,加关注", true},
        {"请订阅，转发，加关注", false},
        {"Subtitles by the Amara.org Community", true},
        {"subtitles by amara.org", true},
        {"Subtitles by amara.org community.", true},
        {"thank you for watching this", false},
        {"我们下次再见", false},
        {"", false},
        {"!!!", false},
        {"  ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_hallucination_text(c.text), c.expected) << c.text;
}

TEST(SegmentsFromTranscription, SegmentsOrWholeText) {
    struct Case {
        const char* name;
        const char* reply;
        double offset;
        std::vector<TranscriptSentence> expected;
    };
    // A non-empty segments array settles the matter: when its entries are all fillers the result
    // is empty, and the reply's own text is not used instead. Without usable segments the whole
    // text runs from the offset over the duration, so 598.5 + 12.5 ends at 611. An unreadable
    // segment time counts as 0 before the shift, which is why "abc" gives an end of 100, before
    // its start of 105.5.
    const Case cases[] = {
        {"fillers only, text ignored",
         R"({"text":"真的有人说话","segments":[{"text":"♪","start":0,"end":1},{"text":"Thanks for watching!","start":1,"end":2}]})",
         0, {}},
        {"no segments: whole text", R"({"text":"你好","duration":12.5})", 598.5, {{"你好", 598.5, 611.0}}},
        {"empty segments: whole text", R"({"text":" 你好 ","duration":"2","segments":[]})", 10, {{"你好", 10, 12}}},
        {"segments not an array", R"({"text":"你好","segments":{}})", 0, {{"你好", 0, 0}}},
        {"hallucinated whole text", R"({"text":"谢谢观看。","duration":3})", 0, {}},
        {"text not a string", R"({"text":5,"duration":3})", 0, {}},
        {"segments shifted, trimmed, lenient times",
         R"({"segments":[{"text":" 你好 ","start":1,"end":2.5},{"text":7,"start":3,"end":4},)"
         R"({"text":"   ","start":4,"end":5},{"text":"再见","start":"5.5","end":"abc"},5]})",
         100, {{"你好", 101, 102.5}, {"再见", 105.5, 100}}},
        {"reply not an object", R"([1,2])", 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(segments_from_transcription(Json::parse(c.reply), c.offset), c.expected) << c.name;
}

TEST(QualityGate, ChecksInOrder) {
    struct Case {
        const char* segment;
        bool fails;
    };
    // A segment fails on a compression ratio above 2.4, with 2.4 itself passing, or on a very low
    // avg_logprob such as -1.2. An avg_logprob of -1.0 fails only together with a high
    // no_speech_prob and a text that is a non-blank string. Numeric strings count as numbers,
    // while an unreadable value does not make its check fail. A value that is not an object
    // passes.
    const Case cases[] = {
        {R"({"compression_ratio":"2.5","avg_logprob":0})", true},
        {R"({"compression_ratio":2.4})", false},
        {R"({"compression_ratio":2.41})", true},
        {R"({"compression_ratio":"abc"})", false},
        {R"({"avg_logprob":-1.2,"compression_ratio":1,"no_speech_prob":0})", true},
        {R"({"avg_logprob":"-1.5"})", true},
        {R"({"avg_logprob":"low"})", false},
        {R"({"avg_logprob":-1.0,"no_speech_prob":0.7,"text":"嗯"})", true},
        {R"({"avg_logprob":-1.0,"no_speech_prob":"0.7","text":"嗯"})", true},
        {R"({"avg_logprob":-1.0,"no_speech_prob":0.7,"text":""})", false},
        {R"({"avg_logprob":-1.0,"no_speech_prob":0.7,"text":"  "})", false},
        {R"({"avg_logprob":-1.0,"no_speech_prob":0.7,"text":3})", false},
        {R"({"avg_logprob":-1.0,"no_speech_prob":0.6,"text":"嗯"})", false},
        {R"({"avg_logprob":-1.0,"no_speech_prob":"x","text":"嗯"})", false},
        {R"({"avg_logprob":-0.9,"no_speech_prob":0.99,"text":"嗯"})", false},
        {R"(42)", false},
        {R"({})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(segment_fails_quality_gate(Json::parse(c.segment)), c.fails) << c.segment;
}

TEST(QualityGate, FailedSegmentsKeepPositionAndRawText) {
    const auto reply = Json::parse(R"({"segments":[
        {"text":"好","avg_logprob":-0.2,"start":0,"end":1},
        5,
        {"text":7,"compression_ratio":3,"start":"1","end":2},
        {"text":" 嗯 ","avg_logprob":-2,"start":3,"end":4,"no_speech_prob":"0.2"}]})");
    // The index counts entries of the original array, including the bare 5, so the two failures
    // are 2 and 3 and can be looked up in the reply. Times are shifted by 100. Missing numbers
    // become 0.0 and a text that is not a string becomes empty, while " 嗯 " keeps its blanks.
    const auto failed = quality_failed_segments(reply, 100);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(quality_failed_segment_to_json(failed[0]),
              Json::parse(R"({"segment_index":2,"text":"","start_s":101.0,"end_s":102.0,"compression_ratio":3.0,)"
                          R"("avg_logprob":0.0,"no_speech_prob":0.0,"reason":"transcription segment failed quality gate"})"));
    EXPECT_EQ(failed[1].segment_index, 3u);
    EXPECT_EQ(failed[1].text, " 嗯 ");
    EXPECT_EQ(failed[1].start_s, 103);
    EXPECT_EQ(failed[1].end_s, 104);
    EXPECT_EQ(failed[1].avg_logprob, -2);
    EXPECT_EQ(failed[1].no_speech_prob, 0.2);

    // A reply without segments, or one that is not an object, has nothing to judge and gives an
    // empty list.
    EXPECT_TRUE(quality_failed_segments(Json::parse(R"({"text":"x"})"), 0).empty());
    EXPECT_TRUE(quality_failed_segments(Json::parse(R"("reply")"), 0).empty());
}

TEST(UncertainSpans, MergeWithinTwoSeconds) {
    const auto seg = [](double s, double e) {
        QualityFailedSegment f;
        f.start_s = s;
        f.end_s = e;
        return f;
    };
    struct Case {
        const char* name;
        std::vector<QualityFailedSegment> failed;
        std::vector<UncertainSpan> expected;
    };
    // The third expected value is the number of segments merged. The gap from 11 to 12.9 is 1.9 s
    // and joins them, while 2.1 s does not. The input need not be sorted, and a segment inside
    // another must not shorten the span, so 12-15 and 10-20 give 10-20. Spans of zero or negative
    // length and those with a time that is not finite are left out.
    const Case cases[] = {
        {"1.9 s apart", {seg(10, 11), seg(12.9, 13.5)}, {{10, 13.5, 2}}},
        {"2.1 s apart", {seg(10, 11), seg(13.1, 14)}, {{10, 11, 1}, {13.1, 14, 1}}},
        {"unsorted, contained", {seg(12, 15), seg(10, 20)}, {{10, 20, 2}}},
        {"unusable times dropped", {seg(kNaN, 3), seg(5, 4), seg(6, 6), seg(1, kInf), seg(30, 31)}, {{30, 31, 1}}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(group_uncertain_spans(c.failed), c.expected) << c.name;
}

TEST(MergeSortedSentences, ReplacesWindowWithMillisecondTolerance) {
    // Both edges of the window from 10 to 20 are moved a millisecond earlier. A start of 9.9995
    // therefore counts as inside and is replaced, 9.998 is kept, and 19.999 already belongs to
    // what follows.
    const std::vector<TranscriptSentence> current = {
        {"before", 9.998, 10}, {"edge-in", 9.9995, 10.5}, {"old", 10, 12}, {"upper-out", 19.999, 21},
        {"late", 30, 31}, {"nan", kNaN, 1}};
    // The new sentences are out of order, so the merge has to sort. "same" starts at 30 like
    // "late" and must come after it, because existing sentences go first on a tie. A start that is
    // not a number sorts to the end.
    const std::vector<TranscriptSentence> fresh = {{"new-b", 15, 16}, {"new-a", 10, 11}, {"same", 30, 32}};
    const auto merged = merge_sorted_sentences(current, 10, 20, fresh);
    EXPECT_EQ(texts(merged),
              (std::vector<std::string>{"before", "new-a", "new-b", "upper-out", "late", "same", "nan"}));
}

TEST(LoopKey, DropsSpaceAndZeroWidthLowersEachCharacter) {
    struct Case {
        std::string text;
        std::string key;
    };
    const Case cases[] = {
        {"好 的", "好的"},
        {"HeLLo\u200b\u3000World\ufeff", "helloworld"},
        {"ΣΑΣ", "σασ"},  // character by character: no final-sigma form
        {"İ", "i\u0307"},
        {" \u200c\u200d ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(segment_loop_key(c.text), c.key) << c.text;
}

TEST(LoopDetection, RunsOfUniformShortRepeats) {
    struct Case {
        const char* name;
        std::vector<TranscriptSentence> sentences;
        std::vector<LoopRun> expected;
    };
    // A run is given as first index and one past the last, and needs five neighbours with the same
    // key, similar lengths and small gaps. After five of 0.6 s, one of 0.9 s still joins but one
    // of 1.0 s does not; that one may begin the next run, as in {5, 10}. An odd length at the head
    // is skipped, giving {1, 6}. A gap of 0.35 s breaks a run and an overlap does not. Sentences
    // with an empty key do not form a loop.
    const Case cases[] = {
        {"five uniform", run_of({"好的"}, {1.0, 1.1, 0.9, 1.0, 1.2}), {{0, 5}}},
        {"four", run_of({"好的"}, {1.0, 1.1, 0.9, 1.0}), {}},
        {"one too long", run_of({"好的"}, {1.0, 1.1, 2.1, 1.0, 1.2}), {}},
        {"same key", run_of({"好 的", "好的", "好\u200b的"}, {1, 1, 1, 1, 1}), {{0, 5}}},
        {"other key breaks", run_of({"好的", "好的", "是", "好的", "好的", "好的"}, {1, 1, 1, 1, 1, 1}), {}},
        {"extension stops at 1.0", run_of({"嗯"}, {0.6, 0.6, 0.6, 0.6, 0.6, 1.0}), {{0, 5}}},
        {"extended", run_of({"嗯"}, {0.6, 0.6, 0.6, 0.6, 0.6, 0.9, 0.7}), {{0, 7}}},
        {"non-uniform head skipped", run_of({"嗯"}, {2.0, 0.6, 0.6, 0.6, 0.6, 0.6}), {{1, 6}}},
        {"two runs in one block", run_of({"嗯"}, {0.5, 0.5, 0.5, 0.5, 0.5, 1.0, 1.0, 1.0, 1.0, 1.0}), {{0, 5}, {5, 10}}},
        {"gap of 0.35 s", run_of({"嗯"}, {1, 1, 1, 1, 1}, 0, 0.35), {}},
        {"overlap allowed", run_of({"嗯"}, {1, 1, 1, 1, 1}, 0, -0.5), {{0, 5}}},
        {"blank key", run_of({" \u200b"}, {1, 1, 1, 1, 1}), {}},
        {"after a long one", [] {
             auto v = run_of({"开场白很长"}, {5});
             for (auto& s : run_of({"对"}, {1, 1, 1, 1, 1}, 5.1)) v.push_back(s);
             return v;
         }(), {{1, 6}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_segment_loops(c.sentences), c.expected) << c.name;
        // The yes-or-no function must agree with the list for the same input, so each row checks
        // both.
        EXPECT_EQ(has_segment_loop(c.sentences), !c.expected.empty()) << c.name;
    }
    std::vector<TranscriptSentence> infinite = run_of({"嗯"}, {1, 1, 1, 1, 1});
    // The unusable time sits in the middle, leaving two sentences on either side, too few for a
    // run.
    infinite[2].end = kInf;
    EXPECT_FALSE(has_segment_loop(infinite));
}

TEST(LoopCollapse, KeepsFirstOfEachRun) {
    auto sentences = run_of({"一", "二", "三"}, {3, 3, 3});
    // The seven repeats take indexes 3 to 9. The first is kept and six are dropped, which is the
    // expected count.
    const auto loop = run_of({"好的"}, {1, 1, 1, 1, 1, 1, 1}, 9.5);
    sentences.insert(sentences.end(), loop.begin(), loop.end());
    sentences.push_back({"结束", 20, 22});

    const auto collapsed = collapse_segment_loops(sentences, 4);
    EXPECT_EQ(texts(collapsed.sentences), (std::vector<std::string>{"一", "二", "三", "好的", "结束"}));
    EXPECT_EQ(collapsed.sentences[3], sentences[3]);  // its end is not stretched over the run
    ASSERT_EQ(collapsed.collapses.size(), 1u);
    // The record covers the whole run, from the start of the kept sentence to the end of the last
    // dropped one. That end is taken from the input because repeated addition of 0.1 may not give
    // exactly 17.1.
    EXPECT_EQ(collapsed.collapses[0], (LoopCollapse{4, 6, sentences[3].start, sentences[9].end}));
    EXPECT_EQ(loop_collapse_to_json(collapsed.collapses[0]),
              (Json{{"chunk_index", 4}, {"collapsed_count", 6}, {"start_s", 9.5}, {"end_s", sentences[9].end}}));

    const auto plain = run_of({"一", "二"}, {1, 1});
    const auto untouched = collapse_segment_loops(plain, 0);
    EXPECT_EQ(untouched.sentences, plain);
    EXPECT_TRUE(untouched.collapses.empty());
}

TEST(Stitching, CutsTextRepeatedAcrossTheOverlap) {
    struct Case {
        const char* name;
        std::vector<std::vector<TranscriptSentence>> chunks;
        std::vector<std::string> expected;
    };
    // A later sentence loses its beginning when that repeats the end of the last kept one. At
    // least four characters must match and the longest match is taken, so "ababab xyz" leaves "
    // xyz". The later one must start no more than 3 s after the earlier one's end: from 2 to 5 is
    // examined, to 5.5 is not. White space is ignored in matching, but the cut is made in the
    // original text. A blank remainder is dropped, and the next sentence is compared with the one
    // kept before it.
    const Case cases[] = {
        {"suffix kept", {{{"今天天气很好", 0, 2}}, {{"天气很好啊", 3, 4}}}, {"今天天气很好", "啊"}},
        {"whole repeat dropped", {{{"今天天气很好", 0, 2}}, {{"天气很好", 3, 4}}}, {"今天天气很好"}},
        {"3.5 s later not examined", {{{"今天天气很好", 0, 2}}, {{"天气很好啊", 5.5, 6}}}, {"今天天气很好", "天气很好啊"}},
        {"exactly 3 s examined", {{{"今天天气很好", 0, 2}}, {{"天气很好啊", 5, 6}}}, {"今天天气很好", "啊"}},
        {"overlap in time", {{{"今天天气很好", 0, 2}}, {{"天气很好啊", 1, 3}}}, {"今天天气很好", "啊"}},
        {"leading blank kept", {{{"hello world", 0, 2}}, {{"hello world how are you", 2.5, 4}}}, {"hello world", " how are you"}},
        {"within one chunk", {{{"今天天气很好", 0, 2}, {"天气很好啊", 2, 3}}}, {"今天天气很好", "啊"}},
        {"three characters are no overlap", {{{"abc", 0, 1}}, {{"abcd", 1, 2}}}, {"abc", "abcd"}},
        {"white space inside the cut", {{{"明天我们一起去公园", 0, 2}}, {{"一 起去公园 玩吧", 2, 3}}}, {"明天我们一起去公园", " 玩吧"}},
        {"blank remainder dropped", {{{"今天天气很好", 0, 2}}, {{"天气很好 ", 2, 3}}}, {"今天天气很好"}},
        {"punctuation remainder kept", {{{"今天天气很好", 0, 2}}, {{"天气很好，", 2, 3}}}, {"今天天气很好", "，"}},
        {"longest overlap wins", {{{"abababab", 0, 2}}, {{"ababab xyz", 2, 3}}}, {"abababab", " xyz"}},
        {"case sensitive", {{{"Hello World", 0, 2}}, {{"hello world!", 2, 3}}}, {"Hello World", "hello world!"}},
        {"dropped one is no base",
         {{{"今天天气很好", 0, 2}}, {{"天气很好", 2, 3}, {"天气很好呀", 3.5, 4}}},
         {"今天天气很好", "呀"}},
        {"not-a-number start", {{{"今天天气很好", 0, 2}}, {{"天气很好啊", kNaN, 3}}}, {"今天天气很好", "天气很好啊"}},
        {"empty chunks", {{}, {{"一句话", 0, 1}}, {}}, {"一句话"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(stitch_chunk_sentences(c.chunks)), c.expected) << c.name;
}

TEST(Stitching, OverlapCappedAtEightyCharacters) {
    const std::string a90(90, 'a');
    const auto out = stitch_chunk_sentences({{{a90, 0, 5}}, {{a90 + "b", 5, 9}}});
    ASSERT_EQ(out.size(), 2u);
    // At most 80 characters are cut, so of the 91 there remain ten letters a and the b. The times
    // stay as they were although the text is shorter.
    EXPECT_EQ(out[1].text, std::string(10, 'a') + "b");
    EXPECT_EQ(out[1].start, 5);
    EXPECT_EQ(out[1].end, 9);

    // Only the last 120 characters of the earlier sentence are looked at, white space included.
    const std::string padded = "abcdefgh" + std::string(116, ' ');
    EXPECT_EQ(stitch_chunk_sentences({{{padded, 0, 5}}, {{"abcdefgh!", 5, 9}}})[1].text, "abcdefgh!");
    EXPECT_EQ(stitch_chunk_sentences({{{"abcdefgh" + std::string(112, ' '), 0, 5}}, {{"abcdefgh!", 5, 9}}})[1].text, "!");
}
