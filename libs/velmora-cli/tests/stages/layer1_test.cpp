/*
 * Checks how a list of timed shots becomes shot annotations: rows are planned into batches, sent
 * to a simulated gateway, judged by a quality report and, when that is dirty, sent again in
 * recovery phases. The plain tests call the planning and judging functions directly. The
 * Layer1Stage tests run the stage in a work folder: write aligned_data.json, queue gateway
 * replies, run annotate(), then read back documents, console text and recorded requests. Queued
 * replies are used in order, and with none queued the simulator answers usably by itself. Runs
 * within one test share the folder, so caches from one can serve the next.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/captured_output.hpp"
#include "common/engine_fixture.hpp"
#include "velmora/cli/commands/analysis_commands.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/stages/layer1.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::cli::testing;
using core::Json;
using testsupport::GatewaySim;
using testsupport::Reply;
using testsupport::Route;
using velmora::cli::AnnotateArgs;
using velmora::cli::WorkDirArgs;

namespace {

// A shot row of aligned_data.json with `lines` transcript lines spread over the shot.
Json row(int n, double start, double duration, int lines) {
    // Padding to four digits turns 1 into shot_0001. The tests compare these ids as text and
    // search request bodies for them.
    const std::string id = fmt::format("shot_{:04}", n);
    Json dialogues = Json::array();
    for (int i = 0; i < lines; ++i) {
        // Line i starts i/lines of the way into the shot, so row(1, 0, 10, 2) has lines at 0 and 5
        // that end at 0.5 and 5.5. The half-second length is fixed: with 30 lines in a 1 s shot
        // the lines overlap and the last one ends after the shot does.
        const double s = start + duration * i / std::max(lines, 1);
        dialogues.push_back(Json{{"text", fmt::format("第{}镜第{}句台词", n, i + 1)}, {"start", s}, {"end", s + 0.5}});
    }
    return Json{{"shot_id", id}, {"start", start}, {"end", start + duration}, {"duration", duration},
                {"dialogues", dialogues}};
}

// Lays the shots end to end: row i starts at i * duration, so rows_of(5, 250, 0) covers 0 to 1250
// without gaps. With `lines` at 0 the rows still carry an empty dialogues array.
std::vector<Json> rows_of(int count, double duration, int lines) {
    std::vector<Json> rows;
    for (int i = 0; i < count; ++i) rows.push_back(row(i + 1, i * duration, duration, lines));
    return rows;
}

// The gateway's chat wire answer carrying `text`.
// A model answer for the rows whose line speakers are "[待确认]" for the first `pending[i]` lines.
// No shot names a visible character, so the scene state cannot fill the speakers in.
std::string answer_with_pending(const std::vector<Json>& rows, const std::vector<int>& pending) {
    // One entry per row, in row order. `pending` is indexed without a check, so it needs at least
    // as many entries as `rows`.
    Json out = Json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Json dialogue = Json::array();
        // Counts the lines of this shot alone. With pending[i] at 3 and five lines, the first
        // three get the placeholder and the last two get 角色A; 0 marks none, and a number at or
        // above the line count marks the whole shot.
        int k = 0;
        for (const auto& line : rows[i]["dialogues"])
            dialogue.push_back(Json{{"dialogue_id", "x"},
                                    {"speaker", k++ < pending[i] ? "[待确认]" : "角色A"},
                                    {"text", line["text"]},
                                    {"start", line["start"]},
                                    {"end", line["end"]}});
        out.push_back(Json{{"shot_id", rows[i]["shot_id"]}, {"shot_type", "中景"}, {"scene_id", "S01"},
                           {"scene_location", "客厅"}, {"characters", Json::array()},
                           {"visual_description", "两人对话"}, {"dialogue", dialogue}});
    }
    // Returned as text because it has two uses: the stage tests queue it as a chat reply, and the
    // quality tests parse it back into annotations.
    return out.dump();
}

// The money fields are fixed, with recovery_budget_cny over recovery_unit_cny at 40, while
// max_recovery_shots is whatever the test passes. A run that stops after 2 shots on budget(2)
// therefore shows that the stage follows the shot count and doesn't work one out from the money.
Json budget(std::uint64_t shots) {
    return Json{{"ratio", 0.2},       {"pay_cny", 10.0},           {"spent_cny", 1.0}, {"remaining_estimate_cny", 9.0},
                {"recovery_budget_cny", 2.0}, {"recovery_unit_cny", 0.05}, {"max_recovery_shots", shots}};
}

// Fixture for whole runs of the stage. A test writes its rows first, queues replies next and then
// calls annotate(), since the stage reads both while it runs.
class Layer1Stage : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // A fatal assertion inside start_gateway returns from that function alone. The wrapper
        // ends SetUp as well, so the rest isn't prepared on top of a gateway that didn't start.
        ASSERT_NO_FATAL_FAILURE(start_gateway(sim));
        // The variables that steer batching, recovery and providers are pinned or cleared, so that
        // values from the surrounding shell can't change the batch counts and messages the tests
        // expect. A test that needs another value sets it after this.
        env.set("PELLIX_LAYER1_PROVIDER", "fake")
            .set("PELLIX_SCENE_FALLBACK_SHOT_S", "1000")
            .unset("PELLIX_BATCH_CONCURRENCY")
            .unset("PELLIX_LAYER1_RAW_DUMP")
            .unset("PELLIX_LAYER1_DIRTY_RECOVERY")
            .unset("VELMORA_CREDIT_HOLD_ID")
            .unset("PELLIX_LAYER2_PROVIDER")
            .unset("PELLIX_ANALYSIS_MAX_TOKENS");
        fs::create_directories(work / "structured_data");
    }

    // ASSERT_TRUE needs a void function and leaves just this helper when it fails, so the calling
    // test goes on with its next line.
    void put_rows(const std::vector<Json>& rows) {
        ASSERT_TRUE(core::atomic_write_json(work / "structured_data/aligned_data.json", Json(rows)));
    }

    // Runs the native stage alone, without the speaker resolver that run_annotate adds. The
    // returned Outcome holds the status together with the captured standard output and error text.
    Outcome annotate(std::optional<fs::path> characters = std::nullopt) {
        return capture([&] { return cli::run_annotate_native(AnnotateArgs{work, characters}); });
    }

    Json report() const { return core::read_json_checked(work / "layer1_quality_report.json").value(); }
    Json annotations() const { return core::read_json_checked(work / "shot_annotations.json").value(); }
    // The shot ids named in each chat request, in request order (one shot per request expected).
    std::vector<std::string> requested_shots(std::size_t from, int shots) const {
        // Each body is searched for the ids of shots 1 to `shots`. A request that names two shots
        // adds two entries and one that names none adds nothing, so comparing the list checks the
        // order and the one-shot size together. `from` skips earlier requests, such as the primary
        // batch.
        std::vector<std::string> ids;
        const auto reqs = sim.requests(Route::Chat);
        for (std::size_t i = from; i < reqs.size(); ++i)
            for (int n = 1; n <= shots; ++n)
                if (reqs[i].body.find(fmt::format("shot_{:04}", n)) != std::string::npos)
                    ids.push_back(fmt::format("shot_{:04}", n));
        return ids;
    }

    GatewaySim sim;
    fs::path work = dir / "drama_output";
};

}  // namespace

// A batch closes when the next row would take it over 600 s, 25 shots or 80 lines. A row that
// exceeds a limit by itself isn't dropped or cut; it gets a batch of its own.
TEST(Layer1Batches, PlanClosesOnEachLimitAndKeepsOversizedRowsAlone) {
    struct Case {
        const char* name;
        std::vector<Json> rows;
        std::vector<std::size_t> sizes;
    };
    // The middle row breaks two limits at once, with 700 s and 100 lines. Its small neighbours may
    // not join it, which gives three batches of one.
    std::vector<Json> big{row(1, 0, 10, 2), row(2, 10, 700, 100), row(3, 710, 10, 2)};
    // Each limit is reached alone. Thirty 10 s shots stop at 25 shots, with 250 s and 50 lines.
    // Shots of 250 s stop at two, as a third would make 750 s. Shots with 30 lines also stop at
    // two, as a third would make 90 lines.
    std::vector<Case> cases{
        {"shot limit", rows_of(30, 10, 2), {25, 5}},
        {"oversized row alone", big, {1, 1, 1}},
        {"duration limit", rows_of(5, 250, 0), {2, 2, 1}},
        {"line limit", rows_of(5, 1, 30), {2, 2, 1}},
        {"no rows", {}, {}},
    };
    for (const auto& c : cases) {
        const auto batches = cli::split_annotation_batches(c.rows, "/kf", 600.0, 25, 80);
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            sizes.push_back(batches[i].shots.size());
            // Indices count up from 0 without gaps. Cache and debug file names such as batch_000
            // are built from such a number.
            EXPECT_EQ(batches[i].batch_index, i) << c.name;
            EXPECT_EQ(batches[i].keyframes_dir, "/kf") << c.name;
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
    }
}

// Text that doesn't parse as a whole number falls back to 1, and so does 0. A leading space is
// enough to fail, while a leading plus sign is accepted. Values above 8 are cut to 8, but a number
// too large to parse gives 1, not 8.
TEST(Layer1Batches, ConcurrencyIsReadUntrimmedAndCapped) {
    const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases{
        {std::nullopt, 1}, {"0", 1}, {"abc", 1}, {" 4", 1}, {"+3", 3}, {"20", 8}, {"8", 8}, {"99999999999999999999", 1}};
    for (const auto& [value, expected] : cases) {
        testsupport::ScopedEnv env("PELLIX_BATCH_CONCURRENCY", value);
        EXPECT_EQ(cli::read_batch_concurrency(), expected) << value.value_or("<unset>");
    }
}

// Two separate questions are asked of one report: whether it is dirty at all, and whether degraded
// shots are a reason for that. Unknown speakers alone can make a report dirty without the second
// being true.
TEST(Layer1Quality, DirtyDecisionsAndSummary) {
    struct Case {
        Json report;
        bool dirty;
        bool degradation;
        const char* summary;
    };
    // The second and fourth reports share the ratio 0.1, yet one degraded shot doesn't count as
    // degradation while a missing count does. A negative count is treated like a missing one, and
    // a missing status reads as dirty. The summary prints 0 for those absent or negative numbers,
    // so its text can't tell them from a real zero.
    const std::vector<Case> cases{
        {Json{{"status", "ok"}, {"degraded_shots", 0}, {"degraded_ratio", 0.0}, {"unknown_speaker_ratio", 0.1}}, false,
         false, "status=ok degraded_shots=0 degraded_ratio=0 unknown_speaker_ratio=0.1"},
        {Json{{"status", "dirty"}, {"degraded_shots", 1}, {"degraded_ratio", 0.1}, {"unknown_speaker_ratio", 0.6}}, true,
         false, "status=dirty degraded_shots=1 degraded_ratio=0.1 unknown_speaker_ratio=0.6"},
        {Json{{"status", "dirty"}, {"degraded_shots", 5}, {"degraded_ratio", 0.25}, {"unknown_speaker_ratio", 0.6}}, true,
         true, "status=dirty degraded_shots=5 degraded_ratio=0.25 unknown_speaker_ratio=0.6"},
        {Json{{"status", "dirty"}, {"degraded_ratio", 0.1}}, true, true,
         "status=dirty degraded_shots=0 degraded_ratio=0.1 unknown_speaker_ratio=0"},
        {Json{{"degraded_shots", -2}}, true, true,
         "status=dirty degraded_shots=0 degraded_ratio=0 unknown_speaker_ratio=0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::layer1_is_dirty(c.report), c.dirty) << c.report.dump();
        EXPECT_EQ(cli::layer1_degradation_dirty(c.report), c.degradation) << c.report.dump();
        EXPECT_EQ(cli::layer1_quality_summary(c.report), c.summary);
    }
}

// Targets are sorted by their number of unknown lines, highest first, and the sort has to be
// stable: shots 3 and 4 both have five and keep their row order. Shot 1 follows with three. Shot 2
// has none but is degraded, so it comes last, and shot 5 is neither and gets no batch.
TEST(Layer1Quality, TargetsGoMostUnknownSpeakersFirstKeepingRowOrderOnTies) {
    const auto rows = rows_of(5, 10, 5);
    auto annotations = Json::parse(answer_with_pending(rows, {3, 0, 5, 5, 0})).get<std::vector<Json>>();
    annotations[1]["_degraded"] = true;  // no unknown line, still a target
    const auto batches = cli::build_targeted_recovery_batches(rows, "/kf", annotations, {Json{{"name", "甲"}}});
    std::vector<std::string> order;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        ASSERT_EQ(batches[i].shots.size(), 1u);
        EXPECT_EQ(batches[i].batch_index, i);
        // The character list passed in must travel with the single-shot batches.
        ASSERT_TRUE(batches[i].characters.has_value());
        order.push_back(batches[i].shots[0]["shot_id"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"shot_0003", "shot_0004", "shot_0001", "shot_0002"}));
}

// Recovery plans the whole list again with smaller limits and keeps just the batches that hold a
// degraded shot. Ten rows at four per batch give shots 1-4, 5-8 and 9-10.
TEST(Layer1Quality, SpeakersUnreliableNeedsNoCodeHereButRecoveryBatchesFollowDegradedShots) {
    const auto rows = rows_of(10, 10, 2);
    auto annotations = Json::parse(answer_with_pending(rows, std::vector<int>(10, 0))).get<std::vector<Json>>();
    // Index 5 is shot_0006, which falls in the second batch. That batch is kept whole, so it
    // starts with shot_0005 although that shot wasn't degraded.
    annotations[5]["_degraded"] = true;
    const auto batches = cli::build_recovery_batches(rows, "/kf", annotations, 180.0, 4, 20);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].batch_index, 1u);  // keeps its place in the full plan
    EXPECT_EQ(batches[0].shots.front()["shot_id"], "shot_0005");
}

// With two batches in flight, replies may finish in either order, but the progress lines and the
// written annotations must follow the plan.
TEST_F(Layer1Stage, WavesReportInBatchOrderAndARerunIsServedFromTheCache) {
    env.set("PELLIX_BATCH_CONCURRENCY", "2");
    // Two shots make exactly 600 s and still share a batch, so the duration limit is inclusive.
    put_rows(rows_of(10, 300, 1));  // 600 s per batch: five batches of two
    auto first = annotate();
    ASSERT_TRUE(first.status) << first.status.error().display() << first.err;
    EXPECT_EQ(sim.requests(Route::Chat).size(), 5u);
    std::size_t at = 0;
    for (int b = 1; b <= 5; ++b) {
        const auto pos = first.out.find(fmt::format("[layer1/native] primary batch {}/5 ok (2 shots)", b));
        ASSERT_NE(pos, std::string::npos) << b;
        // Searching for the messages in plan order and requiring positions that don't go back is
        // what checks the reporting order. These messages count batches from 1, while _batch_index
        // and the file names count from 0.
        EXPECT_GE(pos, at);
        at = pos;
    }
    EXPECT_NE(first.out.find("[layer1/native] batch concurrency: 2 (5 batches)"), std::string::npos);
    const Json doc = annotations();
    ASSERT_EQ(doc.size(), 10u);
    for (std::size_t i = 0; i < doc.size(); ++i) {
        EXPECT_EQ(doc[i]["shot_id"], fmt::format("shot_{:04}", i + 1));
        // Integer division maps shots 0 and 1 to batch 0, and shots 8 and 9 to batch 4.
        EXPECT_EQ(doc[i]["_batch_index"], i / 2);
        EXPECT_EQ(doc[i]["_batch_phase"], "primary");
        EXPECT_EQ(doc[i]["dialogue"][0]["dialogue_id"], fmt::format("d_shot_{:04}_000", i + 1));
    }
    for (const char* f : {"structured_data/scene_state.json", "layer1_quality_report.json", "usage.annotate-native.json",
                          "annotate_cache/batch_004.json", "layer1_debug/batch_000.attempt1.raw.txt"})
        EXPECT_TRUE(fs::exists(work / f)) << f;
    EXPECT_EQ(report()["status"], "ok");
    EXPECT_FALSE(report().contains("recovery"));

    // Clearing the recorded requests first makes the empty list below speak for the second run
    // alone.
    sim.clear_requests();
    auto again = annotate();
    ASSERT_TRUE(again.status) << again.status.error().display();
    EXPECT_TRUE(sim.requests(Route::Chat).empty());
    EXPECT_NE(again.out.find("[layer1/native] cache hit batch_000 (fake/gemini-3-flash-preview)"), std::string::npos);
}

// Covers a batch whose first attempt and retry both fail to parse. Its shots are marked degraded,
// and the batch is kept out of the cache because a cached failure would be served again on the
// next run.
TEST_F(Layer1Stage, TwoUnusableAnswersDegradeTheBatchWithoutCachingIt) {
    put_rows(rows_of(2, 10, 2));
    sim.queue(Route::Chat, Reply::chat("我无法完成这个任务"));
    // Cut off in the middle of an object, so this reply fails as broken JSON, where the first had
    // no JSON at all. The third request finds the queue empty and gets a usable answer.
    sim.queue(Route::Chat, Reply::chat("[{\"shot_id\": 1"));
    auto o = annotate();
    // Everything degraded is dirty; the first recovery phase then answers cleanly.
    ASSERT_TRUE(o.status) << o.status.error().display() << o.err;
    EXPECT_NE(o.err.find("[layer1/native] batch_000 primary parse failed: "), std::string::npos);
    EXPECT_NE(o.err.find("[layer1/native] batch_000 retry parse failed: "), std::string::npos);
    EXPECT_NE(o.err.find("[layer1/native] batch_000 降级不入缓存"), std::string::npos);
    EXPECT_NE(o.err.find("[layer1/native] batch_000 attempts=2 失败原因: JSON 解析失败: "), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "annotate_cache/batch_000.json"));
    EXPECT_TRUE(fs::exists(work / "layer1_debug/batch_000.attempt2.raw.txt"));
    // Recovery has a cache folder of its own, so its batch_000 can't be mistaken for the primary
    // one.
    EXPECT_TRUE(fs::exists(work / "annotate_cache_recovery/batch_000.json"));
    const Json r = report();
    ASSERT_TRUE(r.contains("recovery"));
    // Both shots count as degraded at first. The first recovery phase brings the status to ok, so
    // the targeted second phase doesn't run and leaves no stage2 entry.
    EXPECT_EQ(r["recovery"]["initial_quality"]["degraded_shots"], 2);
    EXPECT_EQ(r["recovery"]["stage1_quality"]["status"], "ok");
    EXPECT_EQ(r["recovery"]["image_detail"], "high");
    EXPECT_FALSE(r["recovery"].contains("stage2"));
    for (const auto& a : annotations()) {
        EXPECT_EQ(a["_batch_phase"], "recovery");
        EXPECT_FALSE(a.contains("_degraded"));
    }
}

// The blocks share one work folder and run in order. A degraded batch isn't cached, so later
// blocks reach the model again; the last block deletes the input and has to stay last.
TEST_F(Layer1Stage, FailuresEndTheStageWithTheirMessage) {
    put_rows(rows_of(1, 10, 1));
    {
        sim.queue(Route::Chat, Reply::error(401, "UNAUTHORIZED", "bad token"));
        auto o = annotate();
        ASSERT_FALSE(o.status);
        EXPECT_EQ(o.status.error().display().rfind("native annotate primary batch 0 failed: ", 0), 0u)
            << o.status.error().display();
        // The 401 ends the stage at once: one request, with no retry and no recovery. Unlike an
        // answer that fails to parse, it doesn't turn into a degraded batch.
        EXPECT_EQ(sim.requests(Route::Chat).size(), 1u);
    }
    {
        // Degraded in every phase.
        for (int i = 0; i < 6; ++i) sim.queue(Route::Chat, Reply::chat("no json here"));
        // Six replies are needed because the single batch gets two attempts in each of three
        // phases: primary, recovery and targeted recovery. With fewer, a later attempt would get a
        // usable answer and the gate would pass.
        auto o = annotate();
        ASSERT_FALSE(o.status);
        EXPECT_EQ(o.status.error().display(),
                  "Layer 1 quality gate failed after recovery: status=dirty degraded_shots=1 degraded_ratio=1 "
                  "unknown_speaker_ratio=1");
        EXPECT_TRUE(report()["recovery"].contains("stage2"));
    }
    {
        env.set("PELLIX_LAYER1_DIRTY_RECOVERY", "off");
        // Two replies suffice here, since with recovery off just the primary attempt and its retry
        // take place.
        for (int i = 0; i < 2; ++i) sim.queue(Route::Chat, Reply::chat("no json here"));
        auto o = annotate();
        ASSERT_FALSE(o.status);
        EXPECT_EQ(o.status.error().display().rfind("Layer 1 quality gate failed and recovery is disabled: status=dirty", 0),
                  0u);
    }
    {
        fs::remove(work / "structured_data/aligned_data.json");
        auto o = annotate();
        ASSERT_FALSE(o.status);
        EXPECT_EQ(o.status.error().display(),
                  "aligned_data.json not found: " + (work / "structured_data/aligned_data.json").string());
    }
}

// No rows is a valid input: the stage writes empty documents and a report with zero shots, and it
// succeeds. Nothing is sent to the model, so there is no usage file either.
TEST_F(Layer1Stage, EmptyAlignedDataWritesEmptyDocuments) {
    put_rows({});
    auto o = annotate();
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_EQ(read_file(work / "shot_annotations.json"), "[]");
    EXPECT_EQ(read_file(work / "structured_data/scene_state.json"), "[]");
    EXPECT_EQ(report()["total_shots"], 0);
    EXPECT_FALSE(fs::exists(work / "usage.annotate-native.json"));
    EXPECT_NE(o.out.find("[layer1/native] empty annotation output written"), std::string::npos);
    EXPECT_TRUE(sim.requests(Route::Chat).empty());
}

// The table in structured_data is looked at first, but its empty list doesn't count, so the one in
// the work folder is used. Both shapes are read: an object with a characters member and a bare
// array. Text that isn't JSON gives an empty list, not an error.
TEST_F(Layer1Stage, CharacterListComesFromTheFirstNonEmptyTable) {
    write_file(work / "structured_data/characters.json", R"({"characters": []})");
    write_file(work / "characters.json", R"([{"name": "林默"}])");
    const auto list = cli::load_layer1_characters(work);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "林默");
    write_file(work / "characters.json", "not json");
    EXPECT_TRUE(cli::load_layer1_characters(work).empty());
}

// A table given by the caller is copied to structured_data/characters.json, where the stage then
// finds it. An existing table is backed up before it is replaced.
TEST_F(Layer1Stage, UserCharacterTableIsInstalled) {
    put_rows(rows_of(1, 10, 1));
    const fs::path table = dir / "roster.json";
    write_file(table, R"({"characters": [{"name": "林默", "aliases": ["阿默"]}]})");
    auto o = annotate(table);
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_NE(o.out.find("character table installed: " + (work / "structured_data/characters.json").string()),
              std::string::npos);
    EXPECT_EQ(core::read_json_checked(work / "structured_data/characters.json").value(),
              core::read_json_checked(table).value());
    EXPECT_NE(o.out.find("[layer1/native] characters: "), std::string::npos);

    // Over an existing table: the old one is kept in the roster carry-over backups first.
    auto again = annotate(table);
    ASSERT_TRUE(again.status) << again.status.error().display();
    EXPECT_NE(again.out.find("existing character table backed up: "), std::string::npos);
    EXPECT_NE(again.out.find("character table installed: "), std::string::npos);
    EXPECT_FALSE(fs::is_empty(work / "roster_carry_backups"));

    // An entry without a name makes the table unacceptable, and the run fails with the reason
    // instead of going on without characters.
    write_file(table, R"({"characters": [{"aliases": []}]})");
    auto bad = annotate(table);
    ASSERT_FALSE(bad.status);
    EXPECT_NE(bad.status.error().display().find("人物表不合格："), std::string::npos);
}

// Unknown speakers alone trigger recovery here: 13 of the 20 lines have no speaker, yet no shot is
// degraded. The first recovery phase therefore has zero batches, and the work falls to the
// targeted phase with one shot per request.
TEST_F(Layer1Stage, SpeakerRecoverySendsTheWorstShotsFirstAndReplacesThemInPlace) {
    const auto rows = rows_of(4, 10, 5);
    put_rows(rows);
    sim.queue(Route::Chat, Reply::chat(answer_with_pending(rows, {3, 0, 5, 5})));
    auto o = annotate();
    ASSERT_TRUE(o.status) << o.status.error().display() << o.err;
    EXPECT_NE(o.out.find("-> retrying with 0 recovery batches (max_shots=4, max_dialogues=20)"), std::string::npos);
    EXPECT_NE(o.out.find("-> retrying 3 targeted recovery shots"), std::string::npos);
    // Starts at request 1 because request 0 is the primary batch, which names all four shots.
    EXPECT_EQ(requested_shots(1, 4), (std::vector<std::string>{"shot_0003", "shot_0004", "shot_0001"}));
    const Json doc = annotations();
    ASSERT_EQ(doc.size(), 4u);
    const char* phases[] = {"recovery-strict", "primary", "recovery-strict", "recovery-strict"};
    // _batch_index restarts in the targeted phase and follows the sending order: shot 3 went first
    // and has 0, shot 4 has 1 and shot 1 has 2. Shot 2 keeps its primary annotation. The document
    // itself stays in shot order.
    const int indices[] = {2, 0, 0, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(doc[i]["shot_id"], fmt::format("shot_{:04}", i + 1));
        EXPECT_EQ(doc[i]["_batch_phase"], phases[i]) << i;
        EXPECT_EQ(doc[i]["_batch_index"], indices[i]) << i;
    }
    const Json stage2 = report()["recovery"]["stage2"];
    EXPECT_EQ(stage2["batch_count"], 3);
    EXPECT_EQ(stage2["batches_run"], 3);
    EXPECT_EQ(stage2["budget_limited"], false);
    EXPECT_EQ(stage2["budget"], (Json{{"asked", false}}));
    EXPECT_EQ(stage2["quality"]["status"], "ok");
    EXPECT_EQ(report()["status"], "ok");
}

// Before and during targeted recovery the stage asks the gateway how many shots it may still run.
// Running out of budget stops the phase early but doesn't fail the stage.
TEST_F(Layer1Stage, RecoveryBudgetBoundsTheTargetedShots) {
    const auto rows = rows_of(9, 10, 1);
    put_rows(rows);
    // The spaces around the hold id must be trimmed, otherwise it wouldn't match the hold just
    // added.
    env.set("VELMORA_CREDIT_HOLD_ID", " " + sim.add_hold(100) + " ");
    struct Case {
        const char* name;
        std::vector<Reply> budget_replies;
        std::size_t chats;
        const char* out_line;
        const char* err_line;
        std::size_t err_count;
        bool limited;
    };
    // The failures differ by when they come. If no answer was ever given, recovery runs without a
    // limit and covers all nine shots. If an answer came earlier, its allowance is used up, four
    // shots here, and the next failure stops the phase.
    std::vector<Case> cases;
    cases.push_back({"2 then 0", {Reply::json(200, budget(2)), Reply::json(200, budget(0))}, 2,
                     "[layer1/native] 补漏预算已用完，停在第 2 个镜头（共 9 个，不算失败）", nullptr, 0, true});
    cases.push_back({"route down",
                     {Reply::error(500, "INTERNAL", "boom"), Reply::error(500, "INTERNAL", "boom"),
                      Reply::error(500, "INTERNAL", "boom")},
                     9, nullptr, "本次不设上限", 3, false});
    cases.push_back({"answer then failure", {Reply::json(200, budget(4)), Reply::error(500, "INTERNAL", "boom")}, 4,
                     nullptr, "补漏预算中途问不到", 1, true});
    for (auto& c : cases) {
        // Without this the second and third cases would be served from the first one's caches and
        // send too few chat requests. The plain recovery cache needs no clearing, since no shot is
        // degraded and that phase has no batches.
        fs::remove_all(work / "annotate_cache");
        fs::remove_all(work / "annotate_cache_recovery_strict");
        sim.clear_requests();
        sim.queue(Route::Chat, Reply::chat(answer_with_pending(rows, std::vector<int>(9, 1))));
        for (auto& r : c.budget_replies) sim.queue(Route::RecoveryBudget, std::move(r));
        auto o = annotate();
        ASSERT_TRUE(o.status) << c.name << ": " << o.status.error().display();
        // The extra one is the primary batch, which holds all nine shots.
        EXPECT_EQ(sim.requests(Route::Chat).size(), 1 + c.chats) << c.name;
        if (c.out_line) EXPECT_NE(o.out.find(c.out_line), std::string::npos) << c.name << o.out;
        if (c.err_line) {
            std::size_t n = 0;
            // Counts how often the message appears by searching again from one position further
            // on, so that repeated warnings are caught as well.
            for (auto p = o.err.find(c.err_line); p != std::string::npos; p = o.err.find(c.err_line, p + 1)) ++n;
            EXPECT_EQ(n, c.err_count) << c.name << o.err;
        }
        const Json stage2 = report()["recovery"]["stage2"];
        EXPECT_EQ(stage2["batches_run"], c.chats) << c.name;
        EXPECT_EQ(stage2["budget_limited"], c.limited) << c.name;
        EXPECT_EQ(stage2["budget"]["asked"], true) << c.name;
        // The first budget request describes the full plan of nine shots, before any allowance has
        // cut it.
        const auto plan = sim.requests(Route::RecoveryBudget).front().json()["plan"];
        EXPECT_EQ(plan["shots"], 9) << c.name;
        EXPECT_GE(plan["script_segments"].get<int>(), 1) << c.name;
        if (c.limited) {
            // In the first case at least seven of the nine lines still have no speaker, which
            // would normally fail the quality gate. This message marks that the budget was the
            // cause and the run may succeed.
            EXPECT_NE(o.out.find("但停下的原因是补漏预算用完，按不失败处理"), std::string::npos) << c.name;
        } else {
            EXPECT_TRUE(stage2["budget"].contains("error")) << c.name;
        }
    }
}

TEST_F(Layer1Stage, AnnotateWarnsWhenSpeakerResolutionFails) {
    put_rows(rows_of(1, 10, 1));
    // A folder where the resolver writes its result makes it fail; annotate still succeeds.
    fs::create_directories(work / "dialogue_resolved.json" / "x");
    // Calls run_annotate directly, because the fixture's annotate() stops before the resolver
    // whose failure is wanted here.
    auto o = capture([&] { return cli::run_annotate(AnnotateArgs{work, std::nullopt}); });
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_NE(o.err.find("warning: native speaker resolver failed after annotate: "), std::string::npos) << o.err;
}

// Three runs share the folder: a normal one, one whose usage file can't be written, and one
// without a token. Failing to write usage is just a warning, as the analysis itself is already
// there, while a missing token ends the command.
TEST_F(Layer1Stage, AnalysisWritesTheReplyAndItsUsage) {
    write_file(work / "shot_annotations.json",
               R"([{"shot_id": "shot_0001", "scene_id": "S01", "shot_type": "中景", "dialogue": []}])");
    write_file(work / "structured_data/shots.json", R"([{"id": "shot_0001", "start": 0, "end": 4}])");
    write_file(work / "structured_data/metadata.json", R"({"format": {"duration": "4.0"}})");
    auto o = capture([&] { return cli::run_analysis(WorkDirArgs{work}); });
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_EQ(read_file(work / "analysis.md"), "# 叙事节奏分析\n\nFake provider smoke analysis.");
    EXPECT_EQ(o.out, "analysis written: " + (work / "analysis.md").string() + "\n");
    const Json usage = core::read_json_checked(work / "usage.analysis-native.json").value();
    EXPECT_NE(usage.dump().find("layer_2_analysis"), std::string::npos);
    const auto reqs = sim.requests(Route::Chat);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].json()["task"], "generate-analysis");

    fs::remove(work / "usage.analysis-native.json");
    // A folder at the sidecar's name: the stage warns and leaves the folder empty.
    fs::create_directories(work / "usage.analysis-native.json");
    auto blocked = capture([&] { return cli::run_analysis(WorkDirArgs{work}); });
    ASSERT_TRUE(blocked.status);
    EXPECT_NE(blocked.err.find("[layer2/analysis] warning: usage write failed: "), std::string::npos) << blocked.err;
    EXPECT_NE(blocked.out.find("analysis written: "), std::string::npos);
    EXPECT_TRUE(fs::is_empty(work / "usage.analysis-native.json"));

    env.unset("VELMORA_USER_TOKEN");
    // The earlier runs left an analysis behind. Removing it lets the last check show that the
    // failed run wrote none.
    fs::remove(work / "analysis.md");
    auto no_token = capture([&] { return cli::run_analysis(WorkDirArgs{work}); });
    ASSERT_FALSE(no_token.status);
    EXPECT_NE(no_token.status.error().display().find("VELMORA_USER_TOKEN"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "analysis.md"));
}

// Ten characters over three round up to 4, so the sum is 4100, and empty text adds nothing to the
// limit. The last case shows that characters are counted, not bytes: 一二三 is nine bytes in UTF-8
// but adds 1, giving 11 and not 13.
TEST(AnalysisCommand, EstimateIsCharactersOverThreeRoundedUpPlusTheLimit) {
    EXPECT_EQ(cli::analysis_estimated_tokens("0123456789", 4096), 4100u);
    EXPECT_EQ(cli::analysis_estimated_tokens("", 4096), 4096u);
    EXPECT_EQ(cli::analysis_estimated_tokens("一二三", 10), 11u);
}
