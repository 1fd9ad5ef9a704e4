// Filterbank features of 1000 s of 16 kHz audio on one thread: the library's version against a
// straightforward one (dense filter loop, complex FFT, fresh buffers every frame). Goal: at most
// 0.3 s of one core per 1000 s of audio. Prints figures; never fails on time.
#include <kiss_fft.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include "velmora/pipeline/kaldi_fbank/kaldi_fbank.hpp"

using namespace velmora::pipeline;

namespace {

std::vector<float> straightforward_fbank(const std::vector<float>& samples) {
    if (samples.size() < 400) return {};
    const FbankTables& t = fbank_tables();
    kiss_fft_cfg plan = kiss_fft_alloc(512, 0, nullptr, nullptr);
    const std::size_t frames = (samples.size() - 400) / 160 + 1;
    std::vector<float> out(frames * 80, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<float> x(samples.begin() + long(f * 160), samples.begin() + long(f * 160 + 400));
        float sum = 0.0f;
        for (float v : x) sum += v;
        const float mean = sum / 400.0f;
        for (float& v : x) v -= mean;
        std::vector<float> y(400);
        y[0] = x[0] - 0.97f * x[0];
        for (std::size_t i = 1; i < 400; ++i) y[i] = x[i] - 0.97f * x[i - 1];
        std::vector<kiss_fft_cpx> in(512, kiss_fft_cpx{0.0f, 0.0f}), spec(512);
        for (std::size_t i = 0; i < 400; ++i) in[i].r = y[i] * t.window[i];
        kiss_fft(plan, in.data(), spec.data());
        std::vector<float> power(257);
        for (std::size_t k = 0; k < 257; ++k) power[k] = spec[k].r * spec[k].r + spec[k].i * spec[k].i;
        for (std::size_t m = 0; m < 80; ++m) {
            float e = 0.0f;
            for (std::size_t k = 0; k < 257; ++k) e += power[k] * t.mel[m][k];
            out[f * 80 + m] = std::log(e > 1.1920929e-7f ? e : 1.1920929e-7f);
        }
    }
    kiss_fft_free(plan);
    std::vector<float> means(80, 0.0f);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t m = 0; m < 80; ++m) means[m] += out[f * 80 + m];
    for (float& m : means) m /= float(frames);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t m = 0; m < 80; ++m) out[f * 80 + m] -= means[m];
    return out;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU time of this thread, so a busy machine does not inflate the figure.
template <class F>
double seconds_of(F&& run) {
    const double start = thread_cpu_seconds();
    run();
    return thread_cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const double audio_s = argc > 1 ? std::atof(argv[1]) : 1000.0;
    const auto n = std::size_t(audio_s * 16000.0);
    std::vector<float> samples(n);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = float(i % 160000) / 16000.0f;
        samples[i] = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * t) + noise(rng);
    }
    (void)fbank_tables();  // tables are built once per process; keep them out of the timing

    // Best of three runs each, so a busy machine disturbs the figures less.
    std::vector<float> ours, plain;
    double fast = 1e30, slow = 1e30, lines = 1e30;
    for (int round = 0; round < 3; ++round) {
        fast = std::min(fast, seconds_of([&] { ours = compute_fbank(samples); }));
        slow = std::min(slow, seconds_of([&] { plain = straightforward_fbank(samples); }));
        // The same audio as 4-second dialogue lines, the way the voice embedding calls it.
        lines = std::min(lines, seconds_of([&] {
                             const std::size_t line = 4 * 16000;
                             for (std::size_t at = 0; at + line <= samples.size(); at += line)
                                 (void)compute_fbank(std::span<const float>(samples).subspan(at, line));
                         }));
    }
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(ours.size(), plain.size()); ++i) worst = std::max(worst, std::fabs(ours[i] - plain[i]));

    const double per_1000 = 1000.0 / audio_s;
    std::printf("audio: %.0f s at 16 kHz, %zu frames\n", audio_s, ours.size() / 80);
    // One call's figure includes first touching its whole output (32 MB for 1000 s), which a
    // virtual machine's page faults can make costly; dialogue lines are a few seconds each.
    std::printf("compute_fbank, one call: %.3f s CPU (%.3f s per 1000 s of audio)\n", fast, fast * per_1000);
    std::printf("compute_fbank, 4 s lines: %.3f s CPU (%.3f s per 1000 s of audio; goal 0.3)\n", lines,
                lines * per_1000);
    std::printf("straightforward, one call: %.3f s CPU (%.3f s per 1000 s of audio)\n", slow, slow * per_1000);
    std::printf("largest difference between the two: %g\n", worst);
    return 0;
}
