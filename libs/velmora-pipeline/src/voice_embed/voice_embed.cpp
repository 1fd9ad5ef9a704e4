/*
 * Computes a normalised voice embedding for each time segment of a recording and groups the
 * segments by them. The audio is read as 16 kHz mono floats, a model session is opened on the
 * shared runtime, and each segment's samples become filter bank features that the model turns into
 * a vector. Setup problems end the whole job with an error text, while a segment that cannot be
 * embedded merely gets an empty entry. Library objects are released by hand on each path, except
 * those owned by the session state.
 */
#include "velmora/pipeline/voice_embed/voice_embed.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "ort_runtime.hpp"
#include "velmora/core/env.hpp"
#include "velmora/pipeline/kaldi_fbank/kaldi_fbank.hpp"
#include "wav_file.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

// Has to agree with the rate that read_wav_16k_mono insists on, or the segment times would point
// at the wrong samples.
constexpr double kSampleRate = 16000.0;
constexpr std::array<const char*, 2> kLibraryNames = {"libonnxruntime.so.1", "libonnxruntime.so"};

// The error_code form does not throw, so a missing or unreadable path simply counts as no file.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Seconds to a sample index, truncated toward zero; negative and NaN give 0, too large saturates.
std::size_t sample_index(double seconds) {
    const double product = seconds * kSampleRate;
    if (!(product > 0.0)) return 0;
    // With a 64-bit size_t the maximum is not representable as a double and rounds up to 2^64. The
    // test must therefore be >=, since converting 2^64 itself would be undefined.
    constexpr double limit = double(std::numeric_limits<std::size_t>::max());
    if (product >= limit) return std::numeric_limits<std::size_t>::max();
    return std::size_t(product);
}

// The output tensor's floats, or none when it is not a non-empty float tensor.
std::optional<VoiceEmbedding> float_tensor(const ort::Api& api, ort::Value* value) {
    ort::TensorTypeAndShapeInfo* info = nullptr;
    if (ort::Status* s = api.GetTensorTypeAndShape(value, &info)) {
        api.ReleaseStatus(s);
        return std::nullopt;
    }
    ort::ElementType type{};
    std::size_t count = 0;
    ort::Status* s = api.GetTensorElementType(info, &type);
    // The second query runs only if the first succeeded, so there is at most one status to
    // release. The info is released before the status is looked at, which covers success and
    // failure alike.
    if (!s) s = api.GetTensorShapeElementCount(info, &count);
    api.ReleaseTensorTypeAndShapeInfo(info);
    if (s) {
        api.ReleaseStatus(s);
        return std::nullopt;
    }
    if (type != ort::kElementFloat || count == 0) return std::nullopt;
    void* data = nullptr;
    if (ort::Status* d = api.GetTensorMutableData(value, &data)) {
        api.ReleaseStatus(d);
        return std::nullopt;
    }
    if (!data) return std::nullopt;
    // The floats are copied because the tensor's memory goes away when the caller releases the
    // value.
    VoiceEmbedding out(count);
    std::memcpy(out.data(), data, count * sizeof(float));
    return out;
}

}  // namespace

// Owns the session and the memory info but not the runtime, which is shared by the process. The
// destructor skips null handles, so a half-built state cleans up after itself. The runtime pointer
// must be set before either handle, as the releases go through it.
struct VoiceSession::State {
    const ort::Runtime* runtime = nullptr;
    ort::Session* session = nullptr;
    ort::MemoryInfo* memory = nullptr;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (memory) runtime->api->ReleaseMemoryInfo(memory);
        if (session) runtime->api->ReleaseSession(session);
    }
};

VoiceSession::VoiceSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr can delete State only where the
// type is complete.
VoiceSession::VoiceSession(VoiceSession&&) noexcept = default;
VoiceSession& VoiceSession::operator=(VoiceSession&&) noexcept = default;
VoiceSession::~VoiceSession() = default;

// Nothing is resampled or mixed down: other rates and channel counts are refused, as are sample
// formats other than 16-bit integer and 32-bit float. Bytes at the end that do not fill a sample
// are ignored by the division.
std::expected<std::vector<float>, std::string> read_wav_16k_mono(const fs::path& path) {
    auto file = wav::File::open(path);
    if (!file) return std::unexpected("读不开音频 " + path.string() + ": " + file.error());
    const wav::Format& format = file->format();
    if (format.channels != 1 || format.sample_rate != 16000)
        return std::unexpected("音频必须是 16000 Hz 单声道，实际 " + std::to_string(format.sample_rate) + " Hz " +
                               std::to_string(format.channels) + " 声道");
    const bool int16 = !format.is_float && format.bits_per_sample == 16;
    const bool float32 = format.is_float && format.bits_per_sample == 32;
    if (!int16 && !float32)
        return std::unexpected(std::string("音频样本格式不认识: ") + (format.is_float ? "Float" : "Int") + " " +
                               std::to_string(format.bits_per_sample) + " bit");

    auto data = file->read_data();
    if (!data) return std::unexpected(data.error());
    const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
    std::vector<float> samples;
    if (int16) {
        samples.resize(data->size() / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The low byte comes first whatever the host's byte order. Bytes 0x00 0x80 make
            // 0x8000, which is -32768 as a signed value and becomes -1.0 after scaling.
            const auto value = std::int16_t(std::uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
            samples[i] = float(value) * (1.0f / 32768.0f);
        }
    } else {
        samples.resize(data->size() / 4);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::uint32_t bits = std::uint32_t(bytes[4 * i]) | (std::uint32_t(bytes[4 * i + 1]) << 8) |
                                       (std::uint32_t(bytes[4 * i + 2]) << 16) |
                                       (std::uint32_t(bytes[4 * i + 3]) << 24);
            // Copies the bit pattern into the float; a plain assignment would convert the
            // integer's value instead. Float samples are neither scaled nor clipped.
            std::memcpy(&samples[i], &bits, sizeof bits);
        }
    }
    return samples;
}

// A file named by ORT_DYLIB_PATH wins, then the campplus directory under the base, then the
// program's own directory, each with the versioned name first. If the variable names no existing
// file, the search goes on and the final error does not list that path.
std::expected<fs::path, std::string> find_onnxruntime_library(const fs::path& base,
                                                              const std::optional<fs::path>& program) {
    if (auto given = core::env_raw("ORT_DYLIB_PATH"); given && is_file(*given)) return fs::path(*given);

    std::vector<fs::path> candidates;
    for (const char* name : kLibraryNames) candidates.push_back(base / "campplus" / name);
    if (program && program->has_parent_path())
        for (const char* name : kLibraryNames) candidates.push_back(program->parent_path() / name);
    for (const auto& candidate : candidates)
        if (is_file(candidate)) return candidate;

    std::string tried;
    for (const auto& candidate : candidates) {
        if (!tried.empty()) tried += ", ";
        tried += candidate.string();
    }
    return std::unexpected("找不到 onnxruntime 动态库，找过: " + tried);
}

// Both files are checked first so that the error names the missing one. The library must exist
// even if the runtime is already loaded from another path.
std::expected<VoiceSession, std::string> load_voice_session(const fs::path& model, const fs::path& library) {
    if (!is_file(model)) return std::unexpected("没有模型文件 " + model.string());
    if (!is_file(library)) return std::unexpected("没有 onnxruntime " + library.string());
    auto runtime = ort::process_runtime(library);
    if (!runtime) return std::unexpected(runtime.error());
    const ort::Api& api = *(*runtime)->api;

    auto state = std::make_unique<VoiceSession::State>();
    state->runtime = *runtime;
    ort::SessionOptions* options = nullptr;
    if (ort::Status* s = api.CreateSessionOptions(&options)) return std::unexpected(ort::take_error(api, s));
    ort::Status* created = api.CreateSession((*runtime)->env, model.c_str(), options, &state->session);
    // Released before the result is checked, so success and failure both free the options. The
    // session handle already sits in the state, whose destructor frees it if a later step returns
    // early.
    api.ReleaseSessionOptions(options);
    if (created) return std::unexpected(ort::take_error(api, created));
    if (ort::Status* s = api.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &state->memory))
        return std::unexpected(ort::take_error(api, s));
    return VoiceSession(std::move(state));
}

// Gives nothing for a start beyond the audio, an empty or reversed range, or a failed library
// call. A segment from 1.0 to 2.5 s covers samples 16000 up to 40000, and an end past the audio is
// cut to its length. A NaN end becomes index 0 and so counts as an empty range.
std::optional<VoiceEmbedding> embed_segment(const VoiceSession& session, std::span<const float> samples,
                                            double start_s, double end_s) {
    const std::size_t first = sample_index(start_s);
    if (first >= samples.size()) return std::nullopt;
    const std::size_t last = sample_index(end_s);
    if (last <= first) return std::nullopt;
    std::vector<float> features = compute_fbank(samples.subspan(first, std::min(last, samples.size()) - first));
    // The features are one flat list with kFbankBins values per frame; any other size could not be
    // given the shape built below.
    if (features.empty() || features.size() % kFbankBins != 0) return std::nullopt;

    const VoiceSession::State& state = *session.state_;
    const ort::Api& api = *state.runtime->api;
    const std::array<std::int64_t, 3> shape = {1, std::int64_t(features.size() / kFbankBins), std::int64_t(kFbankBins)};
    ort::Value* input = nullptr;
    // The tensor points into the features vector, which must stay alive and unchanged until Run
    // has finished.
    if (ort::Status* s = api.CreateTensorWithDataAsOrtValue(state.memory, features.data(),
                                                            features.size() * sizeof(float), shape.data(),
                                                            shape.size(), ort::kElementFloat, &input)) {
        api.ReleaseStatus(s);
        return std::nullopt;
    }
    const char* input_name = "feature";
    const char* output_name = "embedding";
    // Null asks the library to allocate the output, so it is released here on each path after the
    // run.
    ort::Value* output = nullptr;
    ort::Status* ran = api.Run(state.session, nullptr, &input_name, &input, 1, &output_name, 1, &output);
    api.ReleaseValue(input);
    if (ran) {
        api.ReleaseStatus(ran);
        if (output) api.ReleaseValue(output);
        return std::nullopt;
    }
    auto embedding = float_tensor(api, output);
    api.ReleaseValue(output);
    if (!embedding) return std::nullopt;

    float sum = 0.0f;
    for (float v : *embedding) sum += v * v;
    // Scales the vector to length 1, so 3 and 4 become 0.6 and 0.8. A vector of zeros is left
    // alone, as dividing by its length would give NaN.
    if (sum != 0.0f) {
        const float norm = std::sqrt(sum);
        for (float& v : *embedding) v /= norm;
    }
    return embedding;
}

// Embeddings has one entry per segment in the same order, empty where none could be made, so an
// index means the same in both lists. The audio is read before the model is loaded, so a bad
// recording fails without starting the runtime.
std::expected<VoiceAssignment, std::string> assign_voice_groups(const fs::path& audio, const fs::path& model,
                                                                const fs::path& library,
                                                                std::span<const VoiceSegment> segments) {
    if (!is_file(audio)) return std::unexpected(std::string("没有 audio.wav"));
    auto samples = read_wav_16k_mono(audio);
    if (!samples) return std::unexpected(samples.error());
    auto session = load_voice_session(model, library);
    if (!session) return std::unexpected(session.error());

    VoiceAssignment result;
    result.embeddings.reserve(segments.size());
    for (const auto& segment : segments)
        result.embeddings.push_back(embed_segment(*session, *samples, segment.start_s, segment.end_s));
    result.groups = group_voice_embeddings(result.embeddings);
    return result;
}

}  // namespace velmora::pipeline
