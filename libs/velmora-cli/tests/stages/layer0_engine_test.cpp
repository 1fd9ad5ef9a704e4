// Layer 0 and the media commands run by the built engine on a generated clip, with the gateway
// stand-in answering the transcription and logging wrappers standing in for ffmpeg and ffprobe.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "common/captured_output.hpp"
#include "common/engine_fixture.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/testsupport/audio.hpp"
#include "velmora/testsupport/gateway_sim.hpp"
#include "velmora/testsupport/tool_wrapper.hpp"

namespace velmora::cli::testing {
namespace {

using core::Json;
using testsupport::tool_calls;

// Returns the first stream ffprobe lists, or a null Json when the command fails, its output does
// not parse or there are no streams. The bare name is looked up through PATH, where the fixture
// puts its logging wrapper first, so a call made here also lands in calls.log.
Json probe_first_stream(const fs::path& file) {
    auto out = media::run_command_capture_stdout(
        {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", file.string()}, std::chrono::seconds(60));
    if (!out) return {};
    auto doc = core::parse_json(*out);
    return doc && doc->contains("streams") && !(*doc)["streams"].empty() ? (*doc)["streams"][0] : Json();
}

// Runs the real engine binary as a separate process, so tests see only its exit code, its output,
// the files it leaves, the tool calls in calls.log and the requests the simulator received.
class Layer0Engine : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        testsupport::GatewaySimOptions options;
        options.transcript = {"今天我们去看海", "好啊一起走吧"};
        sim = std::make_unique<testsupport::GatewaySim>(options);
        // A fatal failure inside a helper returns only from that helper; this macro makes SetUp
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(start_gateway(*sim));
        // Clears settings that may be present on the host, so that a test sees the engine's
        // defaults unless it sets a value itself.
        for (const char* name : {"PELLIX_SCENE_THRESHOLD", "PELLIX_FFMPEG_SCENE_TIMEOUT_S",
                                 "PELLIX_FFMPEG_KEYFRAME_TIMEOUT_S", "PELLIX_FFPROBE_TIMEOUT",
                                 "PELLIX_FFMPEG_AUDIO_TIMEOUT_S", "VELMORA_TOOL_FAIL_CALL"})
            env.unset(name);
        // The real tools must be located before PATH is changed. Afterwards the lookup would find
        // the wrappers, and a wrapper would end up calling itself.
        auto real = media::MediaTools::locate();
        ASSERT_TRUE(real);
        real_ffmpeg = real->ffmpeg;
        testsupport::write_tool_wrapper(bin(), "ffmpeg", real->ffmpeg, log());
        testsupport::write_tool_wrapper(bin(), "ffprobe", real->ffprobe, log());
        // The wrapper directory goes in front and the old PATH stays behind it, so other programs
        // are still found.
        env.set("PATH", bin().string() + ":" + core::env_text("PATH").value_or("/usr/bin:/bin"));
        make_clip();
    }

    fs::path bin() const { return dir / "bin"; }
    fs::path log() const { return dir / "calls.log"; }
    fs::path clip() const { return dir / "clip.mp4"; }
    fs::path work() const { return dir / "clip_output"; }
    fs::path structured() const { return work() / "structured_data"; }

    // Red, blue and green for 2 s each (cuts at 2 s and 4 s) over two spoken phrases.
    void make_clip() {
        // Uses the real ffmpeg by its path, so making the clip adds nothing to calls.log.
        auto ok = testsupport::write_three_shot_spoken_clip(real_ffmpeg, clip());
        ASSERT_TRUE(ok) << ok.error().display();
    }

    // Held by pointer because the options it is built from are put together in SetUp.
    std::unique_ptr<testsupport::GatewaySim> sim;
    fs::path real_ffmpeg;
};

// The first run has to produce every output from nothing. The second may repeat only scene
// detection, and must rebuild a deleted transcript file without asking the gateway again.
TEST_F(Layer0Engine, FullRunThenARerunThatOnlyDetectsScenesAgain) {
    auto r = run({"transcribe-native", clip().string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    const std::string s = structured().string();
    // Ten lines: the audio, one chunk, the transcript total, three keyframes, their summary, the
    // shots, the health totals and the written paths. The indexes below depend on this order.
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_EQ(lines[0], "[layer0/native] audio ready: " + (work() / "audio.wav").string());
    // Only the prefix is compared, since the number of sentences is left open here.
    EXPECT_EQ(lines[1].rfind("[layer0/native] transcription chunk 1/1: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("[layer0/native] Gateway transcription wrote ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "keyframe 1/3 (1/3)");
    EXPECT_EQ(lines[5], "keyframe 3/3 (3/3)");
    EXPECT_EQ(lines[6], "[layer0/native] keyframes extracted=3 skipped=0 total=3");
    EXPECT_EQ(lines[7], "[layer0/native] shots written count=3");
    EXPECT_EQ(lines[8].rfind("[layer0/native] transcript health: source=" + s + "/sentences_diarized.json total=", 0),
              0u)
        << lines[8];
    EXPECT_EQ(lines[9], fmt::format("[layer0/native] wrote {0}/_transcript_health.json, {0}/sentences_clean.json, "
                                    "{0}/shots.json, {0}/aligned_data.json, {0}/keyframes",
                                    s));

    const auto audio = probe_first_stream(work() / "audio.wav");
    EXPECT_EQ(audio.value("codec_name", ""), "pcm_s16le");
    EXPECT_EQ(audio.value("channels", 0), 1);
    // ffprobe prints the sample rate as a JSON string but the channel count as a number, hence the
    // different types.
    EXPECT_EQ(audio.value("sample_rate", ""), "16000");
    EXPECT_TRUE(fs::exists(structured() / "metadata.json"));
    const auto sentences = read_file(structured() / "sentences.json");
    EXPECT_EQ(read_file(structured() / "sentences_raw.json"), sentences);
    EXPECT_EQ(read_file(structured() / "sentences_diarized.json"), sentences);
    auto transcript = core::parse_json(sentences);
    ASSERT_TRUE(transcript);
    ASSERT_GE(transcript->size(), 1u);
    EXPECT_EQ((*transcript)[0]["text"], "今天我们去看海");
    auto health = core::read_json_checked(structured() / "_transcript_health.json");
    ASSERT_TRUE(health);
    ASSERT_EQ((*health)["transcription_attempts"].size(), 1u);
    EXPECT_EQ((*health)["transcription_attempts"][0]["source"], "gateway");
    auto shots = core::read_json_checked(structured() / "shots.json");
    ASSERT_TRUE(shots);
    ASSERT_EQ(shots->size(), 3u);
    // The cuts lie at 2 s and 4 s; the tolerance of 0.1 s allows the detected frame to be slightly
    // off.
    EXPECT_NEAR((*shots)[0]["end"].get<double>(), 2.0, 0.1);
    EXPECT_NEAR((*shots)[1]["end"].get<double>(), 4.0, 0.1);
    auto aligned = core::read_json_checked(structured() / "aligned_data.json");
    ASSERT_TRUE(aligned);
    EXPECT_EQ(aligned->size(), 3u);
    for (const char* id : {"shot_0001", "shot_0002", "shot_0003"})
        EXPECT_GT(fs::file_size(structured() / "keyframes" / (std::string(id) + ".jpg")), 0u) << id;
    EXPECT_EQ(sim->requests(testsupport::Route::Transcriptions).size(), 1u);

    // The rerun: only the scene filter runs; no probe, audio, cut, request or grab.
    fs::remove(structured() / "sentences_diarized.json");
    // Drops the first run's calls and the probe made by this test, so the log holds the rerun
    // alone.
    fs::remove(log());
    sim->clear_requests();
    r = run({"transcribe-native", clip().string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto calls = tool_calls(log());
    ASSERT_EQ(calls.size(), 1u) << r.out;
    // The one remaining call is the scene filter, with the default threshold of 0.35 written to
    // three decimals.
    EXPECT_NE(calls[0].find("select='gt(scene,0.350)'"), std::string::npos) << calls[0];
    EXPECT_TRUE(sim->requests(testsupport::Route::Transcriptions).empty());
    EXPECT_NE(r.out.find("[layer0/native] keyframes extracted=0 skipped=3 total=3\n"), std::string::npos) << r.out;
    // The file deleted above is back with the same bytes although no transcription request was
    // made.
    EXPECT_EQ(read_file(structured() / "sentences_diarized.json"), sentences);
}

// Covers three options in one run: keyframes are left out, the threshold option wins over the
// environment variable, and the given duration replaces the clip's own 6 s.
TEST_F(Layer0Engine, OptionsSkipKeyframesThresholdAndDuration) {
    // At 0.9 the colour changes are no cuts; the option's 0.2 finds them.
    env.set("PELLIX_SCENE_THRESHOLD", "0.9");
    auto r = run({"transcribe-native", clip().string(), "--skip-keyframes", "--scene-threshold", "0.2",
                  "--duration-seconds", "3"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    // Three fewer than in a full run: the three keyframe lines and their summary give way to a
    // single skip line.
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[3], "[layer0/native] skip keyframes");
    // Within the first 3 s there is only the cut at 2 s, so the shots are 0 to 2 and 2 to 3. The
    // last one must end at the given duration.
    EXPECT_EQ(lines[4], "[layer0/native] shots written count=2");
    EXPECT_TRUE(fs::is_empty(structured() / "keyframes"));
    // With keyframes skipped, scene detection is the last ffmpeg call of the run.
    const auto scene = tool_calls(log(), "ffmpeg").back();
    EXPECT_NE(scene.find("gt(scene,0.200)"), std::string::npos) << scene;
    auto shots = core::read_json_checked(structured() / "shots.json");
    ASSERT_TRUE(shots);
    EXPECT_EQ(shots->back()["end"], 3.0);
    const auto window = probe_first_stream(work() / ".tmp_chunks" / "chunk_0000.wav");
    // The duration also limits the audio that is sent. ffprobe reports it as a string, so it is
    // converted before the comparison.
    EXPECT_NEAR(std::stod(window.value("duration", "0")), 3.0, 0.05);
}

// Without a token the engine must exit with 1 and exactly this message, leaving no chunk directory
// and sending no request.
TEST_F(Layer0Engine, WithoutSignInTheRunStopsBeforeTheCache) {
    env.unset("VELMORA_USER_TOKEN");
    auto r = run({"transcribe-native", clip().string(), "--skip-keyframes"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: Gateway-only 发行版需要先登录 Velmora，禁止回退本机 Provider key\n");
    EXPECT_FALSE(fs::exists(work() / ".tmp_chunks"));
    EXPECT_TRUE(sim->requests().empty());
}

// A partial track must never sit under the final name, since later runs reuse an existing
// audio.wav. The engine is killed while ffmpeg is still writing, and a normal run afterwards must
// succeed and clear the leftover.
TEST_F(Layer0Engine, EngineKilledDuringAudioExtractionLeavesNoAudio) {
    // An ffmpeg that writes part of the audio and then hangs; any other call runs the real one.
    const auto slow = bin() / "ffmpeg";
    // The empty loop leaves the last argument, the output path, in $last. A path ending in
    // .tmp.wav gets four bytes and a 5 s pause, which leaves time for the kill; other calls are
    // handed to the real ffmpeg with their arguments unchanged.
    write_file(slow, fmt::format("#!/bin/sh\nfor last; do :; done\ncase \"$last\" in *.tmp.wav)\n"
                                 "  printf 'RIFF' > \"$last\"; sleep 5; exit 1;;\nesac\nexec '{}' \"$@\"\n",
                                 real_ffmpeg.string()));
    fs::permissions(slow, fs::perms::owner_all);
    std::vector<std::string> words{VELMORA_ENGINE_PATH, "transcribe-native", clip().string(), "--skip-keyframes"};
    {
        // Started as a child instead of through run(), because the test has to act while the
        // engine is still working.
        Child engine(words);
        ASSERT_TRUE(engine.started());
        bool partial = false;
        for (int i = 0; i < 2400 && !partial; ++i) {  // up to 2 minutes on a loaded machine
            // The output directory may not exist yet. The error_code overloads turn that into an
            // empty pass of the loop instead of an exception.
            std::error_code ec;
            for (fs::directory_iterator it(work(), ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().starts_with(".audio.wav.")) partial = true;
            if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Proves that the kill lands in the middle of extraction; without it the check for a
        // missing audio.wav could pass for the wrong reason.
        ASSERT_TRUE(partial);
        ::kill(engine.pid(), SIGKILL);
        engine.finish();
    }
    EXPECT_FALSE(fs::exists(work() / "audio.wav"));

    // Puts the normal wrapper back over the slow script, or the next run would hang and fail in
    // the same way.
    testsupport::write_tool_wrapper(bin(), "ffmpeg", real_ffmpeg, log());
    auto r = run({"transcribe-native", clip().string(), "--skip-keyframes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Well above the four bytes the slow script wrote, so a leftover partial file could not pass.
    EXPECT_GT(fs::file_size(work() / "audio.wav"), 1000u);
    for (const auto& entry : fs::directory_iterator(work()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".audio.wav.")) << entry.path();
}

// The cases run in order on one output directory, and each builds on the files of those before it.
// Reordering them changes the expected text: the repeated extract-keyframes, for example, skips
// three files only because the previous case wrote them.
TEST_F(Layer0Engine, MediaSubcommands) {
    const std::string v = clip().string();
    const std::string s = structured().string();
    // At 0.9 the colour changes would not count as cuts, so the three shots show that the
    // --threshold option takes precedence.
    env.set("PELLIX_SCENE_THRESHOLD", "0.9");
    struct Case {
        std::vector<std::string> words;
        std::string out;  // exact standard output
    };
    const Case cases[] = {
        {{"extract-audio", v}, "audio written: " + (work() / "audio.wav").string() + "\n"},
        {{"extract-audio", v}, "audio written: " + (work() / "audio.wav").string() + "\n"},
        {{"detect-shots", v, "--threshold", "0.2"},
         "detected shots written: " + s + "/shots.json (3 shots, threshold=0.200)\n"},
        {{"extract-keyframes", v}, "keyframe 1/3 (1/3)\nkeyframe 2/3 (2/3)\nkeyframe 3/3 (3/3)\n"
                                   "keyframes extracted: 3 skipped: 0 total: 3\n"},
        {{"extract-keyframes", v}, "keyframes extracted: 0 skipped: 3 total: 3\n"},
        {{"fallback-shots", v, "--window-seconds", "0.2", "--duration-seconds", "2.5"},
         "fallback shots written: " + s + "/shots.json (3 shots)\n"},
        {{"align-data", v, "--sentences", (dir / "late.json").string()},
         "aligned data written: " + s + "/aligned_data.json (0/3 shots with dialogues)\n"},
    };
    // The sentence starts at 9 s, after the last fallback shot ends at 2.5 s, so no shot receives
    // a dialogue.
    write_file(dir / "late.json", R"([{"text":"迟到","start":9.0,"end":9.5}])");
    for (const auto& c : cases) {
        auto r = run(c.words);
        EXPECT_EQ(r.code, 0) << c.words[0] << r.err;
        EXPECT_EQ(r.out, c.out) << c.words[0];
    }
    // extract-audio probed once and extracted once.
    EXPECT_EQ(tool_calls(log(), "ffprobe").size(), 1u);
    const auto calls = tool_calls(log(), "ffmpeg");
    // The codec name picks out the audio extraction among the ffmpeg calls for scenes and
    // keyframes.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.find("pcm_s16le") != std::string::npos; }),
              1);
    auto aligned = core::read_json_checked(structured() / "aligned_data.json");
    ASSERT_TRUE(aligned);
    for (const auto& row : *aligned) EXPECT_TRUE(row["dialogues"].empty());
    auto shots = core::read_json_checked(structured() / "shots.json");
    // Windows of 0.2 s would split 2.5 s into 13 shots. Getting 3 shows that so small a window is
    // not used as given, and the last shot is still cut at the duration.
    EXPECT_EQ((*shots)[2]["end"], 2.5);

    // probe-media prints the probe and writes nothing; an unreadable file fails.
    auto probe = run({"probe-media", v});
    EXPECT_EQ(probe.code, 0);
    EXPECT_NE(probe.out.find("\"format\": {"), std::string::npos);
    write_file(dir / "junk.mp4", "not a video");
    auto junk = run({"probe-media", (dir / "junk.mp4").string()});
    EXPECT_EQ(junk.code, 1);
    // A failed probe must not leave an output directory behind.
    EXPECT_FALSE(fs::exists(dir / "junk_output"));
}

// The command takes its input from sentences.json alone. An existing diarized file does not stand
// in for it, so the first run fails and names the missing path.
TEST_F(Layer0Engine, TranscriptHealthKeepsUncertainSpansAndReadsOnlySentencesJson) {
    write_file(structured() / "sentences_diarized.json", "[]");
    auto missing = run({"transcript-health", clip().string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find((structured() / "sentences.json").string()), std::string::npos) << missing.err;

    // The second text consists only of control characters, so it is quarantined: two sentences in
    // total, one of them left in the clean file.
    write_file(structured() / "sentences.json",
               R"([{"text":"好","start":0.5,"end":1.0},{"text":"\u0001\u0002","start":1.0,"end":1.5}])");
    // Stands in for the report of an earlier transcription. The rewrite must carry over its
    // uncertain spans, which cannot be worked out from the sentences, and must drop its attempts.
    write_file(structured() / "_transcript_health.json",
               R"({"asr_uncertain_spans":[{"start_s":1.0,"end_s":2.0},{"start_s":3.0,"end_s":4.0}],)"
               R"("transcription_attempts":[{"attempt":1}]})");
    auto r = run({"transcript-health", clip().string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("transcript health: total=2 quarantined=1 warning_windows=0\n"
                                 "health report written: {0}/_transcript_health.json\n"
                                 "clean sentences written: {0}/sentences_clean.json\n",
                                 structured().string()));
    auto health = core::read_json_checked(structured() / "_transcript_health.json");
    ASSERT_TRUE(health);
    EXPECT_EQ((*health)["asr_uncertain_spans"].size(), 2u);
    EXPECT_TRUE((*health)["transcription_attempts"].empty());
    auto clean = core::read_json_checked(structured() / "sentences_clean.json");
    EXPECT_EQ(clean->size(), 1u);
}

// Runs the native detector and the Python one on the same clip and checks where their results go,
// first with an explicit report path and then with a relative output root.
TEST_F(Layer0Engine, CompareShotsWithTheRetainedDetector) {
    // The retained workers beside the engine, run by the system interpreter that has OpenCV.
    fs::copy(fs::path(VELMORA_SOURCE_DIR) / "python", engine_root() / "python",
             fs::copy_options::recursive | fs::copy_options::skip_existing);
    // The wrapper directory comes first in PATH, so this link decides which interpreter the name
    // python3 leads to.
    fs::create_symlink("/usr/bin/python3", bin() / "python3");
    const fs::path report = dir / "reports" / "cmp.json";
    auto r = run({"compare-shots", clip().string(), "--report", report.string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path compare = structured() / "shot_compare";
    EXPECT_TRUE(fs::exists(compare / "native_ffmpeg_shots.json"));
    EXPECT_TRUE(fs::exists(compare / "pyscenedetect_shots.json"));
    // With --report the comparison goes only to the given path, while the two shot lists stay in
    // the default directory.
    EXPECT_FALSE(fs::exists(compare / "shot_compare_report.json"));
    auto doc = core::read_json_checked(report);
    ASSERT_TRUE(doc) << doc.error().display();
    const auto& summary = (*doc)["summary"];
    EXPECT_EQ(summary["native_count"], 3);
    // The Python detector's count and the verdict are taken from the report, not fixed here. The
    // test requires the printed line to agree with the file, without requiring the two detectors
    // to agree.
    EXPECT_NE(r.out.find(fmt::format("shot comparison written: {} (native=3 pyscenedetect={} compatible={})\n",
                                     report.string(), summary["pyscenedetect_count"].dump(),
                                     summary["compatible_within_tolerance"].dump())),
              std::string::npos)
        << r.out;
    EXPECT_EQ((*doc)["native"]["threshold"], 0.35);
    EXPECT_EQ((*doc)["video"], fs::canonical(clip()).string());

    // A relative output root: the worker, which runs in the Python root, writes where the engine reads.
    const fs::path here = fs::canonical(dir.path());
    auto relative = run_in(here, {"compare-shots", "clip.mp4", "--output-root", "om"}, std::chrono::seconds(120));
    ASSERT_EQ(relative.code, 0) << relative.out << relative.err;
    const fs::path om = here / "om" / "clip_output" / "structured_data" / "shot_compare";
    EXPECT_TRUE(fs::is_regular_file(om / "pyscenedetect_shots.json"));
    EXPECT_NE(relative.out.find("shot comparison written: " + (om / "shot_compare_report.json").string()),
              std::string::npos)
        << relative.out;
    // Had the relative path been passed on unchanged, the worker would have created the directory
    // under its own working directory.
    EXPECT_FALSE(fs::exists(python_root() / "om"));
}

}  // namespace
}  // namespace velmora::cli::testing
