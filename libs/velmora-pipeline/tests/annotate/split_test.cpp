/*
 * Tests the cutting of long shots into virtual pieces and the numbering of dialogue lines by
 * position. Rows are built with regular line times so that each piece's bounds can be worked out
 * by hand. A shot is cut when it exceeds the duration or line limit; lines decide the pieces when
 * there are some, and equal time slices do otherwise. Further tests cover odd limits and rows,
 * rounding, the cap on pieces and the rewriting of ids.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/annotate/split.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

namespace {

// Each line lasts 0.4 s and starts one step after the last, so 50 lines from 0 end at 49 * 0.5 +
// 0.4 = 24.9.
Json lines_from(double start, std::size_t count, double step = 0.5) {
    Json lines = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back({{"text", "line " + std::to_string(i)}, {"start", start + step * static_cast<double>(i)},
                         {"end", start + step * static_cast<double>(i) + 0.4}});
    return lines;
}

// The row's end comes from the duration and not from its lines, so 120 lines run to 59.9 even in a
// 30 s row. The "extra" field shows that unknown fields reach the pieces.
Json row(const std::string& id, double start, double duration, std::size_t lines) {
    return {{"shot_id", id}, {"start", start}, {"end", start + duration}, {"duration", duration},
            {"dialogues", lines_from(start, lines)}, {"extra", "kept"}};
}

struct Piece {
    std::string id;
    double start, end, duration;
    std::size_t lines;
};

// The source id "12" is fixed in here, so rows passed through this helper must use it. The size
// assertion returns before the loop could index past a shorter result.
void expect_pieces(const std::vector<Json>& out, const std::vector<Piece>& expected, const std::string& what) {
    ASSERT_EQ(out.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& p = out[i];
        const auto& e = expected[i];
        EXPECT_EQ(p["shot_id"], e.id) << what;
        EXPECT_DOUBLE_EQ(p["start"].get<double>(), e.start) << what << " " << e.id;
        EXPECT_DOUBLE_EQ(p["end"].get<double>(), e.end) << what << " " << e.id;
        EXPECT_DOUBLE_EQ(p["duration"].get<double>(), e.duration) << what << " " << e.id;
        EXPECT_EQ(p["dialogues"].size(), e.lines) << what << " " << e.id;
        EXPECT_EQ(p["_virtual_split_from"], "12") << what;
        EXPECT_EQ(p["extra"], "kept") << what;
        // Times must be stored as floating point even when the value is whole, such as 0 or 40.
        EXPECT_TRUE(p["start"].is_number_float() && p["duration"].is_number_float()) << what;
    }
}

}  // namespace

TEST(SplitLongShots, DefaultLimits) {
    struct Case {
        const char* what;
        Json row;
        std::vector<Piece> pieces;  // empty: the row passes unchanged
    };
    // Without lines, the piece counts match floor(duration / 60) + 1: 119.9 s gives 2, 120 s gives
    // 3 and 180 s gives 4. With lines, up to 50 go in each piece and the duration no longer sets
    // the count, so 90 s with 3 lines is a single piece that still gets the _v001 suffix. Exactly
    // 50 lines is within the limit.
    const Case cases[] = {
        {"45 s, 50 lines", row("12", 0, 45, 50), {}},
        {"45 s, 51 lines", row("12", 0, 45, 51), {{"12_v001", 0, 24.9, 24.9, 50}, {"12_v002", 25, 25.4, 0.4, 1}}},
        {"61 s", row("12", 10, 61, 0), {{"12_v001", 10, 40.5, 30.5, 0}, {"12_v002", 40.5, 71, 30.5, 0}}},
        {"119.9 s", row("12", 0, 119.9, 0), {{"12_v001", 0, 59.95, 59.95, 0}, {"12_v002", 59.95, 119.9, 59.95, 0}}},
        {"120 s", row("12", 0, 120, 0),
         {{"12_v001", 0, 40, 40, 0}, {"12_v002", 40, 80, 40, 0}, {"12_v003", 80, 120, 40, 0}}},
        {"180 s", row("12", 0, 180, 0),
         {{"12_v001", 0, 45, 45, 0}, {"12_v002", 45, 90, 45, 0}, {"12_v003", 90, 135, 45, 0},
          {"12_v004", 135, 180, 45, 0}}},
        // Only the lines are covered: the piece spans its first line's start to its last line's end.
        {"90 s, 3 lines", row("12", 5, 90, 3), {{"12_v001", 5, 6.4, 1.4, 3}}},
        {"30 s, 120 lines", row("12", 0, 30, 120),
         {{"12_v001", 0, 24.9, 24.9, 50}, {"12_v002", 25, 49.9, 24.9, 50}, {"12_v003", 50, 59.9, 9.9, 20}}},
    };
    for (const auto& c : cases) {
        const auto out = split_long_shots({c.row}, 60, 50);
        if (c.pieces.empty()) {
            ASSERT_EQ(out.size(), 1u) << c.what;
            EXPECT_EQ(out[0], c.row) << c.what;
        } else {
            expect_pieces(out, c.pieces, c.what);
        }
    }
}

TEST(SplitLongShots, LinesAreCopiedInOrderAndInputUnchanged) {
    const std::vector<Json> rows = {row("11", 0, 5, 0), row("12", 5, 30, 120), row("13", 35, 5, 1)};
    const auto before = rows;
    const auto out = split_long_shots(rows, 60, 50);
    EXPECT_EQ(rows, before);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0]["shot_id"], "11");
    EXPECT_EQ(out[4]["shot_id"], "13");
    EXPECT_EQ(out[2]["dialogues"][0], rows[1]["dialogues"][50]);
    EXPECT_EQ(out[3]["dialogues"][19], rows[1]["dialogues"][119]);
}

TEST(SplitLongShots, UnusualLimitsAndRows) {
    // max_dialogues 0: one-line pieces; a row without lines stays while within the duration limit.
    auto out = split_long_shots({row("12", 0, 10, 3), row("13", 0, 10, 0)}, 60, 0);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2]["shot_id"], "12_v003");
    EXPECT_EQ(out[2]["dialogues"].size(), 1u);
    EXPECT_EQ(out[3]["shot_id"], "13");

    // A duration limit of 0 or below: exactly two pieces, except a 0 s row under a 0 limit.
    for (double limit : {0.0, -5.0}) {
        out = split_long_shots({row("12", 0, 7, 0)}, limit, 50);
        ASSERT_EQ(out.size(), 2u) << limit;
        EXPECT_EQ(out[1]["duration"], 3.5);
    }
    // A duration of 0 does not exceed a limit of 0, so the row is not cut and its id has no
    // suffix.
    EXPECT_EQ(split_long_shots({row("12", 0, 0, 0)}, 0, 50)[0]["shot_id"], "12");

    // Line times fall back to the row's times; numbers of any JSON form read as doubles.
    Json odd = {{"shot_id", "12"}, {"start", 2}, {"end", 9}, {"duration", 7},
                {"dialogues", {{{"text", "a"}}, {{"text", "b"}, {"end", "x"}}}}};
    out = split_long_shots({odd}, 60, 1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["start"], 2.0);
    EXPECT_EQ(out[1]["end"], 9.0);

    // Rows without a string id.
    out = split_long_shots({Json{{"shot_id", 12}, {"duration", 100}}}, 60, 50);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]["shot_id"], "_v002");
    EXPECT_EQ(out[1]["_virtual_split_from"], "");
    // A row that is not an object becomes pieces of an empty object when it must be cut.
    out = split_long_shots({Json(5)}, -1, 50);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["shot_id"], "_v001");
}

TEST(SplitLongShots, RoundsToMillisecondsHalfAwayFromZero) {
    const std::pair<double, double> cases[] = {{12.3456, 12.346}, {0.0005, 0.001}, {-0.0005, -0.001}, {1.0, 1.0}};
    for (const auto& [start, rounded] : cases) {
        // The line limit of 0 forces a cut although the row lasts 1 s, so the line's start passes
        // through the rounding. Start and end are equal, which makes the duration exactly 0.
        Json r = {{"shot_id", "12"}, {"duration", 1}, {"dialogues", {{{"start", start}, {"end", start}}}}};
        const auto out = split_long_shots({r}, 60, 0);
        EXPECT_EQ(out.at(0)["start"].get<double>(), rounded) << start;
        EXPECT_EQ(out.at(0)["duration"].get<double>(), 0.0) << start;
    }
}

TEST(SplitLongShots, PieceCountIsBounded) {
    // Uncapped, 3600 s at this limit would ask for about 3.6e12 pieces. The cap must widen the
    // slices and not drop the tail, so the last piece still ends at 100 + 3600.
    auto out = split_long_shots({row("12", 100, 3600, 0)}, 1e-9, 50);
    ASSERT_EQ(out.size(), kMaxVirtualPieces);
    EXPECT_DOUBLE_EQ(out.back()["end"].get<double>(), 3700.0);

    // With a cap of N, 2N + 5 lines do not fit at two per piece, so some piece must hold three or
    // more despite the limit of 0. The sum below proves that no line is lost.
    const std::size_t many = 2 * kMaxVirtualPieces + 5;
    out = split_long_shots({row("12", 0, 10, many)}, 60, 0);
    EXPECT_LE(out.size(), kMaxVirtualPieces);
    std::size_t lines = 0;
    for (const auto& piece : out) lines += piece["dialogues"].size();
    EXPECT_EQ(lines, many);
}

// The return value counts the ids that changed, so correct ids give 0 and a swapped pair gives 2.
// The ids follow the position and do not travel with the lines.
TEST(AssignDialogueIds, RewritesByPosition) {
    std::vector<Json> annotations = {
        Json::parse(R"({"shot_id":"12","dialogue":[{"dialogue_id":"d_12_000"},{"dialogue_id":"d_12_001"}]})")};
    EXPECT_EQ(assign_dialogue_ids(annotations), 0u);
    std::swap(annotations[0]["dialogue"][0], annotations[0]["dialogue"][1]);
    EXPECT_EQ(assign_dialogue_ids(annotations), 2u);
    EXPECT_EQ(annotations[0]["dialogue"][0]["dialogue_id"], "d_12_000");

    // The stray string is left alone but still takes position 0, so the next line becomes 001. The
    // other entries lack a non-empty string id or a dialogue array and must come back unchanged.
    std::vector<Json> mixed = {
        Json::parse(R"({"shot_id":"shot_0003","dialogue":["stray",{"dialogue_id":7},{"dialogue_id":"x"}]})"),
        Json::parse(R"({"shot_id":"","dialogue":[{"dialogue_id":"x"}]})"),
        Json::parse(R"({"shot_id":"12","dialogue":{"dialogue_id":"x"}})"),
        Json::parse(R"({"shot_id":5,"dialogue":[{}]})"),
        Json("not an annotation"),
    };
    const auto untouched = std::vector<Json>(mixed.begin() + 1, mixed.end());
    EXPECT_EQ(assign_dialogue_ids(mixed), 2u);
    EXPECT_EQ(mixed[0]["dialogue"][0], "stray");
    EXPECT_EQ(mixed[0]["dialogue"][1]["dialogue_id"], "d_shot_0003_001");
    EXPECT_EQ(mixed[0]["dialogue"][2]["dialogue_id"], "d_shot_0003_002");
    EXPECT_EQ(std::vector<Json>(mixed.begin() + 1, mixed.end()), untouched);

    // Lines without an id are given one and count as changed, hence 1001. Index 1000 needs four
    // digits.
    Json long_shot = {{"shot_id", "12"}, {"dialogue", Json::array()}};
    for (int i = 0; i < 1001; ++i) long_shot["dialogue"].push_back(Json::object());
    std::vector<Json> one = {long_shot};
    EXPECT_EQ(assign_dialogue_ids(one), 1001u);
    EXPECT_EQ(one[0]["dialogue"][1000]["dialogue_id"], "d_12_1000");
}
