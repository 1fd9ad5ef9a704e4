#include "velmora/pipeline/kaldi_fbank/kaldi_fbank.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>

namespace velmora::pipeline {

namespace {

constexpr std::size_t kFftLength = 512;
constexpr float kPreemphasis = 0.97f;
constexpr float kLogFloor = 1.1920929e-7f;  // 2^-23

float mel_of(float hz_over_700_plus_1) { return 1127.0f * std::log(hz_over_700_plus_1); }

FbankTables build_tables() {
    FbankTables t;
    for (std::size_t i = 0; i < kFbankFrameLength; ++i)
        t.window[i] = std::pow(0.5f - std::cos(float(i) * 6.2831855f / 399.0f) * 0.5f, 0.85f);

    const float mel_low = 31.748579f;
    const float spacing = 34.670235f;
    for (std::size_t m = 0; m < kFbankBins; ++m) {
        const float left = float(m) * spacing + mel_low;
        const float centre = float(m + 1) * spacing + mel_low;
        const float right = float(m + 2) * spacing + mel_low;
        for (std::size_t k = 0; k + 1 < kFbankPowerBins; ++k) {
            const float mel = mel_of(float(k) * 31.25f / 700.0f + 1.0f);
            const float up = (mel - left) / (centre - left);
            const float down = (right - mel) / (right - centre);
            t.mel[m][k] = std::max(std::min(up, down), 0.0f);
        }
        t.mel[m][kFbankPowerBins - 1] = 0.0f;
    }
    return t;
}

// The tables plus what the hot loop needs: each filter's span of non-zero weights and the FFT plan.
struct Engine {
    FbankTables tables = build_tables();
    std::array<std::size_t, kFbankBins> first{};  // first bin with a non-zero weight
    std::array<std::size_t, kFbankBins> end{};    // one past the last
    kiss_fftr_cfg plan = kiss_fftr_alloc(int(kFftLength), 0, nullptr, nullptr);  // kept for the process

    Engine() {
        for (std::size_t m = 0; m < kFbankBins; ++m) {
            const auto& row = tables.mel[m];
            std::size_t lo = 0;
            while (lo < kFbankPowerBins && row[lo] == 0.0f) ++lo;
            std::size_t hi = kFbankPowerBins;
            while (hi > lo && row[hi - 1] == 0.0f) --hi;
            first[m] = lo;
            end[m] = hi;
        }
    }
};

const Engine& engine() {
    static const Engine instance;  // thread-safe one-time construction
    return instance;
}

}  // namespace

const FbankTables& fbank_tables() { return engine().tables; }

std::vector<float> compute_fbank(std::span<const float> samples) {
    if (samples.size() < kFbankFrameLength) return {};
    const Engine& e = engine();
    const auto& window = e.tables.window;
    const std::size_t frames = (samples.size() - kFbankFrameLength) / kFbankFrameShift + 1;
    std::vector<float> out(frames * kFbankBins, 0.0f);

    // Scratch reused by every frame of this call; the FFT's zero tail is never written.
    std::array<float, kFftLength> frame{};
    std::array<kiss_fft_cpx, kFftLength / 2 + 1> spectrum{};
    std::array<float, kFbankPowerBins> power{};
    std::array<float, kFbankBins> sums{};

    for (std::size_t t = 0; t < frames; ++t) {
        const float* s = samples.data() + t * kFbankFrameShift;
        float sum = 0.0f;
        for (std::size_t i = 0; i < kFbankFrameLength; ++i) sum += s[i];
        const float mean = sum / float(kFbankFrameLength);

        // Pre-emphasis on the mean-removed values, the first sample being its own predecessor.
        // Each predecessor is recomputed rather than carried, so the loop vectorises.
        const float x0 = s[0] - mean;
        frame[0] = (x0 - kPreemphasis * x0) * window[0];
        for (std::size_t i = 1; i < kFbankFrameLength; ++i)
            frame[i] = ((s[i] - mean) - kPreemphasis * (s[i - 1] - mean)) * window[i];
        kiss_fftr(e.plan, frame.data(), spectrum.data());
        for (std::size_t k = 0; k < kFbankPowerBins; ++k)
            power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;

        float* row = out.data() + t * kFbankBins;
        for (std::size_t m = 0; m < kFbankBins; ++m) {
            const auto& weights = e.tables.mel[m];
            float energy = 0.0f;
            for (std::size_t k = e.first[m]; k < e.end[m]; ++k) energy += power[k] * weights[k];
            // The floor also replaces NaN.
            row[m] = std::log(energy > kLogFloor ? energy : kLogFloor);
            sums[m] += row[m];  // in frame order, while the row is still in cache
        }
    }

    std::array<float, kFbankBins> means{};
    for (std::size_t m = 0; m < kFbankBins; ++m) means[m] = sums[m] / float(frames);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t m = 0; m < kFbankBins; ++m) out[t * kFbankBins + m] -= means[m];
    return out;
}

}  // namespace velmora::pipeline
