#pragma once
// The desktop's task side as a separate process (the task host, no window) on a data folder of its
// own, against the loopback gateway stand-in: started, told what to do through its commands file,
// killed and started again. The engine beside it is the fake one playing a scenario, or the real one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/account_fixture.hpp"
#include "fake_engine/fake_engine_setup.hpp"
#include "velmora/core/json.hpp"
#include "velmora/desktop/jobs/pending_job.hpp"
#include "velmora/media/process.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/testsupport/audio.hpp"

namespace velmora::desktop::testing {

namespace fs = std::filesystem;

// The stand-in's transcript for the spoken clip of use_real_engine().
inline testsupport::GatewaySimOptions spoken_clip_options() {
    testsupport::GatewaySimOptions o;
    o.transcript = {"今天我们去看海", "好啊一起走吧"};
    return o;
}

class TaskHostTest : public AccountTest {
protected:
    explicit TaskHostTest(testsupport::GatewaySimOptions options = {}) : AccountTest(std::move(options)) {
        store_session();
        fs::create_directories(app / "bin");
        testsupport::write_file(dir / "ep1.mp4", "not a video");
        set_scenario("products\nexit 0\n");
    }
    ~TaskHostTest() override {
        if (host) host->kill_and_reap();
    }

    // The fake engine beside the host, playing these steps.
    void set_scenario(const std::string& steps) {
        install_fake_engine(app / "bin" / "velmora", dir / "scenario.txt", steps);
    }

    // The real engine beside the host, its runtime folders, and a spoken three-shot clip (6 s, one
    // started minute of credits); returns the clip's path. Pair it with spoken_clip_options().
    fs::path use_real_engine() {
        fs::remove(app / "bin" / "velmora");
        fs::create_symlink(VELMORA_ENGINE_PATH, app / "bin" / "velmora");
        fs::create_directories(dir / "engine" / "runtime" / "python-root");
        env.set("VELMORA_ENGINE_ROOT", (dir / "engine").string())
            .set("VELMORA_PYTHON_ROOT", (dir / "engine" / "runtime" / "python-root").string());
        for (const char* k : {"VELMORA_RESOURCE_ROOT", "VELMORA_TEST_EMAIL", "VELMORA_TEST_PASSWORD", "VELMORA_RUN_ID",
                              "VELMORA_CREDIT_HOLD_ID", "VELMORA_JOB_ID", "VELMORA_JOB_CLAIM_ID",
                              "VELMORA_TEST_PANIC_STAGE", "VELMORA_TEST_PUBLISH_PAUSE", "PELLIX_LAYER1_PROVIDER",
                              "PELLIX_FFPROBE_TIMEOUT", "PELLIX_PERSON_REID_PROBE", "PELLIX_SPEAKER_SYNC",
                              "PELLIX_ROSTER_CARRY"})
            env.unset(k);
        const fs::path clip = dir / "clip.mp4";
        auto tools = media::MediaTools::locate();
        EXPECT_TRUE(tools);
        if (tools) {
            auto made = testsupport::write_three_shot_spoken_clip(tools->ffmpeg, clip);
            EXPECT_TRUE(made) << made.error().display();
        }
        return clip;
    }

    void launch() {
        host = launch_host(commands, events_file);
        ASSERT_TRUE(host);
    }
    // A task host on these commands and events files (another desktop beside `host`, say).
    std::unique_ptr<media::Child> launch_host(const fs::path& commands_file, const fs::path& events) {
        fs::remove(commands_file);
        fs::remove(events);
        testsupport::write_file(commands_file, "");
        auto child = media::spawn_child({VELMORA_TASK_HOST_PATH, (app / "VelmoraApp").string(), commands_file.string(),
                                         events.string()},
                                        {});
        EXPECT_TRUE(child);
        return child ? std::make_unique<media::Child>(std::move(*child)) : nullptr;
    }
    // SIGKILL, as a crash or the task manager ends the desktop; the engine has a group of its own.
    void kill_host() {
        host->kill_and_reap();
        host.reset();
    }
    void send(const std::string& line) {
        std::ofstream out(commands, std::ios::app);
        out << line << '\n';
    }

    std::vector<core::Json> events() { return events_in(events_file); }
    std::vector<core::Json> events_in(const fs::path& file) {
        std::vector<core::Json> out;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (auto j = core::parse_json(line)) out.push_back(*j);
        return out;
    }
    // The task events of one type, in order (command replies left out).
    std::vector<core::Json> of(const std::string& type) {
        std::vector<core::Json> out;
        for (const auto& e : events())
            if (e.value("type", "") == type) out.push_back(e);
        return out;
    }
    // The n-th (from 1) task event of that type, once it has come.
    std::optional<core::Json> wait_for(const std::string& type, std::size_t n = 1, int tries = 3000) {
        std::optional<core::Json> found;
        eventually(
            [&] {
                const auto all = of(type);
                if (all.size() < n) return false;
                found = all[n - 1];
                return true;
            },
            tries);
        return found;
    }
    std::optional<core::Json> wait_event(const std::string& type) { return wait_for(type); }
    // The first final event (completed, failed or cancelled) after `earlier` final ones, once it has come.
    std::optional<core::Json> wait_final(int tries = 3000, std::size_t earlier = 0) {
        std::optional<core::Json> found;
        eventually(
            [&] {
                std::size_t seen = 0;
                for (const auto& e : events()) {
                    const std::string type = e.value("type", "");
                    if ((type == "completed" || type == "failed" || type == "cancelled") && seen++ == earlier) {
                        found = e;
                        return true;
                    }
                }
                return false;
            },
            tries);
        return found;
    }
    std::size_t count_of(const std::string& type) { return of(type).size(); }
    // The first reply of that kind to a command ("started", "cancelled", "refused", "exited").
    std::optional<core::Json> wait_reply(const std::string& reply) {
        std::optional<core::Json> found;
        eventually([&] {
            for (const auto& e : events())
                if (e.value("reply", "") == reply) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // The event types in order, a run of one type (the queue's repeated "queued") told once.
    std::vector<std::string> event_story() {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.contains("type") && (out.empty() || out.back() != e["type"])) out.push_back(e["type"]);
        return out;
    }

    pid_t engine_pid(const fs::path& root) {
        pid_t engine = 0;
        eventually([&] {
            std::ifstream in(root / "engine.pid");
            return static_cast<bool>(in >> engine) && engine > 0;
        });
        return engine;
    }
    pid_t engine_pid() { return engine_pid(dir / "out"); }

    std::string start_line(const fs::path& video, const fs::path& output_root, std::int64_t credits = 12,
                           double seconds = 95.5) const {
        return "start " + core::to_json_compact(core::Json{{"videoPath", video.string()},
                                                           {"outputRoot", output_root.string()},
                                                           {"expectedHoldCredits", credits},
                                                           {"durationSeconds", seconds}});
    }
    std::string start_line() const { return start_line(dir / "ep1.mp4", dir / "out"); }

    // Sends a start and returns the job id once the job is queued and the record names it ("" if
    // not); the queue events of an earlier job on this host are passed over.
    std::string start_queued(const std::string& line, const std::string& earlier_job = "") {
        send(line);
        std::string id;
        eventually([&] {
            for (const auto& e : of("queued"))
                if (e["jobId"] != earlier_job) {
                    id = e["jobId"];
                    return true;
                }
            return false;
        });
        if (id.empty() || !eventually([&] { return record() && record()->job_id == id; })) return {};
        return id;
    }
    // A fresh host and a task whose job is queued.
    std::string start_until_queued() {
        launch();
        return start_queued(start_line());
    }

    std::optional<PendingJobRecord> record() {
        return load_pending_job_locked(pending_job_path(dir / "data")).value_or(std::nullopt);
    }

    fs::path app = dir / "app";
    fs::path commands = dir / "commands.txt";
    fs::path events_file = dir / "events.jsonl";
    std::unique_ptr<media::Child> host;
};

}  // namespace velmora::desktop::testing
