#pragma once
// error.json: a failed run's error turned into one of 19 codes with a retryable flag, a redacted
// message and some context. The desktop reads `code`, `message` and `stage` from it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::runtime {

namespace fs = std::filesystem;

enum class ErrorCode {
    Unknown,
    PipelineLocked,
    InputNotFound,
    PermissionDenied,
    FfmpegFailed,
    FfmpegTimeout,
    DependencyMissing,
    OpenaiAuth,
    OpenaiRateLimit,
    OpenaiQuota,
    OpenaiTimeout,
    OpenaiConnection,
    ThrottleTimeout,
    JsonSchemaInvalid,
    ValidationFailed,
    UploadTooLarge,
    HoldFuseTripped,
    HoldNotActive,
    HoldFuseNearLimit,
};

// The name written to JSON, e.g. "PIPELINE_LOCKED".
std::string_view error_code_name(ErrorCode code);

struct ErrorArtifact {
    ErrorCode code = ErrorCode::Unknown;
    std::string message;         // redacted; the exception type when the message is empty
    bool retryable = false;
    std::string exception_type;  // not redacted
    std::string detail;          // redacted; the path for file errors
    std::optional<std::string> stage;
    double timestamp_unix = 0.0;
    std::string version;
    std::string git_sha;
};

// Keys in field order; a missing stage is null.
core::OrderedJson error_artifact_to_json(const ErrorArtifact& artifact);

// Classifies on the unredacted texts, then redacts message and detail and stamps time and version.
ErrorArtifact classify_error(std::string_view exception_type, std::string_view message, std::string_view detail,
                             std::optional<std::string> stage);
ErrorArtifact error_artifact_from_error(const core::VelmoraError& error, std::optional<std::string> stage);

// Writes `error.json` in `run_folder`, pretty, atomically.
core::Status write_error_json(const fs::path& run_folder, const ErrorArtifact& artifact);

}  // namespace velmora::runtime
