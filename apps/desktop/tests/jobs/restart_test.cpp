// Exit and restart with nothing lost: the task host (the desktop's task side without a window) is
// killed or told to exit and started again on the same data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "auth/account_fixture.hpp"
#include "velmora/core/json.hpp"
#include "velmora/desktop/jobs/pending_job.hpp"
#include "velmora/media/process.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::AccountTest;
using testing::Reply;
using testing::Route;

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class Restart : public AccountTest {
protected:
    Restart() {
        store_session();
        fs::create_directories(app / "bin");
        testsupport::write_file(dir / "ep1.mp4", "not a video");
        set_scenario("products\nexit 0\n");
    }
    ~Restart() override {
        if (host) host->kill_and_reap();
    }

    void set_scenario(const std::string& steps) {
        testsupport::write_file(dir / "scenario.txt", steps);
        const fs::path script = app / "bin" / "velmora";
        testsupport::write_file(script, std::string("#!/bin/sh\nexec '") + VELMORA_FAKE_ENGINE_PATH + "' '" +
                                            (dir / "scenario.txt").string() + "' \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    void launch() {
        fs::remove(commands);
        fs::remove(events_file);
        testsupport::write_file(commands, "");
        auto child = media::spawn_child({VELMORA_TASK_HOST_PATH, (app / "VelmoraApp").string(), commands.string(),
                                         events_file.string()},
                                        {});
        ASSERT_TRUE(child);
        host = std::make_unique<media::Child>(std::move(*child));
    }
    void kill_host() {
        host->kill_and_reap();
        host.reset();
    }
    void send(const std::string& line) {
        std::ofstream out(commands, std::ios::app);
        out << line << '\n';
    }
    std::vector<Json> events() {
        std::vector<Json> out;
        std::ifstream in(events_file);
        std::string line;
        while (std::getline(in, line))
            if (auto j = core::parse_json(line)) out.push_back(*j);
        return out;
    }
    std::optional<Json> wait_event(const std::string& type) {
        std::optional<Json> found;
        eventually([&] {
            for (const auto& e : events())
                if (e.value("type", "") == type) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    bool wait_reply(const std::string& reply) {
        return eventually([&] {
            for (const auto& e : events())
                if (e.value("reply", "") == reply) return true;
            return false;
        });
    }
    std::size_t count_of(const std::string& type) {
        std::size_t n = 0;
        for (const auto& e : events()) n += e.value("type", "") == type ? 1 : 0;
        return n;
    }
    pid_t engine_pid() {
        pid_t engine = 0;
        eventually([&] {
            std::ifstream in(dir / "out" / "engine.pid");
            return static_cast<bool>(in >> engine) && engine > 0;
        });
        return engine;
    }
    // Starts a task and returns its job id once the job is queued and the record names it ("" if not).
    std::string start_until_queued() {
        launch();
        send(start_line());
        const auto queued = wait_event("queued");
        if (!queued) return {};
        const std::string id = (*queued)["jobId"];
        if (!eventually([&] { return record() && record()->job_id; })) return {};
        return id;
    }
    // Starts a task whose engine hangs, moves its job on, and returns the job id and the engine's pid.
    std::pair<std::string, pid_t> run_until_the_engine_hangs() {
        set_scenario("pid\nhang\n");
        const std::string id = start_until_queued();
        if (id.empty()) return {};
        sim.set_job_status(id, "starting");
        if (!wait_event("progress")) return {id, 0};
        return {id, engine_pid()};
    }
    std::string start_line() const {
        return "start " + core::to_json_compact(Json{{"videoPath", (dir / "ep1.mp4").string()},
                                                     {"outputRoot", (dir / "out").string()},
                                                     {"expectedHoldCredits", 12},
                                                     {"durationSeconds", 95.5}});
    }
    std::optional<PendingJobRecord> record() {
        return load_pending_job_locked(pending_job_path(dir / "data")).value_or(std::nullopt);
    }

    fs::path app = dir / "app";
    fs::path commands = dir / "commands.txt";
    fs::path events_file = dir / "events.jsonl";
    std::unique_ptr<media::Child> host;
};

TEST_F(Restart, KilledWhileQueuedResumesTheSameJob) {
    const std::string id = start_until_queued();
    ASSERT_FALSE(id.empty());
    kill_host();

    launch();
    const auto again = wait_event("queued");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["jobId"], id);
    sim.set_job_status(id, "starting");
    EXPECT_TRUE(wait_event("completed"));
    EXPECT_EQ(sim.requests(Route::VideoJobCreate).size(), 1u) << "no create with a new operation id";
    EXPECT_TRUE(eventually([&] { return !record(); }));
}

TEST_F(Restart, ExitWhileTheEngineRunsEndsItsGroupAndKeepsTheRecord) {
    const auto [id, engine] = run_until_the_engine_hangs();
    ASSERT_FALSE(id.empty());
    ASSERT_GT(engine, 0);
    send("exit");
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : events())
            if (e.value("reply", "") == "exited") return true;
        return false;
    }));
    EXPECT_TRUE(eventually([&] { return process_gone(engine); })) << "the engine's group is ended";
    host->wait();
    host.reset();
    ASSERT_TRUE(record()) << "the record stays for the next start";

    set_scenario("products\nexit 0\n");
    launch();
    EXPECT_TRUE(wait_event("completed"));
    const auto starts = sim.requests(Route::VideoJobStart);
    ASSERT_GE(starts.size(), 3u);
    for (const auto& s : starts) EXPECT_EQ(s.json()["business_operation_id"], starts[0].json()["business_operation_id"]);
    EXPECT_TRUE(eventually([&] { return !record(); }));
}

TEST_F(Restart, KilledBeforeTheCreateAnsweredCreatesAgainWithTheSameId) {
    // The gateway makes the job but is slow to say so: the desktop dies before it learns the id.
    sim.queue(Route::VideoJobCreate, Reply::usual().after(std::chrono::seconds(60)));
    launch();
    send(start_line());
    ASSERT_TRUE(eventually([&] { return !sim.requests(Route::VideoJobCreate).empty(); }));
    const auto saved = record();
    ASSERT_TRUE(saved) << "the record is saved before the create";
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
    EXPECT_EQ(creates[1].body, creates[0].body);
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
    ASSERT_EQ(sim.requests(Route::VideoJobCancel).size(), 8u);
    const auto marked = record();
    ASSERT_TRUE(marked) << "the record keeps the request";
    EXPECT_TRUE(marked->cancel_requested);
    kill_host();
    ASSERT_EQ(sim.job(id).value()["status"], "queued");

    launch();
    EXPECT_TRUE(wait_event("cancelled"));
    EXPECT_EQ(count_of("queued"), 0u) << "cancelled at once, no queue wait";
    EXPECT_EQ(sim.job(id).value()["status"], "cancelled");
    const auto cancels = sim.requests(Route::VideoJobCancel);
    ASSERT_EQ(cancels.size(), 9u);
    EXPECT_EQ(cancels[8].json()["business_operation_id"], "cancel:" + id);
    EXPECT_TRUE(eventually([&] { return !record(); }));
    EXPECT_EQ(sim.requests(Route::VideoJobCreate).size(), 1u);
}

TEST_F(Restart, KilledWhileTheEngineRunsStartsTheJobAgainWithTheSameKey) {
    const auto [id, engine] = run_until_the_engine_hangs();
    ASSERT_FALSE(id.empty());
    ASSERT_GT(engine, 0);
    kill_host();
    EXPECT_FALSE(process_gone(engine)) << "the engine outlives a crashed desktop";
    // The orphan would hold the work folder; it goes before the next start.
    ::kill(-engine, SIGKILL);
    ::kill(engine, SIGKILL);
    ASSERT_TRUE(eventually([&] { return process_gone(engine); }));
    const auto kept = record();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->job_id, id);
    EXPECT_EQ(sim.job(id).value()["status"], "running");

    fs::remove(dir / "out" / "engine.pid");
    const fs::path go = dir / "go";
    set_scenario("pid\nwait " + go.string() + "\nproducts\nexit 0\n");
    launch();
    ASSERT_TRUE(wait_event("progress"));
    ASSERT_GT(engine_pid(), 0);
    const auto running = record();
    ASSERT_TRUE(running) << "the record stays while the new engine runs";
    EXPECT_EQ(running->job_id, id);
    EXPECT_EQ(running->business_operation_id, kept->business_operation_id);
    testsupport::write_file(go, "");
    EXPECT_TRUE(wait_event("completed"));
    const auto starts = sim.requests(Route::VideoJobStart);
    ASSERT_GE(starts.size(), 3u);
    for (const auto& s : starts) EXPECT_EQ(s.json()["business_operation_id"], "start:" + kept->business_operation_id);
    EXPECT_EQ(sim.requests(Route::VideoJobCreate).size(), 1u);
    EXPECT_TRUE(eventually([&] { return !record(); }));
}

}  // namespace
}  // namespace velmora::desktop
