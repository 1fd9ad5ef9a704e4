/*
 * Exercises the stage that settles who speaks each line of an episode, from file-based helpers
 * through the resolver function against a simulated gateway to the command itself. A run first
 * tries the whole-episode path: a table of lines, picture sheets drawn by a Python script, a
 * request to the gateway and a check of the answer. When a step there fails, the rule resolver
 * writes the rows instead, and a status file records where it stopped. Results are read back from
 * the work folder, which also carries state from one run to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "common/engine_fixture.hpp"
#include "velmora/cli/stages/speaker_resolve.hpp"
#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"
#include "velmora/media/command.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"
#include "velmora/testsupport/gateway_sim.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using core::Json;
using testsupport::Reply;
using testsupport::Route;
namespace fs = std::filesystem;

namespace {

// Returns void because ASSERT_TRUE needs that. A failed write ends this helper but not the calling
// test, which goes on with the failure recorded.
void put_json(const fs::path& path, const Json& value) {
    ASSERT_TRUE(core::atomic_write_json(path, value).has_value()) << path;
}
// Returns a marker string instead of failing, so a missing or broken file shows up in the caller's
// comparison as a readable mismatch.
Json get_json(const fs::path& path) {
    auto doc = core::read_json_checked(path);
    return doc ? *doc : Json("<unreadable>");
}
std::string get_text(const fs::path& path) {
    auto text = core::read_file_bytes(path);
    return text ? *text : std::string("<unreadable>");
}

// Three timed lines in two shots, and the shot list.
void write_episode(const fs::path& work) {
    put_json(work / "shot_annotations.json", Json::parse(R"([
        {"shot_id": "shot_0001", "scene_id": "S1", "characters": ["林晚"], "dialogue": [
            {"speaker": "林晚", "text": "你来了", "start": 0.2, "end": 0.9},
            {"speaker": "[待确认]", "text": "嗯", "start": 1.0, "end": 1.4}]},
        {"shot_id": "shot_0002", "scene_id": "S1", "characters": ["陆总"], "dialogue": [
            {"speaker": "陆总", "text": "坐吧", "start": 2.0, "end": 2.8}]}])"));
    put_json(work / "structured_data/shots.json", Json::parse(R"([
        {"id": "shot_0001", "start": 0, "end": 1.5}, {"id": "shot_0002", "start": 1.5, "end": 3}])"));
}

// Builds the gateway's answer from (line number, name) pairs, numbered from 1. No row is marked
// uncertain, which is why the last column of the saved CSV answer stays empty.
Reply speakers_reply(const std::vector<std::pair<int, std::string>>& rows) {
    Json speakers = Json::array();
    for (const auto& [index, name] : rows) speakers.push_back(Json{{"index", index}, {"speaker", name}, {"uncertain", false}});
    return Reply::json(200, Json{{"speakers", speakers}});
}

// Stands in for the interpreter: writes WE_FAKE_COUNT sheets of WE_FAKE_SIZE bytes (the last one
// WE_FAKE_LAST bytes) into the --out folder and names them, or names WE_FAKE_NAME instead.
constexpr std::string_view kFakeSheets = R"(#!/usr/bin/python3
import json, os, sys
out = sys.argv[sys.argv.index("--out") + 1]
os.makedirs(out, exist_ok=True)
count = int(os.environ.get("WE_FAKE_COUNT", "1"))
size = int(os.environ.get("WE_FAKE_SIZE", "10"))
last = int(os.environ.get("WE_FAKE_LAST", str(size)))
reply = []
for i in range(1, count + 1):
    name = "s%03d.jpg" % i
    with open(os.path.join(out, name), "wb") as f:
        f.truncate(last if i == count else size)
    reply.append({"name": name, "bytes": 1})
if "WE_FAKE_NAME" in os.environ:
    reply = [{"name": os.environ["WE_FAKE_NAME"], "bytes": 1}]
print(json.dumps(reply))
)";

class SpeakerStage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // The simulator has to be running before its address is put into the environment below.
        ASSERT_TRUE(sim.start(&why)) << why;
        sim.set_whole_episode_enabled(true);
        env.set("VELMORA_PROXY_URL", sim.base_url())
            .set("VELMORA_USER_TOKEN", sim.token())
            .unset("VELMORA_WHOLE_EPISODE_VIDEO")
            .unset("ORT_DYLIB_PATH");
        fs::create_directories(work / "structured_data");
        write_episode(work);
        fake = dir / "fake_python.py";
        // The temporary stream closes at the end of this statement, so the script is fully on disk
        // before it is made executable and run.
        std::ofstream(fake, std::ios::binary) << kFakeSheets;
        ::chmod(fake.c_str(), 0755);
        env.set("VELMORA_PYTHON_BIN", fake.string()).set("VELMORA_WHOLE_EPISODE_VIDEO", (dir / "clip.mp4").string());
    }

    Json status() const { return get_json(work / "whole_episode_status.json"); }
    // The log lives inside the work folder, so deleting that folder also clears the messages of
    // earlier runs.
    std::string log() const { return get_text(work / "pipeline.log"); }
    // The rule resolver's report carries its counts; the whole-episode one only two keys.
    bool rule_report() const { return get_json(work / "speaker_resolution_report.json").contains("resolution_rate"); }

    // Must be declared before the work path, whose initialiser uses it: members are built in
    // declaration order.
    testsupport::TempDir dir;
    fs::path work = dir / "work";
    fs::path fake;
    testsupport::ScopedEnv env;
    testsupport::GatewaySim sim;
};

}  // namespace

// The limit is inclusive: 0.5 counts as unreliable and 0.49 does not. A missing file, broken JSON,
// a document that is not an object, a missing key, or a ratio given as text or null all read as
// reliable, so bad input never triggers the distrust.
TEST(Layer1SpeakersUnreliable, ReadsTheRatio) {
    testsupport::TempDir dir;
    EXPECT_FALSE(cli::layer1_speakers_unreliable(dir.path()));
    const std::pair<const char*, bool> cases[] = {
        {R"({"unknown_speaker_ratio": 0.5})", true},   {R"({"unknown_speaker_ratio": 1})", true},
        {R"({"unknown_speaker_ratio": 0.49})", false}, {R"({"unknown_speaker_ratio": "0.9"})", false},
        {R"({"other": 1})", false},                    {"[0.9]", false},
        {"{broken", false},
    };
    for (const auto& [text, expected] : cases) {
        ASSERT_TRUE(core::atomic_write(dir / "layer1_quality_report.json", text).has_value());
        EXPECT_EQ(cli::layer1_speakers_unreliable(dir.path()), expected) << text;
    }
    put_json(dir / "layer1_quality_report.json", Json{{"unknown_speaker_ratio", NAN}});  // written as null
    EXPECT_FALSE(cli::layer1_speakers_unreliable(dir.path()));
}

// A row is taken back when the last-speaker rule is its sole evidence and it still needs review.
// Row d has a second piece of evidence and row e needs no review, so both keep 林晚. The others
// return to their original name, with the placeholder 角色B turned into [待确认].
TEST(RevertLastSpeakerGuesses, TakesBackGuessesOnly) {
    testsupport::TempDir dir;
    const Json guess = Json::array({"scene_continuity:last_speaker"});
    const auto row = [&](const char* id, Json original, const char* resolved, Json evidence, bool review) {
        Json r{{"dialogue_id", id}, {"speaker_resolved", resolved}, {"confidence", 0.3}, {"evidence", evidence},
               {"needs_review", review}};
        // A null original leaves the key out altogether, which forces the lookup in the shot
        // annotations.
        if (!original.is_null()) r["original_speaker"] = original;
        return r;
    };
    put_json(dir / "dialogue_resolved.json",
             Json::array({row("a", "角色B", "林晚", guess, true), row("b", "[画外音]", "林晚", guess, true),
                          row("c", "陆总", "林晚", guess, true),
                          row("d", "[待确认]", "林晚", Json::array({"scene_continuity:last_speaker", "x"}), true),
                          row("e", "[待确认]", "林晚", guess, false), row("d_s2_001", nullptr, "林晚", guess, true),
                          row("f", "  ", "林晚", guess, true), row("g", "[待确认]", "[待确认]", guess, true)}));
    // Supplies names for rows with no usable original. The id d_s2_001 points at shot s2, dialogue
    // index 1 counted from 0, whose " 顾城 " is trimmed to 顾城. Row f has a blank original and is
    // found through its explicit dialogue_id, giving 苏蔓.
    put_json(dir / "shot_annotations.json", Json::parse(R"([
        {"shot_id": "s2", "dialogue": [{"speaker": "x", "text": "1"}, {"speaker": " 顾城 ", "text": "2"}]},
        {"shot_id": "s3", "dialogue": [{"dialogue_id": "f", "speaker": "苏蔓", "text": "3"}]}])"));
    // The totals deliberately disagree with the eight rows, so the checks can tell carried-over
    // fields from recomputed ones: 99, 7 and the extra key must survive, while the resolved count
    // and the rate must change.
    put_json(dir / "speaker_resolution_report.json",
             Json{{"total_dialogues", 99}, {"originally_unknown", 7}, {"needs_review_count", 5}, {"extra", "kept"},
                  {"resolved_count", 0}, {"resolution_rate", 0.0}});
    cli::revert_last_speaker_guesses(dir.path());
    const auto rows = get_json(dir / "dialogue_resolved.json");
    const char* expected[] = {"[待确认]", "[画外音]", "陆总", "林晚", "林晚", "顾城", "苏蔓", "[待确认]"};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rows[i]["speaker_resolved"], expected[i]) << i;
    // Taking back a guess does not settle the line, so it stays marked for review.
    EXPECT_EQ(rows[0]["needs_review"], true);
    const auto report = get_json(dir / "speaker_resolution_report.json");
    EXPECT_EQ(report["total_dialogues"], 99);
    EXPECT_EQ(report["originally_unknown"], 7);
    EXPECT_EQ(report["extra"], "kept");
    // Originals exactly [待确认]: d, e, g; d and e resolved.
    EXPECT_EQ(report["resolved_count"], 2);
    // Counts rows whose final name is [待确认], here a and g. It is not the originally unknown rows
    // minus the resolved ones, which would give 3 - 2 = 1, because row a began as 角色B.
    EXPECT_EQ(report["still_unknown"], 2);
    // 2 resolved of 3 originally unknown is 0.6667, kept to three decimals.
    EXPECT_EQ(report["resolution_rate"], 0.667);
    EXPECT_EQ(report["speaker_distribution"], (Json{{"[待确认]", 2}, {"[画外音]", 1}, {"林晚", 2}, {"陆总", 1}, {"顾城", 1}, {"苏蔓", 1}}));

    // Everything already in place: nothing is written. Without a report none is created.
    fs::remove(dir / "speaker_resolution_report.json");
    const auto before = get_text(dir / "dialogue_resolved.json");
    cli::revert_last_speaker_guesses(dir.path());
    EXPECT_EQ(get_text(dir / "dialogue_resolved.json"), before);
    // A fresh single-row file gives the helper something to change while the report is still
    // absent. The log message checked below therefore speaks of one line.
    put_json(dir / "dialogue_resolved.json", Json::array({row("a", "角色C", "林晚", guess, true)}));
    cli::revert_last_speaker_guesses(dir.path());
    EXPECT_EQ(get_json(dir / "dialogue_resolved.json")[0]["speaker_resolved"], "[待确认]");
    EXPECT_FALSE(fs::exists(dir / "speaker_resolution_report.json"));
    EXPECT_NE(get_text(dir / "pipeline.log").find("1 句只凭「上一句是谁说的」猜出来的说话人已退回"), std::string::npos);
}

TEST_F(SpeakerStage, AppliedAnswerSkipsTheRuleResolver) {
    auto made = media::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=duration=3:size=160x120:rate=25", "-pix_fmt", "yuv420p",
                                    (dir / "clip.mp4").string()},
                                   media::timeout_from_seconds(300), false, true);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    env.set("VELMORA_PYTHON_BIN", "/usr/bin/python3");
    sim.queue(Route::WholeEpisodeSpeakers, speakers_reply({{1, "林晚"}, {2, "陆总"}, {3, "陆总"}}));

    auto path = cli::resolve_speakers(work);
    ASSERT_TRUE(path.has_value()) << path.error().display();
    EXPECT_EQ(*path, work / "dialogue_resolved.json");
    EXPECT_EQ(status(), (Json{{"detail", ""}, {"rules_sha256", pipeline::kWholeEpisodeRulesSha256}, {"status", "applied"},
                              {"step", "applied"}}));
    // Whole-object equality matters here: any count left by the rule resolver would add keys and
    // fail the check.
    EXPECT_EQ(get_json(work / "speaker_resolution_report.json"),
              (Json{{"source", "whole_episode_speaker"}, {"total_dialogues", 3}}));
    EXPECT_EQ(get_json(work / "dialogue_resolved.json")[1]["speaker_resolved"], "陆总");
    // Without an audio file there are no voice groups, so the request below carries null for them
    // rather than leaving the key out.
    EXPECT_NE(log().find("[speaker-resolve] 声音分组未启用: 没有 audio.wav"), std::string::npos);

    const auto posts = sim.requests(Route::WholeEpisodeSpeakers);
    ASSERT_EQ(posts.size(), 1u);
    const auto body = posts[0].json();
    EXPECT_EQ(body["model"], "gpt-6-luna");
    // The instruction and the sheets are also kept in the work folder, and what was sent must
    // match those copies exactly.
    EXPECT_EQ(body["instruction"], get_text(work / "whole_episode_instruction.txt"));
    ASSERT_EQ(body["lines"].size(), 3u);
    EXPECT_TRUE(body["lines"][0]["voice_group"].is_null());
    EXPECT_EQ(body["images"].size(), 2u);  // one contact sheet, one line-start sheet
    for (const auto& image : body["images"]) {
        const auto name = image["name"].get<std::string>();
        EXPECT_EQ(image["media_type"], "image/jpeg");
        EXPECT_EQ(image["data_base64"], core::base64_encode(get_text(work / "whole_episode_sheets" / name))) << name;
    }
    EXPECT_EQ(get_text(work / "whole_episode_answer.csv"), "序号,说话人,是否存疑\n1,林晚,\n2,陆总,\n3,陆总,\n");
    // The names are locked for the later stages.
    EXPECT_EQ(pipeline::load_whole_episode_locks(work).size(), 3u);
}

TEST_F(SpeakerStage, EveryFallbackIsRecordedAndTheRulesRun) {
    struct Case {
        const char* label;
        // Runs after the loop has restored a working setup, so each case differs from a good run
        // by its own change alone.
        std::function<void()> arrange;
        const char* step;
        std::string detail;
    };
    const auto sheets = [](std::string text) { return "整集图没有画成，退回现在的做法: " + text; };
    const auto request = [](std::string text) { return "整集认人请求没有用成，退回现在的做法: " + text; };
    const Case cases[] = {
        {"no lines", [&] { put_json(work / "shot_annotations.json", Json::array()); }, "no_lines",
         "这一集没有台词或台词缺起止时间，填不出台词表，退回现在的做法"},
        {"no video variable", [&] { env.unset("VELMORA_WHOLE_EPISODE_VIDEO"); }, "sheets", sheets("整集认人缺少片子路径")},
        {"no shot list", [&] { fs::remove(work / "structured_data/shots.json"); }, "sheets", sheets("整集认人缺少镜头表")},
        {"a sheet outside the folder", [&] { env.set("WE_FAKE_NAME", "../x.jpg"); }, "sheets",
         sheets("整集拼图的文件名不可用: ../x.jpg")},
        {"81 images", [&] { env.set("WE_FAKE_COUNT", "81"); }, "too_big",
         "整集图超过服务器上限（81 张，810 字节），退回现在的做法"},
        {"one byte over", [&] { env.set("WE_FAKE_COUNT", "80").set("WE_FAKE_SIZE", "250000").set("WE_FAKE_LAST", "250001"); },
         "too_big", "整集图超过服务器上限（80 张，20000001 字节），退回现在的做法"},
        {"422", [&] { sim.queue(Route::WholeEpisodeSpeakers, Reply::error(422, "NOT_APPLICABLE", "no")); }, "request",
         request("unreadable")},
        {"500", [&] { sim.queue(Route::WholeEpisodeSpeakers, Reply::text(500, "boom")); }, "request", request("model 500")},
        {"unreadable answer", [&] { sim.queue(Route::WholeEpisodeSpeakers, speakers_reply({{1, "林晚"}, {2, "陆总"}})); },
         "unreadable", "整集回答读不出，退回现在的做法"},
    };
    for (const auto& c : cases) {
        // Removing the whole folder drops the status, log and report of the previous case, which
        // could otherwise satisfy the checks below.
        fs::remove_all(work);
        fs::create_directories(work / "structured_data");
        write_episode(work);
        // These variables outlive a case, so a leftover count or name would make a later case stop
        // at the wrong step.
        env.unset("WE_FAKE_NAME").unset("WE_FAKE_COUNT").unset("WE_FAKE_SIZE").unset("WE_FAKE_LAST");
        env.set("VELMORA_WHOLE_EPISODE_VIDEO", (dir / "clip.mp4").string());
        sim.clear_requests();
        c.arrange();
        auto path = cli::resolve_speakers(work);
        // Falling back still counts as success: the caller gets a path, and the reason is found
        // only in the status file and the log.
        ASSERT_TRUE(path.has_value()) << c.label << ": " << path.error().display();
        EXPECT_TRUE(rule_report()) << c.label;
        EXPECT_EQ(status(), (Json{{"detail", c.detail}, {"rules_sha256", pipeline::kWholeEpisodeRulesSha256},
                                  {"status", "fell_back"}, {"step", c.step}}))
            << c.label;
        EXPECT_NE(log().find("[speaker-resolve] " + c.detail), std::string::npos) << c.label;
        EXPECT_NE(log().find("[speaker-resolve] 整集认人没有写成，退回现在的做法"), std::string::npos) << c.label;
        // This file marks an applied answer, so a run that fell back must not leave one.
        EXPECT_FALSE(fs::exists(work / "whole_episode_speaker_applied.json")) << c.label;
    }
}

TEST_F(SpeakerStage, StaleAnswerGivesNoLocksAfterARecut) {
    // An earlier run applied an answer; the shots were re-cut and the new whole-episode run fell back.
    env.set("VELMORA_PYTHON_BIN", fake.string());
    sim.queue(Route::WholeEpisodeSpeakers, speakers_reply({{1, "陆总"}, {2, "陆总"}, {3, "林晚"}}));
    ASSERT_TRUE(cli::resolve_speakers(work).has_value());
    ASSERT_EQ(pipeline::load_whole_episode_locks(work).size(), 3u);
    // The texts and times stay the same, but "嗯" moves from the first shot to the second. Matching
    // on line count or wording alone would wrongly accept the old answer.
    put_json(work / "shot_annotations.json", Json::parse(R"([
        {"shot_id": "shot_0001", "scene_id": "S1", "dialogue": [
            {"speaker": "林晚", "text": "你来了", "start": 0.2, "end": 0.9}]},
        {"shot_id": "shot_0002", "scene_id": "S1", "dialogue": [
            {"speaker": "陆总", "text": "嗯", "start": 1.0, "end": 1.4},
            {"speaker": "陆总", "text": "坐吧", "start": 2.0, "end": 2.8}]}])"));
    sim.queue(Route::WholeEpisodeSpeakers, Reply::text(500, "down"));
    ASSERT_TRUE(cli::resolve_speakers(work).has_value());
    EXPECT_TRUE(pipeline::load_whole_episode_locks(work).empty());
    const auto before = get_text(work / "dialogue_resolved.json");
    // With no valid locks, reapplying reports zero changed rows and leaves the file byte for byte
    // as it was.
    EXPECT_EQ(pipeline::reapply_whole_episode_locks(work), 0u);
    EXPECT_EQ(get_text(work / "dialogue_resolved.json"), before);
    EXPECT_EQ(get_json(work / "dialogue_resolved.json")[0]["speaker_resolved"], "林晚");
}

TEST_F(SpeakerStage, AutoRunOnlyWhenTheRowsAreMissing) {
    sim.set_whole_episode_enabled(false);
    // An empty array is enough to stop the automatic run: what counts is that the file exists, not
    // that it holds rows. The missing report proves the resolver did not start.
    put_json(work / "dialogue_resolved.json", Json::array());
    cli::auto_run_speaker_resolver(work);
    EXPECT_EQ(get_json(work / "dialogue_resolved.json"), Json::array());
    EXPECT_FALSE(fs::exists(work / "speaker_resolution_report.json"));
    fs::remove(work / "dialogue_resolved.json");
    cli::auto_run_speaker_resolver(work);
    EXPECT_EQ(get_json(work / "dialogue_resolved.json").size(), 3u);
    EXPECT_TRUE(rule_report());
    EXPECT_FALSE(fs::exists(work / "whole_episode_status.json"));  // the gateway did not offer it
    // A failure is only a warning.
    fs::remove(work / "dialogue_resolved.json");
    // Without annotations the resolver has no input. The call must still return normally, and it
    // must not leave an empty rows file, which would block the next automatic run.
    fs::remove(work / "shot_annotations.json");
    cli::auto_run_speaker_resolver(work);
    EXPECT_FALSE(fs::exists(work / "dialogue_resolved.json"));
}

// Runs the real command line through the engine fixture, so exit codes and printed text are
// checked along with the files.
class SpeakerResolveCommand : public cli::testing::EngineFixture {};

TEST_F(SpeakerResolveCommand, PrintsItsLineAndUsesTheRulesWithoutASession) {
    const auto work = dir / "work";
    fs::create_directories(work / "structured_data");
    write_episode(work);
    // The scratch engine root lacks the checkout's resources; point the engine at the checkout.
    env.set("VELMORA_ENGINE_ROOT", VELMORA_SOURCE_DIR).unset("VELMORA_PYTHON_ROOT");
    auto result = run({"speaker-resolve", work.string()});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.out.find("speaker resolution written: " + (work / "dialogue_resolved.json").string()),
              std::string::npos)
        << result.out;
    // With no session the whole-episode path is not even attempted: it prints nothing and leaves
    // no status file, unlike a fallback, which records its step.
    EXPECT_EQ(result.out.find("整集认人"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "whole_episode_status.json"));
    EXPECT_TRUE(get_json(work / "speaker_resolution_report.json").contains("resolution_rate"));
}

TEST_F(SpeakerResolveCommand, MalformedAnnotationsLeaveTheRowsAsTheyWere) {
    const auto work = dir / "work";
    fs::create_directories(work / "structured_data");
    write_episode(work);
    env.set("VELMORA_ENGINE_ROOT", VELMORA_SOURCE_DIR).unset("VELMORA_PYTHON_ROOT");
    ASSERT_EQ(run({"speaker-resolve", work.string()}).code, 0);
    const auto rows = get_text(work / "dialogue_resolved.json");
    const auto report = get_text(work / "speaker_resolution_report.json");
    // Guards the comparison at the end: if the first run had produced no rows, unchanged output
    // would prove little.
    ASSERT_NE(rows, "[]");

    // This is valid JSON with the wrong shapes: numbers in place of shots and an array as a shot
    // id. Parsing succeeds, so the refusal has to come from checking the structure, and it has to
    // come before either output file is replaced.
    ASSERT_TRUE(core::atomic_write(work / "shot_annotations.json", R"([1,2,{"shot_id":[]}])").has_value());
    auto result = run({"speaker-resolve", work.string()});
    EXPECT_NE(result.code, 0);
    EXPECT_NE(result.err.find((work / "shot_annotations.json").string()), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("speaker resolution written"), std::string::npos) << result.out;
    EXPECT_EQ(get_text(work / "dialogue_resolved.json"), rows);
    EXPECT_EQ(get_text(work / "speaker_resolution_report.json"), report);
}
