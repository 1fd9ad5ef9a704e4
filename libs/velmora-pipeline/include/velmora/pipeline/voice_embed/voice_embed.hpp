#pragma once
// Voice embeddings of dialogue lines: the line's stretch of the episode audio, its filterbank
// features, a speaker-embedding model under ONNX Runtime (loaded at run time, once per process),
// then voice groups. Failures are plain message texts; the caller wraps them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/pipeline/voice_group/voice_group.hpp"

namespace velmora::pipeline {

// One dialogue line's span, in seconds from the start of the audio.
struct VoiceSegment {
    double start_s = 0.0;
    double end_s = 0.0;
};

// One entry per input segment in each list, in input order.
struct VoiceAssignment {
    VoiceGroups groups;
    std::vector<std::optional<VoiceEmbedding>> embeddings;  // L2-normalised
};

// A loaded embedding model. The ONNX Runtime environment it lives in is process-wide and stays.
class VoiceSession {
public:
    VoiceSession(VoiceSession&&) noexcept;
    VoiceSession& operator=(VoiceSession&&) noexcept;
    ~VoiceSession();

private:
    struct State;
    explicit VoiceSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;

    friend std::expected<VoiceSession, std::string> load_voice_session(const std::filesystem::path& model,
                                                                       const std::filesystem::path& library);
    friend std::optional<VoiceEmbedding> embed_segment(const VoiceSession& session, std::span<const float> samples,
                                                       double start_s, double end_s);
};

// 16 kHz mono samples: 16-bit integers scaled by 2^-15, 32-bit floats as stored.
std::expected<std::vector<float>, std::string> read_wav_16k_mono(const std::filesystem::path& path);

// ORT_DYLIB_PATH when it names a file; else libonnxruntime.so.1, then libonnxruntime.so, in
// <base>/campplus and then beside `program`.
std::expected<std::filesystem::path, std::string> find_onnxruntime_library(
    const std::filesystem::path& base, const std::optional<std::filesystem::path>& program);

// The first successful call loads `library` and creates the process-wide environment; later calls
// reuse it whatever library they name.
std::expected<VoiceSession, std::string> load_voice_session(const std::filesystem::path& model,
                                                            const std::filesystem::path& library);

// None for a segment outside the audio, shorter than 25 ms, or whose model run fails (also when
// the model has no output named "embedding").
std::optional<VoiceEmbedding> embed_segment(const VoiceSession& session, std::span<const float> samples,
                                            double start_s, double end_s);

std::expected<VoiceAssignment, std::string> assign_voice_groups(const std::filesystem::path& audio,
                                                                const std::filesystem::path& model,
                                                                const std::filesystem::path& library,
                                                                std::span<const VoiceSegment> segments);

}  // namespace velmora::pipeline
