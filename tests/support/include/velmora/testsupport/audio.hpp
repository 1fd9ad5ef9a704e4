#pragma once
// WAV reading and writing, speech regions by frame energy, and spoken test audio from espeak-ng.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"

namespace velmora::testsupport {

struct PcmAudio {
    std::vector<float> samples;  // mono, -1 .. 1
    int sample_rate = 0;

    double duration_s() const { return sample_rate > 0 ? double(samples.size()) / sample_rate : 0.0; }
};

// RIFF/WAVE with 16- or 32-bit integer or 32-bit float samples; channels are averaged.
std::optional<PcmAudio> parse_wav(std::string_view bytes);
std::string encode_wav_pcm16(const PcmAudio& audio);

struct SpeechRegion {
    double start_s = 0.0;
    double end_s = 0.0;
};

// Runs of 20 ms frames louder than the floor, with gaps under 0.35 s closed and blips under 0.1 s
// dropped. The floor is 5 % of the loudest frame's RMS, and never below 0.005.
std::vector<SpeechRegion> speech_regions(const PcmAudio& audio);

// Speaks each phrase with espeak-ng and joins them with `gap_s` of silence (also before the first
// and after the last). Returns where each phrase's audio lies in the file.
core::Result<std::vector<SpeechRegion>> write_spoken_phrases_wav(const std::filesystem::path& target,
                                                                 const std::vector<std::string>& phrases,
                                                                 double gap_s = 1.0);

// A 6 s clip: red, blue and green shots of 2 s each (cuts at 2 s and 4 s, 320x240, H.264 + AAC) over
// the spoken phrases "你好，今天" and "我们走吧"; the speech is left beside it as speech.wav.
core::Status write_three_shot_spoken_clip(const std::filesystem::path& ffmpeg, const std::filesystem::path& target);

}  // namespace velmora::testsupport
