#pragma once
// The crash hook of the `process` command: while installed, a failure that ends the program
// (an exception nobody caught, on any thread, or std::terminate) is written once into the run's
// pipeline.log as "process-native panic: {}" before the program ends.
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::cli {

// "uncaught exception <type>: <what>", or a line saying there was none.
std::string describe_exception(std::exception_ptr error);

// The hook's body: the report's first 300 characters into <work_dir>/pipeline.log; a failure to
// write is ignored.
void record_panic_in_pipeline_log(const std::filesystem::path& work_dir, std::string_view report);

// Installs itself in place of the terminate handler; the previous one is put back when it goes.
// One hook at a time: a second replaces the first until it is gone.
class PanicHook {
public:
    explicit PanicHook(std::filesystem::path work_dir);
    ~PanicHook();
    PanicHook(const PanicHook&) = delete;
    PanicHook& operator=(const PanicHook&) = delete;

    // The call-once entry: records the report, then lets go of the work folder; later calls do
    // nothing. Also for the process command's own catch of a crash.
    void record(std::string_view report);
    std::terminate_handler previous_handler() const { return previous_; }

private:
    std::once_flag once_;
    std::mutex mu_;
    std::optional<std::filesystem::path> work_dir_;
    PanicHook* outer_ = nullptr;
    std::terminate_handler previous_ = nullptr;
};

}  // namespace velmora::cli
