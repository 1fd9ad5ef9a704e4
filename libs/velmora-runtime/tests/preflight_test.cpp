/*
 * Exercises the check that runs before a video is processed: probing the file, guessing its kind,
 * estimating cost and time, and choosing proceed, confirm or abort. Some tests run ffprobe on
 * small clips made by ffmpeg, others put a shell script in its place to control output, exit code
 * and hanging, and the rest feed hand-made values straight to the estimating and guessing
 * functions. Media facts flow into the cost estimate, then into warnings and blockers, and last
 * into the summary text. Prices and the exchange rate come from environment variables, so tests
 * clear them before relying on the built-in figures.
 */
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../src/preflight_child.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/runtime/preflight.hpp"
#include "velmora/runtime/price.hpp"
#include "velmora/runtime/usage.hpp"
#include "runtime_test_support.hpp"

using namespace velmora;
using core::Json;
using runtime::ContentKind;
using runtime::MediaInfo;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generated once per build tree and shared by the test processes; written under a temporary name
// and renamed, so parallel tests never see half a file.
fs::path media(const std::string& name, const std::vector<std::string>& ffmpeg_args) {
    const fs::path dir = fs::path(VELMORA_BINARY_DIR) / "test-media" / "runtime-preflight";
    const fs::path target = dir / name;
    if (fs::exists(target)) return target;
    fs::create_directories(dir);
    // The pid keeps parallel processes apart, and the name stays at the end because ffmpeg picks
    // the container from the extension.
    const fs::path tmp = dir / (".tmp-" + std::to_string(::getpid()) + "-" + name);
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
    argv.push_back(tmp.string());
    const auto run = runtime::detail::run_and_capture(argv, 120s);
    EXPECT_EQ(run.exit_code, 0) << "ffmpeg failed for " << name;
    std::error_code ec;
    // The temporary file sits in the same directory as the target, so the rename stays on one
    // filesystem and replaces the target in a single step.
    fs::rename(tmp, target, ec);
    EXPECT_FALSE(ec) << ec.message();
    return target;
}

// A 10-minute portrait clip with sound (tiny frames at 1 fps keep it quick to make).
fs::path episode_clip() {
    return media("ep01.mp4", {"-f", "lavfi", "-i", "testsrc=size=72x128:rate=1", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=8000", "-t", "600", "-c:v", "libx264", "-preset",
                              "ultrafast", "-c:a", "aac", "-b:a", "16k"});
}

// The name still starts with ep01, but -an leaves out the audio track, which is what the blocker
// test needs.
fs::path silent_clip() {
    return media("ep01_silent.mp4", {"-f", "lavfi", "-i", "testsrc=size=72x128:rate=5", "-t", "2", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-an"});
}

fs::path short_clip() {
    return media("short.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=5", "-f", "lavfi", "-i",
                               "sine=frequency=220:sample_rate=8000", "-t", "2", "-c:v", "libx264", "-preset",
                               "ultrafast", "-c:a", "aac"});
}

class Preflight : public ::testing::Test {
protected:
    // Clears price, exchange-rate and engine-root settings inherited from the shell or an earlier
    // test; the exact amounts below hold only for the built-in values.
    void SetUp() override {
        core::env_unset(runtime::kUsdToCnyEnv);
        core::env_unset(runtime::kPriceJsonEnv);
        core::env_unset(runtime::kPriceFileEnv);
        core::env_unset("VELMORA_ENGINE_ROOT");
    }
    void TearDown() override {
        core::env_unset("VELMORA_ENGINE_ROOT");
    }

    // A stand-in ffprobe found first through VELMORA_ENGINE_ROOT/bin.
    void fake_ffprobe(const std::string& body) {
        fs::create_directories(dir_ / "root" / "bin");
        const fs::path script = dir_ / "root" / "bin" / "ffprobe";
        // The temporary stream closes at the end of this statement, which must happen before the
        // script runs: Linux refuses to execute a file that is open for writing.
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        ASSERT_TRUE(core::env_set("VELMORA_ENGINE_ROOT", (dir_ / "root").string()));
    }
    // Must stay declared before dir_, which is initialised from it.
    velmora::testsupport::TempDir tmp_;
    fs::path dir_ = tmp_.path();
};

// A drama with sound and high confidence, so that length, backend and price alone decide the
// outcome unless a test changes a field. Width, height and bit rate keep their defaults.
MediaInfo drama_minutes(double minutes) {
    MediaInfo m;
    m.path = "ep01.mp4";
    m.duration = minutes * 60.0;
    m.duration_minutes = minutes;
    m.has_audio = true;
    m.content_kind = ContentKind::Drama;
    m.confidence = 0.9;
    return m;
}

}  // namespace

TEST_F(Preflight, TenMinuteEpisodeFromRealMedia) {
    const MediaInfo m = runtime::run_preflight(episode_clip());
    EXPECT_NEAR(m.duration, 600.0, 0.5);
    EXPECT_EQ(m.width, 72u);
    EXPECT_EQ(m.height, 128u);
    EXPECT_DOUBLE_EQ(m.aspect_ratio, 72.0 / 128.0);
    EXPECT_TRUE(m.has_audio);
    EXPECT_GT(m.bit_rate_kbps, 0.0);
    EXPECT_EQ(m.content_kind, ContentKind::Drama);
    EXPECT_EQ(m.confidence, 0.9);

    const auto report = runtime::preflight_decision(m, "openai");
    // The unrounded parts are 0.432 + 0.72 + 0.72 + 0.0108 = 1.8828, shown as 1.88; the range
    // matches 0.7 and 1.4 times that sum, 1.318 and 2.636.
    EXPECT_EQ(report.cost.total, 1.88);
    EXPECT_EQ(report.cost.low, 1.32);
    EXPECT_EQ(report.cost.high, 2.64);
    EXPECT_EQ(report.cost.minutes, 2.2);
    EXPECT_EQ(report.decision, "proceed");
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_TRUE(report.blockers.empty());

    const std::string text = runtime::preflight_summary_lines(report);
    // The text is compared as a head and a tail because the bit rate between them depends on the
    // ffmpeg build that made the clip.
    const std::string expected_head = "视频:       ep01.mp4\n时长:       10.0 分钟  (72x128, ";
    EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
    const std::string expected_tail =
        " kbps)\n"
        "内容判断:   drama(置信度 90%)\n"
        "预估成本:   ¥1.88  (1.32 - 2.64)\n"
        "  - 转录:   ¥0.43\n"
        "  - 标注:   ¥0.72\n"
        "  - 剧本:   ¥0.72\n"
        "  - 分析:   ¥0.01\n"
        "预估耗时:   2.2 分钟(openai backend)\n"
        "\n"
        "建议: proceed";
    // Stops the test here if the text is too short; the unsigned subtraction below would otherwise
    // wrap and make substr throw.
    ASSERT_GE(text.size(), expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail) << text;
}

TEST_F(Preflight, SilentAndUnreadableFilesAreBlocked) {
    const MediaInfo silent = runtime::run_preflight(silent_clip());
    EXPECT_GT(silent.duration, 1.0);
    EXPECT_FALSE(silent.has_audio);
    auto report = runtime::preflight_decision(silent, "openai");
    EXPECT_EQ(report.blockers, std::vector<std::string>{"视频没有音频流,Velmora 必须有台词才能拉片"});
    EXPECT_EQ(report.decision, "abort");

    // A text file with a video extension: the probe yields nothing usable, so the fields fall back
    // to zero, with an aspect ratio of 1.0 and kind Unknown.
    const fs::path fake = dir_ / "notes.mp4";
    std::ofstream(fake) << "this is only text\n";
    const MediaInfo broken = runtime::run_preflight(fake);
    EXPECT_EQ(broken.duration, 0.0);
    EXPECT_FALSE(broken.has_audio);
    EXPECT_EQ(broken.width, 0u);
    EXPECT_EQ(broken.aspect_ratio, 1.0);
    EXPECT_EQ(broken.content_kind, ContentKind::Unknown);
    report = runtime::preflight_decision(broken, "openai");
    EXPECT_EQ(report.decision, "abort");
    const std::string text = runtime::preflight_summary_lines(report);
    // Even at zero length the estimate is not zero, since annotation, script and analysis each
    // have a minimum. Both blockers are listed, duration first.
    EXPECT_EQ(text,
              "视频:       notes.mp4\n"
              "时长:       0.0 分钟  (0x0, 0 kbps)\n"
              "内容判断:   unknown(置信度 40%)\n"
              "预估成本:   ¥1.09  (0.76 - 1.53)\n"
              "  - 转录:   ¥0.00\n"
              "  - 标注:   ¥0.36\n"
              "  - 剧本:   ¥0.72\n"
              "  - 分析:   ¥0.01\n"
              "预估耗时:   1.6 分钟(openai backend)\n"
              "\n"
              "阻塞:\n"
              "  视频时长为 0 或无法读取(文件可能损坏)\n"
              "  视频没有音频流,Velmora 必须有台词才能拉片\n"
              "\n"
              "建议: abort");
    EXPECT_EQ(runtime::probe_video(dir_ / "missing.mp4"), Json::object());
}

TEST_F(Preflight, VideoNamedLikeAnOptionIsProbedByItsAbsolutePath) {
    // Passed on as given, this name would be read by ffprobe as an option. It is a copy of the
    // short clip, and the relative path below needs the directory change to find it.
    const fs::path link = dir_ / "-show_entries.mp4";
    fs::copy_file(short_clip(), link);
    const fs::path old = fs::current_path();
    fs::current_path(dir_);
    const MediaInfo m = runtime::run_preflight("-show_entries.mp4");
    // Put back before the checks, since the working directory belongs to the whole process and
    // dir_ is deleted when the test ends.
    fs::current_path(old);
    EXPECT_NEAR(m.duration, 2.0, 0.2);
    EXPECT_TRUE(m.has_audio);
    EXPECT_EQ(m.width, 160u);
}

TEST_F(Preflight, ProbeRunsFfprobeWithFixedArguments) {
    // The script records its arguments one per line, then prints a report in which duration is a
    // number and bit_rate a string; both forms must be read.
    fake_ffprobe("printf '%s\\n' \"$@\" > \"" + (dir_ / "args").string() + "\"\n"
                 "echo '{\"format\": {\"duration\": 90, \"bit_rate\": \"2000000\"}, \"streams\": ["
                 "{\"codec_type\": \"video\", \"width\": 1920, \"height\": 1080}, {\"codec_type\": \"audio\"}]}'");
    const MediaInfo m = runtime::run_preflight("rel/clip.mkv");
    const auto args = core::read_text_file(dir_ / "args");
    ASSERT_TRUE(args);
    // The clip does not exist, so the path is made absolute without looking the file up. The
    // argument order is part of the check.
    EXPECT_EQ(*args, "-v\nquiet\n-print_format\njson\n-show_format\n-show_streams\n" +
                         (fs::current_path() / "rel/clip.mkv").string() + "\n");
    EXPECT_EQ(m.duration, 90.0);
    EXPECT_EQ(m.bit_rate_kbps, 2000.0);
    EXPECT_EQ(m.content_kind, ContentKind::Drama);  // 16:9, under 90 minutes, over 1500 kbps
    EXPECT_EQ(m.confidence, 0.6);
}

TEST_F(Preflight, FailingOrSilentFfprobeGivesAnEmptyProbe) {
    // Three separate failures: good JSON with a failing exit code, output that is not JSON, and a
    // successful exit with no output.
    for (const char* body : {"echo '{\"format\": {}}'; exit 1", "echo 'not json'", "exec sleep 0"}) {
        fake_ffprobe(body);
        EXPECT_EQ(runtime::probe_video(dir_ / "x.mp4"), Json::object()) << body;
    }
    // The engine root has a bin directory without ffprobe, and PATH points at the same empty
    // directory, so neither place offers the tool.
    fs::create_directories(dir_ / "empty-root" / "bin");
    ASSERT_TRUE(core::env_set("VELMORA_ENGINE_ROOT", (dir_ / "empty-root").string()));
    // Restored at the end: later tests in this process run sh scripts that need PATH.
    const runtime::testing::ScopedEnv no_path("PATH", (dir_ / "empty-root" / "bin").string());
    EXPECT_EQ(runtime::probe_video(dir_ / "x.mp4"), Json::object());
}

// The limit is generous so a loaded machine still starts the helper before the kill.
TEST_F(Preflight, HangingProbeIsKilledWithItsGroup) {
    const fs::path pid_file = dir_ / "helper.pid";
    // The script prints a valid report and then waits on a background sleep. The report must be
    // dropped because the run timed out, and the sleep must die too, which takes a kill of the
    // whole group rather than of the shell alone.
    fake_ffprobe("sleep 300 &\necho $! > \"" + pid_file.string() + "\"\necho '{\"format\": {\"duration\": 5}}'\nwait");
    const Json probe = runtime::detail::probe_video_within(dir_ / "x.mp4", 5s);
    EXPECT_EQ(probe, Json::object());

    const auto text = core::read_text_file(pid_file);
    ASSERT_TRUE(text);
    const std::string pid = std::string(*text).substr(0, text->find('\n'));
    // The helper in the tool's group dies (gone, or a zombie awaiting its new parent). The
    // SIGKILL is already sent; a loaded machine may take a moment to act on it, so poll, bounded.
    std::string line, state;
    // At most 200 rounds of 25 ms, about 5 seconds.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + pid + "/stat");
        if (!std::getline(stat, line)) break;
        // In /proc stat the state letter follows the command name in parentheses. That name may
        // itself contain a parenthesis, so the search runs from the right and skips the bracket
        // and one space.
        state = line.substr(line.rfind(')') + 2, 1);
        if (state == "Z") break;
        std::this_thread::sleep_for(25ms);
    }
    // An empty line means the process was gone at the first look. If it vanished later, line and
    // state still hold the previous reading, hence the extra check on /proc.
    if (!line.empty()) {
        EXPECT_TRUE(state == "Z" || !fs::exists("/proc/" + pid)) << line;
    }
}

TEST(PreflightRunner, CapturesOutputAndExitCode) {
    auto run = runtime::detail::run_and_capture({"/bin/sh", "-c", "printf 'a\\0b'; echo err >&2; exit 3"}, 10s);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 3);
    // The explicit length keeps the zero byte, at which a plain literal would end. The err text is
    // missing because stderr is not part of the captured output.
    EXPECT_EQ(run.out, std::string("a\0b", 3));

    // No PATH search: a bare name is not a program.
    run = runtime::detail::run_and_capture({"sh", "-c", "true"}, 10s);
    EXPECT_FALSE(run.started);

    // A child that closes its output but keeps running still meets the limit.
    run = runtime::detail::run_and_capture({"/bin/sh", "-c", "exec >&-; sleep 300"}, 300ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.exit_code);
}

TEST(PreflightEstimate, FiguresOfTheFixedAssumptions) {
    core::env_unset(runtime::kUsdToCnyEnv);
    core::env_unset(runtime::kPriceJsonEnv);
    core::env_unset(runtime::kPriceFileEnv);
    struct Case {
        double minutes;
        const char* backend;
        // Amounts are in CNY, proc_minutes is processing time. The four parts are compared
        // unrounded, while total, low and high are rounded to cents.
        double transcription, annotation, script, analysis, total, low, high, proc_minutes;
    };
    // For 90 minutes of drama at 4 shots a minute there are 360 shots, so 360 / 25 gives 14, plus
    // one makes 15 batches at 0.36 = 5.4. The high figure comes from the unrounded sum: 14.3388 *
    // 1.4 = 20.07, whereas 14.34 * 1.4 would round to 20.08.
    const Case cases[] = {
        {10, "openai", 0.432, 0.72, 0.72, 0.0108, 1.88, 1.32, 2.64, 2.2},
        {90, "openai", 3.888, 5.4, 5.04, 0.0108, 14.34, 10.04, 20.07, 10.4},
        {45, "local", 0.0, 2.88, 2.88, 0.0108, 5.77, 4.04, 8.08, 83.2},
        {45, "whisper-local", 0.0, 2.88, 2.88, 0.0108, 5.77, 4.04, 8.08, 83.2},
        // 6.25 min of drama = 25 shots: plus one, not rounding up, so 2 batches; 0 min still 1 + 1.
        {6.25, "openai", 0.27, 0.72, 0.72, 0.0108, 1.72, 1.2, 2.41, 2.1},
        {0, "openai", 0.0, 0.36, 0.72, 0.0108, 1.09, 0.76, 1.53, 1.6},
    };
    for (const auto& c : cases) {
        // The models are, in order, those for annotation, script, analysis and transcription.
        const auto cost = runtime::estimate_preflight_cost(drama_minutes(c.minutes), c.backend, "gpt-4o", "gpt-4o",
                                                           "gpt-4o-mini", "whisper-1");
        SCOPED_TRACE(std::to_string(c.minutes) + " " + c.backend);
        EXPECT_EQ(cost.backend, c.backend);
        EXPECT_DOUBLE_EQ(cost.transcription, c.transcription);
        EXPECT_DOUBLE_EQ(cost.annotation, c.annotation);
        EXPECT_DOUBLE_EQ(cost.script, c.script);
        EXPECT_DOUBLE_EQ(cost.analysis, c.analysis);
        EXPECT_DOUBLE_EQ(cost.total, c.total);
        EXPECT_DOUBLE_EQ(cost.low, c.low);
        EXPECT_DOUBLE_EQ(cost.high, c.high);
        EXPECT_DOUBLE_EQ(cost.minutes, c.proc_minutes);
    }

    // 50 shots of an unknown kind (factor 3.0) make 3 batches; the unknown model costs nothing.
    MediaInfo unknown = drama_minutes(50.0 / 3.0);
    unknown.content_kind = ContentKind::Unknown;
    const auto cost = runtime::estimate_preflight_cost(unknown, "local", "gpt-4o", "none", "none", "none");
    // 0.05 USD is one gpt-4o batch and 7.2 the default exchange rate, so three batches cost 1.08
    // CNY.
    EXPECT_DOUBLE_EQ(cost.annotation, 0.05 * 3 * 7.2);
    EXPECT_EQ(cost.script, 0.0);
}

TEST(PreflightEstimate, TotalFollowsTheShownPartsWhenTheyDisagree) {
    core::env_unset(runtime::kPriceFileEnv);
    // A negative price makes the rounded parts and the total drift apart.
    ASSERT_TRUE(core::env_set(runtime::kPriceJsonEnv, R"({"gpt-4o-mini": {"input": -1000, "output": 0}})"));
    const auto cost = runtime::estimate_preflight_cost(drama_minutes(10), "openai", "gpt-4o", "gpt-4o", "gpt-4o-mini",
                                                       "whisper-1");
    // Cleared straight after the estimate so the odd price cannot reach later tests in the same
    // process.
    core::env_unset(runtime::kPriceJsonEnv);
    // analysis: -4 USD = -28.8 CNY; parts: 0.432 + 0.72 + 0.72 - 28.8 = -26.928
    EXPECT_DOUBLE_EQ(cost.analysis, -28.8);
    EXPECT_DOUBLE_EQ(cost.total, -26.93);
}

TEST(PreflightDecision, WarningsBlockersAndDecision) {
    core::env_unset(runtime::kUsdToCnyEnv);
    core::env_unset(runtime::kPriceJsonEnv);
    core::env_unset(runtime::kPriceFileEnv);

    auto report = runtime::preflight_decision(drama_minutes(90), "openai");
    EXPECT_EQ(report.decision, "confirm");
    // The text shows whole numbers: 14.34 becomes 14 and 10.4 minutes become 10.
    EXPECT_EQ(report.warnings, std::vector<std::string>{"视频 90 分钟,预估 ¥14、耗时 10 分钟。"});

    report = runtime::preflight_decision(drama_minutes(45), "local");
    EXPECT_EQ(report.decision, "proceed");
    // The cost in the advice is the openai estimate for the same length: 1.944 for transcription
    // plus 5.7708 for the rest is 7.71, shown as 8. The warning alone does not change the decision
    // from proceed.
    EXPECT_EQ(report.warnings,
              std::vector<std::string>{
                  "backend=local 跑 45 分钟视频会很慢(预估 83 分钟)。切到 PELLIX_TRANSCRIBE=openai 大约 7 分钟,成本 ¥8。"});
    // Other backends cost like local but get no advice.
    EXPECT_TRUE(runtime::preflight_decision(drama_minutes(45), "Local").warnings.empty());

    // Silent and over two hours: blocker and length warning, still abort.
    MediaInfo long_silent = drama_minutes(150);
    long_silent.has_audio = false;
    report = runtime::preflight_decision(long_silent, "openai");
    EXPECT_EQ(report.decision, "abort");
    ASSERT_EQ(report.warnings.size(), 1u);
    // 16.5 processing minutes print as 16: the texts round ties to even.
    EXPECT_EQ(report.cost.minutes, 16.5);
    EXPECT_EQ(report.warnings[0],
              "视频时长 150 分钟超过 2 小时,预估成本 ¥23、耗时 16 分钟,建议先剪辑出关键片段再跑。");
    EXPECT_EQ(report.blockers.size(), 1u);

    // Expensive: the cost warning with the high end of the range.
    ASSERT_TRUE(core::env_set(runtime::kUsdToCnyEnv, "200"));
    report = runtime::preflight_decision(drama_minutes(10), "openai");
    core::env_unset(runtime::kUsdToCnyEnv);
    EXPECT_EQ(report.decision, "confirm");
    EXPECT_EQ(report.warnings, std::vector<std::string>{"预估成本 ¥52 偏高,确保 OpenAI 余额充足(>¥73 安全)。"});

    // Content warnings: only from a confidence of 0.8, and never for vlog, drama or unknown.
    struct Case {
        const char* name;
        ContentKind kind;
        double confidence;
        bool warned;
    };
    const Case cases[] = {
        {"How_To_Edit", ContentKind::Screencast, 0.85, true},
        {"Live MV 2024", ContentKind::MusicVideo, 0.85, true},
        {"公开课第一讲", ContentKind::Lecture, 0.85, true},
        {"我的vlog", ContentKind::Vlog, 0.8, false},
    };
    for (const auto& c : cases) {
        // Square shape and zero bit rate keep the shape rules out, so the name alone decides kind
        // and confidence.
        const auto [kind, confidence] = runtime::guess_content_kind(c.name, 1.0, 5, 0);
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(confidence, c.confidence) << c.name;
        MediaInfo m = drama_minutes(5);
        m.content_kind = kind;
        m.confidence = confidence;
        EXPECT_EQ(runtime::preflight_decision(m, "openai").warnings.size(), c.warned ? 1u : 0u) << c.name;
    }
    MediaInfo low = drama_minutes(5);
    low.content_kind = ContentKind::Screencast;
    // Just under the 0.8 threshold, so the same kind that warns at 0.85 stays quiet.
    low.confidence = 0.79;
    EXPECT_TRUE(runtime::preflight_decision(low, "openai").warnings.empty());
}

TEST(PreflightGuess, ContentKinds) {
    struct Case {
        const char* name;
        double aspect, minutes, kbps;
        ContentKind kind;
        double confidence;
    };
    // The cases come in near pairs that mark where a rule ends. Keywords ignore case and match
    // whole words, so "mvp", "talkshow", "episodes" and "deep01" must not hit. The first row would
    // also fit the landscape rule, and the name wins.
    const Case cases[] = {
        {"Step By Step 剪辑", 1.78, 10, 3000, ContentKind::Screencast, 0.85},
        {"STEP-BY-STEP", 1.0, 10, 0, ContentKind::Screencast, 0.85},
        {"剪辑讲解", 1.0, 10, 0, ContentKind::Screencast, 0.85},
        {"music_video_final", 1.0, 10, 0, ContentKind::MusicVideo, 0.85},
        {"mvp highlights", 1.0, 10, 0, ContentKind::Unknown, 0.4},
        {"TED Talk", 1.0, 10, 0, ContentKind::Lecture, 0.85},
        {"talkshow", 1.0, 10, 0, ContentKind::Unknown, 0.4},
        {"博主日常", 1.0, 10, 0, ContentKind::Vlog, 0.8},
        {"古装短剧 第3集", 1.0, 10, 0, ContentKind::Drama, 0.9},
        {"EP01", 1.0, 100, 0, ContentKind::Drama, 0.9},
        {"Episode", 1.0, 100, 0, ContentKind::Drama, 0.9},
        {"episodes", 1.0, 100, 0, ContentKind::Unknown, 0.4},
        {"deep01", 1.0, 100, 0, ContentKind::Unknown, 0.4},
        // The vlog rule comes before the drama words.
        {"vlog ep1", 1.0, 10, 0, ContentKind::Vlog, 0.8},
        // Shape rules.
        {"clip", 9.0 / 16.0, 29.9, 0, ContentKind::Drama, 0.7},
        {"clip", 9.0 / 16.0, 30, 0, ContentKind::Unknown, 0.4},
        {"clip", 0.7, 10, 0, ContentKind::Unknown, 0.4},
        {"clip", 1.5, 89, 1501, ContentKind::Drama, 0.6},
        {"clip", 2.0, 10, 3000, ContentKind::Unknown, 0.4},
        {"clip", 16.0 / 9.0, 10, 1500, ContentKind::Unknown, 0.4},
        {"clip", 16.0 / 9.0, 90, 3000, ContentKind::Unknown, 0.4},
        {"", 1.0, 0, 0, ContentKind::Unknown, 0.4},
    };
    for (const auto& c : cases) {
        const auto [kind, confidence] = runtime::guess_content_kind(c.name, c.aspect, c.minutes, c.kbps);
        EXPECT_EQ(runtime::content_kind_name(kind), runtime::content_kind_name(c.kind)) << c.name;
        EXPECT_EQ(confidence, c.confidence) << c.name;
    }
}

TEST(PreflightProbe, ReadingTheProbeReport) {
    // The first video stream supplies the size and the 640x480 one is ignored. 4294967396 is 2^32
    // + 100, which leaves 100, and a negative height becomes 0, so the aspect ratio falls back to
    // 1.0.
    const Json probe = Json::parse(R"({
        "format": {"duration": "12.5", "bit_rate": 800000},
        "streams": [{"codec_type": "data"},
                    {"codec_type": "video", "width": 4294967396, "height": -5},
                    {"codec_type": "video", "width": 640, "height": 480},
                    {"codec_type": "audio"}]})");
    const MediaInfo m = runtime::media_info_from_probe("dir/.hidden", probe);
    EXPECT_EQ(m.duration, 12.5);
    EXPECT_EQ(m.bit_rate_kbps, 800.0);
    EXPECT_EQ(m.width, 100u);  // only the low 32 bits
    EXPECT_EQ(m.height, 0u);
    EXPECT_EQ(m.aspect_ratio, 1.0);
    EXPECT_TRUE(m.has_audio);

    // Wrongly typed values count as missing instead of failing: a non-numeric string, a boolean
    // bit rate, and streams given as an object rather than an array.
    const MediaInfo odd = runtime::media_info_from_probe(
        "x.mp4", Json::parse(R"({"format": {"duration": "n/a", "bit_rate": true}, "streams": {"0": 1}})"));
    EXPECT_EQ(odd.duration, 0.0);
    EXPECT_EQ(odd.bit_rate_kbps, 0.0);
    EXPECT_FALSE(odd.has_audio);

    const MediaInfo wide = runtime::media_info_from_probe(
        "How_To_Edit.mp4", Json::parse(R"({"streams": [{"codec_type": "video", "width": 0, "height": 100}]})"));
    // Only a zero height triggers the 1.0 fallback; a zero width is divided as usual, 0 / 100 = 0.
    EXPECT_EQ(wide.aspect_ratio, 0.0);
    EXPECT_EQ(wide.content_kind, ContentKind::Screencast);

    runtime::PreflightReport report;
    // The path ends in a slash and so has no file name of its own; the summary shows the last
    // directory name instead.
    report.media = runtime::media_info_from_probe("/videos/", Json::object());
    report.decision = "abort";
    const std::string text = runtime::preflight_summary_lines(report);
    EXPECT_EQ(text.substr(0, text.find('\n')), "视频:       videos");
}

// An ffprobe that prints without end: the capture stops at its cap and the tool's group is
// killed long before the time limit, instead of the engine running out of memory.
TEST_F(Preflight, EndlessProbeOutputStopsAtTheCap) {
    // Each line is valid JSON by itself, yet the result must be empty because the output was cut
    // off at the cap.
    fake_ffprobe("exec yes '{\"format\": {}}'");
    EXPECT_EQ(runtime::detail::probe_video_within(dir_ / "x.mp4", 600s), Json::object());

    // The third argument sets the cap, here 1 MiB. With a limit of 600 seconds, a quick return
    // with too_large set shows that the cap ended the run, not the clock.
    const auto run = runtime::detail::run_and_capture({"/bin/sh", "-c", "exec yes"}, 600s, 1 << 20);
    EXPECT_TRUE(run.too_large);
    EXPECT_FALSE(run.timed_out);
    EXPECT_LE(run.out.size(), std::size_t{1} << 20);
}
