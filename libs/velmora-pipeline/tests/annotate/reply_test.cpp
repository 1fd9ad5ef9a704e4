/*
 * Tests how a model's free-form reply becomes a list of annotations, and what error comes out when
 * it cannot. The tables cover prose around the array, trailing commas, nested or broken brackets
 * and the error text. Other tests bound the nesting depth and the length of messages. One test
 * runs the whole path offline: split the rows, build the prompt, take a fake reply, parse it,
 * spread the answers, assign ids and apply the quality gate.
 */
#include <gtest/gtest.h>

#include "velmora/core/unicode.hpp"
#include "velmora/llm/fake_provider.hpp"

#include "velmora/pipeline/annotate/annotate.hpp"
#include "velmora/pipeline/common/reply_json.hpp"

using namespace velmora;
using core::Json;
using namespace pipeline;

namespace {

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

TEST(ParseAnnotateResponse, ReplyTable) {
    const std::string invalid = "annotate response JSON invalid: ";
    const std::string not_found = "failed to find JSON array in annotate response";
    struct Case {
        std::string reply;
        std::string items;    // compact JSON of the list; empty when the reply fails
        std::string message;  // prefix of the failure
    };
    // The first bracket span that parses wins, even if it is not the intended one: "[1]" in a note
    // beats the later annotations, and an object reply yields its inner dialogue array. A "]"
    // inside a string can end a span early, so the "a]b" reply falls through to [3], or fails when
    // nothing follows. Text with no usable bracket pair gets the not-found message, but a lone "["
    // is reported as invalid JSON.
    const Case cases[] = {
        {"```json\n[{\"shot_id\":\"1\"}]\n```", R"([{"shot_id":"1"}])", ""},
        {"好的，结果如下：\n[{\"shot_id\":\"1\"},{\"shot_id\":\"2\"},\n]\n以上。", R"([{"shot_id":"1"},{"shot_id":"2"}])", ""},
        {"[{\"shot_id\":\"1\"},]", R"([{"shot_id":"1"}])", ""},
        {R"({"shot_id":"1","dialogue":[{"speaker":"甲"}]})", R"([{"speaker":"甲"}])", ""},
        {"[[1,2]", "[1,2]", ""},
        {"[1] [2]", "[1]", ""},
        {"note [1] then [{\"shot_id\":\"1\"}]", "[1]", ""},
        {"Result: [{\"text\":\"a]b\"}] and [3]", "[3]", ""},
        {"[]", "[]", ""},
        {"", "", not_found},
        {"no array here", "", not_found},
        {"]] [", "", not_found},
        {"[", "", invalid},
        {"Result: [{\"text\":\"a]b\"}]", "", invalid},
        {"[1 2]", "", invalid},
        // JSON encoded twice, bare and with a trailing comma in every span.
        {repeat("[\\\"", 300) + repeat("]", 300), "", invalid},
        {repeat("[\\\"", 300) + repeat(",]", 300), "", invalid},
        {repeat("[\\\"", 300) + repeat(",]", 300) + " [[1,],]", "[[1]]", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_annotate_response(c.reply);
        // A successful empty list is the two characters "[]", so an empty string is free to mean
        // failure.
        if (!c.items.empty()) {
            ASSERT_TRUE(parsed) << c.reply << " -> " << parsed.error().display();
            EXPECT_EQ(core::to_json_compact(Json(*parsed)), c.items) << c.reply;
        } else {
            ASSERT_FALSE(parsed) << c.reply;
            EXPECT_EQ(parsed.error().kind, core::ErrorKind::Message);
            // The not-found message is fixed and compared whole; the other one ends in parser
            // detail, so only its prefix is checked.
            if (c.message == not_found) EXPECT_EQ(parsed.error().text, not_found) << c.reply;
            else EXPECT_EQ(parsed.error().text.rfind(c.message, 0), 0u) << c.reply << " -> " << parsed.error().text;
        }
    }
    const auto lone = parse_annotate_response("[");
    EXPECT_NE(lone.error().text.find("end of input"), std::string::npos) << lone.error().text;
}

TEST(ParseAnnotateResponse, DeepNestingIsCapped) {
    const std::size_t depth = 100000;
    // The brackets balance, so it is the depth alone that rejects the outer spans. Parsing them
    // recursively without a cap could exhaust the stack.
    const auto parsed = parse_annotate_response(std::string(depth, '[') + std::string(depth, ']'));
    // Only the innermost spans are within the cap; the first of them wins.
    ASSERT_TRUE(parsed);
    std::size_t levels = 1;
    // The walk starts at the list's first element, so the list itself is one more level. For
    // "[[[]]]" it would count 2, and adding 1 gives the true depth of 3.
    for (const Json* v = &parsed->at(0); v->is_array() && !v->empty(); v = &v->at(0)) ++levels;
    EXPECT_EQ(levels + 1, kReplyJsonMaxDepth);
}

TEST(ParseAnnotateArray, MessageSlot) {
    struct Case {
        std::string text;
        bool ok;
        std::string slot;  // slot afterwards (prefix), starting from "old"
    };
    // The slot keeps the parse error even when the retry without the trailing comma succeeds, as
    // "[1,]" shows. "{}" parses but is not an array, so it fails and leaves the slot alone. In
    // "[1,,]" column 4 is the second comma.
    const Case cases[] = {
        {"[1]", true, "old"},
        {"[1,]", true, "annotate response JSON invalid: "},
        {"{}", false, "old"},
        {"[1 2]", false, "annotate response JSON invalid: "},
        {"[1,,]", false, "annotate response JSON invalid: parse error at line 1, column 4"},
    };
    for (const auto& c : cases) {
        std::string slot = "old";
        EXPECT_EQ(parse_annotate_array(c.text, slot).has_value(), c.ok) << c.text;
        EXPECT_EQ(slot.rfind(c.slot, 0), 0u) << c.text << " -> " << slot;
    }
}


TEST(ParseAnnotateResponse, OfflineAnswerToARealBatchCoversEveryShot) {
    std::vector<Json> rows;
    for (int i = 1; i <= 3; ++i) {
        Json lines = Json::array();
        // The middle row has 60 lines, above the limit of 50 used below, so it splits into pieces
        // of 50 and 10. The others have 2 lines and stay whole, which makes four shots in the
        // batch.
        for (int j = 0; j < (i == 2 ? 60 : 2); ++j)
            lines.push_back({{"text", "第" + std::to_string(j) + "句"}, {"start", i * 100 + j}, {"end", i * 100 + j + 0.5}});
        rows.push_back({{"shot_id", "shot_000" + std::to_string(i)}, {"start", i * 100}, {"end", i * 100 + 90},
                        {"duration", 90}, {"dialogues", lines}});
    }
    AnnotateBatch batch;
    batch.shots = split_long_shots(rows, 60, 50);
    // The directory does not exist; building the content must still succeed without keyframes.
    batch.keyframes_dir = "/nonexistent-keyframes";
    const auto parts = build_annotate_batch_content(batch, {});
    ASSERT_TRUE(parts);
    llm::ChatCall call;
    call.model = "fake";
    call.task = "annotate-shot";
    call.messages.push_back({"user", core::Json(*parts)});
    const std::string reply = llm::fake_chat_response(call).content;

    auto parsed = parse_annotate_response(reply);
    ASSERT_TRUE(parsed) << parsed.error().display();
    auto annotations = spread_unsplit_answers(batch.shots, *parsed);
    EXPECT_EQ(assign_dialogue_ids(annotations), 0u);  // the echoed ids are already canonical
    // This size check must come before the loop, which indexes both lists together.
    ASSERT_EQ(annotations.size(), batch.shots.size());
    for (std::size_t i = 0; i < annotations.size(); ++i) {
        EXPECT_EQ(annotations[i]["shot_id"], batch.shots[i]["shot_id"]);
        EXPECT_EQ(annotations[i]["dialogue"].size(), batch.shots[i]["dialogues"].size());
    }
    EXPECT_EQ(annotations[1]["shot_id"], "shot_0002_v001");
    EXPECT_EQ(annotations[2]["dialogue"][9]["dialogue_id"], "d_shot_0002_v002_009");
    EXPECT_EQ(layer1_quality_gate(annotations)["status"], "ok");
}

TEST(ParseAnnotateResponse, BrokenLongStringGivesAShortError) {
    // The string holds 2 << 20 = 2,097,152 bytes, then 0xC3, which opens a two-byte UTF-8
    // character that the newline cannot complete. An error quoting this text unchanged would be
    // huge and invalid UTF-8, so the message must be both shortened and repaired.
    const std::string reply = "[{\"shot_id\": \"1\", \"summary\": \"" + std::string(2 << 20, 'x') + "\xc3" + "\n}]";
    const auto value = parse_annotate_response(reply);
    ASSERT_FALSE(value);
    const std::string shown = value.error().display();
    EXPECT_TRUE(shown.starts_with("annotate response JSON invalid: ")) << shown.substr(0, 200);
    EXPECT_LT(shown.size(), 400u) << shown.substr(0, 400);
    EXPECT_TRUE(core::is_valid_utf8(shown));
}
