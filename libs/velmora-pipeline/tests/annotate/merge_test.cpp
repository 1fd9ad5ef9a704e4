/*
 * Covers how answers are put back onto the shots of a batch. An answer for an unsplit shot is
 * copied to its pieces, a dialogue line finds its speaker through overlap in time, and degraded
 * annotations fill the gaps when answers are missing or incomplete. The degraded builder shows the
 * same rules at work together: trimmed speakers, overlap, and the parent's answer for a piece.
 * Input lines sit under "dialogues" in the batch, answer lines under "dialogue" in the reply.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/annotate/merge.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

namespace {

// Names its unsplit shot in _virtual_split_from; plain() below leaves that key out.
Json piece(const std::string& id, const std::string& parent, Json lines = Json::array()) {
    return {{"shot_id", id}, {"_virtual_split_from", parent}, {"dialogues", std::move(lines)}};
}
Json plain(const std::string& id, Json lines = Json::array()) { return {{"shot_id", id}, {"dialogues", std::move(lines)}}; }
Json answer(const std::string& id, const std::string& tag = "") {
    return {{"shot_id", id}, {"tag", tag}, {"dialogue", {{{"speaker", "甲"}, {"text", "x"}}}}};
}
// Non-objects show as "?", so a stray reply entry keeps its place in the comparison.
std::vector<std::string> ids(const std::vector<Json>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.is_object() ? a.value("shot_id", "?") : "?");
    return out;
}

}  // namespace

TEST(SpreadUnsplitAnswers, CopiesOntoPiecesWithoutAnAnswer) {
    const std::vector<Json> pieces = {plain("11"), piece("12_v001", "12"), piece("12_v002", "12")};
    using Ids = std::vector<std::string>;
    struct Case {
        const char* what;
        std::vector<Json> batch;
        std::vector<Json> reply;
        Ids expected;
    };
    // In the second case the piece's own answer comes after the one for 12, so the answered ids
    // must be known before copying starts; shot 11 got no answer there and none is invented. In
    // the third case 12 is a batch shot itself, so its answer stays put and 12_v001 goes without.
    const Case cases[] = {
        {"one answer for the unsplit shot", pieces, {answer("11"), answer("12")}, {"11", "12_v001", "12_v002"}},
        {"one piece answered itself", pieces, {answer("12"), answer("12_v002")}, {"12_v001", "12_v002"}},
        {"unsplit id that is itself a batch shot", {plain("12"), piece("12_v001", "12")}, {answer("12")}, {"12"}},
        {"no pieces in the batch", {plain("11"), plain("12")}, {answer("12"), answer("99"), Json(3)}, {"12", "99", "?"}},
        {"answer for an unknown shot", pieces, {answer("13"), answer("12_v001")}, {"13", "12_v001"}},
    };
    for (const auto& c : cases) {
        const auto before = c.reply;
        const auto out = spread_unsplit_answers(c.batch, c.reply);
        EXPECT_EQ(ids(out), c.expected) << c.what;
        EXPECT_EQ(c.reply, before) << c.what;
    }
    // A copy carries the whole answer, lines and unknown keys included.
    const auto out = spread_unsplit_answers(pieces, {answer("12", "kept")});
    ASSERT_EQ(out.size(), 2u);
    for (const auto& a : out) {
        EXPECT_EQ(a["tag"], "kept");
        EXPECT_EQ(a["dialogue"], answer("12")["dialogue"]);
    }
}

TEST(BestOverlapEntry, PicksLargestPositiveOverlap) {
    const std::vector<Json> entries = Json::parse(R"([
        {"speaker":"A","start":0,"end":1},
        {"speaker":"B","start":1,"end":3},
        {"speaker":"C","start":1.5,"end":3.5},
        {"speaker":"D"},
        "junk"])");
    struct Case {
        const char* line;
        const char* speaker;  // nullptr: none
    };
    // Overlap is the smaller end minus the larger start. For 1.2-2.8, B shares 1.6 and C 1.3; for
    // 2-3.5, B shares 1 and C 1.5; for 0.5-1.5, A and B share 0.5 each.
    const Case cases[] = {
        {R"({"start":1.2,"end":2.8})", "B"},
        {R"({"start":2,"end":3.5})", "C"},
        {R"({"start":0.5,"end":1.5})", "A"},  // ties: the first wins
        {R"({"start":5,"end":6})", nullptr},
        {R"({"start":2})", nullptr},          // no end: a point, no positive overlap
        {R"({})", nullptr},
    };
    for (const auto& c : cases) {
        // The parsed line is gone after this statement, so the result has to point into entries.
        const Json* best = best_overlap_entry(Json::parse(c.line), entries);
        if (c.speaker) {
            ASSERT_NE(best, nullptr) << c.line;
            EXPECT_EQ((*best)["speaker"], c.speaker) << c.line;
        } else {
            EXPECT_EQ(best, nullptr) << c.line;
        }
    }
    // The NaN start acts as 0 here: the line then runs from 0 to 2.
    const Json nan_line = {{"start", std::nan("")}, {"end", 2.0}};
    EXPECT_EQ((*best_overlap_entry(nan_line, entries))["speaker"], "A");  // A and B tie at 1
}

TEST(SpeakerOrPending, TrimsOrFallsBack) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"speaker":" 林夏 "})", "林夏"}, {R"({"speaker":"  "})", "[待确认]"}, {R"({"speaker":3})", "[待确认]"},
        {R"({})", "[待确认]"},              {R"("林夏")", "[待确认]"},
    };
    for (const auto& [entry, speaker] : cases) {
        const Json e = Json::parse(entry);
        EXPECT_EQ(speaker_or_pending(&e), speaker) << entry;
    }
    // Null is accepted, so the result of best_overlap_entry can be passed on unchecked.
    EXPECT_EQ(speaker_or_pending(nullptr), "[待确认]");
}

TEST(BuildDegradedAnnotations, FieldsAndDefaults) {
    const Json three = Json::parse(R"([{"text":"一","start":0,"end":1},{"text":"二","start":1,"end":2},{"text":3,"start":2,"end":3}])");
    const std::vector<Json> batch = {plain("12", three), plain("13", three), plain("14", three),
                                     piece("15_v002", "15", Json::parse(R"([{"text":"五"}])")), plain("16"), Json(7)};
    // Speakers are matched differently by shot: 12 has as many answer lines as input lines, 13 has
    // fewer but with times, 14 has one under a canonical id, and 15 answers for the parent of a
    // piece.
    const std::vector<Json> reply = Json::parse(R"([
        {"shot_id":"12","shot_type":null,"emotion":5,"characters":"甲","on_screen_text":"x","macro_emotion":"y","extra":1,
         "visual_description":"画面","dialogue":[{"dialogue_id":"a","speaker":"甲"},{"dialogue_id":"b","speaker":" 乙 "},{"dialogue_id":"c"}]},
        {"shot_id":"13","dialogue":[{"speaker":"丙","start":0.1,"end":0.9},{"speaker":"丁","start":1.5,"end":2.6}]},
        {"shot_id":"14","dialogue":[{"dialogue_id":"d_14_002","speaker":"戊"},{"speaker":"己"}]},
        {"shot_id":"15","scene_id":"场3","dialogue":[{"speaker":"庚"}]},
        {"shot_id":"12","ignored":"the later answer of an id counts"}
    ])");
    // The later answer for 12 replaces the first one.
    auto out = build_degraded_annotations(batch, std::vector<Json>(reply.begin(), reply.begin() + 4));
    // One annotation for each batch entry, even for the stray 7.
    ASSERT_EQ(out.size(), batch.size());

    // With equal line counts, speakers go over by position; ids and texts come from the batch, so
    // a, b and c vanish. A null shot_type and the string in characters pass through, the number 5
    // as emotion does not, and on_screen_text, macro_emotion and extra are dropped.
    EXPECT_EQ(out[0], Json::parse(R"({"_degraded":true,"camera_movement":"[未标注]","characters":"甲",
        "dialogue":[{"dialogue_id":"d_12_000","speaker":"甲","text":"一"},{"dialogue_id":"d_12_001","speaker":"乙","text":"二"},
                    {"dialogue_id":"d_12_002","speaker":"[待确认]","text":""}],
        "emotion":"","narrative_function":"","scene_id":"[未标注]","scene_location":"[未标注]","shot_id":"12",
        "shot_type":null,"visual_description":"画面"})"));
    // Two answer lines for three input lines: by overlap in time.
    std::vector<std::string> speakers;
    for (const auto& line : out[1]["dialogue"]) speakers.push_back(line["speaker"]);
    EXPECT_EQ(speakers, (std::vector<std::string>{"丙", "丁", "丁"}));
    // An answer line under the canonical id wins; the other two find no overlap.
    EXPECT_EQ(out[2]["dialogue"][2]["speaker"], "戊");
    // 己 has neither an id nor times, so nothing ties it to a line.
    EXPECT_EQ(out[2]["dialogue"][0]["speaker"], "[待确认]");
    // A piece without its own answer takes the fields of its shot, but its own lines and ids.
    EXPECT_EQ(out[3]["scene_id"], "场3");
    EXPECT_EQ(out[3]["dialogue"], Json::parse(R"([{"dialogue_id":"d_15_v002_000","speaker":"庚","text":"五"}])"));
    EXPECT_EQ(out[4]["dialogue"], Json::array());
    EXPECT_EQ(out[5]["shot_id"], "");

    out = build_degraded_annotations(batch, reply);
    // The later answer replaces the earlier one as a whole: 画面 is not carried over from the first.
    EXPECT_EQ(out[0]["visual_description"], "");
    EXPECT_FALSE(out[0].contains("ignored"));

    // No answer at all: placeholders everywhere, every input line kept.
    out = build_degraded_annotations({plain("12", three)}, {});
    EXPECT_EQ(out[0], Json::parse(R"({"_degraded":true,"camera_movement":"[未标注]","characters":[],
        "dialogue":[{"dialogue_id":"d_12_000","speaker":"[待确认]","text":"一"},{"dialogue_id":"d_12_001","speaker":"[待确认]","text":"二"},
                    {"dialogue_id":"d_12_002","speaker":"[待确认]","text":""}],
        "emotion":"","narrative_function":"","scene_id":"[未标注]","scene_location":"[未标注]","shot_id":"12",
        "shot_type":"[未标注]","visual_description":""})"));
}
