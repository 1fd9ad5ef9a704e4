// The stand-in's demo answers: built from the request, named speakers taking turns over its lines,
// nothing added that the request does not hold; the offline fake's own answers are untouched.
#include <gtest/gtest.h>

#include "velmora/llm/fake_provider.hpp"
#include "velmora/llm/http.hpp"
#include "velmora/testsupport/demo_answers.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::testsupport;
using core::Json;

namespace {

// Wraps the payload in a fenced JSON block inside the second text part, behind a part that holds
// no data. The answering code therefore has to look through the parts and cut the JSON out of the
// fence.
llm::ChatCall call_with(const std::string& task, const Json& payload) {
    llm::ChatCall call;
    call.model = "m";
    call.task = task;
    call.messages = {{"system", Json("prompt")},
                     {"user", Json::array({Json{{"type", "text"}, {"text", "镜头截图"}},
                                           Json{{"type", "text"}, {"text", "数据：\n```json\n" + payload.dump() + "\n```"}}})}};
    return call;
}

// The times are the same for every line, so the tests using it can tell lines apart by id and text
// only.
Json line(const std::string& id, const std::string& text) {
    return Json{{"dialogue_id", id}, {"text", text}, {"start", 0.5}, {"end", 1.5}};
}

// Two shots, three lines: the second shot holds two.
Json annotate_payload(const Json& known) {
    // S003 has an empty dialogues array; the checks on the last shot below depend on it.
    return Json{{"known_characters", known},
                {"shots", Json::array({Json{{"shot_id", "S001"}, {"dialogues", Json::array({line("S001_D1", "今天我们去海边吧")})}},
                                       Json{{"shot_id", "S002"},
                                            {"dialogues", Json::array({line("S002_D1", "好啊，我去拿伞"), line("S002_D2", "快走，车要开了")})}},
                                       Json{{"shot_id", "S003"}, {"dialogues", Json::array()}}})}};
}

}  // namespace

// Runs the same three lines against different lists of known characters. The turn passes from line
// to line over the whole request and does not restart with a shot: with two characters, S001_D1
// gets the first, S002_D1 the second and S002_D2 the first again.
TEST(DemoAnswers, AnnotatedLinesKeepTheirWordsWithSpeakersTakingTurns) {
    // The second case shows that names are trimmed and that the placeholder 待确认 is replaced by a
    // made-up name, while the real one keeps its place. A null list falls back to two made-up
    // names, and three characters use each name once.
    struct Case {
        const char* name;
        Json known;
        std::vector<std::string> speakers;  // of the three lines, in order
    } cases[] = {
        {"the user's two characters", Json::array({Json{{"name", "阿明"}}, Json{{"name", "小美"}, {"aliases", {"美美"}}}}),
         {"阿明", "小美", "阿明"}},
        {"one character and a stand-in", Json::array({Json{{"name", " 阿明 "}}, Json{{"name", "待确认"}}}), {"阿明", "林晓", "阿明"}},
        {"no characters", Json(), {"林晓", "周航", "林晓"}},
        {"three characters", Json::array({Json{{"name", "甲"}}, Json{{"name", "乙"}}, Json{{"name", "丙"}}}), {"甲", "乙", "丙"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = demo_chat_response(call_with("annotate-shot", annotate_payload(c.known)));
        // The reply content is itself JSON text, an array with one entry per shot.
        const Json shots = core::parse_json(reply.content).value();
        ASSERT_EQ(shots.size(), 3u);
        // Collected over the three shots in order, so the comparisons after the loop check the
        // order of lines across shots as well as inside them.
        std::vector<std::string> speakers, texts, ids;
        for (const auto& shot : shots) {
            EXPECT_EQ(shot["on_screen_text"], Json::array()) << "no subtitles of its own";
            for (const auto& d : shot["dialogue"]) {
                speakers.push_back(d["speaker"]);
                texts.push_back(d["text"]);
                ids.push_back(d["dialogue_id"]);
                // Whoever speaks in a shot must also be listed among its characters.
                EXPECT_NE(std::find(shot["characters"].begin(), shot["characters"].end(), d["speaker"]), shot["characters"].end());
            }
        }
        EXPECT_EQ(speakers, c.speakers);
        // The words and ids must come back exactly as the request held them, whichever characters
        // were given.
        EXPECT_EQ(texts, (std::vector<std::string>{"今天我们去海边吧", "好啊，我去拿伞", "快走，车要开了"}));
        EXPECT_EQ(ids, (std::vector<std::string>{"S001_D1", "S002_D1", "S002_D2"}));
        EXPECT_EQ(shots[0]["shot_id"], "S001");
        EXPECT_EQ(shots[2]["dialogue"], Json::array());
        EXPECT_EQ(shots[2]["characters"].size(), 1u) << "a shot without lines still shows someone";
        EXPECT_GT(reply.usage.completion_tokens, 0u);
    }
}

TEST(DemoAnswers, ScreenplayCarriesTheReadOnlyLinesInOrderWithTheirSpeakers) {
    // The second line is cut short here on purpose: the read-only list below holds its full text
    // under the same id, and the screenplay must use that one.
    const Json shot1 = {{"shot_id", "S001"},
                        {"visual_description", "阿明和小美在画面中交谈。"},
                        {"dialogue", Json::array({Json{{"dialogue_id", "S001_D1"}, {"speaker", "阿明"}, {"text", "今天我们去海边吧"}},
                                                  Json{{"dialogue_id", "S001_D2"}, {"speaker", "小美"}, {"text", "好啊"}}})}};
    // An empty description must give no △ line, and the on-screen text must not show up in the
    // screenplay. Both speakers are placeholders, so each has to be replaced by a name.
    const Json shot2 = {{"shot_id", "S002"},
                        {"visual_description", ""},
                        {"on_screen_text", Json::array({"第二天"})},
                        {"dialogue", Json::array({Json{{"dialogue_id", "S002_D1"}, {"speaker", "[待确认]"}, {"text", "快走"}},
                                                  Json{{"dialogue_id", "S002_D2"}, {"speaker", "角色A"}, {"text", "车要开了"}}})}};
    // Scene numbers are the episode and a running count from scene_start_index, so the two scenes
    // become 2-3 and 2-4. The second scene has no location and its heading falls back to 室内.
    const Json request = {
        {"READONLY_DIALOGUES", Json::array({Json{{"dialogue_id", "S001_D1"}, {"text", "今天我们去海边吧"}},
                                            Json{{"dialogue_id", "S001_D2"}, {"text", "好啊，我去拿伞"}},
                                            Json{{"dialogue_id", "S002_D1"}, {"text", "快走"}},
                                            Json{{"dialogue_id", "S002_D2"}, {"text", "车要开了"}}})},
        {"payload", {{"episode", 2},
                     {"scene_start_index", 3},
                     {"scenes", Json::array({Json{{"scene_id", "S01"}, {"scene_location", "海边"}, {"shots", Json::array({shot1})}},
                                             Json{{"scene_id", "S02"}, {"scene_location", ""}, {"shots", Json::array({shot2})}}})}}}};
    const auto reply = demo_chat_response(call_with("generate-script-ost", request));
    // The read-only text wins over the shot's copy; placeholders take turns among stand-in names.
    EXPECT_EQ(reply.content,
              "场2-3 海边 日\n"
              "△阿明和小美在画面中交谈。\n"
              "阿明：今天我们去海边吧\n"
              "小美：好啊，我去拿伞\n"
              "场2-4 室内 日\n"
              "林晓：快走\n"
              "周航：车要开了");
}

// Compares the demo answers with the fake provider's for tasks that have no demo version: both
// functions get the same call and must return the same text.
TEST(DemoAnswers, OtherTasksAndTheFakeProviderAnswerAsBefore) {
    const Json payload = annotate_payload(Json());
    for (const char* task : {"name-characters", "generate-analysis", "episode-boundaries", "refine-roster", "backfill-speakers"}) {
        const auto call = call_with(task, payload);
        EXPECT_EQ(demo_chat_response(call).content, llm::fake_chat_response(call).content) << task;
    }
    // The offline fake keeps its fixed speaker and its on-screen text.
    const Json fake = core::parse_json(llm::fake_chat_response(call_with("annotate-shot", payload)).content).value();
    // Entry 1 is S002. In the demo answers its first line would go to 周航 and its on-screen text
    // would be empty, so these two checks tell the two sets of answers apart.
    EXPECT_EQ(fake[1]["dialogue"][0]["speaker"], "角色A");
    EXPECT_EQ(fake[1]["on_screen_text"].back(), "慕小姐");
}

TEST(DemoAnswers, WholeEpisodeSpeakersByVoiceGroupElseInTurn) {
    const Json body = {{"lines", Json::array({Json{{"index", 0}, {"voice_group", 1}}, Json{{"index", 1}, {"voice_group", nullptr}},
                                              Json{{"index", 2}, {"voice_group", 0}}})}};
    EXPECT_EQ(demo_whole_episode_speakers(body),
              (Json{{"speakers", Json::array({Json{{"index", 0}, {"speaker", "周航"}, {"uncertain", false}},
                                              Json{{"index", 1}, {"speaker", "周航"}, {"uncertain", false}},
                                              Json{{"index", 2}, {"speaker", "林晓"}, {"uncertain", false}}})}}));
}

// Through the stand-in's own route: the option picks the demo answers, off by default.
TEST(DemoAnswers, TheOptionChoosesThemAtTheChatRoute) {
    // Each round starts its own server, since the option is fixed when the simulator is built.
    for (const bool demo : {false, true}) {
        GatewaySimOptions options;
        options.demo_answers = demo;
        GatewaySim sim(options);
        ASSERT_TRUE(sim.start());
        auto http = llm::HttpClient::create(llm::HttpTimeouts::fixed(5, 20)).value();
        llm::HeaderSet h;
        h.set("Authorization", "Bearer " + sim.token());
        // The chat route takes the task and the content parts at the top level of the body, not as
        // the message list that call_with builds.
        const Json body = {{"model", "m"}, {"task", "annotate-shot"},
                           {"user_content", Json::array({Json{{"type", "text"},
                                                              {"text", "```json\n" + annotate_payload(Json()).dump() + "\n```"}}})}};
        auto r = http.post(sim.base_url() + "/api/gateway/chat", h, body.dump());
        ASSERT_TRUE(r && r->status == 200);
        const Json reply = core::parse_json(r->body).value();
        // Parsed twice: the HTTP body is JSON, and the message content inside it is a string that
        // holds JSON again.
        const Json shots = core::parse_json(reply["choices"][0]["message"]["content"].get<std::string>()).value();
        // S002_D1 is the second line of the request, so the demo answers give it the second name,
        // while the fake provider keeps its fixed speaker.
        EXPECT_EQ(shots[1]["dialogue"][0]["speaker"], demo ? "周航" : "角色A");
    }
}
