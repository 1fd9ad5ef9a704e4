/*
 * Exercises the fake chat provider, which answers without a model by reading JSON out of the
 * prompt and picking a canned reply by task name. The helpers wrap a payload in a fenced block
 * inside a user message; fake_payload has to find it there, and fake_chat_response builds its
 * reply from it. The screenplay tests also depend on an environment variable that is read on each
 * call, so they set or unset it before asking for a script. The last test passes the generated
 * script to the real chunk validator, tying the fake's output format to what that validator
 * accepts.
 */
#include <gtest/gtest.h>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/llm/fake_provider.hpp"
#include "velmora/testsupport/scoped_env.hpp"

using namespace velmora;
using namespace velmora::llm;
using core::Json;

namespace {

// Prose stands on both sides of the block, so a payload is found only if the search really looks
// for the fences.
std::string fenced(const Json& payload) { return "Input:\n```json\n" + core::to_json_pretty(payload) + "\n```\nThanks."; }

ChatCall call(std::optional<std::string> task, std::vector<ChatMessage> messages) {
    return ChatCall{"fake-model", std::move(messages), std::move(task), 100};
}

// Splits on newlines and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one
// empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = text.find('\n'); ; end = text.find('\n', start)) {
        // On the last piece end is npos, and substr cuts the oversized length down to what is
        // left.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

// An expected nullopt means that no payload was found, which differs from a payload that is an
// empty object.
TEST(FakePayload, FoundOnlyInTheLastUserMessage) {
    const Json payload = Json{{"shots", Json::array({Json{{"shot_id", "s1"}}})}};
    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        std::optional<Json> expected;
    };
    // The search stays in the last user message, even when an earlier one holds a good block.
    // Content may be a string, a list of parts or an object; in the object case "b" is written
    // first, yet the payload under "a" wins because keys are visited in sorted order. The fence
    // tag must be lower case and the block closed, but the JSON may be a bare scalar on the same
    // line as the fence.
    const std::vector<Case> cases = {
        {"plain", {{"user", fenced(payload)}}, payload},
        {"no user", {{"system", fenced(payload)}}, std::nullopt},
        {"earlier user only", {{"user", fenced(payload)}, {"assistant", "ok"}, {"user", "no fence"}}, std::nullopt},
        {"parts", {{"user", Json::array({Json{{"type", "image_url"}, {"image_url", "x"}}, Json{{"type", "text"}, {"text", fenced(payload)}}})}}, payload},
        {"object values by sorted key", {{"user", Json{{"b", fenced(Json{{"from", "b"}})}, {"a", fenced(Json{{"from", "a"}})}}}}, Json{{"from", "a"}}},
        {"invalid JSON", {{"user", "```json\n{nope}\n```"}}, std::nullopt},
        {"unclosed", {{"user", "```json\n{}"}}, std::nullopt},
        {"uppercase fence", {{"user", "```JSON\n{}\n```"}}, std::nullopt},
        {"scalar", {{"user", "```json 42```"}}, Json(42)},
    };
    for (const auto& c : cases) EXPECT_EQ(fake_payload(call("annotate-shot", c.messages)), c.expected) << c.name;
}

TEST(FakeProvider, AnnotatesEveryShot) {
    // The second dialogue and the second shot have numeric ids and lack other fields, to show what
    // stands in for values of the wrong type or missing ones.
    const Json payload = Json{{"shots", Json::array({Json{{"shot_id", "shot_0003"},
                                                          {"dialogues", Json::array({
                                                              Json{{"dialogue_id", "d1"}, {"text", "你来了"}, {"start", 1.25}, {"end", 2}},
                                                              Json{{"dialogue_id", 7}, {"text", ""}},
                                                          })}},
                                                     Json{{"shot_id", 12}}})}};
    const auto r = fake_chat_response(call("annotate-shot", {{"user", fenced(payload)}}));
    const Json out = core::parse_json(r.content).value();
    // Fatal on purpose, since the checks below index both elements.
    ASSERT_EQ(out.size(), 2u);
    const Json& first = out[0];
    EXPECT_EQ(first["shot_id"], "shot_0003");
    // The numeric id 7 becomes an empty string and the absent times become null; the dialogue with
    // empty text is still kept.
    EXPECT_EQ(first["dialogue"], (Json::array({
                                     Json{{"dialogue_id", "d1"}, {"speaker", "角色A"}, {"text", "你来了"}, {"start", 1.25}, {"end", 2}},
                                     Json{{"dialogue_id", ""}, {"speaker", "角色A"}, {"text", ""}, {"start", nullptr}, {"end", nullptr}},
                                 })));
    // Non-empty dialogue texts come first, then a fixed entry. The empty text of the second
    // dialogue adds nothing, and a shot without dialogues has the fixed entry alone.
    EXPECT_EQ(first["on_screen_text"], (Json::array({"你来了", "慕小姐"})));
    EXPECT_EQ(first["character_state"], (Json::array({Json{{"name", "角色A"}, {"state", "平静"}}})));
    EXPECT_EQ(out[1]["shot_id"], "");
    EXPECT_EQ(out[1]["dialogue"], Json::array());
    EXPECT_EQ(out[1]["on_screen_text"], Json::array({"慕小姐"}));
    // Printing the parsed reply again must give the same bytes, so the reply has to come in the
    // project's pretty format.
    EXPECT_EQ(r.content, core::to_json_pretty(out)) << "pretty, keys sorted";
    EXPECT_TRUE(r.content.starts_with("[\n  {\n    \"camera_movement\": \"固定\",")) << r.content;

    // Without a payload the answer is an empty list, not an error.
    EXPECT_EQ(fake_chat_response(call("annotate-shot", {})).content, "[]");
    EXPECT_EQ(fake_chat_response(call("annotate-shot", {{"user", "no payload"}})).content, "[]");
}

TEST(FakeProvider, NamesVisualCandidates) {
    // One candidate has an id, one is an object without it and one is not an object at all; each
    // still yields a character.
    const Json payload = Json{{"visual_candidates", Json::array({Json{{"visual_character_id", "V7"}}, Json{{"x", 1}}, "odd"})}};
    const Json out = core::parse_json(fake_chat_response(call("name-characters", {{"user", fenced(payload)}})).content).value();
    EXPECT_EQ(out["unassigned_visual_character_ids"], Json::array());
    const Json& cs = out["characters"];
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_EQ(cs[0], (Json{{"character_id", "CH01"}, {"name", "视觉角色V7"}, {"visual_character_ids", Json::array({"V7"})},
                           {"aliases", Json::array()}, {"appearance", "视觉候选角色"}, {"role", "待定"}, {"confidence", 0.8}}));
    // Ids are numbered by position from 1, so index 1 gives CH02. Lacking a visual id, its name
    // falls back to the same number and its id list stays empty.
    EXPECT_EQ(cs[1]["character_id"], "CH02");
    EXPECT_EQ(cs[1]["name"], "视觉角色2");
    EXPECT_EQ(cs[1]["visual_character_ids"], Json::array());
    EXPECT_EQ(cs[2]["character_id"], "CH03");
}

TEST(FakeProvider, FixedAnswersAndFigures) {
    struct Case {
        std::optional<std::string> task;
        std::string content;
    };
    // These answers do not depend on the prompt. Tasks with no canned text, and calls with no
    // task, get an empty object.
    const Case cases[] = {
        {"generate-analysis", "# 叙事节奏分析\n\nFake provider smoke analysis."},
        {"episode-boundaries",
         "{\n  \"boundaries\": [\n    {\n      \"reason\": \"fake narrative boundary\",\n      \"scene_id\": \"场1-2\",\n"
         "      \"scene_text\": \"乙出现在门口\"\n    }\n  ]\n}"},
        {"resolve-character-aggregate", "[]"},
        {"generate-script", "{}"},
        {"refine-roster", "{}"},
        {std::nullopt, "{}"},
    };
    for (const auto& c : cases) {
        const auto r = fake_chat_response(call(c.task, {{"user", "hi"}}));
        EXPECT_EQ(r.content, c.content);
        EXPECT_EQ(r.model, "fake-model");
        EXPECT_EQ(r.raw["provider"], "fake");
        // A call without a task reports JSON null here, not an empty string.
        EXPECT_EQ(r.raw["task"], c.task ? Json(*c.task) : Json());
        EXPECT_EQ(r.raw["content_len"], core::char_count(c.content));
    }
    const auto none = fake_chat_response(call(std::nullopt, {{"system", "x"}}));
    EXPECT_EQ(none.raw["content_len"], 2);
    // Both counts have a floor of 1: the content "x" is 3 characters as JSON and the reply "{}" is
    // 2, and each would give 0 when divided by 4.
    EXPECT_EQ(none.usage, (TokenUsage{1, 1, 2}));
    EXPECT_EQ(fake_chat_response(call("generate-analysis", {})).raw["content_len"], 39) << "Chinese characters count once";

    // Prompt tokens: per message, characters of its compact JSON content divided by 4, summed.
    const auto r = fake_chat_response(call("generate-analysis", {{"system", std::string(40, 's')},  // 42 chars → 10
                                                                 {"user", Json::array({"一二三四五六"})}}));  // 10 chars → 2
    // Each message is rounded down before summing: 42 / 4 = 10 and 10 / 4 = 2 make 12, where
    // dividing the total of 52 would give 13. The reply's 39 characters give 9, and 12 + 9 = 21.
    EXPECT_EQ(r.usage, (TokenUsage{12, 9, 21}));
}

TEST(FakeProvider, ScreenplayFromThePayloadAndTheOmitTailSwitch) {
    // The number 7, the on-screen text that is not a list, the scene that is not an object and the
    // empty dialogue must all be skipped without a trace in the script.
    const Json payload = Json{
        {"payload", Json{{"episode", 3},
                         {"scene_start_index", 5},
                         {"scenes", Json::array({Json{{"shots", Json::array({Json{{"on_screen_text", Json::array({"第三集", 7, "三天后"})}},
                                                                                Json{{"on_screen_text", "not a list"}}})}},
                                                 "not a scene"})}}},
        {"READONLY_DIALOGUES", Json::array({Json{{"text", "你是谁"}}, Json{{"text", ""}}, Json{{"text", "我回来了"}}})}};
    const auto script = [&] { return fake_chat_response(call("generate-script-ost", {{"user", fenced(payload)}})).content; };
    // The heading joins episode 3 and scene start 5; subtitles come before dialogue, so the
    // dialogue lines are the tail.
    const std::vector<std::string> full = {"场3-5 测试场景 日", "△角色A在测试场景中。", "【字幕：第三集】", "【字幕：三天后】",
                                           "角色A：你是谁", "角色A：我回来了"};
    testsupport::ScopedEnv env;
    struct Case {
        std::optional<const char*> omit;
        std::size_t lines;
    };
    // Blanks and a plus sign are accepted around the number. Only the two dialogue lines can go: 5
    // leaves the 4 lines before them, and so does a number too large for an integer type.
    // Negative, fractional or non-numeric values drop nothing.
    const Case cases[] = {{std::nullopt, 6}, {"1", 5}, {" +1 ", 5}, {"5", 4}, {"99999999999999999999999", 4},
                          {"-1", 6}, {"0", 6}, {"two", 6}, {"1.0", 6}};
    for (const auto& c : cases) {
        // The variable outlives each iteration, so the unset case has to remove it explicitly.
        if (c.omit) env.set("PELLIX_FAKE_SCRIPT_OMIT_TAIL", *c.omit);
        else env.unset("PELLIX_FAKE_SCRIPT_OMIT_TAIL");
        EXPECT_EQ(lines_of(script()), std::vector<std::string>(full.begin(), full.begin() + c.lines))
            << c.omit.value_or("unset");
    }
    env.unset("PELLIX_FAKE_SCRIPT_OMIT_TAIL");
    // With no payload both numbers default to 1, and the script is just the heading and the action
    // line.
    EXPECT_EQ(fake_chat_response(call("generate-script-ost", {})).content, "场1-1 测试场景 日\n△角色A在测试场景中。");
    // A negative episode falls back to 1, while a scene start of 0 is kept as it is.
    const Json odd = Json{{"payload", Json{{"episode", -2}, {"scene_start_index", 0}}}};
    EXPECT_TRUE(fake_chat_response(call("generate-script-ost", {{"user", fenced(odd)}})).content.starts_with("场1-0 "));
}

TEST(FakeProvider, ScreenplayPassesTheChunkValidatorUnlessItDropsALine) {
    // The speaker has to be 角色A and the texts must equal the READONLY_DIALOGUES below, because the
    // fake gives every dialogue line to that name and the validator matches the script against
    // these annotations.
    const Json annotations = Json::array({Json{
        {"shot_id", "shot_0001"},
        {"characters", Json::array({"角色A"})},
        {"dialogue", Json::array({Json{{"dialogue_id", "d1"}, {"speaker", "角色A"}, {"text", "你终于来了"}},
                                  Json{{"dialogue_id", "d2"}, {"speaker", "角色A"}, {"text", "我等了你很久"}}})}}});
    const Json payload = Json{
        {"payload", Json{{"episode", 1},
                         {"scene_start_index", 1},
                         {"scenes", Json::array({Json{{"shots", Json::array({Json{{"on_screen_text", Json::array({"三天后"})}}})}}})}}},
        {"READONLY_DIALOGUES", Json::array({Json{{"text", "你终于来了"}}, Json{{"text", "我等了你很久"}}})}};
    const auto known = contracts::extract_known_speakers(contracts::json_list(annotations));
    auto validate = [&] {
        const auto script = fake_chat_response(call("generate-script-ost", {{"user", fenced(payload)}})).content;
        return contracts::validate_chunk(script, contracts::json_list(annotations), &known, 0, std::nullopt);
    };
    testsupport::ScopedEnv env;
    // Clears any value inherited from the surrounding environment, which could drop lines from the
    // script meant to be whole.
    env.unset("PELLIX_FAKE_SCRIPT_OMIT_TAIL");
    const auto whole = validate();
    EXPECT_TRUE(whole.ok) << whole.summary;
    EXPECT_EQ(whole.matched_count, 2u);

    // Dropping one line removes 我等了你很久, so exactly one of the two annotated dialogues goes
    // missing.
    env.set("PELLIX_FAKE_SCRIPT_OMIT_TAIL", "1");
    const auto short_one = validate();
    EXPECT_FALSE(short_one.ok);
    EXPECT_EQ(short_one.missing_count, 1u);
}
