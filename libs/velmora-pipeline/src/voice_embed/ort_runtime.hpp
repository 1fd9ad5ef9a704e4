#pragma once
// ONNX Runtime as a process-wide service: the shared library is opened once and never closed, and
// one environment is created for the whole process.
#include <expected>
#include <filesystem>
#include <string>

#include "ort_api.hpp"

namespace velmora::pipeline::ort {

struct Runtime {
    const Api* api = nullptr;
    Env* env = nullptr;
    std::string version;  // the library's own version text
};

// The process-wide runtime. The first call that succeeds loads `library`; while none has, each call
// tries again with its own path. Errors are the loader's or the runtime's own texts.
std::expected<const Runtime*, std::string> process_runtime(const std::filesystem::path& library);

// The status's message; the status is released.
std::string take_error(const Api& api, Status* status);

}  // namespace velmora::pipeline::ort
