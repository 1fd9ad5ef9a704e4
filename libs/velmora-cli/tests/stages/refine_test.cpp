// Layer 3 refine, the layer-2.6 residual review, applying edits files, and the thin speaker and
// scene commands.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/captured_output.hpp"
#include "common/engine_fixture.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/stages/refine.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

using namespace velmora;
using namespace velmora::cli;
using namespace velmora::cli::testing;
using core::Json;
using testsupport::GatewaySim;
using testsupport::Reply;
using testsupport::Route;

namespace {

// Three scenes; the first and third have a placeholder speaker.
const std::string kScript =
    "场1-1 客厅 日\n△甲走进来。\n[待确认]：你好啊\n甲：我很好\n"
    "场1-2 厨房 日\n甲：做饭了\n乙：来了\n"
    "场1-3 院子 夜\n[待确认]：出去走走\n";
// Added to kScript, this gives the script one appendix entry, which is what brings in the
// refine-appendix pass. A script without it skips that pass.
const std::string kAppendix = "\n## ⚠️ 未匹配台词\n- [shot_0005] 漏掉的一句\n";
// Has neither a placeholder speaker nor an appendix, so refinement finds nothing to ask the model.
const std::string kResolved = "场1-1 客厅 日\n甲：你好啊\n乙：我很好\n";

// Lists the regular files directly in a folder. With the error code, a folder that doesn't exist
// gives an empty list and no exception. Directory order is unspecified, hence the sort.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Fixture for the refine and speaker commands. It doesn't write a script; a test that needs one
// puts it at `script` before running a command.
class RefineStage : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_gateway(sim));
        // Clears the window, model and hold settings so that a test starts from the defaults. One
        // that needs single-scene windows sets them itself afterwards.
        env.set("PELLIX_REFINE_PROVIDER", "fake")
            .unset("PELLIX_RESIDUAL_PROVIDER")
            .unset("PELLIX_REFINE_MODEL")
            .unset("PELLIX_RESIDUAL_MODEL")
            .unset("PELLIX_REFINE_SEGMENT_MAX_SCENES")
            .unset("PELLIX_REFINE_SEGMENT_OVERLAP")
            .unset("VELMORA_CREDIT_HOLD_ID");
        fs::create_directories(work);
    }

    // Without an output path the script is rewritten in place. With one, the result goes there and
    // the source isn't touched.
    Outcome refine(std::optional<fs::path> output = std::nullopt) {
        return capture([&] { return run_refine_native(RefineNativeArgs{work, std::nullopt, output}); });
    }
    // Gives the task names in request order, which is how the tests check which passes ran. A
    // request without a task adds an empty string, so it still shows up in the comparison.
    std::vector<std::string> tasks() const {
        std::vector<std::string> out;
        for (const auto& r : sim.requests(Route::Chat)) out.push_back(r.json().value("task", ""));
        return out;
    }

    GatewaySim sim;
    fs::path work = dir / "demo_output";
    // Built from `work`, and members are initialised in declaration order, so it has to stay below
    // it.
    fs::path script = work / "demo+拉片.md";
};

}  // namespace

// The estimate is the system text and the user text, each in characters over three rounded up,
// plus the output limit. Four characters such as 台词台词 round up to 2, not down to 1.
TEST(RefineChat, FixedSystemTextEstimateAndPolicyInputs) {
    const auto request = refine_chat_request("m", "f", 4096, "abc", "refine-roster");
    ASSERT_EQ(request.messages.size(), 2u);
    EXPECT_EQ(request.messages[0].role, "system");
    EXPECT_EQ(request.messages[0].content,
              "You are Velmora's JSON validation assistant. Preserve source dialogue text exactly and return only "
              "valid JSON.");
    EXPECT_EQ(request.messages[1].content, "abc");
    EXPECT_EQ(request.task, "refine-roster");
    EXPECT_EQ(request.fallback_model, "f");
    // 111 characters of system text → 37, plus the limit, plus 1 for three characters.
    EXPECT_EQ(request.estimated_tokens, 37u + 4096u + 1u);
    EXPECT_EQ(refine_chat_request("m", "m", 10, "台词台词", "t").estimated_tokens, 37u + 10u + 2u);
}

TEST_F(RefineStage, NothingUnresolvedNeedsNoModelNoTokenAndKeepsTheTextItRead) {
    // None of these settings would allow a model call. The run still succeeds because the
    // provider, token and address aren't needed once nothing is unresolved.
    env.unset("VELMORA_USER_TOKEN").unset("VELMORA_PROXY_URL").set("PELLIX_REFINE_PROVIDER", "nonsense");
    write_file(script, kResolved);
    const Outcome o = refine();
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_TRUE(o.out.starts_with("[layer3/native] unresolved: 0, appendix: 0\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "[layer3/native] no LLM refine needed\nrefined script written: " + script.string() +
                                    "\nrefine changelog written: " + (work / "demo+拉片_精校变更记录.md").string() +
                                    "\n"))
        << o.out;
    EXPECT_TRUE(fs::exists(work / "demo+拉片_精校变更记录.md"));
    EXPECT_FALSE(fs::exists(work / "structured_data" / "layer3_roster.json"));
    EXPECT_FALSE(fs::exists(work / "usage.refine-native.json"));
    const auto copies = files_in(work / "script_candidates");
    ASSERT_EQ(copies.size(), 1u);
    // Just the end of the name is checked; the part before it is left open.
    EXPECT_TRUE(copies[0].filename().string().ends_with("_demo+拉片_pre-refine.md")) << copies[0];
    // The copy must hold the text as it was read, since the script itself is written again even
    // when no model was used.
    EXPECT_EQ(read_file(copies[0]), kResolved);
    EXPECT_EQ(sim.requests().size(), 0u);
}

TEST_F(RefineStage, PassesRunInOrderSkippingSilentWindowsAndBadReplies) {
    // One scene per window without overlap splits the script into three windows. Scene 2 has no
    // placeholder speaker, so its window is skipped without a request, which leaves two speaker
    // requests for three windows.
    env.set("PELLIX_REFINE_SEGMENT_MAX_SCENES", "1").set("PELLIX_REFINE_SEGMENT_OVERLAP", "0");
    write_file(script, kScript + kAppendix);
    sim.queue(Route::Chat, Reply::chat(R"({"characters": [{"name": "甲"}]})"));
    // Spent on window 1, after the roster request has used the first reply. The run carries on
    // past the bad answer, and window 3 and the appendix get the simulator's own replies.
    sim.queue(Route::Chat, Reply::chat("no json at all"));
    const Outcome o = refine();
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_EQ(tasks(), (std::vector<std::string>{"refine-roster", "refine-speaker-segment", "refine-speaker-segment",
                                                 "refine-appendix"}));
    // The system text that refine_chat_request builds is used for the estimate but isn't sent; the
    // gateway gets the task name and the user text.
    for (const auto& r : sim.requests(Route::Chat)) {
        EXPECT_FALSE(contains(r.body, "JSON validation assistant")) << "only the user turn goes to the gateway";
        EXPECT_FALSE(r.json().contains("messages"));
    }
    EXPECT_TRUE(contains(o.out, "[layer3/native] unresolved: 2, appendix: 1\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "[layer3/native] roster written: " +
                                    (work / "structured_data" / "layer3_roster.json").string() + "\n"));
    // Compared as a whole, so a second warning would fail the test too. Windows are numbered by
    // their place in the script, which is why the last one reports 3/3 although just two were
    // sent.
    EXPECT_EQ(o.err, "[layer3/native] segment 1 parse failed: failed to find JSON object or array in LLM output\n");
    EXPECT_FALSE(contains(o.out, "segment 1/3"));
    EXPECT_FALSE(contains(o.out, "segment 2"));
    EXPECT_TRUE(contains(o.out, "[layer3/native] segment 3/3 corrections: 0\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "[layer3/native] appendix insertions: 0\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "[layer3/native] applied corrections: 0, insertions: 0, keep_as_system: 0\n"));
    EXPECT_TRUE(o.out.ends_with("refine changelog written: " + (work / "demo+拉片_精校变更记录.md").string() + "\n"))
        << o.out;
    EXPECT_EQ(core::read_json_checked(work / "structured_data" / "layer3_roster.json").value(),
              Json::parse(R"({"characters": [{"name": "甲"}]})"));
    EXPECT_TRUE(fs::exists(work / "usage.refine-native.json"));
    const auto copies = files_in(work / "script_candidates");
    ASSERT_EQ(copies.size(), 1u);
    // The copy is taken before editing and includes the appendix, so the full source can be
    // recovered from it.
    EXPECT_EQ(read_file(copies[0]), kScript + kAppendix);
}

// The copy in script_candidates exists to protect a source that is about to be overwritten. Here
// the source stays as it is, so none is made, and the changelog takes its name and folder from the
// output file.
TEST_F(RefineStage, OutputElsewhereLeavesTheSourceAndMakesNoCopy) {
    write_file(script, kScript);
    const fs::path out = dir / "elsewhere" / "refined.md";
    fs::create_directories(out.parent_path());
    const Outcome o = refine(out);
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_EQ(read_file(script), kScript);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "refined_精校变更记录.md"));
    EXPECT_FALSE(fs::exists(work / "script_candidates"));
    // With the default window settings all three scenes fit in one window, so both placeholders go
    // out in a single speaker request. There is no appendix and no appendix request.
    EXPECT_EQ(tasks(), (std::vector<std::string>{"refine-roster", "refine-speaker-segment"}));
}

// Unlike the run with nothing unresolved, this script needs the model, so the provider name is
// looked up. The lookup fails before a request is sent or the script is changed.
TEST_F(RefineStage, UnknownProviderEndsBeforeAnyCall) {
    write_file(script, kScript);
    env.set("PELLIX_REFINE_PROVIDER", "mystery");
    const Outcome o = refine();
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().display(), "no throttle presets for provider \"mystery\"");
    EXPECT_EQ(sim.requests().size(), 0u);
    EXPECT_EQ(read_file(script), kScript);
}

// ---- residual review ----------------------------------------------------------------------------

TEST_F(RefineStage, DryRunListsTwentyPlaceholdersAndCountsTheRest) {
    std::string text = "场1-1 客厅 日\n";
    for (int n = 1; n <= 25; ++n) text += fmt::format("[待确认]：第{}句\n", n);
    write_file(script, text);
    // The first flag asks for a dry run, which prints the placeholders and sends nothing.
    const Outcome o = capture([&] { return run_refine_unresolved(RefineUnresolvedArgs{work, true, true, 0.6}); });
    ASSERT_TRUE(o.status) << o.status.error().display();
    std::string expected = "[layer2.6/native] final script unresolved speakers: 25\n";
    for (int n = 1; n <= 20; ++n) expected += fmt::format("  u_{:04} line {}: 第{}句\n", n, n + 1, n);
    expected += "  ... 5 more\n";
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(sim.requests().size(), 0u);
}

// The review works in two steps. The first asks the model and stores its answers as a map without
// touching the script; the second applies the stored map and writes a candidate file, again
// leaving the script alone.
TEST_F(RefineStage, ResidualReviewStoresTheMapThenAppliesIt) {
    write_file(script, "场1-1 客厅 日\n[待确认]：你好啊\n");
    sim.queue(Route::Chat,
              Reply::chat(R"([{"occurrence_id": "u_0001", "speaker": "甲", "confidence": 0.9, "text": "你好啊"}])"));
    Outcome o = capture([&] { return run_refine_unresolved(RefineUnresolvedArgs{work, false, true, 0.6}); });
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_EQ(tasks(), std::vector<std::string>{"refine-unresolved"});
    const fs::path map_path = work / "structured_data" / "unresolved_review_map.json";
    const Json map = core::read_json_checked(map_path).value();
    EXPECT_EQ(map["generated_by"], "velmora-native residual_speaker_review");
    EXPECT_EQ(map["schema_version"], "1.0");
    EXPECT_EQ(map["source_script"], "demo+拉片.md");
    EXPECT_EQ(map["total_unresolved_input"], 1);
    ASSERT_TRUE(map["mappings"].is_array());
    // Five members are checked above, and the size shows that the map holds no others.
    EXPECT_EQ(map.size(), 5u);
    EXPECT_TRUE(contains(o.out, "[layer2.6/native] review map: " + map_path.string() + "\n"));
    EXPECT_TRUE(fs::exists(work / "usage.refine-unresolved-native.json"));
    EXPECT_FALSE(fs::exists(work / "script_candidates"));

    o = capture([&] { return run_apply_unresolved_review(ApplyUnresolvedReviewArgs{work, 0.6}); });
    ASSERT_TRUE(o.status) << o.status.error().display();
    // The first step left this folder absent, so the single file found here comes from applying
    // the map.
    const auto candidates = files_in(work / "script_candidates");
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(o.out, "refined candidate written: " + candidates[0].string() + "\n");
    EXPECT_EQ(read_file(candidates[0]), "场1-1 客厅 日\n甲：你好啊\n");
    EXPECT_EQ(read_file(script), "场1-1 客厅 日\n[待确认]：你好啊\n");
}

TEST_F(RefineStage, ApplyingWithoutAStoredMapNamesIt) {
    write_file(script, kScript);
    const Outcome o = capture([&] { return run_apply_unresolved_review(ApplyUnresolvedReviewArgs{work, 0.6}); });
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(contains(o.status.error().display(), "unresolved_review_map.json")) << o.status.error().display();
}

// ---- refine-native-apply -----------------------------------------------------------------------

TEST_F(RefineStage, EditsFilesOfEveryShape) {
    write_file(script, kScript);
    const fs::path edits = dir / "edits.json";
    struct Case {
        const char* what;
        const char* doc;
        bool ok;
    };
    // A missing member counts as empty, but null does not and is rejected. A top-level array is
    // accepted without being read as corrections: its item has just a line_idx, and the same item
    // inside corrections fails for its absent fields.
    const Case cases[] = {
        {"keep_as_system only", R"({"keep_as_system": [1]})", true},
        {"array top level", R"([{"line_idx": 2}])", true},
        {"no corrections member", R"({"insertions": []})", true},
        {"null corrections", R"({"corrections": null})", false},
        {"a correction without its fields", R"({"corrections": [{"line_idx": 2}]})", false},
    };
    for (const auto& c : cases) {
        write_file(edits, c.doc);
        const Outcome o = capture([&] {
            return run_refine_native_apply(RefineNativeApplyArgs{work, std::nullopt, edits, std::nullopt});
        });
        EXPECT_EQ(static_cast<bool>(o.status), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(o.out, "refined script written: " + script.string() + "\nrefine changelog written: " +
                                 (work / "demo+拉片_精校变更记录.md").string() + "\n")
                << c.what;
        } else {
            // Content of the wrong shape is reported as a JSON error that carries the path of the
            // edits file, so the user can tell which input to mend.
            EXPECT_EQ(o.status.error().kind, core::ErrorKind::Json) << c.what;
            EXPECT_EQ(o.status.error().path, edits) << c.what;
        }
    }
    auto missing = read_refine_edits_file(dir / "absent.json");
    ASSERT_FALSE(missing);
    // An absent file is told apart from one with bad content by the error's kind.
    EXPECT_TRUE(missing.error().is_not_found());
    write_file(edits, R"({"keep_as_system": [3], "corrections": []})");
    auto read = read_refine_edits_file(edits);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->keep_as_system, std::vector<std::uint64_t>{3});
    EXPECT_TRUE(read->corrections.empty() && read->insertions.empty() && read->suspected_errors.empty());
}

// Covers the two readers used to gather input for refinement. For both, a missing file is a normal
// case with an empty result and not an error.
TEST(RefineInputs, TextHeadsAndCharacterTables) {
    testsupport::TempDir dir;
    EXPECT_EQ(read_text_head(dir / "none.json", 5).value(), "");
    write_file(dir / "map.json", "角色甲乙丙丁戊");
    // The limit counts characters and not bytes: three of these take nine bytes in UTF-8. A limit
    // beyond the end returns the whole text.
    EXPECT_EQ(read_text_head(dir / "map.json", 3).value(), "角色甲");
    EXPECT_EQ(read_text_head(dir / "map.json", 30).value(), "角色甲乙丙丁戊");

    EXPECT_FALSE(load_refine_characters(dir.path()).value().has_value());
    write_file(dir / "characters.json", R"({"characters": ["乙"]})");
    EXPECT_EQ(load_refine_characters(dir.path()).value().value(), Json::parse(R"({"characters": ["乙"]})"));
    // The table in structured_data comes before the one in the folder itself. When it is broken
    // the load fails and names it, and doesn't fall back to the good table below. The layer 1
    // loader differs here, as it turns unreadable text into an empty list.
    write_file(dir / "structured_data" / "characters.json", "[1,");
    auto broken = load_refine_characters(dir.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().path, dir / "structured_data" / "characters.json");
}

// ---- speaker and scene commands ----------------------------------------------------------------

TEST_F(RefineStage, SpeakerAndSceneCommandsPrintTheirLines) {
    const Json annotations = Json::parse(R"([
        {"shot_id": "shot_0001", "scene_id": "S01", "scene_location": "客厅", "characters": ["甲"],
         "dialogue": [{"dialogue_id": "d1", "speaker": "甲", "text": "你好"}]}])");
    write_file(work / "shot_annotations.json", core::to_json_pretty(annotations));
    Outcome o = capture([&] { return run_scene_state(WorkDirArgs{work}); });
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_EQ(o.out, "annotations updated: " + (work / "shot_annotations.json").string() +
                         "\nscene state written: " + (work / "structured_data" / "scene_state.json").string() + "\n");

    // Both handlers have the same signature, so one loop can call them, and comparing the pointer
    // picks the expected first word. They run on the annotations that the scene step above has
    // updated.
    for (auto handler : {&run_roster_carry, &run_sync_refined_speakers}) {
        o = capture([&] { return handler(WorkDirArgs{work}); });
        ASSERT_TRUE(o.status) << o.status.error().display();
        const std::string first = o.out.substr(0, o.out.find('\n'));
        EXPECT_TRUE(first.starts_with(handler == &run_roster_carry ? "roster carry: " : "speaker sync: ")) << o.out;
        EXPECT_TRUE(contains(o.out, "\nreport written: ")) << o.out;
        // Two line breaks in all: the summary line and the report line, and nothing else printed.
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2) << o.out;
    }

    o = capture([&] { return run_scene_state(WorkDirArgs{dir / "no_such_output"}); });
    EXPECT_FALSE(o.status);
}

// Without a named backup the command looks for one itself, finds none here and fails, leaving the
// current file as it was. A named backup may lie outside the work folder.
TEST_F(RefineStage, RestoreSpeakersCopiesABackupAndNeedsOne) {
    const fs::path current = work / "dialogue_resolved.json";
    write_file(current, R"([{"dialogue_id": "d1", "speaker_resolved": "乙"}])");
    Outcome o = capture([&] { return run_restore_speakers(RestoreSpeakersArgs{work, std::nullopt}); });
    ASSERT_FALSE(o.status);
    EXPECT_EQ(read_file(current), R"([{"dialogue_id": "d1", "speaker_resolved": "乙"}])");

    const fs::path backup = dir / "elsewhere.json";
    write_file(backup, R"([{"dialogue_id": "d1", "speaker_resolved": "甲"}])");
    o = capture([&] { return run_restore_speakers(RestoreSpeakersArgs{work, backup}); });
    ASSERT_TRUE(o.status) << o.status.error().display();
    EXPECT_EQ(o.out, "dialogue_resolved restored from: " + backup.string() + "\n");
    // Compared as parsed JSON, so the check doesn't depend on the spacing of the restored file.
    EXPECT_EQ(core::read_json_checked(current).value(), core::read_json_checked(backup).value());
}
