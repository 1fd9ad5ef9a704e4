/*
 * Opens the shared library, follows its entry point to the function table and creates the
 * environment, then keeps the result in a static slot for later callers. Inside, each failure is
 * thrown, which is what leaves the once flag open; process_runtime turns it back into an error
 * text.
 */
#include "ort_runtime.hpp"

#include <dlfcn.h>

#include <exception>
#include <mutex>

namespace velmora::pipeline::ort {

namespace {

// Not derived from std::exception, so it needs its own catch clause in process_runtime.
struct LoadFailure {
    std::string text;
};

std::string loader_error(const std::string& fallback) {
    const char* text = dlerror();
    return text ? std::string(text) : fallback;
}

Runtime load(const std::filesystem::path& library) {
    // Clears an error left by an earlier call, so that the text read after a failure belongs to
    // this load.
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here and not at some later call, and RTLD_LOCAL keeps
    // the library's symbols from serving other libraries. The handle is not stored, as nothing
    // closes it and the table's pointers stay valid.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw LoadFailure{loader_error("cannot load " + library.string())};
    auto get_base = reinterpret_cast<GetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    if (!get_base) throw LoadFailure{loader_error("OrtGetApiBase not found in " + library.string())};
    const ApiBase* base = get_base();
    if (!base) throw LoadFailure{"OrtGetApiBase returned nothing in " + library.string()};
    Runtime runtime;
    runtime.version = base->GetVersionString ? base->GetVersionString() : "";
    runtime.api = base->GetApi(kApiVersion);
    if (!runtime.api)
        throw LoadFailure{"onnxruntime " + runtime.version + " does not offer API version " +
                          std::to_string(kApiVersion)};
    if (Status* status = runtime.api->CreateEnv(kLogError, "velmora", &runtime.env))
        throw LoadFailure{take_error(*runtime.api, status)};
    return runtime;
}

std::once_flag runtime_once;
Runtime runtime_slot;  // written only inside the one successful call_once

}  // namespace

std::string take_error(const Api& api, Status* status) {
    const char* text = api.GetErrorMessage(status);
    // The text belongs to the status, so it must be copied before the release.
    std::string message = text ? text : "onnxruntime error";
    api.ReleaseStatus(status);
    return message;
}

// Callers that arrive during a load wait inside call_once. After a success the path is ignored and
// each caller gets a pointer to the same runtime.
std::expected<const Runtime*, std::string> process_runtime(const std::filesystem::path& library) {
    try {
        // A failure leaves by exception, so the once flag stays unset and a later call may retry.
        std::call_once(runtime_once, [&] { runtime_slot = load(library); });
    } catch (const LoadFailure& failure) {
        return std::unexpected(failure.text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!runtime_slot.api || !runtime_slot.env) return std::unexpected(std::string("onnxruntime 没有留住"));
    return &runtime_slot;
}

}  // namespace velmora::pipeline::ort
