// The layer-1.6 stage and its two commands on small work directories whose rows come from the
// rule resolver, with the model passes answered by the loopback gateway.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "common/engine_fixture.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/stages/backfill.hpp"
#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/character_map/character_map.hpp"
#include "velmora/pipeline/speaker_resolver/markers.hpp"
#include "velmora/pipeline/speaker_resolver/resolver.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::cli::testing;
using core::Json;
using testsupport::GatewaySim;
using testsupport::Reply;
using testsupport::Route;
using velmora::cli::ApplyCharacterMapArgs;
using velmora::cli::BackfillNativeArgs;

namespace {

// One dialogue entry of a shot; start and end are in seconds.
Json line(const char* speaker, const char* text, double start, double end) {
    return Json{{"speaker", speaker}, {"text", text}, {"start", start}, {"end", end}};
}

// The number is padded to four digits, so 1 gives `shot_0001`. An empty scene leaves the
// `scene_id` key out instead of storing an empty string.
Json shot(int n, const std::string& scene, std::vector<Json> lines) {
    Json shot{{"shot_id", fmt::format("shot_{:04}", n)}, {"characters", Json::array()}, {"dialogue", lines}};
    if (!scene.empty()) shot["scene_id"] = scene;
    return shot;
}

// Scenes A and B hold unresolved lines, C only a named one. Named time 2 s of 6 s: ratio 1/3.
std::vector<Json> default_episode() {
    // The rows keep this order, and tests index into them: 0 is the unresolved line of scene A, 2
    // and 3 are those of scene B. That makes three unresolved lines out of six, in two of the
    // three scenes.
    return {shot(1, "A", {line("[待确认]", "你是谁", 0, 1), line("林晚", "我是林晚", 1, 2)}),
            shot(2, "B", {line("[待确认]", "快走吧", 2, 3), line("[待确认]", "要去哪里", 3, 4)}),
            shot(3, "C", {line("陆总", "都坐下吧", 4, 5), line("陆总", "开会了", 5, 6)})};
}

// What one stage run gave. A failed `result` means the stage stopped with an error; a success
// without a path means it wrote nothing, as in a dry run. Otherwise the path is the character map,
// or the report when the map was applied to the rows.
struct BackfillOutcome {
    core::Result<std::optional<fs::path>> result;
    std::string out;
    std::string err;
};

// Runs `f` with stdout and stderr captured and returns its value with both texts. The value is
// stored first because the captures must stay open until `f` has finished; reading them also ends
// the capture and restores the streams.
template <class F>
auto backfill_captured(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto value = f();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return std::tuple{std::move(value), std::move(out), std::move(err)};
}

// Relative path → SHA-256 of every file under the folder.
std::map<std::string, std::string> hashed_snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    // Only regular files are recorded, so a change in content, a new file or a deleted one shows
    // up when two snapshots are compared, but a new empty folder does not.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = core::sha256_hex(read_file(entry.path()));
    return files;
}

// File names in the scene cache, without their folder. Directory order is unspecified, so they are
// sorted to let tests rely on `files[0]` being scene A and `files[1]` scene B.
std::vector<fs::path> cache_files(const fs::path& work) {
    std::vector<fs::path> out;
    // Iterating over a missing folder would throw; a run that cached nothing simply gives an empty
    // list.
    if (!fs::exists(work / "backfill_cache")) return out;
    for (const auto& entry : fs::directory_iterator(work / "backfill_cache")) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test a work folder and a simulated gateway. The usual order is `put_episode`, then
// environment changes and queued replies, then `stage`, and after that the checks on output, files
// and the requests the simulator received.
class Backfill : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // A fatal assertion inside a called function returns only from that function. This macro
        // makes `SetUp` stop as well, so no further setup runs without a gateway.
        ASSERT_NO_FATAL_FAILURE(start_gateway(sim));
        env.set("PELLIX_BACKFILL_PROVIDER", "fake");
        // Values set in the surrounding shell would change the path taken or the size of the
        // requests. With these unset, the stage uses its built-in values, such as the 0.70
        // threshold that the tests expect.
        for (const char* name : {"PELLIX_BACKFILL_NARRATION_THRESHOLD", "PELLIX_BACKFILL_MODEL",
                                 "PELLIX_BACKFILL_MODEL_FALLBACK", "PELLIX_BACKFILL_STAGE1_OUTPUT_TOKENS",
                                 "PELLIX_BACKFILL_STAGE2_OUTPUT_TOKENS", "PELLIX_BACKFILL_STAGE1_MAX_TOKENS",
                                 "PELLIX_BACKFILL_SCENE_BATCH_TOKENS", "PELLIX_BACKFILL_THROTTLE_PRESET"})
            env.unset(name);
        fs::create_directories(work / "structured_data");
    }

    // shot_annotations.json, then dialogue_resolved.json from the rule resolver.
    void put_episode(const std::vector<Json>& shots) {
        // The annotations must be on disk first, since the resolver derives the dialogue rows from
        // this folder.
        ASSERT_TRUE(core::atomic_write_json(work / "shot_annotations.json", Json(shots)));
        auto resolved = pipeline::load_speaker_context(work, pipeline::MarkerConfig::defaults());
        ASSERT_TRUE(resolved) << resolved.error().display();
    }

    // Fatal assertions need a void function, so a load failure is recorded with `EXPECT_TRUE` and
    // -1 is returned, which does not match the expected 1/3.
    double ratio() {
        auto inputs = pipeline::load_backfill_inputs(work);
        EXPECT_TRUE(inputs) << inputs.error().display();
        return inputs ? inputs->narration_ratio() : -1.0;
    }

    // `args` is a copy, so filling in the work folder here leaves the caller's options alone.
    BackfillOutcome stage(BackfillNativeArgs args) {
        args.work_dir = work;
        auto [result, out, err] = backfill_captured([&] { return cli::run_layer1_6_backfill(args); });
        return {std::move(result), std::move(out), std::move(err)};
    }
    // Default options: all scenes are handled and the map is applied to the dialogue rows.
    BackfillOutcome stage() { return stage(BackfillNativeArgs{}); }

    // The `task` field of each chat request, in the order received. Comparing the whole list
    // checks which passes ran, how often and in what order.
    std::vector<std::string> tasks() const {
        std::vector<std::string> out;
        for (const auto& r : sim.requests(Route::Chat)) out.push_back(r.json().value("task", ""));
        return out;
    }

    Json character_map() { return core::read_json_checked(work / "structured_data/character_map.json").value_or(Json()); }

    // `dir` belongs to the base class, which is constructed before this member, so it can be used
    // in the initializer.
    fs::path work = dir / "work";
    GatewaySim sim;
};

// Task names of the two model passes: the first is asked once for the whole episode, the second
// once for each scene that has unresolved lines and no cached answer.
const std::string kStage1 = "resolve-character-aggregate";
const std::string kStage2 = "resolve-character-select";

}  // namespace

TEST(BackfillNames, SanitizedSceneStems) {
    // Replacement works by character, not by byte: `灯` takes three bytes in UTF-8 but becomes a
    // single underscore. Dots are replaced too, so `..` cannot act as a parent folder, and an
    // empty id still gets a usable name.
    const std::pair<const char*, const char*> cases[] = {
        {"S01-a", "S01-a"}, {"灯1", "_1"}, {"", "scene"}, {"a b/c", "a_b_c"}, {"..", "__"}, {"é", "_"},
    };
    for (const auto& [id, stem] : cases) EXPECT_EQ(cli::sanitize_file_stem(id), stem) << id;
}

TEST(BackfillNames, SceneSelection) {
    // Blanks around ids are trimmed, empty parts are dropped and duplicates merge. A selection
    // made only of separators therefore comes out empty.
    EXPECT_EQ(cli::parse_scene_selection(" A, ,B ,,A"), (std::set<std::string>{"A", "B"}));
    EXPECT_TRUE(cli::parse_scene_selection(" , ").empty());

    pipeline::SceneGroups groups{{"A", {}}, {"B", {}}, {"C", {}}};
    // Ids that match no scene are ignored, and the result follows the order of the groups, not
    // that of the selection.
    const auto kept = cli::filter_scene_groups(groups, {"C", "A", "nope"});
    std::vector<std::string> ids;
    for (const auto& [id, rows] : kept) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "C"}));
}

// With budget 2 the cap is 4 characters: four CJK characters pass whole, and a fifth is cut off
// and replaced by the marker. The marker comes on top of the cap, so a cut message can be longer
// than it. Budget 0 leaves just the marker, and the largest budget must not cut anything even
// though its double does not fit in 64 bits.
TEST(BackfillNames, Stage1MessageCapCountsCharacters) {
    // Budget in tokens; the cap is twice that many characters.
    const struct {
        std::string message;
        std::uint64_t budget;
        std::string sent;
    } cases[] = {
        {"林晚陆总", 2, "林晚陆总"},
        {"林晚陆总甲", 2, "林晚陆总\n...(已截断)"},
        {"", 0, ""},
        {"a", 0, "\n...(已截断)"},
        {"abc", UINT64_MAX, "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::cap_stage1_message(c.message, c.budget), c.sent) << c.message;
}

TEST_F(Backfill, ThresholdPicksThePath) {
    put_episode(default_episode());
    const double r = ratio();
    ASSERT_NEAR(r, 1.0 / 3.0, 1e-9);
    // Text that is not a usable number, including `nan` and an empty value, falls back to 0.70.
    // Numbers outside 0 to 1 are taken as they are: -1 selects the fast path here and 1.5 rules it
    // out. The first row is formatted with `{}`, which keeps enough digits to read back the same
    // double, so it tests exact equality.
    const struct {
        std::optional<std::string> threshold;
        bool fast;
        std::string threshold_text;
    } cases[] = {
        {fmt::format("{}", r), true, "0.33"},  // equal takes the fast path
        {"0", true, "0.00"},
        {"-1", true, "-1.00"},
        {"1.5", false, "1.50"},
        {"abc", false, "0.70"},
        {"", false, "0.70"},
        {"nan", false, "0.70"},
        {std::nullopt, false, "0.70"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold.value_or("<unset>"));
        if (c.threshold) env.set("PELLIX_BACKFILL_NARRATION_THRESHOLD", *c.threshold);
        else env.unset("PELLIX_BACKFILL_NARRATION_THRESHOLD");
        // Clearing the cache and the request log keeps the cases independent; otherwise requests
        // from an earlier case would count against a fast-path one.
        fs::remove_all(work / "backfill_cache");
        sim.clear_requests();
        // The map must not be applied here, because that would change the speakers in the rows
        // that the following cases read.
        const auto o = stage(BackfillNativeArgs{.no_apply = true});
        ASSERT_TRUE(o.result) << o.result.error().display();
        EXPECT_NE(o.out.find("[layer1.6/native] dialogues: 6\n[layer1.6/native] narration_ratio: 0.33\n"),
                  std::string::npos)
            << o.out;
        const std::string decision =
            c.fast ? fmt::format("[layer1.6/native] VO fast path triggered (ratio 0.33 >= threshold {})", c.threshold_text)
                   : fmt::format("[layer1.6/native] full_pipeline mode (ratio 0.33 < threshold {})", c.threshold_text);
        EXPECT_NE(o.out.find(decision), std::string::npos) << o.out;
        // The fast path asks no model at all, so an empty request log is as good a sign of the
        // path as the printed line.
        EXPECT_EQ(sim.requests().empty(), c.fast);
        EXPECT_EQ(character_map().value("mode", ""), c.fast ? "vo_fast_path" : "full_pipeline");
    }
}

TEST_F(Backfill, DryRunWritesNothingAndCountsEveryScene) {
    put_episode(default_episode());
    const auto before = hashed_snapshot(dir.path());
    // The scene filter names nothing that exists, yet three scenes are reported: a dry run ignores
    // the filter and also counts scene C, which has no unresolved line.
    const auto o = stage(BackfillNativeArgs{.dry_run = true, .scenes = "nope", .no_apply = true});
    ASSERT_TRUE(o.result) << o.result.error().display();
    EXPECT_FALSE(*o.result);
    EXPECT_EQ(o.out,
              "[layer1.6/native] dialogues: 6\n[layer1.6/native] narration_ratio: 0.33\n"
              "[layer1.6/native] dry-run: roster=2 unresolved_scenes=3 no writes\n");
    // The snapshot covers the whole temporary folder, so files written beside the work folder
    // would be noticed as well.
    EXPECT_EQ(hashed_snapshot(dir.path()), before);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Backfill, NoApplyWritesTheMapOnly) {
    put_episode(default_episode());
    // The ratio of about 0.33 is above 0.1, so the fast path runs and the test needs no model
    // replies.
    env.set("PELLIX_BACKFILL_NARRATION_THRESHOLD", "0.1");
    const std::string rows = read_file(work / "dialogue_resolved.json");
    const auto o = stage(BackfillNativeArgs{.no_apply = true});
    ASSERT_TRUE(o.result) << o.result.error().display();
    const fs::path map_path = work / "structured_data/character_map.json";
    EXPECT_EQ(*o.result, map_path);
    EXPECT_NE(o.out.find("[layer1.6/native] character_map written: " + map_path.string() +
                         "\n[layer1.6/native] --no-apply: dialogue_resolved.json not modified\n"),
              std::string::npos)
        << o.out;
    // Compared as raw text, so even a rewrite with the same data but other formatting would fail.
    EXPECT_EQ(read_file(work / "dialogue_resolved.json"), rows);
    EXPECT_FALSE(fs::exists(work / "dialogue_resolved_backups"));
    EXPECT_FALSE(fs::exists(work / "character_backfill_report.json"));
}

TEST_F(Backfill, AppliedMapReturnsTheReport) {
    put_episode(default_episode());
    env.set("PELLIX_BACKFILL_NARRATION_THRESHOLD", "0.1");
    const auto o = stage();
    ASSERT_TRUE(o.result) << o.result.error().display();
    const fs::path report = work / "character_backfill_report.json";
    // Once the map is applied, the returned path is the report; with `no_apply` it is the map
    // itself.
    EXPECT_EQ(*o.result, report);
    EXPECT_NE(o.out.find("[layer1.6/native] speaker backfill report written: " + report.string() + "\n"),
              std::string::npos);
    // The fast path gives every unresolved line to the narrator.
    auto rows = core::read_json_checked(work / "dialogue_resolved.json");
    ASSERT_TRUE(rows);
    std::vector<std::string> speakers;
    for (const auto& row : *rows) speakers.push_back(row.value("speaker_resolved", ""));
    EXPECT_EQ(std::count(speakers.begin(), speakers.end(), "旁白"), 3);
    EXPECT_EQ(std::count(speakers.begin(), speakers.end(), "[待确认]"), 0);
    // `is_empty` throws when the folder does not exist, so this line also requires that the backup
    // folder was created.
    EXPECT_FALSE(fs::is_empty(work / "dialogue_resolved_backups"));
}

TEST_F(Backfill, MissingRowsFailWithoutALine) {
    // Only the annotations are written, without `put_episode`, so the resolver never creates the
    // dialogue rows. The stage has to fail while loading, before it prints its first line.
    ASSERT_TRUE(core::atomic_write_json(work / "shot_annotations.json", Json(default_episode())));
    const auto o = stage();
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().display().find("dialogue_resolved.json"), std::string::npos)
        << o.result.error().display();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST_F(Backfill, ModelPassesCallOncePerSceneAndCache) {
    put_episode(default_episode());
    const auto first = stage(BackfillNativeArgs{.no_apply = true});
    ASSERT_TRUE(first.result) << first.result.error().display() << first.err;
    // One call for the episode, then one each for scenes A and B. Scene C has only named lines and
    // is not asked about.
    EXPECT_EQ(tasks(), (std::vector<std::string>{kStage1, kStage2, kStage2}));
    EXPECT_NE(first.out.find("[layer1.6/native] unresolved: 3 dialogues in 2 scenes\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("[layer1.6/native] scene A processed (1 unresolved)\n"
                             "[layer1.6/native] scene B processed (2 unresolved)\n"),
              std::string::npos)
        << first.out;
    const Json map = character_map();
    // Usage adds up over the three calls: 32000 input tokens for Stage 1 and 8000 for each scene,
    // 48000 in all. Output is 4096 + 2 × 2048 = 8192.
    EXPECT_EQ(map["stats"]["token_usage"]["input_tokens"], 8000 * 2 + 32000);
    EXPECT_EQ(map["stats"]["token_usage"]["output_tokens"], 4096 + 2048 * 2);
    EXPECT_TRUE(fs::exists(work / "usage.backfill-native.json"));
    auto usage = core::read_json_checked(work / "usage.backfill-native.json");
    ASSERT_TRUE(usage);
    EXPECT_NE(usage->dump().find("layer_1_6_backfill"), std::string::npos);

    const auto files = cache_files(work);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].string().starts_with("scene_A_")) << files[0];
    EXPECT_TRUE(files[1].string().starts_with("scene_B_")) << files[1];

    // Same roster, same texts: both scenes come from the cache; Stage 1 is still asked.
    sim.clear_requests();
    // The first run did not apply its map, so the rows and their texts are unchanged and both
    // cached answers still fit.
    const auto second = stage(BackfillNativeArgs{.no_apply = true});
    ASSERT_TRUE(second.result) << second.result.error().display();
    EXPECT_EQ(tasks(), (std::vector<std::string>{kStage1}));
    EXPECT_NE(second.out.find("[layer1.6/native] cache hit scene A\n[layer1.6/native] cache hit scene B\n"),
              std::string::npos)
        << second.out;
    // Only the Stage 1 call is counted; answers taken from the cache add no tokens.
    EXPECT_EQ(character_map()["stats"]["token_usage"]["input_tokens"], 32000);
}

TEST_F(Backfill, Stage2AnswerFillsTheLines) {
    put_episode(default_episode());
    auto rows = pipeline::load_dialogue_resolved(work);
    ASSERT_TRUE(rows);
    // The id is read from the rows because the resolver creates it, and the model's answer has to
    // use the same key.
    const std::string first_id = (*rows)[0]["dialogue_id"].get<std::string>();
    // Queued replies are used in the order of the calls: the first answers Stage 1, the second the
    // Stage 2 question for scene A. Scene B gets the simulator's default reply.
    sim.queue(Route::Chat, Reply::chat(R"([{"canonical_name": "林晚", "speaker_key": "K1"}])"));
    // Doubled braces are how fmt writes a literal brace. The words before the object check that
    // JSON is found inside a chatty reply.
    sim.queue(Route::Chat, Reply::chat(fmt::format(R"(好的：{{"{}": {{"speaker": "林晚", "confidence": 0.9}}}})", first_id)));
    const auto o = stage();
    ASSERT_TRUE(o.result) << o.result.error().display();
    auto after = pipeline::load_dialogue_resolved(work);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)[0]["speaker_resolved"], "林晚");
    // Row 2 belongs to scene B, whose reply names nobody. On the full path such a line stays
    // unresolved and is not given to the narrator.
    EXPECT_EQ((*after)[2]["speaker_resolved"], "[待确认]");
}

TEST_F(Backfill, CjkSceneIdInCacheFileName) {
    put_episode({shot(1, "灯1", {line("[待确认]", "有人吗", 0, 1)})});
    const auto o = stage(BackfillNativeArgs{.no_apply = true});
    ASSERT_TRUE(o.result) << o.result.error().display();
    EXPECT_NE(o.out.find("[layer1.6/native] scene 灯1 processed (1 unresolved)"), std::string::npos) << o.out;
    const auto files = cache_files(work);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].string().starts_with("scene__1_")) << files[0];
    // The size is in bytes, so the check would fail if the three-byte character had been kept in
    // the name. The console line above still shows the original id.
    EXPECT_EQ(files[0].string().size(), std::string("scene__1_").size() + 16 + 5);
}

TEST_F(Backfill, EmptySceneIdIsWrittenAsScene) {
    put_episode({shot(1, "", {line("[待确认]", "在这里", 1, 2)})});
    auto rows = pipeline::load_dialogue_resolved(work);
    ASSERT_TRUE(rows);
    // Removes the key from each row, so the stage meets rows without a scene whatever the resolver
    // stored. The fallback stem then gives the doubled `scene_scene_` prefix.
    for (auto& row : *rows) row.erase("scene_id");
    ASSERT_TRUE(pipeline::write_dialogue_resolved(work, *rows));
    const auto o = stage(BackfillNativeArgs{.no_apply = true});
    ASSERT_TRUE(o.result) << o.result.error().display();
    const auto files = cache_files(work);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].string().starts_with("scene_scene_")) << files[0];
    EXPECT_EQ(files[0].string().size(), std::string("scene_scene_").size() + 16 + 5);
}

TEST_F(Backfill, ReplyWithoutJsonIsNotCachedAndAskedAgain) {
    put_episode(default_episode());
    // The empty list answers Stage 1 and the apology answers scene A; scene B falls back to the
    // default reply. The bad answer is reported on stderr, but the stage as a whole still
    // succeeds.
    sim.queue(Route::Chat, Reply::chat("[]"));
    sim.queue(Route::Chat, Reply::chat("抱歉，我无法判断说话人。"));
    const auto first = stage(BackfillNativeArgs{.no_apply = true});
    ASSERT_TRUE(first.result) << first.result.error().display();
    EXPECT_NE(first.err.find("[layer1.6/native] Stage 2 parse failed for A: "), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("\n[layer1.6/native] Stage 2 raw LLM response (first 2000 chars): 抱歉，我无法判断说话人。\n"),
              std::string::npos)
        << first.err;
    auto files = cache_files(work);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].string().starts_with("scene_B_"));
    // The unanswered scene still has its unresolved row in this run's map.
    EXPECT_EQ(character_map()["stats"]["llm_calls"]["stage_2"], 2);

    sim.clear_requests();
    const auto second = stage(BackfillNativeArgs{.no_apply = true});
    ASSERT_TRUE(second.result) << second.result.error().display();
    // Not caching the bad answer is what lets a later run ask again for scene A, while scene B is
    // served from the cache.
    EXPECT_EQ(tasks(), (std::vector<std::string>{kStage1, kStage2}));
    EXPECT_NE(second.out.find("[layer1.6/native] scene A processed (1 unresolved)"), std::string::npos);
    EXPECT_NE(second.out.find("[layer1.6/native] cache hit scene B"), std::string::npos);
    EXPECT_EQ(cache_files(work).size(), 2u);
}

TEST_F(Backfill, FailedStage2CallIsNotCached) {
    put_episode(default_episode());
    sim.queue(Route::Chat, Reply::chat("[]"));
    // An empty object is valid JSON, so scene A is cached even though the answer fills no line.
    // The 401 for scene B gives no answer, and nothing is stored for it.
    sim.queue(Route::Chat, Reply::chat("{}"));
    sim.queue(Route::Chat, Reply::error(401, "unauthorized", "token expired"));
    const auto o = stage(BackfillNativeArgs{.no_apply = true});
    ASSERT_TRUE(o.result) << o.result.error().display();
    EXPECT_NE(o.err.find("[layer1.6/native] Stage 2 failed for B: "), std::string::npos) << o.err;
    const auto files = cache_files(work);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].string().starts_with("scene_A_"));
    // One successful scene and Stage 1 make 40000 input tokens; the failed call adds nothing.
    EXPECT_EQ(character_map()["stats"]["token_usage"]["input_tokens"], 8000 + 32000);
}

TEST_F(Backfill, UnknownScenesStillRunStage1) {
    put_episode(default_episode());
    const auto o = stage(BackfillNativeArgs{.scenes = "X, Y", .no_apply = true});
    ASSERT_TRUE(o.result) << o.result.error().display();
    EXPECT_EQ(tasks(), (std::vector<std::string>{kStage1}));
    // The filter narrows the scene count but not the number of dialogues, which still covers the
    // whole episode. Stage 1 works on the whole episode too, so it runs even when no scene is
    // left.
    EXPECT_NE(o.out.find("[layer1.6/native] unresolved: 3 dialogues in 0 scenes\n"), std::string::npos) << o.out;

    sim.clear_requests();
    const auto one = stage(BackfillNativeArgs{.scenes = "B", .no_apply = true});
    ASSERT_TRUE(one.result);
    EXPECT_EQ(tasks(), (std::vector<std::string>{kStage1, kStage2}));
}

TEST_F(Backfill, Stage1MessageCutAtTwiceTheBudget) {
    put_episode(default_episode());
    auto inputs = pipeline::load_backfill_inputs(work);
    ASSERT_TRUE(inputs);
    const std::string message = pipeline::build_stage1_prompt(*inputs, pipeline::build_initial_roster(*inputs));
    const std::size_t n = core::char_count(message);
    // Budget n/2 leaves room for the whole message; the largest budget below it cuts.
    const std::uint64_t whole_budget = (n + 1) / 2;
    const std::uint64_t cut_budget = whole_budget - 1;
    for (const std::uint64_t budget : {whole_budget, cut_budget}) {
        SCOPED_TRACE(budget);
        env.set("PELLIX_BACKFILL_STAGE1_MAX_TOKENS", std::to_string(budget));
        sim.clear_requests();
        // No scene is called `none`, so Stage 2 makes no calls and the one request left is the
        // Stage 1 message under test.
        const auto o = stage(BackfillNativeArgs{.scenes = "none", .no_apply = true});
        ASSERT_TRUE(o.result) << o.result.error().display();
        const auto requests = sim.requests(Route::Chat);
        ASSERT_EQ(requests.size(), 1u);
        const std::string sent = requests[0].json().value("user", "");
        if (budget == whole_budget)
            EXPECT_EQ(sent, message);
        else
            EXPECT_EQ(sent, core::truncate_chars(message, 2 * budget) + "\n...(已截断)");
    }
}

TEST_F(Backfill, UnknownProviderStopsBeforeAnyRequest) {
    put_episode(default_episode());
    env.set("PELLIX_BACKFILL_PROVIDER", "acme-llm");
    const auto o = stage();
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().display().find("acme-llm"), std::string::npos) << o.result.error().display();
    // The provider name is checked before any model call or file write, so a typo costs no tokens
    // and leaves no map behind.
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_FALSE(fs::exists(work / "structured_data/character_map.json"));
}

TEST_F(Backfill, NoSignedInUserEndsThePasses) {
    put_episode(default_episode());
    // Without the user token the whole stage fails, unlike a single Stage 2 call that fails, which
    // is only reported. The error has to name the variable so that the user knows what to set.
    env.unset("VELMORA_USER_TOKEN");
    const auto o = stage();
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().display().find("VELMORA_USER_TOKEN"), std::string::npos) << o.result.error().display();
}

TEST_F(Backfill, NothingUnresolvedMakesNoCall) {
    // Each line already has a named speaker, so neither pass has anything to ask. No usage file
    // appears because there are no records, but the character map is still written, with zero
    // tokens.
    put_episode({shot(1, "A", {line("林晚", "你好", 0, 1)}), shot(2, "B", {line("陆总", "坐吧", 1, 2)})});
    const auto o = stage(BackfillNativeArgs{.no_apply = true});
    ASSERT_TRUE(o.result) << o.result.error().display();
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_FALSE(fs::exists(work / "usage.backfill-native.json"));
    EXPECT_EQ(character_map()["stats"]["token_usage"]["input_tokens"], 0);
}

TEST_F(Backfill, ApplyCharacterMapCommand) {
    put_episode(default_episode());
    env.set("PELLIX_BACKFILL_NARRATION_THRESHOLD", "0.1");
    // Creates the map that the command applies later, while the rows stay as the resolver wrote
    // them.
    ASSERT_TRUE(stage(BackfillNativeArgs{.no_apply = true}).result);
    const std::string rows = read_file(work / "dialogue_resolved.json");
    const auto run = [&](ApplyCharacterMapArgs args) {
        args.work_dir = work;
        return backfill_captured([&] { return cli::run_apply_character_map(args); });
    };

    // The runs build on each other: the dry run must leave the rows alone, the next one changes
    // them without a backup, and the third makes the first backup. Changing their order would
    // break the checks on the backup folder.
    auto [dry, dry_out, dry_err] = run({.dry_run = true});
    ASSERT_TRUE(dry) << dry.error().display();
    EXPECT_EQ(dry_out, "dry-run: character map validated; no files written\n");
    EXPECT_EQ(read_file(work / "dialogue_resolved.json"), rows);

    auto [plain, plain_out, plain_err] = run({.no_backup = true});
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain_out, "character map applied: " + (work / "character_backfill_report.json").string() +
                             "\ndialogue_resolved updated: " + (work / "dialogue_resolved.json").string() + "\n");
    EXPECT_FALSE(fs::exists(work / "dialogue_resolved_backups"));
    EXPECT_NE(read_file(work / "dialogue_resolved.json"), rows);

    // This applies the same map to rows that already carry it, so applying it a second time must
    // succeed.
    auto [backed, backed_out, backed_err] = run({});
    ASSERT_TRUE(backed) << backed.error().display();
    EXPECT_FALSE(fs::is_empty(work / "dialogue_resolved_backups"));

    auto [missing, missing_out, missing_err] = run({.character_map = work / "nope.json"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("nope.json"), std::string::npos);
}

TEST_F(Backfill, RestoreSpeakersCommand) {
    put_episode(default_episode());
    const std::string rows = read_file(work / "dialogue_resolved.json");
    const auto restore = [&](std::optional<fs::path> backup) {
        return backfill_captured([&] { return cli::run_restore_speakers(cli::RestoreSpeakersArgs{work, backup}); });
    };
    // The folder exists but is empty, so the error comes from finding no backup in it, not from a
    // missing folder.
    fs::create_directories(work / "dialogue_resolved_backups");
    auto [none, none_out, none_err] = restore(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().display().find("no dialogue_resolved backup found"), std::string::npos);

    // A backup named by the caller may lie outside the work folder, and its content is copied over
    // as it is.
    write_file(dir / "elsewhere.json", "[]");
    auto [given, given_out, given_err] = restore(dir / "elsewhere.json");
    ASSERT_TRUE(given) << given.error().display();
    EXPECT_EQ(given_out, "dialogue_resolved restored from: " + (dir / "elsewhere.json").string() + "\n");
    EXPECT_EQ(read_file(work / "dialogue_resolved.json"), "[]");

    // Without --backup the newest numbered backup is taken.
    const fs::path numbered = work / "dialogue_resolved_backups/dialogue_resolved_9999999999.json";
    write_file(numbered, rows);
    auto [newest, newest_out, newest_err] = restore(std::nullopt);
    ASSERT_TRUE(newest) << newest.error().display();
    EXPECT_EQ(newest_out, "dialogue_resolved restored from: " + numbered.string() + "\n");
    EXPECT_EQ(read_file(work / "dialogue_resolved.json"), rows);
}

TEST_F(Backfill, CommandsThroughTheEngine) {
    put_episode(default_episode());
    env.set("PELLIX_BACKFILL_NARRATION_THRESHOLD", "0.1");
    // Both command names lead to the same stage and print the same tag. `--no-apply` leaves the
    // rows unchanged for the second round.
    for (const char* command : {"backfill-speakers", "backfill-native"}) {
        const auto result = run({command, work.string(), "--no-apply"});
        EXPECT_EQ(result.code, 0) << command << result.err;
        EXPECT_NE(result.out.find("[layer1.6/native] --no-apply: dialogue_resolved.json not modified"),
                  std::string::npos)
            << result.out;
    }
    // Without the rows the stage fails, which the command line has to turn into exit code 1, an
    // `error: ` line on stderr and nothing on stdout.
    fs::remove(work / "dialogue_resolved.json");
    const auto failed = run({"backfill-speakers", work.string()});
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("error: "), std::string::npos);
}
