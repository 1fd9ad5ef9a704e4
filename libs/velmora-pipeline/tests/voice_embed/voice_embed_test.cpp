/*
 * Tests the path from a WAV file to voice groups: reading samples, finding the ONNX Runtime
 * library, embedding time segments with a model and numbering the segments by voice. Reader inputs
 * are built byte by byte or by ffmpeg, and refusals are compared with their exact text. The tests
 * that need a model share one folder, filled once per suite with a tone file and two small models
 * written by a Python script. Whatever loads the runtime runs in a forked child, because the
 * runtime environment stays with the process; the child's body returns its problems as text, and
 * empty text means success.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "velmora/config/paths.hpp"
#include "velmora/media/command.hpp"
#include "velmora/pipeline/voice_embed/voice_embed.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::pipeline;
namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Applies to each ffmpeg and Python call made through run().
constexpr auto kToolLimit = std::chrono::seconds(120);

// ASSERT needs a function returning void and leaves only this one. After a failed command the test
// is marked as failed, but the caller still goes on to its next line.
void run(const media::Argv& argv) {
    auto done = media::run_command(argv, kToolLimit, false, true);
    ASSERT_TRUE(done.has_value()) << done.error().display();
}

// 16 kHz mono s16 (or other settings) from an ffmpeg lavfi expression.
void lavfi_wav(const fs::path& out, const std::string& source, const std::vector<std::string>& settings) {
    // The settings are appended after the input, so ffmpeg applies them to the output file.
    // -nostdin keeps it from reading the terminal, and -y lets it overwrite without asking.
    media::Argv argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(out.string());
    run(argv);
}

// Low byte first, as WAV needs: 16000 = 0x3E80 is written as 80 3E.
void put16(std::string& out, std::uint16_t v) {
    out += char(v & 0xff);
    out += char(v >> 8);
}
// Also low byte first, on a host of either byte order, since it shifts the value and does not copy
// its memory.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

// A WAV with the given format tag and raw data, an odd-sized LIST chunk before the data.
std::string wav_bytes(std::uint16_t tag, std::uint16_t bits, const std::string& data, std::uint32_t declared) {
    // A plain 16-byte format chunk for one channel at 16000 Hz. With 16 bits the byte rate is
    // 16000 · 16 / 8 = 32000 and the frame size is 2.
    std::string fmt;
    put16(fmt, tag);
    put16(fmt, 1);
    put32(fmt, 16000);
    put32(fmt, 16000u * bits / 8);
    put16(fmt, bits / 8);
    put16(fmt, bits);
    std::string out = "RIFF";
    // Counts everything after this field: WAVE, the format chunk, the LIST chunk with its padding
    // and the data chunk. For 10 data bytes that is 4 + 24 + 12 + 8 + 10 = 58. It uses the real
    // data size even when the data header declares another.
    put32(out, std::uint32_t(4 + 8 + fmt.size() + 8 + 3 + 1 + 8 + data.size()));
    out += "WAVEfmt ";
    put32(out, std::uint32_t(fmt.size()));
    out += fmt;
    out += "LIST";
    // The size says 3 while 4 bytes follow, because RIFF pads odd chunks to an even length without
    // counting the padding. A reader that forgets the padding byte looks for the next chunk one
    // byte too early.
    put32(out, 3);
    out += std::string("abc") + '\0';
    out += "data";
    // The declared size is separate from the data, so a test can promise more bytes than the file
    // holds.
    put32(out, declared);
    return out + data;
}

fs::path voice_model_script() {
    return VELMORA_SOURCE_DIR "/libs/velmora-pipeline/tests/voice_embed/make_voice_model.py";
}

// The second argument names the model's output. The default is the name the embedding code has to
// find; another name gives a model that loads but yields no embeddings.
void make_model(const fs::path& out, const std::string& output_name = "embedding") {
    run({"/usr/bin/python3", voice_model_script().string(), out.string(), output_name});
}

// The library scripts/setup puts under this checkout's resource root.
fs::path pinned_library() {
    // If no layout is found the result is an empty path, which then fails the regular-file check
    // in SetUp.
    auto layout = config::discover_project_layout();
    if (!layout) return {};
    return layout->resource_root / "campplus" / "libonnxruntime.so.1";
}

// Runs `body` in a forked child, so each case starts in a process without an ONNX Runtime
// environment; the child reports what went wrong on stderr.
void in_fresh_process(const std::function<std::string()>& body) {
    // std::_Exit skips destructors and exit handlers in the child, so the text is flushed by hand
    // first. The exit code alone decides, since the empty pattern matches any output.
    EXPECT_EXIT(
        {
            const std::string problems = body();
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Stream output stays short for extreme values: 1e300 prints as 1e+300, where std::to_string would
// write out some 300 digits.
template <class T>
std::string shown(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// A missing group prints as a dash and each entry keeps its comma, so {1, none} becomes [1,-,].
std::string show(const VoiceGroups& groups) {
    std::string out = "[";
    for (const auto& g : groups) out += (g ? std::to_string(*g) : std::string("-")) + ",";
    return out + "]";
}

// The shared folder is made once for the suite and the tests only read it. Keep it that way: some
// cases count on names such as missing.wav not being there.
class VoiceEmbedRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Held by pointer because it has to be created and removed at set times, before the first
        // test of the suite and after the last.
        dir_ = new TempDir;
        // 300, 3000 and 300 Hz, each switched on and off every 0.1 s over faint noise: mainly the
        // tone's bins change over time, which is what the stand-in model measures.
        lavfi_wav(*dir_ / "audio.wav",
                  "aevalsrc='0.3*sin(2*PI*if(lt(t,2),300,if(lt(t,4),3000,300))*t)*lt(mod(t,0.2),0.1)"
                  "+0.004*(random(0)-0.5)':s=16000:d=6",
                  {"-ac", "1", "-c:a", "pcm_s16le"});
        make_model(*dir_ / "model.onnx");
        // The same script with another output name, for the test that expects no embeddings.
        make_model(*dir_ / "other_output.onnx", "vector");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        library_ = pinned_library();
        std::error_code ec;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a missing
        // library.
        ASSERT_TRUE(fs::is_regular_file(library_, ec)) << library_ << " is missing: run scripts/setup";
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite, since dir_ is null outside them.
    static fs::path path(const char* name) { return *dir_ / name; }
    fs::path library_;

private:
    static TempDir* dir_;
};
TempDir* VoiceEmbedRuntime::dir_ = nullptr;

}  // namespace

TEST(VoiceEmbedWav, ReadsSixteenBitAndFloatSamples) {
    TempDir dir;
    std::string s16;
    // The casts keep the bit pattern, so -1 is written as FF FF.
    for (std::int16_t v : {0, 16384, -32768, 32767, -1}) put16(s16, std::uint16_t(v));
    write_file(dir / "s16.wav", wav_bytes(1, 16, s16, std::uint32_t(s16.size())));
    // 1.5 lies outside the usual range and must come back unchanged: float samples are neither
    // clamped nor scaled.
    const std::vector<float> f32_values = {0.0f, 0.1f, -0.75f, 1.5f};
    std::string f32(f32_values.size() * 4, '\0');
    // Copies the floats in the host's byte order, which matches the file format only on a
    // little-endian machine.
    std::memcpy(f32.data(), f32_values.data(), f32.size());
    write_file(dir / "f32.wav", wav_bytes(3, 32, f32, std::uint32_t(f32.size())));

    auto ints = read_wav_16k_mono(dir / "s16.wav");
    ASSERT_TRUE(ints.has_value()) << ints.error();
    // Samples are divided by 32768, so -32768 becomes exactly -1 while 32767 stays just below 1.
    // Dividing by a power of two is exact here, which allows plain equality.
    EXPECT_EQ(*ints, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f}));
    auto floats = read_wav_16k_mono(dir / "f32.wav");
    ASSERT_TRUE(floats.has_value()) << floats.error();
    EXPECT_EQ(*floats, f32_values);

    // ffmpeg's float WAV uses the extensible header; its samples match its own 16-bit rendering.
    const std::string tone = "aevalsrc=0.25*sin(2*PI*440*t):s=16000:d=0.5";
    lavfi_wav(dir / "ff_f32.wav", tone, {"-ac", "1", "-c:a", "pcm_f32le"});
    lavfi_wav(dir / "ff_s16.wav", tone, {"-ac", "1", "-c:a", "pcm_s16le"});
    auto ff_float = read_wav_16k_mono(dir / "ff_f32.wav");
    auto ff_int = read_wav_16k_mono(dir / "ff_s16.wav");
    ASSERT_TRUE(ff_float.has_value()) << ff_float.error();
    ASSERT_TRUE(ff_int.has_value()) << ff_int.error();
    // Half a second at 16000 Hz. The equal sizes checked next keep the loop's index valid for both
    // vectors.
    ASSERT_EQ(ff_float->size(), 8000u);
    ASSERT_EQ(ff_float->size(), ff_int->size());
    // The tolerance is one and a half 16-bit steps, because the integer file holds rounded
    // samples.
    for (std::size_t i = 0; i < ff_float->size(); ++i)
        ASSERT_NEAR((*ff_float)[i], (*ff_int)[i], 1.5f / 32768.0f) << i;
}

TEST(VoiceEmbedWav, RefusesFilesItCannotUse) {
    TempDir dir;
    const std::string tone = "sine=frequency=440:sample_rate=16000:duration=0.3";
    lavfi_wav(dir / "rate.wav", "sine=frequency=440:sample_rate=44100:duration=0.3", {"-ac", "1", "-c:a", "pcm_s16le"});
    lavfi_wav(dir / "stereo.wav", tone, {"-ac", "2", "-c:a", "pcm_s16le"});
    lavfi_wav(dir / "s24.wav", tone, {"-ac", "1", "-c:a", "pcm_s24le"});
    lavfi_wav(dir / "f64.wav", tone, {"-ac", "1", "-c:a", "pcm_f64le"});
    lavfi_wav(dir / "alaw.wav", tone, {"-ac", "1", "-c:a", "pcm_alaw"});
    write_file(dir / "text.wav", "this is not audio at all");
    write_file(dir / "short.wav", wav_bytes(1, 16, std::string(100, '\0'), 4000000000u));
    // Five bytes are two whole 16-bit samples and one byte over. The declared size is right, so
    // this reaches the frame check and not the one for short data.
    write_file(dir / "odd.wav", wav_bytes(1, 16, std::string(5, '\0'), 5));
    const std::string header_only = wav_bytes(1, 16, "", 0);
    // Cuts off the last 8 bytes, the data chunk's name and size, so the file ends after the LIST
    // padding. The RIFF size still counts them (48 bytes, with 40 left), yet the expected
    // complaint is about the data chunk.
    write_file(dir / "no_data.wav", header_only.substr(0, header_only.size() - 8));

    // Files that cannot be opened or parsed as WAV are reported with this prefix and their path.
    // Complaints about the rate, channels, sample format or data length of a parsed file come
    // without it.
    const auto opened = [&](const char* name, const std::string& why) {
        return "读不开音频 " + (dir / name).string() + ": " + why;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"rate.wav", "音频必须是 16000 Hz 单声道，实际 44100 Hz 1 声道"},
        {"stereo.wav", "音频必须是 16000 Hz 单声道，实际 16000 Hz 2 声道"},
        {"s24.wav", "音频样本格式不认识: Int 24 bit"},
        {"f64.wav", "音频样本格式不认识: Float 64 bit"},
        {"alaw.wav", opened("alaw.wav", "unsupported WAV format tag 0x0006")},
        {"text.wav", opened("text.wav", "not a RIFF/WAVE file")},
        {"missing.wav", opened("missing.wav", "No such file or directory")},
        {"no_data.wav", opened("no_data.wav", "no data chunk")},
        // A header claiming 4 GB never sizes a buffer: the reader stops where the file does.
        {"short.wav", "data chunk is shorter than its header says (100 of 4000000000 bytes)"},
        {"odd.wav", "data chunk ends inside a sample frame (5 bytes)"},
    };
    for (const auto& [name, expected] : cases) {
        auto got = read_wav_16k_mono(dir / name);
        ASSERT_FALSE(got.has_value()) << name;
        EXPECT_EQ(got.error(), expected) << name;
    }
}

TEST(VoiceEmbedLibrary, SearchesTheModelFolderThenTheProgramFolder) {
    TempDir dir;
    const fs::path base = dir / "resources";
    const fs::path bin = dir / "bin";
    fs::create_directories(base / "campplus");
    fs::create_directories(bin);
    const fs::path program = bin / "velmora";
    // The four places in search order: both file names in the model folder, then both beside the
    // program. The error text must list them in this order.
    const auto candidates = [&] {
        return (base / "campplus" / "libonnxruntime.so.1").string() + ", " +
               (base / "campplus" / "libonnxruntime.so").string() + ", " + (bin / "libonnxruntime.so.1").string() +
               ", " + (bin / "libonnxruntime.so").string();
    };
    // Cleared at the start, because a value inherited from the caller's shell that names a real
    // file would win over all the folders below.
    ScopedEnv env("ORT_DYLIB_PATH", std::nullopt);

    auto none = find_onnxruntime_library(base, program);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "找不到 onnxruntime 动态库，找过: " + candidates());
    // Without a program path only the two places in the model folder are tried and listed.
    auto without_program = find_onnxruntime_library(base, std::nullopt);
    ASSERT_FALSE(without_program.has_value());
    EXPECT_EQ(without_program.error(), "找不到 onnxruntime 动态库，找过: " +
                                           (base / "campplus" / "libonnxruntime.so.1").string() + ", " +
                                           (base / "campplus" / "libonnxruntime.so").string());

    // A folder of the library's name does not count.
    fs::create_directories(base / "campplus" / "libonnxruntime.so.1");
    // From here files are added from the last place towards the front, so each new one has to beat
    // those already there. The folder made above stays in first place and has to be passed over
    // each time.
    write_file(bin / "libonnxruntime.so", "x");
    EXPECT_EQ(find_onnxruntime_library(base, program), bin / "libonnxruntime.so");
    write_file(bin / "libonnxruntime.so.1", "x");
    EXPECT_EQ(find_onnxruntime_library(base, program), bin / "libonnxruntime.so.1");
    write_file(base / "campplus" / "libonnxruntime.so", "x");
    EXPECT_EQ(find_onnxruntime_library(base, program), base / "campplus" / "libonnxruntime.so");

    // ORT_DYLIB_PATH wins when it names a file, and is ignored when it does not.
    env.set("ORT_DYLIB_PATH", (dir / "gone.so").string());
    // The variable names a file that does not exist yet, so the result is the same as before it
    // was set.
    EXPECT_EQ(find_onnxruntime_library(base, program), base / "campplus" / "libonnxruntime.so");
    write_file(dir / "chosen.so", "x");
    env.set("ORT_DYLIB_PATH", (dir / "chosen.so").string());
    EXPECT_EQ(find_onnxruntime_library(base, program), dir / "chosen.so");
}

TEST_F(VoiceEmbedRuntime, RefusesMissingInputsBeforeLoadingAnything) {
    const std::vector<VoiceSegment> one = {{0.0, 1.0}};
    struct Case {
        fs::path audio, model, library;
        std::string expected;
    };
    // Each case spoils one input and keeps the other two good, so the text shows which check
    // refused. No child process is needed, because these calls return before the runtime is
    // loaded.
    const Case cases[] = {
        {path("missing.wav"), path("model.onnx"), library_, "没有 audio.wav"},
        {path(""), path("model.onnx"), library_, "没有 audio.wav"},
        {path("audio.wav"), path("missing.onnx"), library_, "没有模型文件 " + path("missing.onnx").string()},
        {path("audio.wav"), path("model.onnx"), path("libnothing.so"),
         "没有 onnxruntime " + path("libnothing.so").string()},
    };
    for (const auto& c : cases) {
        auto got = assign_voice_groups(c.audio, c.model, c.library, one);
        ASSERT_FALSE(got.has_value()) << c.expected;
        EXPECT_EQ(got.error(), c.expected);
    }
}

TEST_F(VoiceEmbedRuntime, GroupsLinesByVoice) {
    in_fresh_process([&]() -> std::string {
        // The segments match the tone changes in audio.wav: 300 Hz, 3000 Hz, then 300 Hz again.
        // The third line therefore has to rejoin the first one's group, which gives 1, 2, 1.
        const std::vector<VoiceSegment> lines = {{0.0, 2.0}, {2.0, 4.0}, {4.0, 6.0}};
        auto got = assign_voice_groups(path("audio.wav"), path("model.onnx"), library_, lines);
        if (!got) return "assign_voice_groups failed: " + got.error();
        std::string problems;
        if (got->groups != VoiceGroups{1, 2, 1}) problems += "groups " + show(got->groups) + "\n";
        for (const auto& e : got->embeddings) {
            if (!e || e->size() != 16) {
                problems += "an embedding is missing or not 16 long\n";
                // Skips the sum, which would otherwise read an embedding that is not there.
                continue;
            }
            float sum = 0.0f;
            for (float v : *e) sum += v * v;
            // The squares of a vector of length 1 add up to 1; the small tolerance allows for
            // float rounding.
            if (std::fabs(sum - 1.0f) > 1e-5f) problems += "embedding not normalised: " + shown(sum) + "\n";
        }

        // With good files an empty list is a success with empty results, not an error.
        auto empty = assign_voice_groups(path("audio.wav"), path("model.onnx"), library_, {});
        if (!empty) return problems + "empty list failed: " + empty.error();
        if (!empty->groups.empty() || !empty->embeddings.empty()) problems += "empty list gave results\n";
        return problems;
    });
}

TEST_F(VoiceEmbedRuntime, EmbedsOnlySegmentsWithAWholeFrame) {
    in_fresh_process([&]() -> std::string {
        // The file lasts 6 s, so there are 96000 samples. They and the session are loaded once and
        // serve all the cases below.
        auto samples = read_wav_16k_mono(path("audio.wav"));
        if (!samples) return samples.error();
        auto session = load_voice_session(path("model.onnx"), library_);
        if (!session) return session.error();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // None means no embedding at all, Zero means 16 values that are all 0, and Unit means 16
        // values of length 1.
        enum Expect { None, Zero, Unit };
        struct Case {
            double start, end;
            Expect expect;
        };
        // At 16000 Hz a frame of 400 samples lasts 0.025 s, so the first two cases lie on either
        // side of the shortest usable segment. The others try the limits: [5, 1e300] is cut at 6 s
        // and leaves 16000 samples, and a NaN end gives nothing, just like an empty segment.
        const Case cases[] = {
            {0.5, 0.52, None},     // 320 samples
            {0.5, 0.525, Zero},    // 400 samples: one frame, all features 0
            {6.0, 7.0, None},      // starts at the end
            {7.0, 8.0, None},      // starts past it
            {1.0, 1.0, None},      // empty
            {1.0, 0.5, None},      // end before start
            {5.0, 1e300, Unit},    // reaches past the end: cut there
            {-3.0, 1.0, Unit},     // negative start counts as 0
            {nan, 1.0, Unit},      // so does NaN
            {0.0, nan, None},
        };
        std::string problems;
        for (const auto& c : cases) {
            const auto e = embed_segment(*session, *samples, c.start, c.end);
            const std::string label = "[" + shown(c.start) + ", " + shown(c.end) + "]: ";
            if (c.expect == None) {
                if (e) problems += label + "expected no embedding\n";
                continue;
            }
            if (!e || e->size() != 16) {
                problems += label + "expected a 16-value embedding\n";
                continue;
            }
            float sum = 0.0f;
            for (float v : *e) sum += v * v;
            // Compared exactly: an all-zero vector must stay zero. Dividing it by its own length
            // would give NaN, which also fails this test.
            if (c.expect == Zero && sum != 0.0f) problems += label + "expected all zeros\n";
            if (c.expect == Unit && std::fabs(sum - 1.0f) > 1e-5f) problems += label + "not normalised\n";
        }
        return problems;
    });
}

TEST_F(VoiceEmbedRuntime, AModelWithoutAnEmbeddingOutputEmbedsNothing) {
    in_fresh_process([&]() -> std::string {
        const std::vector<VoiceSegment> lines = {{0.0, 2.0}, {2.0, 4.0}};
        // The missing output is no error of the whole call. It shows up per segment, as an absent
        // embedding and an absent group.
        auto got = assign_voice_groups(path("audio.wav"), path("other_output.onnx"), library_, lines);
        if (!got) return "load failed: " + got.error();
        // The size is tested first, so the two index reads happen only when both entries exist.
        if (got->embeddings.size() != 2 || got->embeddings[0] || got->embeddings[1]) return "embeddings came back\n";
        if (got->groups != VoiceGroups{std::nullopt, std::nullopt}) return "groups " + show(got->groups) + "\n";
        return "";
    });
}

// The order of the loads is the point of this test: the failing library has to come first, while
// the process has no environment, and the reuse check has to follow a load that worked.
TEST_F(VoiceEmbedRuntime, TheEnvironmentIsCreatedOncePerProcess) {
    in_fresh_process([&]() -> std::string {
        std::string problems;
        // A file that is no library fails with the loader's text and leaves no environment behind.
        auto broken = load_voice_session(path("model.onnx"), path("audio.wav"));
        if (broken) problems += "a WAV file loaded as a library\n";
        else if (broken.error().find("audio.wav") == std::string::npos) problems += "loader text: " + broken.error() + "\n";

        auto first = load_voice_session(path("model.onnx"), library_);
        if (!first) return problems + "first load failed: " + first.error();
        // Now any existing file will do as the library: the environment is already there.
        auto second = load_voice_session(path("model.onnx"), path("audio.wav"));
        if (!second) problems += "second load did not reuse the environment: " + second.error() + "\n";

        // The WAV file exists, so it gets past the check for a missing model and the runtime
        // itself has to refuse it. The test asks only for some text, not for its wording.
        auto bad_model = load_voice_session(path("audio.wav"), library_);
        if (bad_model) problems += "a WAV file loaded as a model\n";
        else if (bad_model.error().empty()) problems += "no runtime text for a bad model\n";
        return problems;
    });
}
