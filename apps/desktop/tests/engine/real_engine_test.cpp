// The runner with the real built engine beside it, on a generated clip, against the loopback
// gateway stand-in: one whole task from start to the two delivered files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/recording_sink.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"
#include "velmora/desktop/engine/process_state.hpp"
#include "velmora/desktop/engine/runner.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/testsupport/audio.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/gateway_sim.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

class RealEngineRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "engine" / "runtime" / "python-root");
        env.set("VELMORA_DATA_DIR", (dir / "data").string())
            .set("VELMORA_ENGINE_ROOT", (dir / "engine").string())
            .set("VELMORA_PYTHON_ROOT", (dir / "engine" / "runtime" / "python-root").string());
        // The engine inherits this process's environment, so values set on the developer's machine
        // would leak into the run. A proxy variable, for one, could send the loopback requests
        // elsewhere.
        for (const char* k : {"VELMORA_RESOURCE_ROOT", "VELMORA_CREDITS", "VELMORA_ACCOUNT_EMAIL", "VELMORA_TEST_EMAIL",
                              "VELMORA_TEST_PASSWORD", "VELMORA_INVITATION_USER", "VELMORA_RUN_ID",
                              "VELMORA_CREDIT_HOLD_ID", "VELMORA_JOB_ID", "VELMORA_JOB_CLAIM_ID",
                              "VELMORA_TEST_PANIC_STAGE", "VELMORA_TEST_PUBLISH_PAUSE", "PELLIX_LAYER1_PROVIDER",
                              "PELLIX_FFPROBE_TIMEOUT", "PELLIX_PERSON_REID_PROBE", "PELLIX_SPEAKER_SYNC",
                              "PELLIX_ROSTER_CARRY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "all_proxy", "ALL_PROXY"})
            env.unset(k);

        testsupport::GatewaySimOptions options;
        options.transcript = {"今天我们去看海", "好啊一起走吧"};
        sim = std::make_unique<testsupport::GatewaySim>(options);
        std::string why;
        ASSERT_TRUE(sim->start(&why)) << why;
        env.set("VELMORA_PROXY_URL", sim->base_url()).set("VELMORA_USER_TOKEN", sim->token());
        settings.build.gateway_endpoint = sim->base_url();
        settings.timeout_scale = 1.0;
        // A clip under a minute: the stand-in holds one started minute.
        hold_credits = options.credits_per_minute;

        // The real engine where the desktop looks for it: bin/velmora beside its own program.
        fs::create_directories(app / "bin");
        // Only the folder of the program path counts in the search: no VelmoraApp file is ever
        // created in it.
        fs::create_symlink(VELMORA_ENGINE_PATH, app / "bin" / "velmora");
        make_clip();
    }

    // Red, blue and green for 2 s each over two spoken phrases.
    void make_clip() {
        // Making the clip needs a real ffmpeg on the machine; without one the set-up fails here.
        auto real = media::MediaTools::locate();
        ASSERT_TRUE(real);
        auto ok = testsupport::write_three_shot_spoken_clip(real->ffmpeg, clip());
        ASSERT_TRUE(ok) << ok.error().display();
    }

    fs::path clip() const { return dir / "clip.mp4"; }

    // The whole run takes a while on a loaded machine: a long bound, never a timing check.
    std::vector<TaskEvent> wait_final() {
        // Waits on the sink's own mutex and condition variable because RecordingSink::wait_final
        // gives up after 90 s. On a timeout the events so far are returned, so the caller has to
        // check that the last one is final.
        std::unique_lock lock(sink->mutex);
        sink->cv.wait_for(lock, std::chrono::minutes(10),
                          [&] { return !sink->events.empty() && RecordingSink::is_final(sink->events.back()); });
        return sink->events;
    }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    std::unique_ptr<testsupport::GatewaySim> sim;
    GatewaySettings settings;
    std::int64_t hold_credits = 0;
    fs::path app = dir / "app";
    fs::path root = dir / "out";
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<ProcessState> state = std::make_shared<ProcessState>();
};

TEST_F(RealEngineRun, OneTaskEndsCompletedWithTheTwoFiles) {
    auto task = begin_task_session(clip().string());
    ASSERT_TRUE(task) << task.error();
    // The slot has to be reserved under this id before spawn_engine, which attaches the engine to
    // it.
    ASSERT_TRUE(state->reserve(*task));

    EngineRunRequest r;
    r.sink = sink;
    r.state = state;
    r.video_path = clip().string();
    r.output_root = root.string();
    r.expected_hold_credits = hold_credits;
    r.task_id = task->task_id;
    r.own_program = app / "VelmoraApp";
    r.gateway = settings;
    r.history = dir / "data" / "runs.json";
    const auto started = spawn_engine(r);
    ASSERT_TRUE(started) << started.error();

    const auto events = wait_final();
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(RecordingSink::is_final(events.back())) << "no final event; " << events.size() << " events";
    // A failed run is reported with its own message and diagnostic first; the null check below
    // would only say that it wasn't completed.
    if (const auto* failed = std::get_if<TaskFailed>(&events.back()))
        FAIL() << failed->message << "\n" << failed->diagnostic;
    const auto* done = std::get_if<TaskCompleted>(&events.back());
    ASSERT_NE(done, nullptr) << "the run was cancelled";

    const fs::path product = root / "clip_output";
    EXPECT_EQ(done->output_dir, product.string());
    EXPECT_EQ(done->files, (std::vector<std::string>{"clip+分镜表.csv", "clip+拉片.md"}));
    // The directory is read as well as the event, which shows that nothing else was delivered
    // beside the two files. A set is used because directory order is unspecified.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(product)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"clip+分镜表.csv", "clip+拉片.md"}));
    EXPECT_GT(fs::file_size(product / "clip+分镜表.csv"), 0u);
    const std::string script = testsupport::read_file(product / "clip+拉片.md");
    EXPECT_NE(script.find("今天我们去看海"), std::string::npos) << script;
    EXPECT_FALSE(state->current_task());  // the slot is free for the next task
    // Exactly one settlement: none would leave the hold open, and a second would settle the same
    // run twice.
    EXPECT_EQ(sim->requests(testsupport::Route::CreditSettle).size(), 1u);
}

}  // namespace
}  // namespace velmora::desktop
