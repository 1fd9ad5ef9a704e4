// Checks our declared slots of the ONNX Runtime API table against the pinned library: each entry
// is called and must behave as the one we mean.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../../src/voice_embed/ort_runtime.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/media/command.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
namespace fs = std::filesystem;
namespace ort = velmora::pipeline::ort;

namespace {

// The version tools/onnxruntime/package-lock.json pins.
constexpr const char* kPinnedVersion = "1.30.0";

// Returns an empty string when each check holds. A mismatch that later calls can live with is
// added to the text and the run goes on; a failed call they depend on returns at once with what
// was gathered so far.
std::string check_table(const fs::path& library, const fs::path& model) {
    auto runtime = ort::process_runtime(library);
    if (!runtime) return "runtime: " + runtime.error();
    const ort::Runtime& rt = **runtime;
    const ort::Api& api = *rt.api;
    std::string problems;
    if (rt.version != kPinnedVersion) problems += "version " + rt.version + "\n";

    ort::SessionOptions* options = nullptr;
    // A null status means success. On failure the status goes through take_error, which gives its
    // text for the report.
    if (ort::Status* s = api.CreateSessionOptions(&options)) return ort::take_error(api, s);
    ort::Session* session = nullptr;
    // A missing model gives a status whose text names the file.
    if (ort::Status* s = api.CreateSession(rt.env, "/nonexistent/voice.onnx", options, &session)) {
        const std::string text = ort::take_error(api, s);
        if (text.find("/nonexistent/voice.onnx") == std::string::npos) problems += "error text: " + text + "\n";
    } else {
        problems += "a missing model made a session\n";
    }
    ort::Status* created = api.CreateSession(rt.env, model.c_str(), options, &session);
    // The options served both CreateSession calls. Releasing them before looking at the status
    // covers the success and the failure path with one call.
    api.ReleaseSessionOptions(options);
    if (created) return problems + "session: " + ort::take_error(api, created);

    ort::MemoryInfo* memory = nullptr;
    if (ort::Status* s = api.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &memory))
        return problems + ort::take_error(api, s);
    // Two frames; bin b holds b + 1 in the first and 0 in the second, so block j of the output sums
    // the squares of 5j+1 … 5j+5.
    std::array<float, 160> features{};
    for (std::size_t b = 0; b < 80; ++b) features[b] = float(b + 1);
    // One batch of two frames with 80 bins: 1 · 2 · 80 = 160 elements, the size of the array
    // above.
    const std::array<std::int64_t, 3> shape = {1, 2, 80};
    ort::Value* input = nullptr;
    // The length is in bytes, here 160 · 4 = 640. The tensor uses this buffer without copying it,
    // so features must live until the input value is released.
    if (ort::Status* s = api.CreateTensorWithDataAsOrtValue(memory, features.data(), sizeof features, shape.data(),
                                                            shape.size(), ort::kElementFloat, &input))
        return problems + ort::take_error(api, s);
    const char* in_name = "feature";
    const char* out_name = "embedding";
    ort::Value* output = nullptr;
    // The output pointer starts as null, so the runtime allocates the result and this function has
    // to release it.
    if (ort::Status* s = api.Run(session, nullptr, &in_name, &input, 1, &out_name, 1, &output))
        return problems + "run: " + ort::take_error(api, s);

    ort::TensorTypeAndShapeInfo* info = nullptr;
    if (ort::Status* s = api.GetTensorTypeAndShape(output, &info)) return problems + ort::take_error(api, s);
    ort::ElementType type{};
    std::size_t count = 0;
    if (ort::Status* s = api.GetTensorElementType(info, &type)) return problems + ort::take_error(api, s);
    if (ort::Status* s = api.GetTensorShapeElementCount(info, &count)) return problems + ort::take_error(api, s);
    api.ReleaseTensorTypeAndShapeInfo(info);
    if (type != ort::kElementFloat) problems += "element type " + std::to_string(int(type)) + "\n";
    // 80 bins in blocks of 5 give 16 output values.
    if (count != 16) problems += "element count " + std::to_string(count) + "\n";
    void* data = nullptr;
    if (ort::Status* s = api.GetTensorMutableData(output, &data)) return problems + ort::take_error(api, s);
    const float* values = static_cast<const float*>(data);
    // The count test in the loop condition keeps a result of another size from being read past its
    // end.
    for (std::size_t j = 0; j < 16 && count == 16; ++j) {
        float expected = 0.0f;
        // For j = 0 this is 1 + 4 + 9 + 16 + 25 = 55, for j = 15 it is 76² + … + 80² = 30430.
        // Whole numbers this small are exact in a float, so the comparison below needs no
        // tolerance.
        for (std::size_t b = 5 * j; b < 5 * j + 5; ++b) expected += float((b + 1) * (b + 1));
        if (values[j] != expected) problems += "value " + std::to_string(j) + " is " + std::to_string(values[j]) + "\n";
    }
    api.ReleaseValue(output);
    api.ReleaseValue(input);
    api.ReleaseMemoryInfo(memory);
    api.ReleaseSession(session);
    return problems;
}

}  // namespace

// Finds the library, has the Python script write a fresh model, and only then runs the checks. The
// assertions stop the test early, so a missing library or a failed script is reported as such and
// not as a slot mismatch.
TEST(OrtApi, DeclaredSlotsMatchThePinnedLibrary) {
    auto layout = config::discover_project_layout();
    ASSERT_TRUE(layout.has_value()) << layout.error().display();
    const fs::path library = layout->resource_root / "campplus" / "libonnxruntime.so.1";
    std::error_code ec;
    ASSERT_TRUE(fs::is_regular_file(library, ec)) << library << " is missing: run scripts/setup";
    testsupport::TempDir dir;
    const fs::path model = dir / "model.onnx";
    auto made = media::run_command({"/usr/bin/python3",
                                    VELMORA_SOURCE_DIR "/libs/velmora-pipeline/tests/voice_embed/make_voice_model.py",
                                    model.string()},
                                   std::chrono::seconds(120), false, true);
    ASSERT_TRUE(made.has_value()) << made.error().display();

    // The checks run in a child process, so the runtime is never loaded into the test program
    // itself. The exit code is 0 only for an empty problem text, and the empty pattern accepts
    // whatever is on stderr.
    EXPECT_EXIT(
        {
            const std::string problems = check_table(library, model);
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
