// A script made from a plan by the offline provider goes through parsing and a stored edit set.
#include <gtest/gtest.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/llm/fake_provider.hpp"
#include "velmora/pipeline/refine/edits.hpp"
#include "velmora/pipeline/refine/payloads.hpp"
#include "velmora/pipeline/refine/script_markdown.hpp"
#include "velmora/pipeline/script/payload.hpp"
#include "velmora/pipeline/script/plan.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::pipeline;
using core::Json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

TEST(ScriptRoundTrip, FakeScriptParsesAndTakesStoredEdits) {
    // The change log prints the time, so it has to be fixed for the exact comparison below.
    core::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
    TempDir work;
    // The script name is derived from this directory name: demo_output gives demo+拉片.md.
    const auto dir = work / "demo_output";
    write_file(dir / "shot_annotations.json", R"([
      {"shot_id":"shot_0001","scene_id":"1","scene_location":"客厅","on_screen_text":"城南集团",
       "dialogue":[{"speaker":"小米","text":"你好"},{"speaker":"[待确认]","text":"谁在那"}]},
      {"shot_id":"shot_0002","scene_id":"1","scene_location":"客厅","dialogue":[{"speaker":"周明","text":"是我"}]},
      {"shot_id":"shot_0003","scene_id":"2","scene_location":"门口","dialogue":[{"speaker":"周明","text":"走吧"}]}
    ])");
    write_file(dir / "structured_data" / "shots.json", R"([{"id":"shot_0001","start":0,"end":2}])");

    const auto plan = load_script_plan(dir, ScriptPlanOptions{2, 120});
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_EQ(plan->chunks.size(), 2u);

    std::string script;
    // Running number of the first item in a chunk, counting from 1. It moves on by the chunk's
    // size only after the payload is built, so each chunk starts right behind the one before.
    std::uint32_t start = 1;
    for (const auto& chunk : plan->chunks) {
        const Json payload =
            build_script_payload(chunk, &plan->scene_state_by_id, 1, start, plan->known_speakers, true);
        start += static_cast<std::uint32_t>(chunk.size());
        llm::ChatCall call;
        call.model = "fake";
        call.task = "generate-script-ost";
        call.messages = {{"system", "你是编剧。"}, {"user", build_script_user_message(payload, std::nullopt)}};
        ASSERT_TRUE(llm::fake_payload(call));
        if (!script.empty()) script += "\n";
        // The reply is wrapped in a code fence to show that cleaning removes it. Chunks come back
        // without a final line end, which is why the loop puts one between them.
        script += clean_script_chunk("```\n" + llm::fake_chat_response(call).content + "\n```\n");
    }
    const auto script_path = dir / default_script_filename(dir);
    write_file(script_path, script + "\n");
    // The offline provider gives every line to 角色A, even the one annotated as [待确认], so nothing is
    // unresolved here and the edits below address lines by number.
    EXPECT_EQ(script,
              "场1-1 测试场景 日\n△角色A在测试场景中。\n【字幕：城南集团】\n角色A：你好\n角色A：谁在那\n角色A：是我\n"
              "场1-2 测试场景 日\n△角色A在测试场景中。\n角色A：走吧");

    const auto found = find_script_markdown(dir, std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->filename(), "demo+拉片.md");
    const auto parsed = load_refine_script(*found);
    ASSERT_TRUE(parsed);
    // Of the nine lines, the two headings, two action lines and the caption are not dialogue.
    EXPECT_EQ(parsed->dialogue_lines.size(), 4u);
    EXPECT_EQ(parsed->scene_headings.size(), 2u);
    EXPECT_EQ(build_roster_payload(*parsed, std::nullopt)["speaker_distribution"],
              Json::parse(R"([{"count":4,"speaker":"角色A"}])"));

    write_file(dir / "edits.json", R"({
      "corrections":[{"line_idx":4,"corrected_speaker":"小米","confidence":"high","evidence":"称呼"}],
      "insertions":[["shot_0003","等等","小米",7,"补"]],
      "suspected_errors":[[5,"角色A","周明","口吻"]],
      "keep_as_system":["2"]
    })");
    const auto stored = core::read_json_checked(dir / "edits.json");
    ASSERT_TRUE(stored);
    const auto edits = parse_refine_edits(*stored);
    ASSERT_TRUE(edits) << edits.error().display();
    const auto written = write_refined_script(*found, *edits, std::nullopt);
    ASSERT_TRUE(written) << written.error().display();

    EXPECT_EQ(read_file(script_path),
              "场1-1 测试场景 日\n△角色A在测试场景中。\n【字幕：城南集团】\n角色A：你好\n小米：谁在那\n角色A：是我\n"
              "场1-2 测试场景 日\n△角色A在测试场景中。\n小米：等等\n角色A：走吧");
    EXPECT_EQ(written->change_log, dir / "demo+拉片_精校变更记录.md");
    // The inserted line is logged at its new place, L0008, not at the 7 it was asked to follow.
    // The suspected error appears in a section of its own.
    EXPECT_EQ(read_file(written->change_log),
              "# 剧本 Speaker 精校变更记录\n\n处理时间：1700000000\n校正条目：1\n保留为系统：1\n附录归位：1\n疑似标错：1\n\n"
              "- L0002 `系统` → **保留为系统**（真实系统广播/界面提示）\n"
              "- L0004 `角色A：谁在那` → **小米** [high] 称呼\n"
              "\n## 附录归位\n"
              "- [shot_0003] → L0008 **小米**：等等 | 补\n"
              "\n## ⚠️ 疑似标注错误（未自动修改，需人工确认）\n"
              "- L5: `角色A` → 应改为 `周明` | 口吻");
    core::set_clock({});
}
