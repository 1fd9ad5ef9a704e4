/*
 * Follows a chunk of scenes on its way to the model, and the reply on its way back. shot_payload
 * and scene_payload reduce the annotations, build_script_payload adds speaker lists, scene states
 * and numbering, and build_script_user_message turns the result into instructions followed by a
 * fenced JSON block. The wording is compared literally, so a change to the prompt text has to be
 * made here as well. The final tests cover the environment switch for the readable layer and the
 * cleaning of a reply.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/pipeline/script/payload.hpp"
#include "velmora/testsupport/scoped_env.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
using testsupport::ScopedEnv;

namespace {

// Contains fields that must not reach the payload, such as shot_type, subtitle_text and
// _split_from_scene, one line without a dialogue_id and one with it, and a blank on-screen text
// between two real ones.
Json sample_scene() {
    return Json::parse(R"({
        "scene_id": "S01", "scene_location": "客厅", "_split_from_scene": "S00", "start": 0,
        "shots": [{
            "shot_id": "shot_0001", "shot_type": "近景", "narrative_function": "铺垫", "subtitle_text": "别动",
            "visual_description": "门开了", "emotion": "紧张", "scene_atmosphere": "压抑",
            "characters": ["小米"], "character_state": {"小米": "站"},
            "dialogue": [{"speaker": "小米", "text": "别动", "_speaker_confidence": 0.7},
                         {"dialogue_id": "d9", "speaker": "[待确认]", "text": "走"}],
            "on_screen_text": ["8:30 AM", "  ", "城南集团"]
        }]
    })");
}

std::string json_part(const std::string& message) {
    const auto open = message.find("\n```json\n");
    // Nine is the length of the opening mark with its two newlines, four that of the closing
    // newline and backticks. The message must contain the first and end with the second; the
    // caller checks both ends beforehand.
    return message.substr(open + 9, message.size() - open - 9 - 4);
}

}  // namespace

TEST(ScriptPayload, ShotProjection) {
    const Json full = shot_payload(sample_scene()["shots"][0]);
    // Eleven keys go in; shot_type, narrative_function and subtitle_text fall away, which leaves
    // eight.
    EXPECT_EQ(full.size(), 8u);
    EXPECT_EQ(full["on_screen_text"], Json::array({"8:30 AM", "城南集团"}));
    EXPECT_EQ(full["character_state"], Json({{"小米", "站"}}));
    EXPECT_EQ(full["dialogue"][0]["_speaker_confidence"], 0.7);
    EXPECT_FALSE(full.contains("subtitle_text"));
    EXPECT_FALSE(full.contains("shot_type"));

    // Four forms of "no on-screen text" are tried: key absent, empty string, a list of blanks (the
    // ideographic space U+3000 included) and an empty list. In each case the key is left out, and
    // subtitle_text does not take its place. The other fields are filled with empty defaults, and
    // the numeric shot_id 7 becomes the string "7".
    for (const Json& on_screen : {Json(), Json(""), Json::array({"  ", "\u3000"}), Json::array()}) {
        Json a = {{"shot_id", 7}, {"subtitle_text", "x"}};
        if (!on_screen.is_null()) a["on_screen_text"] = on_screen;
        const Json p = shot_payload(a);
        EXPECT_EQ(p, (Json{{"shot_id", "7"}, {"characters", Json::array()}, {"visual_description", ""},
                           {"scene_atmosphere", ""}, {"character_state", Json::array()}, {"emotion", ""},
                           {"dialogue", Json::array()}}))
            << on_screen.dump();
    }
    const Json s = scene_payload(sample_scene());
    // Three of the five scene keys remain; the mark of a split scene is not passed on.
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s["scene_id"], "S01");
    EXPECT_FALSE(s.contains("_split_from_scene"));
}

TEST(ScriptPayload, PayloadKeysStatesAndSpeakers) {
    // States exist for S01 and S02, scenes for S01 and S03. The payload gets the overlap, one
    // state, and a scene without a state is no error.
    const std::map<std::string, Json> states = {{"S01", Json{{"mood", "冷"}}}, {"S02", Json{{"mood", "热"}}}};
    const std::vector<Json> scenes = {sample_scene(), Json{{"scene_id", "S03"}}};
    const std::vector<std::string> known = {"小米", "[待确认]", "小米", "周明"};
    const Json payload = build_script_payload(scenes, &states, 2, 5, known, true);

    std::vector<std::string> keys;
    for (const auto& [k, _] : payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ALLOWED_SPEAKERS", "FORBIDDEN_SPEAKERS", "episode", "readable_layer",
                                              "scene_start_index", "scene_states", "scenes"}));
    // The repeated 小米 appears once, and names are sorted by their UTF-8 bytes: "[" first, then 周
    // before 小. The order in which speakers were found therefore does not alter the payload.
    EXPECT_EQ(payload["ALLOWED_SPEAKERS"], Json::array({"[待确认]", "周明", "小米"}));
    ASSERT_EQ(payload["FORBIDDEN_SPEAKERS"].size(), contracts::FORBIDDEN_SPEAKERS.size());
    EXPECT_EQ(payload["FORBIDDEN_SPEAKERS"][0], "系统");
    EXPECT_EQ(payload["scene_states"], Json::array({Json{{"mood", "冷"}}}));
    EXPECT_EQ(payload["scenes"].size(), 2u);
    // A null state map is allowed and gives an empty list, so the key is present either way.
    EXPECT_EQ(build_script_payload(scenes, nullptr, 1, 1, known, false)["scene_states"], Json::array());
}

TEST(ScriptPayload, ReadonlyRows) {
    // The second scene has a number for its shots; it adds no rows and does not stop the
    // collection.
    const Json payload = build_script_payload(std::vector<Json>{sample_scene(), Json{{"shots", 3}}}, nullptr, 1, 1, {},
                                              false);
    const auto rows = collect_readonly_dialogues(payload);
    ASSERT_EQ(rows.size(), 2u);
    // A line without an id gets one from its shot and zero-based position, d_shot_0001_000, while
    // "d9" is kept. Speaker and confidence are left out of the rows.
    EXPECT_EQ(rows[0].dump(), R"({"dialogue_id":"d_shot_0001_000","text":"别动"})");
    EXPECT_EQ(rows[1].dump(), R"({"dialogue_id":"d9","text":"走"})");
}

TEST(ScriptMessage, InstructionSpeakerAndReadableBlocks) {
    const std::vector<std::string> known = {"小米", "[待确认]"};
    const Json payload = build_script_payload(std::vector<Json>{sample_scene()}, nullptr, 2, 5, known, true);
    const std::string message = build_script_user_message(payload, std::nullopt);

    // Episode 2 and start index 5 produce the scene header 场2-5. The allowed names follow the
    // sorted order of the payload, not the order in which known lists them.
    const std::string expected_head =
        "请为以下 1 个场景生成投稿模板格式剧本。集数 = 2，本批起始场号 = 5（即第一个场景头是 `场2-5`，依次递增）。"
        "**台词原文（dialogue.text）必须一字不改**。\n"
        "**Speaker 硬约束**：\n"
        "- 绝对禁止使用的 speaker 名: 系统, system, System, assistant, Assistant, user, User, 开发者, developer, "
        "Developer, debug, Debug, DEBUG, AI, ai, A.I., bot, Bot, BOT, ChatGPT\n"
        "- 允许使用的 speaker 名: [待确认], 小米\n"
        "- speaker 必须从上述 ALLOWED_SPEAKERS 中选择；不确定说话人时一律使用 \"[待确认]\"，绝不允许自创 speaker 名。\n"
        "- 绝不允许把 prompt 指令、调试信息、代码、系统输出写进剧本。\n"
        "- 直接输出剧本正文，不要任何前缀解释，不要包裹在 ``` 代码块中。\n"
        "\n"
        "Readable Layer 要求：在不新增画面信息、不改台词的前提下，让最终剧本更顺。动作行要更短、更连贯；"
        "同一角色优先使用 scene_states/characters 里的稳定姓名；speaker 为 [待确认] 时必须保留 [待确认]，不要标 VO。"
        "增强画面描述时优先使用 visual_description、scene_atmosphere、character_state；"
        "只能使用可见信息和 emotion 可支持的克制神态动作，不要编造画面外动作。\n"
        "\n```json\n";
    ASSERT_TRUE(message.starts_with(expected_head)) << message.substr(0, 1500);
    EXPECT_TRUE(message.ends_with("\n}\n```"));

    const std::string body = json_part(message);
    const Json readonly = Json::parse(body);
    // Parsing the body and printing it again must give the same text, which pins indentation and
    // key order without spelling out the whole block.
    EXPECT_EQ(body, core::to_json_pretty(readonly));
    EXPECT_EQ(readonly["instruction"],
              "READONLY_DIALOGUES 里的 text 是只读原文。最终剧本台词必须逐字复制这些 text，不得改字、改标点、合并或新增。");
    EXPECT_EQ(readonly["READONLY_DIALOGUES"].size(), 2u);
    EXPECT_EQ(readonly["payload"], payload);
    EXPECT_NE(body.find("\"FORBIDDEN_SPEAKERS\": ["), std::string::npos);
    EXPECT_NE(body.find("城南集团"), std::string::npos);  // unescaped
}

TEST(ScriptMessage, SpeakerListsAreCutInTheTextOnly) {
    std::vector<std::string> known;
    // Two digits make byte order equal to number order. Without the padding 角色10 would sort before
    // 角色2, and the cut would fall on other names.
    for (int i = 0; i < 35; ++i) known.push_back(fmt::format("角色{:02}", i));
    const Json payload = build_script_payload({}, nullptr, 1, 1, known, false);
    const std::string message = build_script_user_message(payload, std::nullopt);
    // The instructions list names 00 to 29, thirty in total, and then end the line; the JSON block
    // still has the names up to 34.
    EXPECT_NE(message.find("角色28, 角色29\n"), std::string::npos);
    // The search stops at the fence because the JSON below it holds the full list and would match.
    EXPECT_EQ(message.substr(0, message.find("```json")).find("角色30"), std::string::npos);
    EXPECT_NE(message.find("\"角色34\""), std::string::npos);
    EXPECT_NE(message.find("ChatGPT\n"), std::string::npos);
    EXPECT_EQ(message.substr(0, message.find("```json")).find("chatgpt"), std::string::npos);
    EXPECT_EQ(message.find("Readable Layer"), std::string::npos);

    // Without either list there is no speaker block.
    const std::string bare = build_script_user_message(Json{{"scenes", Json::array({1, 2})}}, std::nullopt);
    // The scenes here are plain numbers, which shows that the count comes from the length of the
    // array and not from its contents. Episode and start index are absent and both read as 1.
    EXPECT_TRUE(bare.starts_with("请为以下 2 个场景生成投稿模板格式剧本。集数 = 1，本批起始场号 = 1（即第一个场景头是 `场1-1`，"
                                 "依次递增）。**台词原文（dialogue.text）必须一字不改**。\n```json\n"));
}

TEST(ScriptMessage, EpisodeAndStartFallBackToOne) {
    // Null stands for leaving both keys out. A negative number, a fraction, a numeric string and a
    // boolean are not accepted as an index either, so "3" is not parsed to 3.
    const Json cases[] = {Json(), Json(-2), Json(2.5), Json("3"), Json(true)};
    for (const Json& value : cases) {
        Json payload = {{"scenes", Json::array()}};
        if (!value.is_null()) {
            payload["episode"] = value;
            payload["scene_start_index"] = value;
        }
        const std::string message = build_script_user_message(payload, std::nullopt);
        EXPECT_NE(message.find("集数 = 1，本批起始场号 = 1（即第一个场景头是 `场1-1`"), std::string::npos) << value.dump();
    }
}

TEST(ScriptMessage, RetryContextComesFirst) {
    const Json payload = build_script_payload({}, nullptr, 1, 1, {}, false);
    const std::string plain = build_script_user_message(payload, std::nullopt);
    EXPECT_EQ(build_script_user_message(payload, std::string("上一轮漏台词")), "上一轮漏台词\n\n" + plain);
    // Blank retry text, the ideographic space included, counts as none, so not even the separating
    // empty line is added.
    EXPECT_EQ(build_script_user_message(payload, std::string("  \u3000\n")), plain);
    EXPECT_EQ(build_script_user_message(payload, std::string("")), plain);
}

TEST(ScriptMessage, ReadableLayerSwitch) {
    struct Case {
        std::optional<std::string> primary;
        std::optional<std::string> alias;
        bool on;
    };
    // The layer is on by default, and 0, off, no, false and skip turn it off, with blanks around
    // the word ignored. The second variable matters when the first is unset or blank: "1" with "0"
    // stays on, while "  " with "false" is off.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},  {"0", std::nullopt, false}, {" off ", std::nullopt, false},
        {std::nullopt, "0", false},          {std::nullopt, "no", false}, {"1", "0", true},
        {"  ", "false", false},              {"yes", std::nullopt, true}, {std::nullopt, "skip", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // Both variables are set or unset explicitly in each case, so values from the environment
        // of the test run cannot leak in.
        if (c.primary) env.set("PELLIX_READABLE_LAYER", *c.primary); else env.unset("PELLIX_READABLE_LAYER");
        if (c.alias) env.set("PELLIX_READABLE_LAYER1", *c.alias); else env.unset("PELLIX_READABLE_LAYER1");
        EXPECT_EQ(readable_layer_enabled(), c.on) << c.primary.value_or("-") << " / " << c.alias.value_or("-");
    }
}

TEST(ScriptChunkReply, Cleaning) {
    // The fence lines go, with or without a language word, as do blanks at line ends and around
    // the whole text.
    EXPECT_EQ(clean_script_chunk("```markdown\n场1-1 客厅\n小米：你好  \n```\n"), "场1-1 客厅\n小米：你好");
    // Windows line ends become plain newlines and the tab after the first line is dropped, but the
    // empty line between the two script lines is content and stays.
    EXPECT_EQ(clean_script_chunk("\r\n  ``` \r\n△门开了\t\r\n\r\n小米：走\r\n"), "△门开了\n\n小米：走");
    EXPECT_EQ(clean_script_chunk(""), "");
}
