/*
 * Checks how run history records and the task in progress are turned into the task summaries shown
 * on the page. list_task_history converts records already in memory, which lets the field and
 * folder rules be tested without a history file. list_user_tasks and get_user_task read the file
 * and take the running task into account, and the tests cover their shared limit of 500 and their
 * failure states. One test writes the history through the engine's and the desktop's own recorders
 * instead of by hand, and the last fixes the JSON form of the replies.
 */
#include "velmora/desktop/tasks/task_list.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tasks/tasks_fixture.hpp"
#include "velmora/runtime/run_history.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using test::FixedClock;
using test::kStart;
using test::TaskFolders;
using testsupport::read_file;
using testsupport::write_file;

const ActiveTask kRunning{"session-7-1", "ep1.mp4", "理解画面", 44};

Json plain_record(const std::string& id, const std::string& status) {
    return {{"run_id", id}, {"status", status}, {"video_name", id + ".mp4"}, {"output_dir", "/w/" + id},
            {"finished_at", "2026-01-01T00:00:00+08:00"}, {"error", "boom"}};
}

TEST(TaskIdRule, Table) {
    // Padding is trimmed first; what remains must be 1 to 128 ASCII letters, digits, underscores
    // or hyphens. The 128 and 129 character ids sit on either side of the limit.
    for (const std::string& ok : std::vector<std::string>{"a", " r-1_Z ", std::string(128, 'x'), "session-12-3"}) EXPECT_TRUE(is_valid_task_id(ok));
    for (const std::string& bad : std::vector<std::string>{"", "  ", "a/b", "a b", "ü", "a.b", std::string(129, 'x')})
        EXPECT_FALSE(is_valid_task_id(bad)) << bad;
}

TEST(ListUserTasks, RunningTaskFirstThenTheFirst500) {
    TaskFolders f;
    Json runs = Json::array();
    for (int i = 0; i < 600; ++i) runs.push_back(plain_record(fmt::format("r{}", i), i % 2 ? "failed" : "success"));
    // The record at index 3 takes the running task's id and must not appear a second time, which
    // is why r2 is followed directly by r4 below.
    runs[3]["run_id"] = kRunning.task_id;
    ASSERT_TRUE(core::atomic_write_json(f.history, runs));

    const auto reply = list_user_tasks(kRunning, f.history);
    ASSERT_EQ(reply.state, TaskQueryState::Success);
    ASSERT_EQ(reply.tasks.size(), 500u);  // 1 running + 499: the record of the running id is left out
    EXPECT_EQ(reply.tasks[0], running_task_summary(kRunning));
    EXPECT_EQ(reply.tasks[1].task_id, "r0");
    EXPECT_EQ(reply.tasks[3].task_id, "r2");
    EXPECT_EQ(reply.tasks[4].task_id, "r4");
    EXPECT_EQ(reply.tasks.back().task_id, "r499");

    // r549 is in the history but past the cut, so looking it up gives NotFound just as the list
    // omits it.
    EXPECT_EQ(get_user_task("r499", kRunning, f.history).state, TaskQueryState::Success);
    EXPECT_EQ(get_user_task("r549", kRunning, f.history).state, TaskQueryState::NotFound);
    // With nothing running, no slot is reserved and no record is left out: the limit is filled
    // from the history alone.
    EXPECT_EQ(list_user_tasks(std::nullopt, f.history).tasks.size(), 500u);
}

TEST(ListUserTasks, HistoryStates) {
    TaskFolders f;
    auto reply = list_user_tasks(std::nullopt, f.history);
    EXPECT_EQ(reply.state, TaskQueryState::Success);
    EXPECT_TRUE(reply.tasks.empty());

    // An array cut off in the middle. Unlike a missing history, which is an empty Success, it
    // makes the whole reply Failed, and even the running task is not listed.
    write_file(f.history, "[{\"run_id\": \"a\"");
    reply = list_user_tasks(kRunning, f.history);
    EXPECT_EQ(reply.state, TaskQueryState::Failed);
    EXPECT_TRUE(reply.tasks.empty());
    // Looking up the running task fails here too, although its data is at hand.
    // get_task_script_view differs: it still answers for the running task when the history is
    // broken.
    const auto task = get_user_task(kRunning.task_id, kRunning, f.history);
    EXPECT_EQ(task.state, TaskQueryState::Failed);
    EXPECT_FALSE(task.task);
    // The id rule answers before the history is read.
    for (const std::string& bad : std::vector<std::string>{"a/b", std::string(129, 'a')})
        EXPECT_EQ(get_user_task(bad, kRunning, f.history).state, TaskQueryState::NotFound) << bad;
}

TEST(ListTaskHistory, SkipsAndFields) {
    // The records are filled by position: id and status come first, the video path is fourth, then
    // the output folder and finish time, and the error text is last.
    std::vector<RunRecord> records(9);
    records[0] = {" r1 ", " success ", "", "C:\\videos\\ep1.mp4", "relative/x", " 2026-01-02 ", 1.0, std::nullopt};
    records[1] = {"r2", "Success", "", "", "", "", std::nullopt, std::nullopt};
    records[2] = {"r3", "", "", "", "", "", std::nullopt, std::nullopt};
    records[3] = {"r 4", "failed", "", "", "", "", std::nullopt, std::nullopt};
    records[4] = {"r5", "failed", "", "videos/", "", "", std::nullopt, " "};
    records[5] = {"r6", "failed", "", std::string(256, 'n'), "", "", std::nullopt, "Insufficient credits"};
    records[6] = {"r7", "failed", "", std::string(255, 'n'), "/w/x", "", std::nullopt, "boom"};
    records[7] = {"r8", "success", "", " ep8.mkv ", "", "", std::nullopt, "ignored"};
    records[8] = {"r9/x", "success", "", "", "", "", std::nullopt, std::nullopt};

    const auto tasks = list_task_history(records);
    // r1, r5, r6, r7 and r8 remain. Status is trimmed but compared with its case, so "Success" and
    // an empty status drop out; "r 4" and "r9/x" fail the id rule.
    ASSERT_EQ(tasks.size(), 5u);
    // The file name is taken after the last backslash as well as the last slash, and the relative
    // output folder is reported as null.
    EXPECT_EQ(to_json(tasks[0]).dump(),
              R"({"taskId":"r1","inputFilename":"ep1.mp4","status":"success","finishedAt":"2026-01-02",)"
              R"("outputDirectory":null,"errorSummary":null,"currentStage":null,"progressPercent":null})");
    EXPECT_EQ(tasks[1].task_id, "r5");
    // "videos/" ends in a separator and leaves no name; the blank error leaves no summary.
    EXPECT_FALSE(tasks[1].input_filename);
    EXPECT_FALSE(tasks[1].error_summary);
    // A name of 256 characters is dropped whole, not shortened, while the 255 of r7 pass.
    EXPECT_FALSE(tasks[2].input_filename);
    EXPECT_EQ(tasks[2].error_summary, "积分不足，请充值后重试");
    EXPECT_EQ(tasks[3].input_filename, std::string(255, 'n'));
    EXPECT_EQ(tasks[3].error_summary, "这一次没跑完，中途停下了。");
    // r7 failed, so its folder is withheld although it is set.
    EXPECT_FALSE(tasks[3].output_directory);
    EXPECT_EQ(tasks[4].input_filename, "ep8.mkv");
    // The error text of a successful run is not shown.
    EXPECT_FALSE(tasks[4].error_summary);
    EXPECT_FALSE(tasks[4].output_directory);
}

TEST(ListTaskHistory, ProductFolderFromTheDeliveryIndex) {
    TaskFolders f;
    const auto work = f.work("run1");
    const fs::path work_root = f.root / ".velmora-work";
    const fs::path delivered = f.root / "clip_output";  // never created: existence is not tested
    std::string slashes = work.string();
    // The index will hold the run folder with backslashes and two trailing separators, while the
    // record uses the native form; the two must still match.
    std::replace(slashes.begin(), slashes.end(), '/', '\\');

    struct Case {
        const char* name;
        std::optional<std::string> index;  // none: no index.json
        std::string output_dir;
        std::optional<std::string> expected;
    };
    const std::string entry = fmt::format(R"("work_dir": {}, "delivery_dir": {})", Json(slashes + "\\\\").dump(),
                                          Json(" " + delivered.string() + " ").dump());
    // Inside a work root the folder comes from the index or is left empty, so the internal run
    // folder is not shown in its place. One entry of the wrong type spoils the index even for
    // run1, whose own entry matches. Outside a work root the absolute output folder is returned as
    // it is.
    const Case cases[] = {
        {"matching entry, other separators", fmt::format(R"({{"schema_version": 1, "runs": {{"run1": {{{}}}}}}})", entry),
         work.string(), delivered.string()},
        {"no matching entry",
         R"({"runs": {"x": {"work_dir": "/elsewhere", "delivery_dir": "/d"}}})", work.string(), std::nullopt},
        {"no runs key", R"({"schema_version": 1})", work.string(), std::nullopt},
        {"runs null", R"({"runs": null})", work.string(), std::nullopt},
        {"repeated key", fmt::format(R"({{"runs": {{"run1": {{{}}}}}, "runs": {{}}}})", entry), work.string(),
         std::nullopt},
        {"wrong type in an entry", fmt::format(R"({{"runs": {{"run1": {{{}}}, "b": {{"work_dir": 1}}}}}})", entry),
         work.string(), std::nullopt},
        {"relative delivery", fmt::format(R"({{"runs": {{"run1": {{"work_dir": {}, "delivery_dir": "x"}}}}}})",
                                          Json(work.string()).dump()),
         work.string(), std::nullopt},
        {"no index", std::nullopt, work.string(), std::nullopt},
        {"no work root above", std::nullopt, (f.tmp / "plain" / "run").string(), (f.tmp / "plain" / "run").string()},
        {"relative run folder", std::nullopt, "out/.velmora-work/runs/run1/clip_output", std::nullopt},
    };
    for (const auto& c : cases) {
        // Cases share one work root, so without this the "no index" case would read the index left
        // by the case before it.
        fs::remove(work_root / "index.json");
        if (c.index) write_file(work_root / "index.json", *c.index);
        RunRecord r{"run1", "success", "", "clip.mp4", c.output_dir, "", std::nullopt, std::nullopt};
        const auto tasks = list_task_history({r});
        ASSERT_EQ(tasks.size(), 1u) << c.name;
        EXPECT_EQ(tasks[0].output_directory, c.expected) << c.name;
    }
}

TEST(ListUserTasks, EngineAndDesktopRecords) {
    TaskFolders f;
    FixedClock clock(kStart);
    const auto ok = f.work("ok1");
    ASSERT_TRUE(runtime::record_successful_run(ok, f.video, f.history));
    // No id is passed in: the run's output names the work folder after kWorkDirLinePrefix, and the
    // expected id bad1 is the name of the folder above clip_output.
    const FinishedRun run{f.video, f.root, kStart, 1, std::nullopt,
                          std::string(kWorkDirLinePrefix) + f.work("bad1").string(), std::nullopt};
    ASSERT_TRUE(record_finished_run(f.history, run));

    const auto reply = list_user_tasks(std::nullopt, f.history);
    ASSERT_EQ(reply.tasks.size(), 2u);
    // bad1 was recorded second but is listed first, so the newest record leads.
    EXPECT_EQ(reply.tasks[0].task_id, "bad1");
    EXPECT_EQ(reply.tasks[0].status, "failed");
    EXPECT_FALSE(reply.tasks[0].finished_at) << "the desktop's own record has no finish time";
    EXPECT_EQ(reply.tasks[0].input_filename, "clip.mp4");
    EXPECT_EQ(reply.tasks[0].error_summary, "这一次没跑完，中途停下了。");
    EXPECT_EQ(reply.tasks[1].status, "success");
    EXPECT_TRUE(reply.tasks[1].finished_at);
    EXPECT_FALSE(reply.tasks[1].output_directory) << "inside a work root without an index";

    // U+3000 is the ideographic space; trimming must cover it as well as the ASCII one.
    const auto found = get_user_task(" bad1\u3000", std::nullopt, f.history);
    EXPECT_EQ(found.state, TaskQueryState::Success);
    EXPECT_EQ(found.task->task_id, "bad1");
}

TEST(TaskReplies, PageForm) {
    const TaskListReply list{TaskQueryState::Success, {running_task_summary(kRunning)}};
    EXPECT_EQ(to_json(list).dump(),
              R"({"state":"success","tasks":[{"taskId":"session-7-1","inputFilename":"ep1.mp4","status":"processing",)"
              R"("finishedAt":null,"outputDirectory":null,"errorSummary":null,"currentStage":"理解画面",)"
              R"("progressPercent":44}]})");
    EXPECT_EQ(to_json(TaskReply{TaskQueryState::NotFound, std::nullopt}).dump(), R"({"state":"notFound","task":null})");
    EXPECT_EQ(to_json(TaskListReply{TaskQueryState::Failed, {}}).dump(), R"({"state":"failed","tasks":[]})");
}

}  // namespace
}  // namespace velmora::desktop
