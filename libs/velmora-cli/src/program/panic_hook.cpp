/*
 * Records an uncaught exception in a work folder's pipeline log before the process dies. A
 * PanicHook installs on_terminate while it lives; g_active points to the newest hook, and each
 * hook remembers the one it replaced, so nested hooks must be destroyed in reverse order of
 * creation.
 */
#include "velmora/cli/program/panic_hook.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "velmora/core/pipeline_log.hpp"

namespace velmora::cli {

namespace {

std::atomic<PanicHook*> g_active{nullptr};

std::string demangled_current_type() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

[[noreturn]] void on_terminate() {
    PanicHook* hook = g_active.load();
    if (hook) hook->record(describe_exception(std::current_exception()));
    // The previous handler still says what happened on stderr.
    if (std::terminate_handler next = hook ? hook->previous_handler() : nullptr; next && next != on_terminate) next();
    // Covers a missing previous handler as well as one that returns, since a terminate handler
    // must not return.
    std::abort();
}

}  // namespace

std::string describe_exception(std::exception_ptr error) {
    if (!error) return "std::terminate called without an active exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return "uncaught exception " + demangled_current_type() + ": " + e.what();
    } catch (...) {
        return "uncaught exception " + demangled_current_type();
    }
}

void record_panic_in_pipeline_log(const std::filesystem::path& work_dir, std::string_view report) {
    core::log_panic_to_pipeline(work_dir, report);
}

PanicHook::PanicHook(std::filesystem::path work_dir) : work_dir_(std::move(work_dir)) {
    outer_ = g_active.exchange(this);
    previous_ = std::set_terminate(on_terminate);
}

PanicHook::~PanicHook() {
    std::set_terminate(previous_);
    g_active.store(outer_);
}

void PanicHook::record(std::string_view report) {
    // Only the first report is logged. The folder is taken out under the lock, and the log is
    // written after the lock is released.
    std::call_once(once_, [&] {
        std::optional<std::filesystem::path> dir;
        {
            std::lock_guard guard(mu_);
            dir = std::move(work_dir_);
            work_dir_.reset();
        }
        if (dir) record_panic_in_pipeline_log(*dir, report);
    });
}

}  // namespace velmora::cli
