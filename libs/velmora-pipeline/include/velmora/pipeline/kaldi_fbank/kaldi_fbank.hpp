#pragma once
// 80-bin log-mel filterbank features of 16 kHz mono audio, as the speaker-embedding model was
// trained on them: 25 ms frames every 10 ms inside the input, DC removal, pre-emphasis, Povey
// window, 512-point FFT, mel filters from 20 Hz to 8 kHz, log with a floor, per-bin mean removed.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace velmora::pipeline {

inline constexpr std::size_t kFbankBins = 80;
inline constexpr std::size_t kFbankFrameLength = 400;
inline constexpr std::size_t kFbankFrameShift = 160;
inline constexpr std::size_t kFbankPowerBins = 257;

struct FbankTables {
    std::array<float, kFbankFrameLength> window{};
    // mel[m][k]: weight of FFT bin k in filter m; the Nyquist bin (256) weighs 0 everywhere.
    std::array<std::array<float, kFbankPowerBins>, kFbankBins> mel{};
};

// Built on first use, then shared read-only by every thread.
const FbankTables& fbank_tables();

// Frames × 80 values, frame-major; empty when there are fewer than 400 samples. Samples are taken
// in the scale they come in (nominally -1 .. 1).
std::vector<float> compute_fbank(std::span<const float> samples);

}  // namespace velmora::pipeline
