/*
 * Checks how episode boundaries are found and turned into marker lines in the script, both through
 * the stage inside the pipeline and through the episodes commands. Boundaries come from an
 * existing offsets file, from an equal split by count, or from a narrative analysis by a model
 * that only leaves a record. The stage reports trouble as a warning and goes on, whereas the
 * commands exit with 1. The fixtures write a small work folder with known scene times, and a
 * derived fixture adds the loopback gateway for the analysis. Several tests run more than one step
 * on the same folder, so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/engine_fixture.hpp"
#include "velmora/cli/stages/episodes.hpp"
#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/episodes/narrative.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::cli::testing;
using core::Json;
using testsupport::GatewaySim;
using testsupport::Reply;
using testsupport::Route;

namespace {

const std::string kMarker2 = "════════════════ 第 2 集 ════════════════";
const std::string kMarker3 = "════════════════ 第 3 集 ════════════════";
// The three headings stand for the scenes 1, 2 and 3 of the annotations in order of appearance;
// the numbers inside the headings are different ones.
const std::string kEpisodesScript = "场1-1 日 内 客厅\n甲：一。\n场1-2 夜 外 街道\n乙：二。\n场2-1 日 内 办公室\n丙：三。\n";
const std::string kSkipLine =
    "native narrative episodes skipped: enable PELLIX_ENABLE_NARRATIVE_EPISODES=1 to run optional narrative episode "
    "analysis";

struct Captured {
    std::string out;
    std::string err;
};

// A work folder drama_output with three scenes starting at 0, 58 and 121 s (the source ends at 180 s).
class EpisodeStage : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // A value left in the developer's shell could switch the analysis on or change the model,
        // so the defaults are restored first.
        env.unset("PELLIX_ENABLE_NARRATIVE_EPISODES")
            .unset("PELLIX_EPISODE_MODEL")
            .unset("PELLIX_REFINE_MODEL")
            .unset("PELLIX_EPISODE_PROVIDER")
            .unset("PELLIX_EPISODE_SCRIPT_CHARS")
            .unset("PELLIX_EPISODE_MAX_TOKENS");
        Json annotations = Json::array(), shots = Json::array();
        // Four values serve three shots: each shot ends where the next starts, and the last one
        // ends at 180, which is also the total length used for equal splits.
        const double starts[] = {0, 58, 121, 180};
        for (int i = 0; i < 3; ++i) {
            const std::string id = fmt::format("shot_{:04}", i + 1);
            // The shot id ties the two files together: the annotation gives the scene of shot_0002
            // and the shot list gives its start, so scene 2 starts at 58 s.
            annotations.push_back(Json{{"shot_id", id}, {"scene_id", std::to_string(i + 1)}});
            shots.push_back(Json{{"id", id}, {"start", starts[i]}, {"end", starts[i + 1]}});
        }
        put_json("shot_annotations.json", annotations);
        put_json("structured_data/shots.json", shots);
        write_file(work / "drama+拉片.md", kEpisodesScript);
    }

    void put_json(const std::string& rel, const Json& value) {
        ASSERT_TRUE(core::atomic_write_json(work / rel, value));
    }

    // The stage hands back no status here, so its outcome can be seen only in the console text,
    // the log and the files it leaves.
    Captured stage(std::optional<std::uint32_t> count) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        cli::run_episodes_stage(work, count);
        Captured c;
        c.out = ::testing::internal::GetCapturedStdout();
        c.err = ::testing::internal::GetCapturedStderr();
        return c;
    }

    std::string script() const { return read_file(work / "drama+拉片.md"); }
    std::string log() const { return read_file(work / "pipeline.log"); }
    std::string applied_line() const {
        return "episode markers applied: " + (work / "structured_data/episode_boundaries.json").string() + "\n";
    }

    // The work folder lies one level down in videos, so that a test can put an offsets file into
    // the parent folder.
    fs::path work = dir / "videos" / "drama_output";
};

// 60 s matches no scene start exactly. The scene at 58 s is 2 s away and the one at 121 s is 61 s
// away, so the marker belongs before the second heading.
const std::string kOffsetsAt60 = R"({"boundaries": [{"episode": 2, "timecode": 60}]})";

}  // namespace

// A count of 3 would give two markers and a new offsets file. One marker and an unchanged file
// show that the count was ignored.
TEST_F(EpisodeStage, ExistingOffsetsWinOverTheCount) {
    write_file(work / "episode_offsets.json", kOffsetsAt60);
    const auto c = stage(3);
    EXPECT_EQ(c.out, applied_line());
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(script(), "场1-1 日 内 客厅\n甲：一。\n\n" + kMarker2 + "\n\n场1-2 夜 外 街道\n乙：二。\n场2-1 日 内 办公室\n丙：三。\n");
    EXPECT_EQ(read_file(work / "episode_offsets.json"), kOffsetsAt60);
}

// With no offsets file in the work folder, the one in its parent is read. It is not copied into
// the work folder.
TEST_F(EpisodeStage, ParentOffsetsAreUsed) {
    write_file(dir / "videos" / "episode_offsets.json", kOffsetsAt60);
    const auto c = stage(std::nullopt);
    EXPECT_EQ(c.out, applied_line());
    EXPECT_NE(script().find(kMarker2), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "episode_offsets.json"));
}

// 180 s split in three gives boundaries at 60 and 120. The markers go to the scene starts close
// by, on either side: 60 goes back to 58 and 120 goes forward to 121.
TEST_F(EpisodeStage, CountWritesEqualOffsetsAndMarkers) {
    const auto c = stage(3);
    EXPECT_EQ(c.out, applied_line());
    const Json offsets = *core::read_json_checked(work / "episode_offsets.json");
    EXPECT_EQ(offsets["strategy"], "equal_duration");
    EXPECT_EQ(offsets["boundaries"][0]["timecode"], 60.0);
    EXPECT_EQ(offsets["boundaries"][1]["timecode"], 120.0);
    EXPECT_EQ(script(), "场1-1 日 内 客厅\n甲：一。\n\n" + kMarker2 + "\n\n场1-2 夜 外 街道\n乙：二。\n\n" + kMarker3 +
                            "\n\n场2-1 日 内 办公室\n丙：三。\n");
}

// Each case must give the same warning on the error stream and in the log, and leave the script
// alone. In the second case the count of 3 would be usable, but a bad offsets file does not fall
// back to the equal split.
TEST_F(EpisodeStage, FailuresOnlyWarn) {
    struct Case {
        const char* label;
        std::optional<std::string> offsets;
        std::optional<std::uint32_t> count;
        std::string warning;
    };
    const Case cases[] = {
        {"count of one", std::nullopt, 1u,
         "native auto episodes failed but process-native continues: episode count must be at least 2"},
        {"unreadable offsets", std::string(R"({"boundaries": [{"episode": 1, "timecode": 3}]})"), 3u,
         "native episodes failed but process-native continues: boundary episode must start from 2"},
    };
    for (const auto& c : cases) {
        // The cases share one work folder, so the log and offsets of the case before must go
        // first. Removing a file that is not there is no error.
        fs::remove(work / "pipeline.log");
        fs::remove(work / "episode_offsets.json");
        if (c.offsets) write_file(work / "episode_offsets.json", *c.offsets);
        const auto got = stage(c.count);
        EXPECT_EQ(got.out, "") << c.label;
        EXPECT_EQ(got.err, "warning: " + c.warning + "\n") << c.label;
        EXPECT_NE(log().find("] warning: " + c.warning + "\n"), std::string::npos) << c.label;
        EXPECT_EQ(script(), kEpisodesScript) << c.label;
    }
}

TEST_F(EpisodeStage, NothingGivenLogsTheSkipOnly) {
    for (const char* value : {"", "TRUE", "0", "2"}) {
        fs::remove(work / "pipeline.log");
        // For the empty entry the variable stays unset, as SetUp left it. The other values are set
        // but do not count as on.
        if (*value) env.set("PELLIX_ENABLE_NARRATIVE_EPISODES", value);
        const auto c = stage(std::nullopt);
        EXPECT_EQ(c.out, "") << value;
        EXPECT_EQ(c.err, "") << value;
        const std::string line = log();
        EXPECT_TRUE(line.ends_with("] " + kSkipLine + "\n")) << value << ": " << line;
        // One line break means that the skip line is the whole log.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << value;
    }
    EXPECT_EQ(script(), kEpisodesScript);
}

// The episode model comes first, then the refine model, then the default, with blanks trimmed. An
// episode model made of blanks still counts as given: it leads to the default and not to m2.
TEST(EpisodeSettings, ModelChoice) {
    struct Case {
        std::optional<std::string> episode_model;
        std::optional<std::string> refine_model;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "deepseek-chat"},
        {" m1 ", "m2", "m1"},
        {std::nullopt, " m2 ", "m2"},
        {"  ", "m2", "deepseek-chat"},
        {std::nullopt, "", "deepseek-chat"},
    };
    for (const auto& c : cases) {
        testsupport::ScopedEnv env("PELLIX_EPISODE_MODEL", c.episode_model);
        // The value x does not reach the check, since the next statement either replaces it or
        // unsets the variable.
        env.set("PELLIX_REFINE_MODEL", "x");
        if (c.refine_model) env.set("PELLIX_REFINE_MODEL", *c.refine_model);
        else env.unset("PELLIX_REFINE_MODEL");
        EXPECT_EQ(cli::read_episode_settings().model, c.expected);
    }
    testsupport::ScopedEnv env("PELLIX_ENABLE_NARRATIVE_EPISODES", std::nullopt);
    // Blanks around the value are ignored, but case is not: true switches the analysis on and TRUE
    // does not.
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
             {" yes ", true}, {"on", true}, {"1", true}, {"true", true}, {"TRUE", false}, {"Yes", false}, {"2", false}}) {
        env.set("PELLIX_ENABLE_NARRATIVE_EPISODES", value);
        EXPECT_EQ(cli::read_episode_settings().narrative_enabled, on) << value;
    }
}

class NarrativeStage : public EpisodeStage {
protected:
    void SetUp() override {
        EpisodeStage::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_gateway(sim));
    }

    // Wraps the text in a full chat completion reply, so that a test states only what the model
    // says. It is queued on the ChatCompletions route, which is separate from the Chat route.
    void queue_reply(const std::string& content) {
        sim.queue(Route::ChatCompletions,
                  Reply::json(200, Json{{"id", "c1"},
                                        {"object", "chat.completion"},
                                        {"model", "deepseek-chat"},
                                        {"choices", Json::array({Json{{"index", 0},
                                                                      {"message", {{"role", "assistant"}, {"content", content}}},
                                                                      {"finish_reason", "stop"}}})},
                                        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}));
    }

    GatewaySim sim;
};

// Three runs on one folder: the analysis writes its record, a run with the analysis off ignores
// that record, and a run with a count overwrites it.
TEST_F(NarrativeStage, AnalysisWritesTheRecordAndLaterRunsGoOn) {
    env.set("PELLIX_ENABLE_NARRATIVE_EPISODES", " on ");
    // The array sits in a fenced block after a line of prose, so the stage has to pick it out of
    // the text before parsing.
    queue_reply("分集建议：\n```json\n[{\"scene_id\": \"场1-2\", \"scene_text\": \"乙\", \"reason\": \"悬念\"}]\n```");
    auto c = stage(std::nullopt);
    EXPECT_EQ(c.out, "episode narrative analysis written: " + (work / "episode_offsets.json").string() + "\n");
    EXPECT_EQ(c.err, "");

    const auto requests = sim.requests(Route::ChatCompletions);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(sim.requests(Route::Chat).empty());
    const Json body = requests[0].json();
    EXPECT_EQ(body["model"], "deepseek-chat");
    EXPECT_EQ(body["max_tokens"], 4000);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], pipeline::build_narrative_episode_prompt());
    // The script goes out whole and unchanged as the user message.
    EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", kEpisodesScript}}));

    const Json record = *core::read_json_checked(work / "episode_offsets.json");
    EXPECT_EQ(record["strategy"], "narrative_analysis");
    // No count was given, so the record has no number of episodes. Its entries name scenes and
    // carry no timecodes.
    EXPECT_TRUE(record["episodes"].is_null());
    EXPECT_EQ(record["offsets"], Json::parse(R"([{"scene_id": "场1-2", "scene_text": "乙", "reason": "悬念"}])"));
    EXPECT_EQ(record["script_path"], (work / "drama+拉片.md").string());
    EXPECT_TRUE(record["analyzed_at"].is_number_float());
    // The analysis only records suggestions; it places no markers.
    EXPECT_EQ(script(), kEpisodesScript);

    // The record is no source of boundaries: without a count and with the analysis off, only the skip line.
    env.unset("PELLIX_ENABLE_NARRATIVE_EPISODES");
    fs::remove(work / "pipeline.log");
    c = stage(std::nullopt);
    EXPECT_EQ(c.out + c.err, "");
    EXPECT_TRUE(log().ends_with("] " + kSkipLine + "\n"));

    // With a count the equal split replaces it and the markers are placed.
    c = stage(2);
    EXPECT_EQ(c.out, applied_line());
    // A record without usable boundaries does not block the split, unlike the offsets file in
    // ExistingOffsetsWinOverTheCount.
    EXPECT_EQ(core::read_json_checked(work / "episode_offsets.json")->at("strategy"), "equal_duration");
    // Half of 180 s is 90, which lies 32 s from the scene at 58 and 31 s from the one at 121. The
    // check asks only that the marker is present, not where it stands.
    EXPECT_NE(script().find(kMarker2), std::string::npos);
    // The count is still that of the first run, so neither later run asked the model.
    EXPECT_EQ(sim.requests(Route::ChatCompletions).size(), 1u);
}

TEST_F(NarrativeStage, BadReplyWarns) {
    env.set("PELLIX_ENABLE_NARRATIVE_EPISODES", "1");
    // An empty array parses well but holds no boundary. That counts as a failure, and no record is
    // written.
    queue_reply("[]");
    const auto c = stage(std::nullopt);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "warning: native narrative episodes failed but process-native continues: "
                     "no narrative episode boundaries found\n");
    EXPECT_FALSE(fs::exists(work / "episode_offsets.json"));
}

TEST_F(NarrativeStage, EpisodesAutoCommand) {
    // Without a count the analysis runs; --dry-run adds its line.
    queue_reply(R"({"boundaries": [{"scene_id": "场2-1"}], "offsets": [1]})");
    // SetUp leaves the analysis switched off, so here it is the --auto option that asks for it.
    auto r = run({"episodes", work.string(), "--auto", "--dry-run"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "episode narrative analysis written: " + (work / "episode_offsets.json").string() +
                         "\ndry-run: narrative analysis sidecar written; script unchanged\n");
    // The reply carries both keys, and the list under boundaries is the one kept; the bare number
    // under offsets is dropped.
    EXPECT_EQ(core::read_json_checked(work / "episode_offsets.json")->at("offsets"), Json::parse(R"([{"scene_id": "场2-1"}])"));

    // Usable offsets are never replaced, and no request is made for them.
    write_file(work / "episode_offsets.json", kOffsetsAt60);
    // Forgets the request of the first run, so that the check for no requests covers the second
    // run alone.
    sim.clear_requests();
    r = run({"episodes", work.string(), "--auto"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: episode_offsets.json already holds usable boundaries: " +
                         (work / "episode_offsets.json").string() + "\n");
    EXPECT_EQ(read_file(work / "episode_offsets.json"), kOffsetsAt60);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(EpisodeStage, EpisodesCommands) {
    // --auto with a count on a dry run: offsets and report, script untouched.
    const std::string before = core::sha256_hex(script());
    // Four equal parts of 180 s give boundaries at 45, 90 and 135, so there is one boundary fewer
    // than episodes. With --auto the offsets go to the work folder, and the path given by
    // --offsets is not written.
    auto r = run({"episodes", work.string(), "--auto", "-n", "4", "--dry-run", "--offsets", (dir / "x.json").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string report = (work / "structured_data/episode_boundaries.json").string();
    EXPECT_EQ(r.out, "episode offsets generated: " + (work / "episode_offsets.json").string() +
                         "\nepisode boundaries report written (dry-run): " + report + "\n");
    EXPECT_EQ(core::sha256_hex(script()), before);
    EXPECT_EQ(core::read_json_checked(work / "episode_offsets.json")->at("episodes"), 4);
    EXPECT_EQ(core::read_json_checked(report)->at("boundary_count"), 3);
    EXPECT_FALSE(fs::exists(dir / "x.json"));

    // Without --auto the count is ignored and the existing offsets are read.
    write_file(work / "episode_offsets.json", kOffsetsAt60);
    r = run({"episodes", work.string(), "-n", "4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "episode markers applied: " + report + "\n");
    // One boundary comes from the file at 60 s; a split in four would have reported three.
    EXPECT_EQ(core::read_json_checked(report)->at("boundary_count"), 1);
    EXPECT_EQ(read_file(work / "episode_offsets.json"), kOffsetsAt60);

    // episodes-native with explicit offsets and script; errors exit 1.
    write_file(dir / "o.json", R"({"episodes": [{"duration": 121}, {}]})");
    r = run({"episodes-native", work.string(), "--offsets", (dir / "o.json").string(), "--script",
             (work / "drama+拉片.md").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    // The run before had put the marker in front of 场1-2. It is gone here, so old markers are
    // removed before new ones are placed, and repeated runs do not pile them up.
    EXPECT_EQ(script(), "场1-1 日 内 客厅\n甲：一。\n场1-2 夜 外 街道\n乙：二。\n\n" + kMarker2 +
                            "\n\n场2-1 日 内 办公室\n丙：三。\n");
    // A path named explicitly must exist; the command does not turn to the offsets file in the
    // work folder instead.
    r = run({"episodes-native", work.string(), "--offsets", (dir / "missing.json").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("error: I/O error at " + (dir / "missing.json").string())) << r.err;
}
