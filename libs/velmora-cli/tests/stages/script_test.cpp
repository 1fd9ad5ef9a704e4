// The layer-2 script command against the loopback gateway, its chunk workers and cache, and the
// records it leaves; the generate bundle around it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/captured_output.hpp"
#include "common/engine_fixture.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/stages/generate.hpp"
#include "velmora/cli/stages/script.hpp"
#include "velmora/core/io.hpp"
#include "velmora/pipeline/refine/residual.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::cli;
using namespace velmora::cli::testing;
using contracts::ChunkValidationReport;
using core::Json;
using testsupport::GatewaySim;
using testsupport::Reply;
using testsupport::Route;

namespace {

// Resolved from the source tree, so the golden files are read in place whatever directory the test
// binary runs from.
const fs::path kGolden = fs::path(VELMORA_SOURCE_DIR) / "libs/velmora-cli/tests/stages/golden";

// Both annotation and fake_chunk take their dialogue from here, so a generated line matches its
// source exactly. Changing the wording in one of them alone would turn clean chunks into failed
// ones.
std::string line_text(int n) { return fmt::format("第{}句台词内容", n); }

// Shot n in its own scene, with one line by 角色A.
Json annotation(int n) {
    // One number feeds every id: n = 2 gives shot_0002, scene S02 and dialogue d_0002. Tests below
    // spell these ids out as literals, so the zero padding must stay as it is.
    return Json{{"shot_id", fmt::format("shot_{:04}", n)},
                {"scene_id", fmt::format("S{:02}", n)},
                {"scene_location", fmt::format("地点{}", n)},
                {"characters", Json::array({"角色A"})},
                {"visual_description", "两人对话"},
                {"dialogue", Json::array({Json{{"dialogue_id", fmt::format("d_{:04}", n)},
                                               {"speaker", "角色A"},
                                               {"text", line_text(n)}}})}};
}

// The fake provider's screenplay for a one-line chunk.
std::string fake_chunk(int scene, int n) {
    // The scene number and the dialogue number are separate because a chunk's scene numbering
    // depends on its place in the script. There is no trailing newline; tests that expect a whole
    // script add the blank line between chunks themselves.
    return fmt::format("场1-{} 测试场景 日\n△角色A在测试场景中。\n角色A：{}", scene, line_text(n));
}

// The text after `prefix` on the line that starts with it.
std::string after_prefix(const std::string& out, std::string_view prefix) {
    // This finds the first occurrence anywhere in the output, so the prefix must not appear
    // earlier in another line. If no newline follows, end is npos and substr cuts the huge length
    // down to the rest of the string.
    const auto at = out.find(prefix);
    if (at == std::string::npos) return "";
    const auto end = out.find('\n', at);
    return out.substr(at + prefix.size(), end - at - prefix.size());
}

std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> names;
    // Directories are listed as well as files, so a newly created empty folder also shows up in a
    // comparison. Iteration order is unspecified, hence the sort before returning.
    for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

class ScriptStage : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // A fatal assertion inside a helper returns from that helper alone; the wrapper makes
        // SetUp stop too when the gateway did not start.
        ASSERT_NO_FATAL_FAILURE(start_gateway(sim));
        // Settings inherited from the developer's shell would change chunk sizes, retries or
        // concurrency, so they are cleared here and a test sets just the ones it is about.
        env.set("PELLIX_LAYER2_PROVIDER", "fake")
            .unset("PELLIX_SCRIPT_MODEL")
            .unset("PELLIX_SCRIPT_CONCURRENCY")
            .unset("PELLIX_SCRIPT_CHUNK_MAX_SHOTS")
            .unset("PELLIX_SCRIPT_CHUNK_MAX_DIALOGUES")
            .unset("PELLIX_L2_VALIDATION_RETRIES")
            .unset("PELLIX_FAKE_SCRIPT_OMIT_TAIL")
            .unset("PELLIX_READABLE_LAYER")
            .unset("PELLIX_READABLE_LAYER1")
            .unset("VELMORA_CREDIT_HOLD_ID");
    }

    // `shots` one-line shots, each its own scene; the speakers counted as already resolved.
    void make_work(int shots) {
        std::vector<Json> annotations, rows;
        for (int n = 1; n <= shots; ++n) {
            annotations.push_back(annotation(n));
            // Shots are one second long and touch each other: shot 1 runs from 0 to 1, shot 2 from
            // 1 to 2. The ids must equal those made by annotation, since the two files describe
            // the same shots.
            rows.push_back(Json{{"shot_id", fmt::format("shot_{:04}", n)}, {"start", n - 1.0}, {"end", double(n)}});
        }
        write_file(work / "shot_annotations.json", core::to_json_pretty(Json(annotations)));
        write_file(work / "structured_data" / "shots.json", core::to_json_pretty(Json(rows)));
        write_file(work / "dialogue_resolved.json", "[]");
    }

    // With the default of one shot per chunk, chunk n holds shot n and scene n, which lets tests
    // predict the text as fake_chunk(n, n). Passing 2 puts two shots into one chunk, so that a
    // chunk can be half right.
    Outcome script(std::optional<std::uint64_t> shots_per_chunk = 1) {
        ScriptNativeArgs args;
        args.work_dir = work;
        args.shots_per_chunk = shots_per_chunk;
        return capture([&] { return run_script_native(args); });
    }

    // The report is read from disk on each call, so after a rerun it shows the latest run.
    Json run_report() const { return core::read_json_checked(work / "_script_validation_report.json").value(); }
    fs::path script_path() const { return work / "demo+拉片.md"; }
    // The count adds up over several runs in one test until clear_requests is called, so an
    // unchanged total after a rerun means the model was not called again.
    std::size_t chats() const { return sim.requests(Route::Chat).size(); }

    GatewaySim sim;
    // The folder name and script_path belong together: the script is named after the folder
    // without its _output ending. Renaming one means renaming the other.
    fs::path work = dir / "demo_output";
};

// What a chunk worker saw: start and end of each chunk, in the order they happened.
struct WaveLog {
    // Guards events while workers are running. The two counters are atomic and need no lock.
    std::mutex mu;
    std::vector<std::pair<char, std::size_t>> events;
    std::atomic<int> in_flight{0};
    std::atomic<int> peak{0};

    void start(std::size_t i) {
        const int now = ++in_flight;
        // Raises peak to now unless another thread has already recorded as much. A failed exchange
        // reloads seen: if now is 3 and seen was 2, but a neighbour has just stored 3, the loop
        // ends without writing.
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::lock_guard lock(mu);
        events.emplace_back('s', i);
    }
    void end(std::size_t i) {
        {
            // The end is logged before in_flight drops, so the counter covers the whole span
            // between the two events and an overlap cannot be missed.
            std::lock_guard lock(mu);
            events.emplace_back('e', i);
        }
        --in_flight;
    }
    std::size_t position(char kind, std::size_t i) {
        // Reads events without the lock, so call it after the workers have finished. An event that
        // was not logged gets events.size(), one past the last real position.
        const auto it = std::find(events.begin(), events.end(), std::make_pair(kind, i));
        return static_cast<std::size_t>(it - events.begin());
    }
};

// A real chunk context over the work folder's plan, talking to the stand-in.
class ChunkWorkers : public ScriptStage {
protected:
    void build(int shots) {
        make_work(shots);
        // The leading 1 limits a chunk to one shot, so build(7) yields seven chunks. The plan has
        // to be in its final place before the context below takes its address and derives scene
        // numbers from its chunks.
        auto loaded = pipeline::load_script_plan(work, {1, 120});
        ASSERT_TRUE(loaded) << loaded.error().display();
        plan = std::move(*loaded);
        auto made = llm::llm_client_for_provider("fake");
        ASSERT_TRUE(made) << made.error().display();
        client.emplace(std::move(*made));
        auto throttle = llm::Throttle::create("fake", "normal", std::string("layer2/script"));
        ASSERT_TRUE(throttle);
        // The context borrows the client and the plan through plain pointers to fixture members.
        // Both must stay put for as long as a worker may use the context.
        context.client = &*client;
        context.provider = "fake";
        context.model = "m";
        context.fallback_model = "f";
        context.plan = &plan;
        // Chunks are generated independently, so the scene number each begins with is worked out
        // beforehand. With one scene per chunk, the fourth chunk starts at 场1-4 without waiting
        // for the third.
        context.scene_starts = chunk_scene_starts(plan.chunks);
        // Throttle and usage list are held by shared pointer because all workers of a wave go
        // through the same two objects.
        context.throttle = std::make_shared<llm::SharedThrottle>(std::move(*throttle));
        context.usage = std::make_shared<SharedUsageRecords>();
    }

    // Wraps the real chunk generation between a start and an end event. The end is logged for an
    // error result too, which is how the failure test can tell that every neighbour finished.
    ScriptChunkWorker logged_worker() {
        return [this](std::size_t i) {
            log.start(i);
            auto text = generate_script_chunk(context, cache, i, false);
            log.end(i);
            return text;
        };
    }

    // The order of these members matters: they are destroyed in reverse, so the context goes
    // before the client and the plan it points to.
    pipeline::ScriptGenerationPlan plan;
    std::optional<llm::LlmClient> client;
    ScriptChunkContext context;
    fs::path cache = dir / "cache";
    WaveLog log;
};

}  // namespace

// ---- workers and cache ------------------------------------------------------------------------

TEST_F(ChunkWorkers, SevenChunksRunInWavesOfThreeAndReportInChunkOrder) {
    build(7);
    ASSERT_EQ(plan.chunks.size(), 7u);
    // Scene counts, one per chunk; they supply the (1 scenes) part of the progress lines compared
    // below.
    const std::vector<std::size_t> scenes(7, 1);
    const Outcome o = capture([&]() -> core::Status {
        auto texts = run_script_first_pass(logged_worker(), scenes, 3);
        if (!texts) return core::fail(texts.error());
        EXPECT_EQ((*texts)[3], fake_chunk(4, 4));
        return {};
    });
    ASSERT_TRUE(o.status) << o.status.error().display();
    // An upper bound rather than an exact value, because the scheduler may let one worker finish
    // before the third has started.
    EXPECT_LE(log.peak.load(), 3);
    // Seven chunks at concurrency 3 make the waves 0 to 2, 3 to 5 and 6 alone. Nothing from index
    // 3 on may start until the whole first wave has ended; the next loop checks the same between
    // the second wave and chunk 6.
    for (std::size_t later = 3; later < 7; ++later)
        for (std::size_t earlier = 0; earlier < 3; ++earlier)
            EXPECT_GT(log.position('s', later), log.position('e', earlier)) << later << " before " << earlier;
    for (std::size_t later = 6; later < 7; ++later)
        for (std::size_t earlier = 3; earlier < 6; ++earlier)
            EXPECT_GT(log.position('s', later), log.position('e', earlier));
    // Workers of a wave can finish in any order, yet the progress lines have to come out by chunk
    // number, so the full output can be compared as one string.
    std::string expected;
    for (int n = 1; n <= 7; ++n) expected += fmt::format("  [{}/7 done] script chunk #{} generated (1 scenes)\n", n, n);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(chats(), 7u);
    for (const auto& r : sim.requests(Route::Chat)) EXPECT_EQ(r.json()["task"], "generate-script-ost");
    // One usage record per model call, appended by workers running side by side; a lost append
    // would leave fewer than seven.
    EXPECT_EQ(context.usage->snapshot()->size(), 7u);
}

TEST_F(ChunkWorkers, AFailingChunkFailsTheWaveOnlyAfterItsNeighboursEnded) {
    build(3);
    // A non-empty folder where chunk 2's cache file belongs can be neither read nor removed.
    write_file(cache / "chunk_002.md" / "keep", "x");
    const Outcome o = capture([&]() -> core::Status {
        // The range is half open, so 0 and 3 mean indexes 0, 1 and 2. Reading log.events without
        // the lock is fine here because the call returns after its workers have ended: three
        // starts and three ends make six.
        auto results = run_script_chunk_workers(logged_worker(), 0, 3);
        if (results) return {};
        EXPECT_EQ(log.events.size(), 6u);  // chunk 3 had ended before the error came back
        return core::fail(results.error());
    });
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(contains(o.status.error().display(), "chunk_002.md")) << o.status.error().display();
    // An unreadable cache entry does not end the chunk by itself; it is reported and regenerated.
    // The error that fails the wave still names the blocked path.
    EXPECT_TRUE(contains(o.err, "[layer2/script] cache corrupted, regenerating: ")) << o.err;
    // Chunks that succeeded stay in the cache although the wave as a whole failed, so their model
    // calls are not paid for twice.
    EXPECT_EQ(read_file(cache / "chunk_001.md"), fake_chunk(1, 1));
    EXPECT_EQ(read_file(cache / "chunk_003.md"), fake_chunk(3, 3));

    // A rerun without the blockage takes chunks 1 and 3 from the cache.
    fs::remove_all(cache / "chunk_002.md");
    // Forgets the first run's requests, so the count below covers the rerun alone.
    sim.clear_requests();
    auto again = run_script_chunk_workers(context, cache, 0, 3);
    ASSERT_TRUE(again);
    EXPECT_EQ(chats(), 1u);
    // Each result pairs the zero-based index with its text, so the regenerated chunk_002.md
    // appears as index 1.
    EXPECT_EQ(again->at(1), std::make_pair(std::size_t{1}, fake_chunk(2, 2)));
}

TEST(ScriptChunkWorkerPool, ThrowingWorkerEmptyWaveAndFirstErrorInChunkOrder) {
    // Index 1 throws, index 2 returns an error and the others succeed, so choosing the range
    // chooses the outcome.
    const ScriptChunkWorker worker = [](std::size_t i) -> core::Result<std::string> {
        if (i == 1) throw std::runtime_error("lost");
        if (i == 2) return core::fail_message("chunk three failed");
        return fmt::format("text {}", i);
    };
    // Both 1 and 2 fail in this range. The lower index is reported whichever thread ends first,
    // and the exception arrives as an ordinary error instead of escaping its thread.
    auto panicked = run_script_chunk_workers(worker, 0, 3);
    ASSERT_FALSE(panicked);
    EXPECT_EQ(panicked.error().display(), "script chunk worker panicked");
    auto second = run_script_chunk_workers(worker, 2, 4);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "chunk three failed");
    // An empty range is a success with no results, not an error.
    auto empty = run_script_chunk_workers(worker, 5, 5);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto ok = run_script_chunk_workers(worker, 3, 5);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (ScriptChunkResults{{3, "text 3"}, {4, "text 4"}}));
}

TEST(ScriptChunkWorkerPool, PoisonedUsageListFailsEveryLaterUse) {
    SharedUsageRecords usage;
    ASSERT_TRUE(usage.append(UsageRecord{}));
    // The exception still reaches the caller, but it leaves the list marked as poisoned because
    // the callback may have stopped halfway through a change.
    EXPECT_THROW(usage.with_lock([](auto&) { throw std::runtime_error("worker died"); }), std::runtime_error);
    EXPECT_TRUE(usage.poisoned());
    auto appended = usage.append(UsageRecord{});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().display(), "script usage record lock poisoned");
    // The snapshot fails although one record was appended properly before the exception, so
    // partial usage cannot pass for a complete count.
    EXPECT_FALSE(usage.snapshot());
}

TEST(ScriptChunkSettings, ConcurrencyRetryPolicyAndTokenEstimate) {
    testsupport::ScopedEnv env;
    // Rows are the setting, the number of chunks and the expected workers. Unset means 3, zero is
    // raised to 1, and the result is capped by the chunk count: 5 workers for 2 chunks become 2.
    const std::tuple<const char*, std::size_t, std::size_t> concurrency[] = {
        {nullptr, 7, 3}, {"0", 7, 1}, {"5", 2, 2}, {"1", 7, 1}, {"9", 1, 1}};
    for (const auto& [value, chunks, expected] : concurrency) {
        if (value) env.set("PELLIX_SCRIPT_CONCURRENCY", value);
        else env.unset("PELLIX_SCRIPT_CONCURRENCY");
        EXPECT_EQ(script_concurrency(chunks), expected) << (value ? value : "unset");
    }
    // The provider name is compared with its case: lower-case gemini turns the downgrade off,
    // while Gemini is treated like the other names.
    EXPECT_FALSE(script_chunk_retry_policy("gemini").allow_downgrade);
    EXPECT_TRUE(script_chunk_retry_policy("Gemini").allow_downgrade);
    EXPECT_TRUE(script_chunk_retry_policy("fake").allow_downgrade);
    const auto policy = script_chunk_retry_policy("openai");
    EXPECT_EQ(policy.label, "openai");
    EXPECT_EQ(policy.attempts, 4u);
    EXPECT_EQ(policy.downgrade_after, 2u);
    EXPECT_DOUBLE_EQ(policy.base_delay_s, 30.0);
    EXPECT_DOUBLE_EQ(policy.acquire_timeout_s, 1800.0);
    // Characters, not bytes: four Chinese characters are 2 thirds rounded up.
    EXPECT_EQ(script_chunk_token_estimate("", "场景台词", 100), 102u);
    // Four characters round up to 2 and three give exactly 1, so the estimate is 16387.
    EXPECT_EQ(script_chunk_token_estimate("abcd", "abc", 16384), 2u + 16384u + 1u);
}

TEST(ScriptChunkRecords, RestoreRowsAndMissingShotSet) {
    std::vector<Json> rows;
    ::testing::internal::CaptureStdout();
    // The same index appears in two forms: the printed line counts chunks from one and says 5,
    // while the JSON row keeps the zero-based 4.
    script_lines_to_json({contracts::TamperRestoreRecord{3, "shot_0009", "d7", "你好吗", "你好吗？"}}, 4, rows);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "script chunk 5 tamper restored: d7 你好吗 -> 你好吗？\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(core::to_json_compact(rows[0]),
              R"({"after_text":"你好吗？","before_text":"你好吗","chunk_index":4,"dialogue_id":"d7","line_number":3,"mode":"source_text_restore","shot_id":"shot_0009"})");
    // Four entries become two: the blank shot id is dropped, the repeated s2 is merged, and the
    // result is sorted although s2 came first.
    const std::vector<contracts::SourceDialogue> missing = {
        {"s2", "a", "x", "x"}, {"", "b", "y", "y"}, {"s1", "c", "z", "z"}, {"s2", "d", "w", "w"}};
    EXPECT_EQ(sorted_unique_strings(missing), (std::vector<std::string>{"s1", "s2"}));
}

// ---- validation decisions ---------------------------------------------------------------------

TEST(ScriptRetryAdoption, AttemptReplacesTheBestOnlyByTheRules) {
    // Reports are failing unless a case says otherwise, so most rows compare two imperfect
    // attempts by recall and garbage count alone.
    auto report = [](double recall, std::size_t garbage, bool ok = false) {
        ChunkValidationReport r;
        r.ok = ok;
        r.recall = recall;
        r.garbage_count = garbage;
        return r;
    };
    ChunkValidationReport forbidden = report(0.95, 0);
    forbidden.forbidden_speaker_count = 1;
    // Ordered comparisons with NaN are false, so no recall check can succeed when either side is
    // NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        ChunkValidationReport attempt, best;
        bool wins;
    };
    // A passing attempt wins outright, even with 0.96 against 0.99. A failing one needs better
    // recall without more faults, or fewer faults without lower recall. Both NaN rows lose despite
    // having fewer garbage lines, 0 against 3 and 0 against 1.
    const Case cases[] = {
        {"higher recall, same faults", report(0.91, 0), report(0.90, 0), true},
        {"higher recall, one more garbage line", report(0.97, 1), report(0.90, 0), false},
        {"same recall, no higher", report(0.90, 0), report(0.90, 0), false},
        {"fewer garbage lines, equal recall", report(0.90, 0), report(0.90, 2), true},
        {"fewer garbage lines, lower recall", report(0.80, 0), report(0.90, 2), false},
        {"an ok attempt always wins", report(0.96, 0, true), report(0.99, 0), true},
        {"a new forbidden speaker", forbidden, report(0.90, 0), false},
        {"NaN recall", report(nan, 0), report(0.5, 3), false},
        {"anything beats a NaN best only by fewer garbage", report(0.2, 0), report(nan, 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_attempt_wins(c.attempt, c.best), c.wins) << c.what;
}

TEST(ScriptBranchDecision, FailedChunksOutrankTheWholeScript) {
    // The second argument, whether chunks failed, is decisive: when it is true the branch is
    // Partial whatever the first says. The first, whether the whole script passed, separates Clean
    // from WholeFailed when no chunk failed.
    EXPECT_EQ(script_branch(true, false), ScriptBranch::Clean);
    EXPECT_EQ(script_branch(true, true), ScriptBranch::Partial);
    EXPECT_EQ(script_branch(false, true), ScriptBranch::Partial);
    EXPECT_EQ(script_branch(false, false), ScriptBranch::WholeFailed);
}

TEST(ScriptEpisode, OptionThenWholeNumberEpisodesElseOne) {
    testsupport::TempDir dir;
    const struct {
        const char* doc;
        // Zero is accepted as written. Lists, negatives, fractions, a missing key and unreadable
        // text fall back to 1, as does 4294967296, which is one more than 32 bits can hold.
        std::uint32_t expected;
    } cases[] = {{nullptr, 1},
                 {R"({"episodes": 3})", 3},
                 {R"({"episodes": 0})", 0},
                 {R"({"episodes": [0, 10]})", 1},
                 {R"({"episodes": -1})", 1},
                 {R"({"episodes": 2.5})", 1},
                 {R"({"episodes": 4294967296})", 1},
                 {R"({"episode": 3})", 1},
                 {"not json", 1}};
    for (const auto& c : cases) {
        // Removes the previous case's document, which the row without one would otherwise read.
        fs::remove(dir / "episode_offsets.json");
        if (c.doc) write_file(dir / "episode_offsets.json", c.doc);
        EXPECT_EQ(script_episode_number(dir.path(), std::nullopt), c.expected) << (c.doc ? c.doc : "none");
    }
    // The file left by the last case is not valid JSON, so the 7 can come from the option alone.
    EXPECT_EQ(script_episode_number(dir.path(), 7u), 7u);
}

// ---- records ----------------------------------------------------------------------------------

TEST(ScriptRecords, FailedChunkReportMatchesGolden) {
    std::vector<Json> annotations = {annotation(1), annotation(2)};
    ChunkValidationReport r;
    r.chunk_index = 2;
    r.ok = false;
    r.recall = 0.5;
    r.source_total = 2;
    r.matched_count = 1;
    r.missing_count = 1;
    r.garbage_count = 1;
    r.missing_dialogues = {{"shot_0002", "d_0002", line_text(2), line_text(2)}};
    r.garbage_lines = {{4, std::string(100, 'x'), std::string("garbled_run")}};
    r.forbidden_speaker_lines = {{5, "系统：你好", "系统", "forbidden"}};
    r.errors = {"dialogue recall 50.00% below 95.00%"};
    r.summary = "ok=False recall=50.00%";
    // The zero-based index 2 is the third chunk, which is why its sample text starts at scene 3.
    EXPECT_EQ(failed_chunk_report_text(2, fake_chunk(3, 1), annotations, r),
              read_file(kGolden / "failed_chunk_report.md"));
    // Text made of nothing but whitespace is shown as (空), and without annotations the source
    // heading ends the report with no newline after it.
    const std::string blank = failed_chunk_report_text(0, " \n ", {}, ChunkValidationReport{});
    EXPECT_TRUE(contains(blank, "## 生成文本（最佳候选）\n(空)\n\n## 源标注台词（全部）")) << blank;
    EXPECT_TRUE(blank.ends_with("## 源标注台词（全部）"));
}

TEST(ScriptRecords, NamesTakenInTheSameSecondGetASuffix) {
    testsupport::TempDir dir;
    auto first = write_free_candidate(dir.path(), "100_demo+拉片_partial-success", ".md", "a");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename(), "100_demo+拉片_partial-success.md");
    // Occupies the first suffix as another run would. The third write then finds both the plain
    // name and _01 taken and moves on to _02, leaving the earlier contents alone.
    write_file(dir / "100_demo+拉片_partial-success_01.md", "b");
    auto third = write_free_candidate(dir.path(), "100_demo+拉片_partial-success", ".md", "c");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->filename(), "100_demo+拉片_partial-success_02.md");
    EXPECT_EQ(read_file(*first), "a");
    EXPECT_EQ(read_file(dir / "100_demo+拉片_partial-success_01.md"), "b");
    EXPECT_EQ(read_file(*third), "c");

    // This folder does not exist yet, so the first write also has to create the directories on the
    // way.
    const fs::path work = dir / "demo_output";
    auto a = write_script_candidate(work, "one", "partial-success");
    auto b = write_script_candidate(work, "two", "partial-success");
    ASSERT_TRUE(a && b);
    // The clock may tick between the two writes, so the second name can differ by its time or by a
    // suffix. The test therefore requires different names without saying which.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(read_file(*a), "one");
    EXPECT_EQ(read_file(*b), "two");
    EXPECT_TRUE(a->filename().string().ends_with("_demo+拉片_partial-success.md")) << *a;
}

// Four runs on one folder at the same moment: each keeps its own candidate script and its own
// patched chunk, none written over another's.
TEST(ScriptRecords, ConcurrentRunsKeepEveryCandidate) {
    testsupport::TempDir dir;
    const fs::path work = dir / "demo_output";
    constexpr int kRuns = 4;
    // The pipe serves as a starting gate and carries no data. Children block in read until the
    // last write end is closed, then get end of file together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> runs;
    for (int k = 0; k < kRuns; ++k) {
        // Separate processes share no mutex or counter, so free names have to be settled through
        // the file system, as between real runs.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child closes its own copy of the write end first; while that copy stayed open, its
        // read would not see end of file.
        if (pid == 0) {
            ::close(go[1]);
            char byte;
            (void)!::read(go[0], &byte, 1);  // all start when the parent closes its end
            // The child reports through its exit code and leaves with _exit, which skips
            // destructors and exit handlers. A normal exit path could delete the temporary folder
            // the other runs still use.
            const bool ok = write_script_candidate(work, fmt::format("run {}", k), "partial-success") &&
                            write_patched_chunk_candidate(work, 0, fmt::format("patch {}", k));
            ::_exit(ok ? 0 : 1);
        }
        runs.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    // The folder is inspected after every child has been reaped, so no write is still under way.
    for (const pid_t pid : runs) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Compares contents rather than names, since names depend on the clock. An overwritten
    // candidate would show as a missing text. The listing does not descend, so the failed_chunks
    // folder is checked separately.
    const auto contents = [](const fs::path& folder) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.is_regular_file()) out.insert(read_file(e.path()));
        return out;
    };
    const fs::path candidates = work / pipeline::kScriptCandidatesDir;
    EXPECT_EQ(contents(candidates), (std::set<std::string>{"run 0", "run 1", "run 2", "run 3"}));
    EXPECT_EQ(contents(candidates / "failed_chunks"), (std::set<std::string>{"patch 0", "patch 1", "patch 2", "patch 3"}));
}

// ---- the command ------------------------------------------------------------------------------

TEST_F(ScriptStage, CleanRunWritesTheScriptAndAnUnchangedRerunCallsNoModel) {
    make_work(3);
    const Outcome first = script();
    ASSERT_TRUE(first.status) << first.status.error().display() << first.err;
    EXPECT_TRUE(contains(first.out, "script concurrency: 3 (3 chunks)\n")) << first.out;
    EXPECT_TRUE(contains(first.out, "script chunk 2/3 validated (1 scenes, starts 场1-2, ok=true)\n")) << first.out;
    EXPECT_TRUE(contains(first.out, "script written: " + script_path().string() + "\n")) << first.out;
    // Chunks are joined by one blank line and the script ends without a newline.
    EXPECT_EQ(read_file(script_path()), fake_chunk(1, 1) + "\n\n" + fake_chunk(2, 2) + "\n\n" + fake_chunk(3, 3));
    EXPECT_EQ(read_file(work / "script_chunk_cache" / "native" / "chunk_002.md"), fake_chunk(2, 2));
    EXPECT_EQ(chats(), 3u);
    ASSERT_TRUE(fs::exists(work / "usage.script-native.json"));

    Json report = run_report();
    EXPECT_EQ(report["script_usage_path"], (work / "usage.script-native.json").string());
    // The path lies in a temporary folder that changes from run to run, so it is replaced by a
    // fixed mark before the golden comparison.
    report["script_usage_path"] = "<usage>";
    EXPECT_EQ(core::to_json_pretty(report), read_file(kGolden / "script_run_report_clean.json"));

    // Deleting the first run's usage file makes its absence later meaningful: the cached rerun
    // wrote none, and its report holds null for the path.
    fs::remove(work / "usage.script-native.json");
    const fs::path cache_dir = after_prefix(first.out, "script chunk cache: ");
    const Outcome second = script();
    ASSERT_TRUE(second.status);
    EXPECT_EQ(chats(), 3u);
    EXPECT_FALSE(fs::exists(work / "usage.script-native.json"));
    EXPECT_TRUE(run_report()["script_usage_path"].is_null());

    // The bytes ff and fe cannot occur in UTF-8, so this entry is rejected on reading. Just that
    // chunk is generated again, taking the total from 3 calls to 4.
    write_file(cache_dir / "chunk_001.md", "\xff\xfe broken");
    const Outcome third = script();
    ASSERT_TRUE(third.status);
    EXPECT_EQ(chats(), 4u);
    EXPECT_TRUE(contains(third.err, "[layer2/script] cache corrupted, regenerating: " +
                                        (cache_dir / "chunk_001.md").string()))
        << third.err;
    EXPECT_EQ(read_file(cache_dir / "chunk_001.md"), fake_chunk(1, 1));
}

TEST_F(ScriptStage, MissingLinesGivePatchedCandidatesAndStillWriteTheScript) {
    make_work(2);
    // Each chunk has a single line, so dropping the tail leaves no dialogue at all. With zero
    // retries the first answer is final, which gives a missing ratio of 1 out of 1.
    env.set("PELLIX_FAKE_SCRIPT_OMIT_TAIL", "1").set("PELLIX_L2_VALIDATION_RETRIES", "0");
    const Outcome o = script();
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_TRUE(contains(o.out, "script chunk 1 patched candidate saved: ")) << o.out;
    EXPECT_TRUE(contains(o.out, "script partial success: 0/2 chunks passed; failed chunks [0, 1]\n")) << o.out;
    EXPECT_FALSE(contains(o.out, "formal script was not overwritten"));
    // Neither chunk passed, yet the script is written with its headings and actions; the shots
    // whose lines are absent are listed in a separate file.
    EXPECT_EQ(read_file(script_path()), "场1-1 测试场景 日\n△角色A在测试场景中。\n\n场1-2 测试场景 日\n△角色A在测试场景中。");
    EXPECT_EQ(core::read_json_checked(work / "structured_data" / "_unwritten_script_shots.json").value().dump().find(
                  "shot_0002") != std::string::npos,
              true);
    EXPECT_TRUE(fs::exists(work / "breakdown.csv"));
    const Json report = run_report();
    EXPECT_EQ(report["failed_chunk_indices"], Json::array({0, 1}));
    EXPECT_EQ(report["requires_manual_review"], true);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["retries"], Json::array());
    ASSERT_EQ(report["patched_candidates"].size(), 2u);
    EXPECT_EQ(report["patched_candidates"][0]["mode"], "candidate_only");
    EXPECT_EQ(report["patched_candidates"][0]["missing_ratio"], 1.0);
    ASSERT_EQ(report["failed_chunk_diagnostics"].size(), 2u);
    // Diagnostics keep the zero-based position in the list, but file names count from one, so
    // entry 1 belongs to chunk_002.
    const fs::path failed_report = report["failed_chunk_diagnostics"][1]["path"].get<std::string>();
    EXPECT_TRUE(failed_report.filename().string().starts_with("chunk_002_")) << failed_report;
    EXPECT_TRUE(contains(read_file(failed_report), "## 缺失台词\n- [shot_0002] d_0002: " + line_text(2)));
    std::size_t candidates = 0;
    // Counts regular files alone, which leaves out subfolders such as failed_chunks.
    for (const auto& e : fs::directory_iterator(work / "script_candidates"))
        if (e.is_regular_file()) ++candidates;
    EXPECT_EQ(candidates, 2u);  // partial and clean
}

TEST_F(ScriptStage, FailedChunkWithoutMissingLinesLeavesTheOldScript) {
    make_work(1);
    write_file(script_path(), "旧剧本\n");
    env.set("PELLIX_L2_VALIDATION_RETRIES", "0");
    // The reply contains the source line plus one the source does not have. The chunk fails, but
    // nothing is missing, so there is no line to patch in and the existing script stays.
    sim.queue(Route::Chat, Reply::chat(fake_chunk(1, 1) + "\n角色A：这句台词原文没有"));
    const Outcome o = script();
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_TRUE(contains(o.out, "script partial success: 0/1 chunks passed; failed chunks [0]; formal script was "
                                "not overwritten\n"))
        << o.out;
    EXPECT_EQ(read_file(script_path()), "旧剧本\n");
    EXPECT_FALSE(fs::exists(work / "structured_data" / "_unwritten_script_shots.json"));
    EXPECT_TRUE(run_report()["patched_candidates"].empty());
}

TEST_F(ScriptStage, ARetryThatPassesIsAdoptedAndRecorded) {
    make_work(1);
    env.set("PELLIX_L2_VALIDATION_RETRIES", "2");
    // The queue holds a single reply, a heading without dialogue. The following call gets the
    // provider's usual complete answer, so the first retry passes.
    sim.queue(Route::Chat, Reply::chat("场1-1 测试场景 日"));
    const Outcome o = script();
    ASSERT_TRUE(o.status) << o.status.error().display();
    // Two retries were allowed, but the loop stops at the first that passes: one original call and
    // one retry.
    EXPECT_EQ(chats(), 2u);
    // The retry carries the validator's feedback and replaced the cached first attempt.
    EXPECT_NE(sim.requests(Route::Chat)[1].body, sim.requests(Route::Chat)[0].body);
    const Json report = run_report();
    EXPECT_EQ(report["retries"], Json::parse(R"([{"attempt":1,"best_so_far_recall":1.0,"chunk_index":0,"ok_after_retry":true}])"));
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(read_file(script_path()), fake_chunk(1, 1));
}

TEST_F(ScriptStage, AnAlteredLineIsPutBackFromTheSource) {
    make_work(1);
    // Speaker and position match the source and just the words differ, so the line can be restored
    // locally; the single chat counted below shows that no retry was spent.
    sim.queue(Route::Chat, Reply::chat("场1-1 测试场景 日\n△角色A在测试场景中。\n角色A：完全不同的话"));
    const Outcome o = script();
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_TRUE(contains(o.out, "script chunk 1 tamper restored: d_0001 完全不同的话 -> " + line_text(1) + "\n")) << o.out;
    EXPECT_EQ(chats(), 1u);
    EXPECT_EQ(read_file(script_path()), fake_chunk(1, 1));
    const Json report = run_report();
    // The line number counts from one, so the dialogue after the heading and the action is 3,
    // while chunk_index counts from zero.
    EXPECT_EQ(report["tamper_restores"],
              Json::array({Json{{"after_text", line_text(1)}, {"before_text", "完全不同的话"}, {"chunk_index", 0},
                                {"dialogue_id", "d_0001"}, {"line_number", 3}, {"mode", "source_text_restore"},
                                {"shot_id", "shot_0001"}}}));
    EXPECT_EQ(report["ok"], true);
}

TEST_F(ScriptStage, ABetterFailingRetryIsKeptAsTheBestCandidate) {
    make_work(2);
    env.set("PELLIX_L2_VALIDATION_RETRIES", "1");
    // Both replies fail a chunk of two lines: the first has 0 of 2, the second 1 of 2. Recall
    // rises from 0% to 50%, so the retry replaces the first answer without passing.
    sim.queue(Route::Chat, Reply::chat("场1-1 测试场景 日"));
    sim.queue(Route::Chat, Reply::chat("场1-1 测试场景 日\n角色A：" + line_text(1)));
    const Outcome o = script(2);
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_TRUE(contains(o.out, "script chunk 1 kept best candidate (recall 0% -> 50%)\n")) << o.out;
    const Json report = run_report();
    EXPECT_EQ(report["retries"],
              Json::parse(R"([{"attempt":1,"best_so_far_recall":0.5,"chunk_index":0,"ok_after_retry":false}])"));
    // The cache holds the better attempt rather than the first one, so a rerun would start from
    // the 50% text.
    EXPECT_EQ(read_file(work / "script_chunk_cache" / "native" / "chunk_001.md"), "场1-1 测试场景 日\n角色A：" + line_text(1));
}

TEST_F(ScriptStage, FenceOnlyReplyIsCachedEmptyAndFailsTheChunk) {
    make_work(1);
    env.set("PELLIX_L2_VALIDATION_RETRIES", "0");
    // Once the fence is removed nothing is left. The empty text is still stored as the chunk's
    // result and then fails validation, because its source line is missing.
    sim.queue(Route::Chat, Reply::chat("```markdown\n```"));
    const Outcome o = script();
    ASSERT_TRUE(o.status) << o.status.error().display();
    const fs::path cache_dir = after_prefix(o.out, "script chunk cache: ");
    EXPECT_EQ(read_file(cache_dir / "chunk_001.md"), "");
    EXPECT_EQ(run_report()["failed_chunk_indices"], Json::array({0}));
}

TEST_F(ScriptStage, RefusalsBeforeAnyModelCall) {
    write_file(work / "shot_annotations.json", "[]");
    write_file(work / "structured_data" / "shots.json", "[]");
    write_file(work / "dialogue_resolved.json", "[]");
    Outcome o = script();
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().display(), "no script chunks could be built from annotations");

    // Overwrites the empty inputs with a valid shot, so the next refusal can come from the unknown
    // provider alone.
    make_work(1);
    env.set("PELLIX_LAYER2_PROVIDER", "mystery");
    o = script();
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().display(), "no throttle presets for provider \"mystery\"");
    // Covers both refusals, as the requests were not cleared between them.
    EXPECT_EQ(chats(), 0u);
}

TEST_F(ScriptStage, EngineScriptCommandEndsCleanly) {
    make_work(2);
    // Runs the engine as a child process, so argument parsing and the exit code are tested along
    // with the stage itself.
    const ChildResult r = run({"script", work.string(), "--shots-per-chunk", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "script written: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "  [2/2 done] script chunk #2 generated (1 scenes)\n")) << r.out;
    EXPECT_TRUE(fs::exists(script_path()));
}

// ---- generate ---------------------------------------------------------------------------------

TEST_F(ScriptStage, GenerateSkipsCsvFailuresAndBothParts) {
    make_work(1);
    const auto before = files_under(work);
    // The switches after the folder are, in order, skip script, skip analysis, skip CSV, native
    // script and legacy. This call skips the script and the CSV, and the unchanged file list shows
    // that nothing was written.
    Outcome o = capture([&] { return run_generate(GenerateArgs{work, true, false, true, false, false}); });
    ASSERT_TRUE(o.status);
    EXPECT_EQ(o.out, "all Layer 2 outputs skipped\n");
    EXPECT_EQ(files_under(work), before);

    // breakdown.csv cannot be written over a non-empty folder: the script is never attempted.
    write_file(work / "breakdown.csv" / "keep", "x");
    // The CSV comes before the script, so its failure ends the command with no chat request and no
    // script file. The notice about the native switch is printed before either.
    o = capture([&] { return run_generate(GenerateArgs{work, false, false, false, true, false}); });
    ASSERT_FALSE(o.status);
    EXPECT_EQ(chats(), 0u);
    EXPECT_FALSE(fs::exists(script_path()));
    EXPECT_TRUE(o.out.starts_with("--native-script is already the default in the native CLI\n")) << o.out;

    fs::remove_all(work / "breakdown.csv");
    o = capture([&] { return run_generate(GenerateArgs{work, false, true, false, false, false}); });
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_TRUE(o.out.starts_with("breakdown csv written: ")) << o.out;
    EXPECT_TRUE(fs::exists(script_path()));
}

TEST_F(ScriptStage, GenerateLegacyHandsTheSwitchesToTheWorker) {
    GenerateArgs args{work, true, true, false, false, true};
    // Skip flags are passed on in a fixed order, while the legacy switch that chose this path is
    // not handed to the worker.
    EXPECT_EQ(generate_legacy_worker_args(args),
              (std::vector<std::string>{"generate", work.string(), "--skip-script", "--skip-analysis"}));
    // The manifest ties the generate command to a small script that saves its arguments as JSON,
    // so the test can see what really reached the worker process.
    write_file(engine_root() / "python" / "worker_manifest.json",
               R"({"workers": [{"command": "generate", "worker": "w", "version": "1", "entrypoint": "worker.py"}]})");
    write_file(python_root() / "worker.py",
               "import json, os, sys\njson.dump(sys.argv[1:], open(os.environ['WORKER_ARGS_OUT'], 'w'))\n");
    const fs::path out = dir / "worker-args.json";
    env.set("VELMORA_PYTHON_BIN", "/usr/bin/python3").set("WORKER_ARGS_OUT", out.string());
    // Changes the switches from the set checked above, so the worker's record must reflect this
    // call: skip-csv appears and skip-analysis is gone.
    args.skip_analysis = false;
    args.skip_csv = true;
    const Outcome o = capture([&] { return run_generate(args); });
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_EQ(core::read_json_checked(out).value(), Json::array({"generate", work.string(), "--skip-script", "--skip-csv"}));
    // The legacy path leaves the work to the worker, so the native stage sends no chat requests.
    EXPECT_EQ(chats(), 0u);
}
