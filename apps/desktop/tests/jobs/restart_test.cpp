// Exit and restart with nothing lost: the task host (the desktop's task side without a window) is
// killed or told to exit and started again on the same data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "jobs/task_host_fixture.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/desktop/tasks/task_list.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::process_gone;
using testing::Reply;
using testing::Route;

// Every running process whose environment holds the launch's marker, read from /proc here.
std::set<pid_t> processes_carrying_launch(const std::string& launch_id) {
    // The environment is a run of NAME=value items separated by NUL bytes. Whole items are
    // compared, so a launch id that merely begins with this one doesn't match.
    const std::string entry = "VELMORA_LAUNCH_ID=" + launch_id;
    std::set<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // /proc also holds entries that aren't processes; only names made up of digits are pids.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (process_gone(pid)) continue;
        // A process can end between the listing and this read, or refuse it. The stream then
        // yields no items and the process is not counted.
        std::ifstream in(e.path() / "environ", std::ios::binary);
        for (std::string item; std::getline(in, item, '\0');)
            if (item == entry) found.insert(pid);
    }
    return found;
}

// Adds one shortcut to the shared host fixture for the tests that need an engine still at work
// when the desktop goes away.
class Restart : public testing::TaskHostTest {
protected:
    // Starts a task whose engine hangs, moves its job on, and returns the job id and the engine's pid.
    std::pair<std::string, pid_t> run_until_the_engine_hangs() {
        set_scenario("pid\nhang\n");
        const std::string id = start_until_queued();
        // A failure is returned as an empty id, or as the id with pid 0 if no progress came.
        // Callers must check both before they use the pid, since a pid of 0 or less has a special
        // meaning to kill().
        if (id.empty()) return {};
        sim.set_job_status(id, "starting");
        if (!wait_event("progress")) return {id, 0};
        return {id, engine_pid()};
    }
};

TEST_F(Restart, KilledWhileQueuedResumesTheSameJob) {
    const std::string id = start_until_queued();
    ASSERT_FALSE(id.empty());
    kill_host();

    // Nothing is sent to the new host: it has to find the job in the saved record by itself.
    launch();
    const auto again = wait_event("queued");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["jobId"], id);
    sim.set_job_status(id, "starting");
    EXPECT_TRUE(wait_event("completed"));
    // The gateway simulator outlives the host, so this counts the creates of both runs. A second
    // one would mean that the restart had made a new job.
    EXPECT_EQ(sim.requests(Route::VideoJobCreate).size(), 1u) << "no create with a new operation id";
    EXPECT_TRUE(eventually([&] { return !record(); }));
}

TEST_F(Restart, ExitWhileTheEngineRunsEndsItsGroupAndKeepsTheRecord) {
    const auto [id, engine] = run_until_the_engine_hangs();
    ASSERT_FALSE(id.empty());
    ASSERT_GT(engine, 0);
    send("exit");
    ASSERT_TRUE(wait_reply("exited"));
    EXPECT_TRUE(eventually([&] { return process_gone(engine); })) << "the engine's group is ended";
    // Waiting for the host to end first means that the record read below is what it left behind,
    // with no write still to come.
    host->wait();
    host.reset();
    ASSERT_TRUE(record()) << "the record stays for the next start";

    // The first engine hung for good, so the one started after the restart gets a scenario that
    // finishes.
    set_scenario("products\nexit 0\n");
    launch();
    EXPECT_TRUE(wait_event("completed"));
    const auto starts = sim.requests(Route::VideoJobStart);
    // An uninterrupted run sends two starts, as the second-desktop test counts, so a third shows
    // that the restarted host asked as well. All must carry one operation id, or the gateway could
    // take them for different starts.
    ASSERT_GE(starts.size(), 3u);
    for (const auto& s : starts) EXPECT_EQ(s.json()["business_operation_id"], starts[0].json()["business_operation_id"]);
    EXPECT_TRUE(eventually([&] { return !record(); }));
}

TEST_F(Restart, KilledBeforeTheCreateAnsweredCreatesAgainWithTheSameId) {
    // The gateway makes the job but is slow to say so: the desktop dies before it learns the id.
    sim.queue(Route::VideoJobCreate, Reply::usual().after(std::chrono::seconds(60)));
    launch();
    send(start_line());
    // The request's arrival is the signal to go on, since the delayed reply keeps the host from
    // reporting the job as queued.
    ASSERT_TRUE(eventually([&] { return !sim.requests(Route::VideoJobCreate).empty(); }));
    const auto saved = record();
    ASSERT_TRUE(saved) << "the record is saved before the create";
    // No job id yet: the business operation id is the only link to the job that the gateway has
    // already made.
    EXPECT_FALSE(saved->job_id);
    const std::string bo = saved->business_operation_id;
    kill_host();
    const auto made = sim.job_for_operation(bo);
    ASSERT_TRUE(made);

    launch();
    const auto queued = wait_event("queued");
    ASSERT_TRUE(queued);
    EXPECT_EQ((*queued)["jobId"], *made) << "the same job, not a second one";
    const auto creates = sim.requests(Route::VideoJobCreate);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[1].json()["business_operation_id"], bo);
    // The whole body must match, not just the id, so the restart has to rebuild the request from
    // the record without any difference.
    EXPECT_EQ(creates[1].body, creates[0].body);
    // The answer to the repeated create finally puts the job id in the record, which may happen
    // slightly after the queued event.
    ASSERT_TRUE(eventually([&] { return record() && record()->job_id == made; }));
    sim.set_job_status(*made, "starting");
    EXPECT_TRUE(wait_event("completed"));
    EXPECT_TRUE(eventually([&] { return !record(); }));
}

TEST_F(Restart, ACancelTheGatewayRefusedIsCarriedOutAtTheNextStart) {
    const std::string id = start_until_queued();
    ASSERT_FALSE(id.empty());
    // Both the command's cancel and the driver's repeat of it fail, every try (the first and its
    // three repeats); the driver then gives up.
    for (int i = 0; i < 8; ++i) sim.queue(Route::VideoJobCancel, Reply::text(500, "down"));
    send("cancel");
    ASSERT_TRUE(wait_reply("refused"));
    ASSERT_TRUE(wait_event("failed"));
    // Two senders with four tries each make 8, which uses up all the queued failures. The cancel
    // sent after the restart therefore gets the gateway's usual answer.
    ASSERT_EQ(sim.requests(Route::VideoJobCancel).size(), 8u);
    const auto marked = record();
    ASSERT_TRUE(marked) << "the record keeps the request";
    EXPECT_TRUE(marked->cancel_requested);
    kill_host();
    // The gateway never accepted a cancel, so only the mark in the record can make the next start
    // carry it out.
    ASSERT_EQ(sim.job(id).value()["status"], "queued");

    launch();
    EXPECT_TRUE(wait_event("cancelled"));
    EXPECT_EQ(count_of("queued"), 0u) << "cancelled at once, no queue wait";
    EXPECT_EQ(sim.job(id).value()["status"], "cancelled");
    const auto cancels = sim.requests(Route::VideoJobCancel);
    ASSERT_EQ(cancels.size(), 9u);
    // Index 8 is the ninth cancel, the first one from the restarted host. Its operation id is
    // built from the job id.
    EXPECT_EQ(cancels[8].json()["business_operation_id"], "cancel:" + id);
    EXPECT_TRUE(eventually([&] { return !record(); }));
    EXPECT_EQ(sim.requests(Route::VideoJobCreate).size(), 1u);
}

TEST_F(Restart, KilledWhileTheEngineRunsEndsTheLeftEngineAndStartsTheJobAgainWithTheSameKey) {
    const auto [id, engine] = run_until_the_engine_hangs();
    ASSERT_FALSE(id.empty());
    ASSERT_GT(engine, 0);
    // The engine's progress can be seen before its pid is in the record. Killing the host too
    // early would leave it nothing noted to find the engine by, a case that has its own test
    // below.
    ASSERT_TRUE(eventually([&] { return record() && record()->engine_pid; })) << "the engine is noted once it runs";
    kill_host();
    EXPECT_FALSE(process_gone(engine)) << "the engine outlives a crashed desktop";
    const auto kept = record();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->job_id, id);
    EXPECT_EQ(kept->engine_pid, static_cast<std::uint32_t>(engine));
    EXPECT_TRUE(kept->engine_start_ticks);
    EXPECT_EQ(sim.job(id).value()["status"], "running");

    // Otherwise engine_pid() could return the first engine's pid after the restart.
    fs::remove(dir / "out" / "engine.pid");
    const fs::path go = dir / "go";
    // The second engine waits until the `go` file appears, which gives the test time to look at
    // the record while it runs.
    set_scenario("pid\nwait " + go.string() + "\nproducts\nexit 0\n");
    launch();
    ASSERT_TRUE(wait_event("progress"));
    const pid_t second = engine_pid();
    ASSERT_GT(second, 0);
    // Checked once, without waiting: the new engine already reports progress, so the old one must
    // be gone by now.
    EXPECT_TRUE(process_gone(engine)) << "the left engine ended before the new one started";
    // The record may still name the old engine for a moment, so this waits for the second pid and
    // not just for any pid.
    ASSERT_TRUE(eventually([&] { return record() && record()->engine_pid == static_cast<std::uint32_t>(second); }));
    const auto running = record();
    ASSERT_TRUE(running) << "the record stays while the new engine runs";
    EXPECT_EQ(running->job_id, id);
    EXPECT_EQ(running->business_operation_id, kept->business_operation_id);
    testsupport::write_file(go, "");
    EXPECT_TRUE(wait_event("completed"));
    const auto starts = sim.requests(Route::VideoJobStart);
    ASSERT_GE(starts.size(), 3u);
    // The start's key comes from the saved business operation id, so a restarted host arrives at
    // the same one.
    for (const auto& s : starts) EXPECT_EQ(s.json()["business_operation_id"], "start:" + kept->business_operation_id);
    EXPECT_EQ(sim.requests(Route::VideoJobCreate).size(), 1u);
    EXPECT_TRUE(eventually([&] { return !record(); }));
}

TEST_F(Restart, ASecondDesktopLeavesTheJobOfTheFirstAlone) {
    const fs::path go = dir / "go";
    // The group-child line gives the engine a child process, so the test can see whether the
    // second desktop ends either of them.
    set_scenario("pid\ngroup-child\nwait " + go.string() + "\nproducts\nexit 0\n");
    const std::string id = start_until_queued();
    ASSERT_FALSE(id.empty());
    sim.set_job_status(id, "starting");
    ASSERT_TRUE(wait_event("progress"));
    const pid_t engine = engine_pid();
    const pid_t tool = testing::wait_pid_file(dir / "out" / "group-child.pid");
    ASSERT_GT(engine, 0);
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(eventually([&] { return record() && record()->engine_pid; }));
    // A copy to compare with once the second desktop has looked at the record.
    const auto running = record();

    // The desktop is not single-instance: another one starts on the same data folder.
    const fs::path other_events = dir / "other-events.jsonl";
    // The second host gets its own command and event files, so the two hosts' output can't be
    // mixed up.
    auto other = launch_host(dir / "other-commands.txt", other_events);
    ASSERT_TRUE(other);
    std::optional<core::Json> resumed;
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : events_in(other_events))
            if (e.value("reply", "") == "resumed") resumed = e;
        return resumed.has_value();
    }));
    // False means that the second host took up no task at its start.
    EXPECT_EQ((*resumed)["task"], false) << "the job stays with the desktop that runs it";
    EXPECT_FALSE(process_gone(engine));
    EXPECT_FALSE(process_gone(tool));
    EXPECT_EQ(record(), running);

    testsupport::write_file(go, "");
    const auto final_event = wait_final();
    ASSERT_TRUE(final_event);
    EXPECT_EQ((*final_event)["type"], "completed");
    EXPECT_EQ(sim.requests(Route::VideoJobStart).size(), 2u) << "no start from the second desktop";
    // Task events have a type and command replies don't, so any typed line would mean that the
    // second host drove the job.
    for (const auto& e : events_in(other_events)) EXPECT_FALSE(e.contains("type")) << e.dump();
    // The second host is still running and is ended here, as is the engine's child if it is left
    // over.
    other->kill_and_reap();
    ::kill(tool, SIGKILL);
}

// The real engine, and a real kill -9 of the desktop while it runs.
class RealEngineRestart : public testing::TaskHostTest {
protected:
    RealEngineRestart() : TaskHostTest(testing::spoken_clip_options()) {}
};

TEST_F(RealEngineRestart, KilledWhileTheEngineRunsLeavesOneEngineOnTheJob) {
    const fs::path clip = use_real_engine();
    // The engine is held in its first transcription, after it has claimed the job.
    sim.queue(Route::Transcriptions, Reply::usual().until_released());
    launch();
    const std::string id = start_queued(start_line(clip, dir / "out", 10, 6.0));
    ASSERT_FALSE(id.empty());
    sim.set_job_status(id, "starting");
    // The request reaching the gateway shows that the engine is at work. Its reply is held back,
    // so the engine can't finish before the host is killed.
    ASSERT_TRUE(eventually([&] { return !sim.requests(Route::Transcriptions).empty(); }, 30000))
        << "the engine never reached its transcription";
    ASSERT_TRUE(eventually([&] { return record() && record()->engine_pid; }));
    const pid_t left = static_cast<pid_t>(*record()->engine_pid);
    kill_host();
    ASSERT_FALSE(process_gone(left)) << "the engine outlives a crashed desktop";

    launch();
    // A whole run of the real engine on a loaded machine: a long bound, never a timing check.
    const auto final_event = wait_final(60000);
    ASSERT_TRUE(final_event) << "no final event";
    ASSERT_EQ((*final_event)["type"], "completed") << final_event->dump();
    EXPECT_TRUE(process_gone(left)) << "the restarted desktop ended the engine it found";

    const auto finishes = sim.requests(Route::VideoJobFinish);
    // The first engine was ended while waiting for its transcription, so only the second may
    // report the job's end. Two finishes would mean that both had worked on it to completion.
    ASSERT_EQ(finishes.size(), 1u) << "one engine claimed and finished the job";
    EXPECT_EQ(finishes[0].json()["status"], "succeeded");
    const auto starts = sim.requests(Route::VideoJobStart);
    ASSERT_GE(starts.size(), 3u);
    for (const auto& s : starts) EXPECT_EQ(s.json()["business_operation_id"], starts[0].json()["business_operation_id"]);
    const auto job = sim.job(id).value();
    EXPECT_EQ(job["status"], "succeeded");
    // The credit hold made for the job is settled once it succeeds and doesn't stay open after the
    // crash.
    EXPECT_EQ(sim.hold(job["hold_id"].get<std::string>()).value().status, "settled");
    // Both engines of the job worked in the one work folder named by the job.
    std::vector<std::string> runs;
    for (const auto& e : fs::directory_iterator(dir / "out" / ".velmora-work" / "runs"))
        runs.push_back(e.path().filename().string());
    // The folder is named after the job id, so the second engine comes back to the first one's
    // folder instead of adding another.
    EXPECT_EQ(runs, std::vector<std::string>{id});
    EXPECT_TRUE(eventually([&] { return !record(); }));
}

TEST_F(RealEngineRestart, CancelOrClosingDuringShotDetectionLeavesNoProcessOfTheLaunch) {
    const fs::path clip = use_real_engine();
    // The engine's ffmpeg, for its scene detection only, logs its id and reads a pipe nobody
    // writes instead of the video: a real ffmpeg of the launch, leading a group of its own, that
    // runs until it is killed.
    const fs::path fifo = dir / "never";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto ffmpeg = config::find_tool("ffmpeg");
    ASSERT_TRUE(ffmpeg);
    const fs::path scene_pid = dir / "scene.pid";
    const fs::path wrapper = dir / "engine" / "bin" / "ffmpeg";
    fs::create_directories(wrapper.parent_path());
    // Only a call with `gt(scene,` in its arguments is diverted; all others go on to the real
    // ffmpeg unchanged. Because of exec the logged shell pid becomes ffmpeg's own, so the test can
    // follow that process by its pid.
    testsupport::write_file(wrapper, "#!/bin/sh\ncase \"$*\" in *'gt(scene,'*)\n  echo $$ > '" + scene_pid.string() +
                                         "'\n  exec '" + ffmpeg->string() + "' -v quiet -i '" + fifo.string() +
                                         "' -f null - ;;\nesac\nexec '" + ffmpeg->string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    struct Case {
        const char* name;
        const char* command;  // the window's close ends the engine as the host's exit does
        const char* reply;
    } cases[] = {
        {"cancel", "cancel", "cancelled"},
        {"window closed", "exit", "exited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait below must see the pid of this case's ffmpeg and not the one from the case
        // before.
        fs::remove(scene_pid);
        launch();
        const std::string id = start_queued(start_line(clip, dir / c.name, 10, 6.0));
        ASSERT_FALSE(id.empty());
        sim.set_job_status(id, "starting");
        const pid_t scene = testing::wait_pid_file(scene_pid);
        ASSERT_GT(scene, 0) << "the engine never reached its shot detection";
        // The pid is logged just before exec, so for a moment it still belongs to the shell. A
        // failed read of the link gives an empty path, which simply means another try.
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(scene) + "/exe", ec).filename() == "ffmpeg";
        })) << "the wrapper became the real ffmpeg";
        // Both fields are needed: the launch id to search by its marker and the engine's pid to
        // check that the search finds it.
        ASSERT_TRUE(eventually([&] { return record() && record()->launch_id && record()->engine_pid; }));
        const std::string launch_id = *record()->launch_id;
        const pid_t engine = static_cast<pid_t>(*record()->engine_pid);
        // A process names its new program a moment before the kernel lets its environment be read.
        ASSERT_TRUE(eventually([&] {
            const auto running = processes_carrying_launch(launch_id);
            return running.contains(engine) && running.contains(scene);
        })) << "found by the marker as a restart finds them";

        send(c.command);
        ASSERT_TRUE(wait_reply(c.reply));
        // Ended before the command answered, not some time later.
        EXPECT_TRUE(process_gone(scene)) << "the shot detection's ffmpeg";
        // Looks beyond the two known pids: nothing started with this launch's marker may be left,
        // whichever process group it is in.
        EXPECT_EQ(processes_carrying_launch(launch_id), std::set<pid_t>{});
        // A cancel leaves the host running with its task finished, so the test ends it. An exit
        // ends the host by itself, and the task stays recorded as unfinished.
        if (std::string(c.command) == "cancel") {
            const auto final_event = wait_final();
            ASSERT_TRUE(final_event);
            EXPECT_EQ((*final_event)["type"], "cancelled");
            kill_host();
        } else {
            host->wait();
            host.reset();
            ASSERT_TRUE(record()) << "the record stays for the next start";
        }
        // Clears away the job, its record and the logged requests, so the next launch finds
        // nothing to resume and the cases don't depend on their order.
        sim.set_job_status(id, "cancelled");
        fs::remove(pending_job_path(dir / "data"));
        sim.clear_requests();
    }
}

TEST_F(RealEngineRestart, KilledBeforeTheEngineWasNotedEndsItsWholeLaunchFirst) {
    const fs::path clip = use_real_engine();
    // The engine's tools log their ids and, while the pipe `hold-tools` exists, read that pipe
    // instead of their input: a real ffprobe or ffmpeg child that waits until it is killed.
    const fs::path fifo = dir / "hold-tools";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path tool_pids = dir / "tool.pids";
    for (const std::string name : {"ffprobe", "ffmpeg"}) {
        const auto real = config::find_tool(name);
        ASSERT_TRUE(real) << name;
        // ffprobe takes its input as a plain argument, while ffmpeg needs -i and an output, here
        // the null one.
        const std::string held = name == "ffprobe" ? "-v quiet '" + fifo.string() + "'"
                                                   : "-v quiet -i '" + fifo.string() + "' -f null -";
        const fs::path wrapper = dir / "engine" / "bin" / name;
        // Each tool adds its pid to the log before it becomes the real program. The pipe is looked
        // for at each call, so removing it later turns the wrapper into a plain pass-through.
        testsupport::write_file(wrapper, "#!/bin/sh\necho $$ >> '" + tool_pids.string() + "'\nif [ -p '" +
                                             fifo.string() + "' ]; then exec '" + real->string() + "' " + held +
                                             "; fi\nexec '" + real->string() + "' \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
    }
    // Set high so that a held tool stays until it is killed and isn't ended by the engine's own
    // time limit first.
    env.set("PELLIX_FFPROBE_TIMEOUT", "600").set("PELLIX_FFMPEG_AUDIO_TIMEOUT_S", "600");
    // The desktop holds once its engine has started, before the engine is noted in the record.
    const fs::path first_hold = dir / "hold-1";
    env.set("TASK_HOST_HOLD_AFTER_ENGINE_START", first_hold.string());
    launch();
    const std::string id = start_queued(start_line(clip, dir / "out", 10, 6.0));
    ASSERT_FALSE(id.empty());
    sim.set_job_status(id, "starting");
    // The held host leaves the engine's pid in the hold file. With no pid in the record yet, that
    // is how the test learns it.
    const pid_t engine = testing::wait_pid_file(first_hold);
    ASSERT_GT(engine, 0);
    const pid_t tool = testing::wait_pid_file(tool_pids);
    ASSERT_GT(tool, 0) << "the engine never ran a tool";
    const auto launched = record();
    ASSERT_TRUE(launched && launched->launch_id);
    // The record has the launch id but no engine pid, so the restart can find these processes only
    // by the launch's marker.
    EXPECT_FALSE(launched->engine_pid) << "killed before the engine was noted";
    kill_host();
    ASSERT_FALSE(process_gone(engine)) << "the engine outlives a crashed desktop";
    // Ending the engine's process group wouldn't reach this tool, so the restart has to look for
    // the whole launch.
    ASSERT_FALSE(process_gone(tool)) << "so does its tool, in a group of its own";

    // Tools started from now on read their real input. The one already waiting on the pipe isn't
    // woken by the removal and stays until it is killed.
    fs::remove(fifo);
    // A new hold file, so the wait below can't pick up the first engine's pid.
    const fs::path second_hold = dir / "hold-2";
    env.set("TASK_HOST_HOLD_AFTER_ENGINE_START", second_hold.string());
    launch();
    ASSERT_GT(testing::wait_pid_file(second_hold), 0) << "no new engine";
    // The new host is held right after its engine's start, so the old processes must already be
    // gone without any further wait.
    EXPECT_TRUE(process_gone(engine)) << "the earlier engine ended before the new one started";
    EXPECT_TRUE(process_gone(tool)) << "and its tool with it";
    // Each start of an engine gets its own launch id, so a search for the old launch can't match
    // the new engine.
    EXPECT_NE(record().value().launch_id, launched->launch_id);
    // The matching `.go` file lets the held host carry on.
    testsupport::write_file(fs::path(second_hold.string() + ".go"), "");

    const auto final_event = wait_final(60000);
    ASSERT_TRUE(final_event) << "no final event";
    ASSERT_EQ((*final_event)["type"], "completed") << final_event->dump();
    const auto finishes = sim.requests(Route::VideoJobFinish);
    ASSERT_EQ(finishes.size(), 1u) << "the job finished once";
    EXPECT_EQ(finishes[0].json()["status"], "succeeded");
    const auto job = sim.job(id).value();
    EXPECT_EQ(job["status"], "succeeded");
    EXPECT_EQ(sim.hold(job["hold_id"].get<std::string>()).value().status, "settled");
    for (const auto& s : sim.requests(Route::VideoJobStart))
        EXPECT_EQ(s.json()["business_operation_id"], "start:" + launched->business_operation_id);
    const auto tasks = list_user_tasks(std::nullopt, dir / "data" / "runs.json");
    // The restart went on with the same task and didn't list a second one for the new launch.
    ASSERT_EQ(tasks.tasks.size(), 1u) << "one task in the list";
    EXPECT_EQ(tasks.tasks[0].status, "success");
    EXPECT_TRUE(eventually([&] { return !record(); }));
}

}  // namespace
}  // namespace velmora::desktop
