#pragma once
// The work directory's pipeline.log: one "[<unix secs>] <message>" line per entry, only appended.
#include <filesystem>
#include <string_view>

#include "velmora/core/error.hpp"

namespace velmora::core {

// Creates the folder when missing and appends one entry to <folder>/pipeline.log.
Status append_pipeline_log(const std::filesystem::path& folder, std::string_view message);
// As above; a failure only prints "warning: failed to append pipeline.log: {}" on stderr.
void append_pipeline_log_or_warn(const std::filesystem::path& folder, std::string_view message);
// "warning: {}" on stderr and into the log.
void warn_stage(const std::filesystem::path& folder, std::string_view message);
// The crash hook's entry: "process-native panic: {}" with the report's first 300 characters.
// Errors are ignored.
void log_panic_to_pipeline(const std::filesystem::path& folder, std::string_view report);

}  // namespace velmora::core
