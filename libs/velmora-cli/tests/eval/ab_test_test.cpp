// ab-test-layer1 run by the built engine, from the fixture's parent folder, against the loopback
// gateway stand-in with queued replies of fixed token counts and an overridden price table.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "common/engine_fixture.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::cli::testing;
using core::Json;
using testsupport::GatewaySim;
using testsupport::Reply;
using testsupport::Route;

namespace {

// Built from the source folder's path, so it does not depend on the current folder, which ab()
// changes for a while.
fs::path golden(const char* name) { return fs::path(VELMORA_SOURCE_DIR) / "libs/velmora-cli/tests/eval/golden" / name; }

// Lines start 0.2 s apart and last 0.1 s. Even 41 lines end 8.1 s after the shot starts, inside
// the 10 s shots of plan_rows that carry them.
Json ab_row(int n, double start, double duration, int lines) {
    Json dialogues = Json::array();
    for (int i = 0; i < lines; ++i) {
        const double s = start + 0.2 * i;
        dialogues.push_back(Json{{"text", fmt::format("第{}镜第{}句", n, i + 1)}, {"start", s}, {"end", s + 0.1}});
    }
    return Json{{"shot_id", fmt::format("shot_{:04}", n)}, {"start", start}, {"end", start + duration},
                {"duration", duration}, {"dialogues", dialogues}};
}

// Three batches: [shot 1, the pieces of the 130 s shot 2], [shot 3], [shot 4] (80 lines a batch).
std::vector<Json> plan_rows() { return {ab_row(1, 0, 10, 40), ab_row(2, 10, 130, 0), ab_row(3, 140, 10, 41), ab_row(4, 150, 10, 40)}; }

// An answer naming each given row by its own id, every line kept.
std::string answer(const std::vector<Json>& rows, const std::string& speaker = "甲") {
    Json out = Json::array();
    for (const auto& r : rows) {
        // Dialogue ids count from 001 within each shot: the size before the push, plus one.
        Json dialogue = Json::array();
        for (const auto& line : r["dialogues"])
            dialogue.push_back(Json{{"dialogue_id", fmt::format("d_{}_{:03}", r["shot_id"].get<std::string>(),
                                                                dialogue.size() + 1)},
                                    {"speaker", speaker}, {"text", line["text"]}, {"start", line["start"]},
                                    {"end", line["end"]}});
        // The character list holds only the default speaker, so passing another speaker changes
        // the dialogue alone.
        out.push_back(Json{{"shot_id", r["shot_id"]}, {"shot_type", "中景"}, {"scene_id", "S01"},
                           {"scene_location", "客厅"}, {"characters", Json::array({"甲"})},
                           {"visual_description", "两人对话"}, {"dialogue", dialogue}});
    }
    return out.dump();
}

// The fixed usage makes a call's cost predictable under the fixture's prices and its rate of 10.
// For gpt-4o-mini it is (1000 x 1.0 + 500 x 2.0) / 1e6 = 0.002 USD, or 0.02 CNY; for gpt-5-mini it
// is 0.004 USD, or 0.04 CNY. The model argument is the name the reply reports, which may differ
// from the one requested.
Reply chat(const std::string& text, const std::string& model) {
    return Reply::json(200, Json{{"id", "chatcmpl-ab"},
                                 {"object", "chat.completion"},
                                 {"model", model},
                                 {"choices", Json::array({Json{{"index", 0},
                                                               {"message", Json{{"role", "assistant"}, {"content", text}}},
                                                               {"finish_reason", "stop"}}})},
                                 {"usage", Json{{"prompt_tokens", 1000}, {"completion_tokens", 500},
                                                {"total_tokens", 1500}}}});
}

// The engine treats this answer as fatal for the model and does not ask that model again in the
// run.
Reply model_missing() { return Reply::error(404, "model_not_found", "model_not_found: no such model"); }

// Every file under `root` with its bytes, for "nothing else changed" checks.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Folders are entered as "<dir>", so even a new empty folder makes two snapshots differ.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        files[fs::relative(e.path(), root).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    return files;
}

// Holds a work folder with a plan and keyframes plus a gateway that hands out queued replies. A
// test queues replies in the order the engine will ask, runs ab(), then reads the report, the
// batch records and the requests the gateway saw. Replies are not matched to models, so a wrong
// queue order gives a model another one's answer.
class AbTestLayer1 : public EngineFixture {
protected:
    void SetUp() override {
        // The base set-up runs first, since the steps below use the folder and environment it
        // provides.
        EngineFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_gateway(sim));
        // Prices and rate are fixed so that costs can be checked exactly. The unset calls keep
        // values from the developer's own shell from changing the budget, the batches or the retry
        // behaviour the tests count on.
        env.set("PELLIX_LAYER1_PROVIDER", "fake")
            .set("PELLIX_PRICE_USD_JSON",
                 R"({"gpt-4o-mini": {"input": 1.0, "output": 2.0}, "gpt-5-mini": {"input": 2.0, "output": 4.0}})")
            .set("PELLIX_USD_TO_CNY", "10")
            .unset("PELLIX_AB_BUDGET_CNY")
            .unset("PELLIX_SCENE_FALLBACK_SHOT_S")
            .unset("PELLIX_ANNOTATE_MAX_TOKENS")
            .unset("PELLIX_THROTTLE_PRESET")
            .unset("PELLIX_ANNOTATE_RATE_LIMIT_FALLBACK_AFTER");
        ASSERT_TRUE(core::atomic_write_json(work() / "structured_data/aligned_data.json", Json(plan_rows())));
        const fs::path keyframes = work() / "structured_data/keyframes";
        fs::create_directories(keyframes);
        // Makes one real 64x36 picture and copies it for the other shots, so ffmpeg runs once per
        // test.
        const auto made = run_child({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=64x36:rate=1:duration=1", "-frames:v", "1", "-y",
                                     (keyframes / "shot_0001.jpg").string()});
        // Stops here with ffmpeg's own message; without the picture the copies below would throw.
        ASSERT_EQ(made.code, 0) << made.err;
        for (const char* id : {"shot_0002", "shot_0003", "shot_0004"})
            fs::copy_file(keyframes / "shot_0001.jpg", keyframes / (std::string(id) + ".jpg"));
    }

    fs::path work() const { return dir / "clip_output"; }
    fs::path run_dir(const std::string& id) const { return work() / "ab_runs" / id; }

    // The engine started in the fixture's parent folder, so the work folder is "clip_output".
    ChildResult ab(std::vector<std::string> options) {
        // The subcommand and the folder go in front, so callers pass options only.
        options.insert(options.begin(), {"ab-test-layer1", "clip_output"});
        // The current folder belongs to the whole test process and the child inherits it, so it is
        // put back once the run has ended.
        const fs::path before = fs::current_path();
        fs::current_path(dir.path());
        ChildResult r = run(options);
        fs::current_path(before);
        return r;
    }

    Json report(const std::string& id) const { return core::read_json_checked(run_dir(id) / "report.json").value(); }
    // The folder argument is the cleaned folder name, not the model name: "m/x y" is stored under
    // "m_x_y".
    Json record(const std::string& id, const std::string& folder, int batch) const {
        return core::read_json_checked(run_dir(id) / folder / fmt::format("batch_{:03}.json", batch)).value();
    }
    // Returns the model names in request order and on the way checks that each request carries the
    // annotate-shot task.
    std::vector<std::string> requested_models() const {
        std::vector<std::string> models;
        for (const auto& r : sim.requests(Route::Chat)) {
            const Json body = r.json();
            models.push_back(body.value("model", ""));
            EXPECT_EQ(body.value("task", ""), "annotate-shot");
        }
        return models;
    }
    // Mirrors how the engine splits the plan. Shot 1 has 40 lines and shot 3 has 41, which makes
    // 81 and passes the limit of 80, so shot 3 opens a new batch; 41 + 40 does the same for shot
    // 4. Batch 0 therefore holds two rows, and batch n above 0 holds row n + 1.
    std::vector<Json> batch_rows(int batch) const {
        const auto rows = plan_rows();
        if (batch == 0) return {rows[0], rows[1]};
        return {rows[static_cast<std::size_t>(batch) + 1]};
    }

    // Requests pile up over the runs of one test, so a test that counts them per run has to clear
    // them in between.
    GatewaySim sim;
};

}  // namespace

TEST_F(AbTestLayer1, TwoModelsTwoBatchesMatchTheGoldenReport) {
    // The engine goes batch by batch and asks each model in list order within a batch, so the
    // replies are queued in that interleaved order.
    sim.queue(Route::Chat, chat(answer(batch_rows(0)), "gpt-4o-mini-2024-07-18"));
    sim.queue(Route::Chat, chat(answer(batch_rows(0)), "gpt-5-mini"));
    sim.queue(Route::Chat, chat(answer(batch_rows(1)), "gpt-4o-mini"));
    // An unconfirmed speaker is a matter of quality, not of validity: this batch is still expected
    // to have ok set to true below.
    sim.queue(Route::Chat, chat(answer(batch_rows(1), "[待确认]"), "gpt-5-mini"));
    const auto r = ab({"--models", "gpt-4o-mini,gpt-5-mini", "--batches", "2", "--run-id", "t1"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The printed path is relative because the work folder was given as "clip_output".
    EXPECT_EQ(r.out, "native Layer 1 AB report: clip_output/ab_runs/t1/report.md\n");
    EXPECT_EQ(requested_models(), (std::vector<std::string>{"gpt-4o-mini", "gpt-5-mini", "gpt-4o-mini", "gpt-5-mini"}));

    for (const char* folder : {"gpt-4o-mini", "gpt-5-mini"})
        for (int batch : {0, 1}) {
            const Json rec = record("t1", folder, batch);
            EXPECT_EQ(rec["batch_file"], fmt::format("clip_output/ab_runs/t1/{}/batch_{:03}.json", folder, batch));
            EXPECT_EQ(rec["ok"], true) << rec["validation"].dump();
            EXPECT_TRUE(rec["parse_error"].is_null());
        }
    // The long shot, answered under its own id, stands as its three pieces.
    const Json first = record("t1", "gpt-4o-mini", 0);
    // The answer held two rows, but the batch has four shots: shot 1 and three pieces of shot 2.
    // The size is asserted first because the next line reads index 1.
    ASSERT_EQ(first["annotations"].size(), 4u);
    EXPECT_EQ(first["annotations"][1]["shot_id"], "shot_0002_v001");
    EXPECT_EQ(first["validation"]["stats"]["shot_in"], 4);

    Json doc = report("t1");
    // These two values change from run to run, so they are zeroed before the comparison with the
    // golden JSON. The Markdown file is compared as written.
    doc["created_at_unix"] = 0;
    doc["elapsed_seconds"] = 0.0;
    EXPECT_EQ(read_file(run_dir("t1") / "report.md"), read_file(golden("ab_report.md")));
    EXPECT_EQ(core::to_json_pretty(doc), read_file(golden("ab_report.json")));

    // The dated reply name still counts under the listed model.
    EXPECT_EQ(doc["summary"]["gpt-4o-mini"]["api_calls"], 2);
    // Counts the batches of the whole plan, not the two that were sampled.
    EXPECT_EQ(doc["total_batches"], 3);
    EXPECT_EQ(doc["recommendation"]["decision"], "candidate_ok");
    // Nothing of the pipeline's own bookkeeping is written.
    for (const char* name : {"usage.json", "runs.json", "usage.annotate-native.json", "shot_annotations.json"})
        EXPECT_FALSE(fs::exists(work() / name)) << name;
}

TEST_F(AbTestLayer1, FailedStepsAreRecordedAndTheRunGoesOn) {
    // Three replies serve four steps, because the second gpt-5-mini step must not reach the
    // gateway.
    sim.queue(Route::Chat, chat("I could not find any shots, sorry.", "gpt-4o-mini"));
    sim.queue(Route::Chat, model_missing());
    sim.queue(Route::Chat, chat(answer(batch_rows(1)), "gpt-4o-mini"));
    // A folder where the keyframe of shot 3 should be: that shot is sent marked as having none.
    fs::remove(work() / "structured_data/keyframes/shot_0003.jpg");
    // The picture is removed first, since a folder cannot be created where a regular file stands.
    fs::create_directories(work() / "structured_data/keyframes/shot_0003.jpg");
    // No --models option is given, so this also covers the default pair, gpt-4o-mini and
    // gpt-5-mini.
    const auto r = ab({"--batches", "2", "--run-id", "f"});
    ASSERT_EQ(r.code, 0) << r.err;

    const Json prose = record("f", "gpt-4o-mini", 0);
    // An answer that cannot be parsed still leaves a full record: the raw text is kept and
    // annotations is an empty list.
    EXPECT_EQ(prose["parse_error"], "failed to find JSON array in annotate response");
    EXPECT_EQ(prose["annotations"], Json::array());
    EXPECT_EQ(prose["ok"], false);
    EXPECT_EQ(prose["raw_response"], "I could not find any shots, sorry.");

    const Json fatal = record("f", "gpt-5-mini", 0);
    // A failed call leaves a shorter record. Comparing the complete key list shows that it has no
    // annotations, validation or raw_response.
    std::vector<std::string> keys;
    for (const auto& [k, v] : fatal.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"batch_file", "batch_index", "elapsed_seconds", "error", "model", "ok"}));
    EXPECT_TRUE(fatal["error"].get<std::string>().starts_with("fatal LLM error: ")) << fatal["error"];
    EXPECT_EQ(fatal["ok"], false);

    // The fatal answer stopped the unknown model for good, and only that model.
    const auto requests = sim.requests(Route::Chat);
    EXPECT_EQ(requested_models(), (std::vector<std::string>{"gpt-4o-mini", "gpt-5-mini", "gpt-4o-mini"}));
    // Asserted because the next check reads the third request.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body.find("[shot_0003] (关键帧缺失)"), std::string::npos);
    EXPECT_EQ(record("f", "gpt-4o-mini", 1)["ok"], true);
    // The skipped step still writes a record with the earlier cause, which is why gpt-5-mini has
    // two measured batches below.
    const Json stopped = record("f", "gpt-5-mini", 1);
    EXPECT_EQ(stopped["ok"], false);
    EXPECT_NE(stopped["error"].get<std::string>().find("model_not_found"), std::string::npos) << stopped["error"];

    const Json doc = report("f");
    // Entries follow the step order: index 0 and 1 are the two models on batch 0, index 2 is
    // gpt-4o-mini on batch 1. The parse error of the full record appears here under the common
    // error key.
    EXPECT_EQ(doc["batches"][0]["error"], "failed to find JSON array in annotate response");
    EXPECT_EQ(doc["batches"][1]["error"], fatal["error"]);
    EXPECT_TRUE(doc["batches"][2]["error"].is_null());
    const Json& m2 = doc["summary"]["gpt-5-mini"];
    EXPECT_EQ(m2["measured_batches"], 2);
    EXPECT_EQ(m2["pass_batches"], 0);
    EXPECT_EQ(m2["api_calls"], 0);  // failed calls add no usage
    // Compares the written text, since a number comparison would not tell 0 from 0.0.
    EXPECT_EQ(m2["cost_cny"].dump(), "0.0");
    EXPECT_EQ(m2["unpriced"], false);
    EXPECT_EQ(doc["summary"]["gpt-4o-mini"]["pass_batches"], 1);
    // The candidate passed 0 of its 2 measured batches.
    EXPECT_EQ(doc["recommendation"]["reason"], "gpt-5-mini validation pass count too low");
}

TEST_F(AbTestLayer1, BudgetStopsAfterTheStepThatPassesIt) {
    // A failing first step costs nothing; the second passes a budget of 0.
    sim.queue(Route::Chat, model_missing());
    sim.queue(Route::Chat, chat(answer(batch_rows(0)), "gpt-5-mini"));
    // Spending has to exceed the budget to stop the run: 0 spent against a budget of 0 goes on,
    // and the second step's cost then ends it.
    auto r = ab({"--budget-cny", "0", "--run-id", "b1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(sim.requests(Route::Chat).size(), 2u);
    Json doc = report("b1");
    EXPECT_EQ(doc["status"], "budget_stopped");
    EXPECT_EQ(doc["batches"].size(), 2u);
    // Only the gpt-5-mini call cost anything: (1000 x 2.0 + 500 x 4.0) / 1e6 x 10 = 0.04 CNY.
    EXPECT_DOUBLE_EQ(doc["spent_cny"].get<double>(), 0.04);
    EXPECT_EQ(doc["budget_cny"].dump(), "0.0");
    // A stopped run can still approve the candidate, because its single measured batch passed.
    EXPECT_EQ(doc["recommendation"]["decision"], "candidate_ok");

    // A costing first step stops the run before the candidate ever runs.
    sim.clear_requests();
    sim.queue(Route::Chat, chat(answer(batch_rows(0)), "gpt-4o-mini"));
    r = ab({"--budget-cny", "0", "--run-id", "b2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(sim.requests(Route::Chat).size(), 1u);
    doc = report("b2");
    EXPECT_EQ(doc["status"], "budget_stopped");
    // gpt-5-mini has no measured batch here. In a finished run that would pass, but after a budget
    // stop it blocks.
    EXPECT_EQ(doc["recommendation"], (Json{{"decision", "blocked"}, {"reason", "candidate model did not run"}}));
    EXPECT_NE(read_file(run_dir("b2") / "report.md").find("- status: `budget_stopped`"), std::string::npos);
}

TEST_F(AbTestLayer1, SampleSizesAndModelNames) {
    // No batch sampled: no request, rows of zeros, and the candidate passes an empty gate.
    auto r = ab({"--batches", "0", "--run-id", "z"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(sim.requests(Route::Chat).empty());
    Json doc = report("z");
    EXPECT_EQ(doc["batch_count"], 0);
    EXPECT_EQ(doc["batches"], Json::array());
    EXPECT_EQ(doc["summary"]["gpt-4o-mini"]["measured_batches"], 0);
    EXPECT_EQ(doc["recommendation"]["decision"], "candidate_ok");
    // With neither the option nor the environment variable set, the budget falls back to 30.
    EXPECT_EQ(doc["budget_cny"].dump(), "30.0");

    // A name with a "/" and a blank: a sanitized folder, the name kept in the record, and unpriced.
    sim.queue(Route::Chat, chat(answer(batch_rows(0)), "gpt-4o-mini"));
    sim.queue(Route::Chat, chat(answer(batch_rows(0)), "m/x y"));
    // The blank after the comma is trimmed away, while the one inside "m/x y" stays.
    r = ab({"--models", "gpt-4o-mini, m/x y", "--batches", "1", "--run-id", "n"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(record("n", "m_x_y", 0)["model"], "m/x y");
    doc = report("n");
    EXPECT_EQ(doc["summary"]["m/x y"]["unpriced"], true);
    // "m/x y" sorts after gpt-4o-mini, which makes it the candidate, and the lack of a price
    // decides against it.
    EXPECT_EQ(doc["recommendation"]["reason"], "m/x y is unpriced locally");

    // A model listed twice: one file, two entries, one row counting both.
    sim.queue(Route::Chat, chat(answer(batch_rows(0)), "gpt-5-mini"));
    sim.queue(Route::Chat, chat(answer(batch_rows(0)), "gpt-5-mini"));
    // Both entries ask the gateway and both write to the same path, so the later record replaces
    // the earlier one. The report still lists two batches.
    r = ab({"--models", "gpt-5-mini,gpt-5-mini", "--batches", "1", "--run-id", "d"});
    ASSERT_EQ(r.code, 0) << r.err;
    doc = report("d");
    EXPECT_EQ(doc["batches"].size(), 2u);
    EXPECT_EQ(doc["summary"].size(), 1u);
    EXPECT_EQ(doc["summary"]["gpt-5-mini"]["measured_batches"], 2);
    EXPECT_EQ(doc["models"], Json::array({"gpt-5-mini", "gpt-5-mini"}));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(run_dir("d") / "gpt-5-mini")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(AbTestLayer1, BadSetUpIsRefusedBeforeAnythingIsMade) {
    // Taken once before the cases; each refused run must leave the work folder byte for byte the
    // same.
    const auto before = snapshot(work());
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string message;
    };
    // The run id becomes a folder name, so separators and ".." are refused. A budget has to be a
    // number that is not negative, and NaN is refused as well.
    const std::vector<Case> cases{
        {"blank models", {"--models", " , "}, "error: no models specified"},
        {"run id upward", {"--run-id", "../x"}, "../x"},
        {"run id with a separator", {"--run-id", "a/b"}, "a/b"},
        {"run id dot dot", {"--run-id", ".."}, ".."},
        {"negative budget", {"--budget-cny=-1"}, "error: invalid --budget-cny: -1"},
        {"NaN budget", {"--budget-cny", "nan"}, "error: invalid --budget-cny: nan"},
    };
    for (const auto& c : cases) {
        const auto r = ab(c.options);
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(snapshot(work()), before) << c.name;
        // The snapshot covers the work folder only, so this looks one level above it.
        EXPECT_FALSE(fs::exists(dir / "x")) << c.name;
    }
    {
        // The override lasts until the closing brace, so the next block runs without it. The
        // message names the variable, not the option, as the source of the bad value.
        testsupport::ScopedEnv nan_budget("PELLIX_AB_BUDGET_CNY", "nan");
        const auto r = ab({});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("error: invalid PELLIX_AB_BUDGET_CNY: nan"), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(work()), before);
    }
    {
        // A run with valid options still fails when the user token is absent, and the message has
        // to name the variable.
        testsupport::ScopedEnv no_token("VELMORA_USER_TOKEN", std::nullopt);
        const auto r = ab({"--run-id", "nt"});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("VELMORA_USER_TOKEN"), std::string::npos) << r.err;
    }
    // A missing plan wins over a model list that leaves nothing.
    fs::remove(work() / "structured_data/aligned_data.json");
    // A lone comma would by itself give "no models specified"; the exact message below shows that
    // the plan is looked for first.
    const auto r = ab({"--models", ","});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: aligned_data.json not found: clip_output/structured_data/aligned_data.json\n");
    // Requests were not cleared in this test, so this covers the refused runs above too.
    EXPECT_TRUE(sim.requests(Route::Chat).empty());
}
