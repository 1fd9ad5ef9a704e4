/*
 * Starts the engine binary as a child process and gives tests the means to see what a run did: the
 * requests the simulated gateway recorded, the files under the output root and the run history.
 * SetUp brings up the base fixture, the gateway, the environment and the clip in that order, and
 * the start helpers then work on that clip. Two free functions match lists of lines by prefix.
 */
#pragma once
// `process` run by the built engine on a generated clip against the gateway stand-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/captured_output.hpp"
#include "common/engine_fixture.hpp"
#include "velmora/core/io.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/testsupport/audio.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

namespace velmora::cli::testing {

inline bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    for (const auto& l : lines)
        if (l.starts_with(prefix)) return true;
    return false;
}

// `wanted` appears in `lines` in this order (other lines may come between).
inline void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    // Counts the prefixes matched so far; a line can satisfy at most one. For wanted {"a", "b"}
    // and lines {"b1", "a1", "b2"}, "b1" is passed over, "a1" makes it 1 and "b2" makes it 2,
    // which passes.
    std::size_t at = 0;
    for (const auto& line : lines)
        if (at < wanted.size() && line.starts_with(wanted[at])) ++at;
    EXPECT_EQ(at, wanted.size()) << "missing from here on: " << (at < wanted.size() ? wanted[at] : "");
}

class ProcessEngine : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        testsupport::GatewaySimOptions options;
        options.transcript = {"今天我们去看海", "好啊一起走吧"};
        sim = std::make_unique<testsupport::GatewaySim>(options);
        // A fatal failure inside a called function returns only from that function; the macro
        // makes SetUp stop too.
        ASSERT_NO_FATAL_FAILURE(start_gateway(*sim));
        // Values exported where the tests are run could reach the engine and change its behaviour,
        // so a test that needs one sets it after this point.
        for (const char* name : {"VELMORA_RUN_ID", "VELMORA_CREDIT_HOLD_ID", "VELMORA_JOB_ID", "VELMORA_JOB_CLAIM_ID",
                                 "VELMORA_TEST_PANIC_STAGE", "VELMORA_TEST_PUBLISH_PAUSE", "PELLIX_FFPROBE_TIMEOUT",
                                 "PELLIX_PERSON_REID_PROBE", "PELLIX_SPEAKER_SYNC", "PELLIX_ROSTER_CARRY",
                                 "PELLIX_LLM_CONNECT_TIMEOUT_S", "PELLIX_LLM_READ_TIMEOUT_S", "PELLIX_LLM_WRITE_TIMEOUT_S",
                                 "PELLIX_LLM_POOL_TIMEOUT_S"})
            env.unset(name);
        // Repeats of a failed gateway request wait 50, 100 and 200 ms here instead of 1, 2 and 4 s.
        env.set("VELMORA_TEST_REPEAT_WAIT_MS", "50");
        make_clip();
    }

    fs::path clip() const { return dir / "clip.mp4"; }
    // The start helpers do not pass this folder on; a test hands it over in `extra` with
    // --output-root.
    fs::path out_root() const { return dir / "out"; }
    // The folder name repeats the stem of clip.mp4, so a new name in clip() has to be followed
    // here.
    fs::path work() const { return out_root() / "clip_output"; }
    fs::path history() const { return data_dir() / "runs.json"; }

    // Red, blue and green for 2 s each over two spoken phrases.
    void make_clip() {
        auto real = media::MediaTools::locate();
        ASSERT_TRUE(real);
        auto ok = testsupport::write_three_shot_spoken_clip(real->ffmpeg, clip());
        ASSERT_TRUE(ok) << ok.error().display();
    }

    ChildResult process(std::vector<std::string> extra) {
        std::vector<std::string> words{"process", clip().string()};
        words.insert(words.end(), extra.begin(), extra.end());
        return start_process_words(words).finish(std::chrono::seconds(300));
    }

    // Takes the words after the program name as they are, without adding the command or the clip.
    static Child start_process_words(std::vector<std::string> words) {
        words.insert(words.begin(), VELMORA_ENGINE_PATH);
        return Child(words);
    }

    // Returns while the engine is still running, so a test can act in mid-run; process() waits for
    // the end instead.
    Child start_process(std::vector<std::string> extra) {
        std::vector<std::string> words{VELMORA_ENGINE_PATH, "process", clip().string()};
        words.insert(words.end(), extra.begin(), extra.end());
        return Child(words);
    }

    // Waits (bounded) until the stand-in has seen a request on `route`.
    bool wait_for(testsupport::Route route, std::chrono::seconds limit = std::chrono::seconds(120)) {
        // The limit is tested before the gateway is asked, so a limit of zero returns false
        // without looking.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!sim->requests(route).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::vector<core::Json> runs() {
        auto doc = core::read_json_checked(history());
        // A history that cannot be read and one that is not an array both give an empty list, the
        // same as no runs.
        if (!doc || !doc->is_array()) return {};
        return std::vector<core::Json>(doc->begin(), doc->end());
    }

    // Route names, a chat request as "chat:<task>".
    std::vector<std::string> route_names() {
        std::vector<std::string> names;
        for (const auto& r : sim->requests()) {
            std::string name(testsupport::route_name(r.route));
            // A request without a task becomes "chat:".
            if (r.route == testsupport::Route::Chat) name += ":" + r.json().value("task", std::string());
            names.push_back(std::move(name));
        }
        return names;
    }

    // Null until SetUp creates it; wait_for and route_names use it unchecked.
    std::unique_ptr<testsupport::GatewaySim> sim;
};

}  // namespace velmora::cli::testing
