/*
 * Checks the filterbank features that compute_fbank makes from 16 kHz mono samples. The first
 * tests feed in synthetic vectors and look at output size, mean removal and bad input, and another
 * examines the window and mel tables directly. The last one builds two WAV files with outside
 * programs, sends the same samples through compute_fbank and a numpy script, and compares the two
 * results value by value. Samples and reference travel between the processes as bare float files
 * in a temporary directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "velmora/media/command.hpp"
#include "velmora/pipeline/kaldi_fbank/kaldi_fbank.hpp"
#include "velmora/pipeline/voice_embed/voice_embed.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::pipeline;
namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

constexpr auto kFbankToolLimit = std::chrono::seconds(120);

// ASSERT_TRUE returns from this helper only, so the calling test carries on after a failed tool
// and must check what the tool produced.
void run_fbank_tool(const media::Argv& argv) {
    auto done = media::run_command(argv, kFbankToolLimit, false, true);
    ASSERT_TRUE(done.has_value()) << done.error().display();
}

// EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value. A failed
// read gives an empty vector, which the caller's length check then turns into a stop.
std::vector<float> read_wav_samples(const fs::path& path) {
    auto samples = read_wav_16k_mono(path);
    EXPECT_TRUE(samples.has_value()) << samples.error();
    return samples ? *samples : std::vector<float>{};
}

// The file holds the floats in the machine's own byte order with no header, so the reader must
// already know the type.
void write_f32(const fs::path& path, const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    testsupport::write_file(path, bytes);
}

std::vector<float> read_f32(const fs::path& path) {
    const std::string bytes = testsupport::read_file(path);
    // The division drops a trailing partial float: 10 bytes give 2 values, and the copy below then
    // takes 8 bytes.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The comparison is exact, though -0.0 counts as zero. A NaN differs from 0 and so makes the
// result false.
bool all_zero(const std::vector<float>& values) {
    for (float v : values)
        if (v != 0.0f) return false;
    return true;
}

// Equal log values averaged in single precision come back within rounding of themselves.
bool all_near_zero(const std::vector<float>& values) {
    // The negated comparison matters: a NaN fails `<=`, so it is rejected here, whereas `fabs(v) >
    // 1e-5f` would let it pass.
    for (float v : values)
        if (!(std::fabs(v) <= 1e-5f)) return false;
    return true;
}

}  // namespace

TEST(KaldiFbank, FramingOfShortAndEdgeLengths) {
    struct Case {
        std::size_t samples;
        std::size_t frames;
    };
    // A frame takes 400 samples and the next starts 160 later, with no padding of a partial frame.
    // So 399 gives none, 559 still gives one, 560 gives two, and 16000 gives (16000 - 400) / 160 +
    // 1 = 98, rounded down.
    const Case cases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}};
    for (const auto& c : cases) {
        std::vector<float> input(c.samples);
        // A signal that varies is needed here: with silence, the zeros expected for a single frame
        // would prove nothing about mean removal.
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.3f * std::sin(float(i) * 0.37f);
        const auto out = compute_fbank(input);
        EXPECT_EQ(out.size(), c.frames * kFbankBins) << c.samples;
        // One frame is its own mean, so mean removal leaves zeros.
        if (c.frames == 1) {
            EXPECT_TRUE(all_zero(out)) << c.samples;
        }
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << c.samples;
    }
}

TEST(KaldiFbank, FlatAndBrokenInputGivesZeros) {
    // No power anywhere: every value is the log floor before mean removal, 0 after it.
    const std::vector<std::vector<float>> inputs = {
        std::vector<float>(4000, 0.0f),
        std::vector<float>(4000, 0.25f),
        std::vector<float>(4000, -1.0f),
    };
    for (const auto& input : inputs) {
        const auto out = compute_fbank(input);
        // 4000 samples make (4000 - 400) / 160 + 1 = 23 frames, rounded down.
        EXPECT_EQ(out.size(), 23 * kFbankBins);
        EXPECT_TRUE(all_near_zero(out)) << input[0];
    }

    // A NaN in the first frame spoils its energies; the floor takes them, like the silent frame after.
    std::vector<float> broken(560, 0.0f);
    // Sample 10 lies in frame 0 (0 to 399) but not in frame 1 (160 to 559). If the NaN got
    // through, the mean over both frames would carry it into frame 1 as well.
    broken[10] = std::numeric_limits<float>::quiet_NaN();
    const auto out = compute_fbank(broken);
    ASSERT_EQ(out.size(), 2 * kFbankBins);
    EXPECT_TRUE(all_near_zero(out));
}

TEST(KaldiFbank, TablesMatchTheRecipe) {
    const FbankTables& t = fbank_tables();
    // Both calls must return the same object, so callers share one set of tables.
    EXPECT_EQ(&t, &fbank_tables());
    EXPECT_EQ(t.window[0], 0.0f);
    // With 400 points the window's centre falls between 199 and 200, so entry 200 is close to the
    // peak and is compared with a tolerance.
    EXPECT_NEAR(t.window[200], 1.0f, 1e-4f);
    for (std::size_t i = 0; i < kFbankFrameLength; ++i) EXPECT_NEAR(t.window[i], t.window[399 - i], 1e-6f) << i;

    EXPECT_NEAR(t.mel[0][1], 0.504f, 1e-3f);
    for (std::size_t m = 0; m < kFbankBins; ++m) {
        EXPECT_EQ(t.mel[m][0], 0.0f) << m;
        EXPECT_EQ(t.mel[m][256], 0.0f) << m;
        if (m > 0) {
            EXPECT_EQ(t.mel[m][1], 0.0f) << m;
        }
        float peak = 0.0f;
        for (float w : t.mel[m]) {
            EXPECT_GE(w, 0.0f);
            EXPECT_LE(w, 1.0f);
            peak = std::max(peak, w);
        }
        EXPECT_GT(peak, 0.0f) << "filter " << m << " covers no bin";
    }
}

TEST(KaldiFbank, MatchesAnIndependentNumpyVersionOnRealAudio) {
    TempDir dir;
    const fs::path tones = dir / "tones.wav";
    const fs::path speech_raw = dir / "speech_raw.wav";
    const fs::path speech = dir / "speech.wav";
    // Two tones and a sweep over faint noise, and synthetic speech, each as 16 kHz mono s16. Both
    // sides round in single precision, so bins some 80 dB below a frame's loudest differ most;
    // moderate levels keep such bins rare.
    run_fbank_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=0.08*sin(2*PI*440*t)+0.03*sin(2*PI*2500*t)+0.05*sin(2*PI*(200+900*t)*t)+0.01*(random(0)-0.5)"
                    ":s=16000:d=2.3",
                    "-ac", "1", "-c:a", "pcm_s16le", tones.string()});
    run_fbank_tool({"espeak-ng", "-w", speech_raw.string(), "Filterbank features follow the recipe step by step."});
    run_fbank_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", speech_raw.string(), "-ac", "1", "-ar", "16000",
                    "-c:a", "pcm_s16le", speech.string()});

    for (const fs::path& wav : {tones, speech}) {
        const auto samples = read_wav_samples(wav);
        // More than one second of audio is required, which also catches the empty vector of a
        // failed read.
        ASSERT_GT(samples.size(), 16000u) << wav;
        const auto ours = compute_fbank(samples);

        const fs::path in = dir / "samples.f32";
        const fs::path out = dir / "reference.f32";
        write_f32(in, samples);
        run_fbank_tool({"/usr/bin/python3", fs::path(VELMORA_SOURCE_DIR "/libs/velmora-pipeline/tests/kaldi_fbank/fbank_reference.py").string(),
                        in.string(), out.string()});
        const auto reference = read_f32(out);
        // This has to stop the test on a mismatch, since the loop below indexes both vectors by
        // the length of ours.
        ASSERT_EQ(ours.size(), reference.size()) << wav;

        float worst = 0.0f;
        std::size_t worst_at = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const float diff = std::fabs(ours[i] - reference[i]);
            if (!(diff <= worst)) {
                worst = diff;
                worst_at = i;
            }
        }
        // Values lie frame after frame, so index kFbankBins + 3 is reported as frame 1, bin 3.
        EXPECT_LE(worst, 1e-3f) << wav << ": frame " << worst_at / kFbankBins << " bin " << worst_at % kFbankBins
                                << " ours " << ours[worst_at] << " numpy " << reference[worst_at];
    }
}
