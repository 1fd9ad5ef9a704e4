/*
 * Turns a failure into the error.json document of a run folder. A VelmoraError is first reduced to
 * an exception type name, a message and a detail; an ordered rule table then picks the code and
 * whether a retry makes sense from the type and message alone. Secrets are masked only after that
 * choice, and the result is stamped with time and build before it is serialised and written. The
 * tables are constant, so calls share no changing state.
 */
#include "velmora/runtime/error_report.hpp"

#include <array>
#include <vector>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/build_info.hpp"
#include "velmora/runtime/redact.hpp"

namespace velmora::runtime {

using core::ErrorKind;
using core::VelmoraError;

namespace {

// Indexed by the numeric value of ErrorCode, so the order here has to follow the enum. Raising the
// size without adding a name still compiles and leaves an empty name at the end.
constexpr std::array<std::string_view, 19> kCodeNames{
    "UNKNOWN",           "PIPELINE_LOCKED",   "INPUT_NOT_FOUND",      "PERMISSION_DENIED",  "FFMPEG_FAILED",
    "FFMPEG_TIMEOUT",    "DEPENDENCY_MISSING", "OPENAI_AUTH",         "OPENAI_RATE_LIMIT",  "OPENAI_QUOTA",
    "OPENAI_TIMEOUT",    "OPENAI_CONNECTION", "THROTTLE_TIMEOUT",     "JSON_SCHEMA_INVALID", "VALIDATION_FAILED",
    "UPLOAD_TOO_LARGE",  "HOLD_FUSE_TRIPPED", "HOLD_NOT_ACTIVE",      "HOLD_FUSE_NEAR_LIMIT",
};

// One rule fires when the type equals one of `types`, the raw message contains one of `raw`, or
// the lower-cased "type message" contains one of `combined`. The first rule that fires decides.
struct Rule {
    ErrorCode code;
    bool retryable;
    std::vector<std::string_view> types;
    // Searched case-sensitively in the message only, never in the type name.
    std::vector<std::string_view> raw;
    // Patterns must be written in lower case: the text they are searched in holds no A-Z, so a
    // capital letter here could never match.
    std::vector<std::string_view> combined;
};

// Order carries meaning, because broad patterns sit below narrow ones. "throttle timeout" also
// contains "timeout", so ThrottleTimeout has to come before OpenaiTimeout. "Rate limit reached,
// quota exhausted" meets the quota rule first and becomes OpenaiQuota, not retryable, although
// "rate limit" matches too.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> table{
        {ErrorCode::HoldFuseTripped, false, {}, {}, {"hold_fuse_tripped"}},
        {ErrorCode::HoldNotActive, false, {}, {}, {"hold_not_active"}},
        {ErrorCode::HoldFuseNearLimit, true, {}, {}, {"hold_fuse_near_limit"}},
        {ErrorCode::PipelineLocked, true, {"PipelineLocked"}, {"pipeline 已被锁定"}, {"pipeline locked"}},
        {ErrorCode::InputNotFound, false, {"FileNotFoundError"}, {}, {}},
        {ErrorCode::PermissionDenied, false, {"PermissionError"}, {}, {}},
        {ErrorCode::DependencyMissing, false, {"ModuleNotFoundError"}, {}, {"no module named", "dll load failed"}},
        {ErrorCode::FfmpegTimeout, true, {"TimeoutExpired"}, {}, {}},
        {ErrorCode::FfmpegFailed, false, {"CalledProcessError"}, {}, {}},
        {ErrorCode::OpenaiAuth, false, {}, {}, {"authenticationerror", "invalid api key", "401"}},
        {ErrorCode::ThrottleTimeout, true, {}, {"等待限流器超时", "限流器超时"}, {"throttle timeout"}},
        {ErrorCode::OpenaiQuota, false, {}, {}, {"insufficient_quota", "quota"}},
        {ErrorCode::OpenaiQuota, false, {}, {"积分不足", "额度不足"}, {"billing", "402"}},
        {ErrorCode::OpenaiRateLimit, true, {}, {}, {"ratelimiterror", "rate limit"}},
        {ErrorCode::OpenaiTimeout, true, {}, {}, {"timeout", "apitimeout"}},
        {ErrorCode::OpenaiConnection, true, {}, {}, {"apiconnectionerror", "connection"}},
        {ErrorCode::JsonSchemaInvalid, false, {}, {}, {"json schema", "schema"}},
        {ErrorCode::ValidationFailed, false, {}, {"校验失败"}, {"validation"}},
    };
    return table;
}

// Lower-casing only matters here where it yields ASCII, since every pattern matched against the
// lower-cased text is ASCII. Besides A-Z, exactly two characters lower-case to ASCII: KELVIN SIGN
// to "k", and capital I with dot above to "i" plus a combining dot (full mapping).
std::string lower_for_rules(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (text.substr(i).starts_with("\u212A")) {
            out += 'k';
            i += 2;
        } else if (text.substr(i).starts_with("\u0130")) {
            out += "i\u0307";
            i += 1;
        } else {
            out += c;
        }
    }
    return out;
}

// An empty list never matches, which is how a rule leaves a column unused. An empty string inside
// a list would match every text.
bool contains_any(std::string_view text, const std::vector<std::string_view>& needles) {
    for (auto n : needles)
        if (text.find(n) != std::string_view::npos) return true;
    return false;
}

bool equals_any(std::string_view text, const std::vector<std::string_view>& names) {
    for (auto n : names)
        if (text == n) return true;
    return false;
}

// Gives "Some(1)" for an exit code of 1 and "None" when there is no code, so a message reads
// "ffmpeg exited with Some(1)".
std::string optional_code(const std::optional<std::int32_t>& code) {
    return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

}  // namespace

std::string_view error_code_name(ErrorCode code) { return kCodeNames[static_cast<std::size_t>(code)]; }

core::OrderedJson error_artifact_to_json(const ErrorArtifact& a) {
    core::OrderedJson doc = core::OrderedJson::object();
    doc["code"] = error_code_name(a.code);
    doc["message"] = a.message;
    doc["retryable"] = a.retryable;
    doc["exception_type"] = a.exception_type;
    doc["detail"] = a.detail;
    // The key is written even without a stage, as null, so readers find the same nine keys every
    // time.
    doc["stage"] = a.stage ? core::OrderedJson(*a.stage) : core::OrderedJson(nullptr);
    doc["timestamp_unix"] = a.timestamp_unix;
    doc["version"] = a.version;
    doc["git_sha"] = a.git_sha;
    return doc;
}

ErrorArtifact classify_error(std::string_view exception_type, std::string_view message, std::string_view detail,
                             std::optional<std::string> stage) {
    // The type name is part of the searched text, so a type "AuthenticationError" fires the
    // "authenticationerror" pattern even with an empty message.
    std::string combined(exception_type);
    combined += ' ';
    combined += message;
    combined = lower_for_rules(combined);

    ErrorArtifact a;
    // When no rule fires, code and retryable keep the defaults ErrorArtifact declares.
    for (const auto& rule : rules()) {
        if (equals_any(exception_type, rule.types) || contains_any(message, rule.raw) ||
            contains_any(combined, rule.combined)) {
            a.code = rule.code;
            a.retryable = rule.retryable;
            break;
        }
    }
    // An empty message is replaced by the type name. Masking waits until here so that the rules
    // see the unaltered text.
    a.message = redact_secrets(message.empty() ? exception_type : message);
    a.exception_type = std::string(exception_type);
    a.detail = redact_secrets(detail);
    a.stage = std::move(stage);
    a.timestamp_unix = core::now_unix_seconds();
    a.version = std::string(kEngineVersion);
    a.git_sha = std::string(kGitSha);
    return a;
}

// Chooses type names the rule table knows, so that most kinds are decided by type or by a fixed
// phrase. Paths travel as the detail, which the rules don't search: a folder called "quota" can't
// change the code.
ErrorArtifact error_artifact_from_error(const VelmoraError& error, std::optional<std::string> stage) {
    switch (error.kind) {
        case ErrorKind::Io: {
            const char* type = error.io.kind == core::IoKind::NotFound           ? "FileNotFoundError"
                               : error.io.kind == core::IoKind::PermissionDenied ? "PermissionError"
                                                                                 : "IoError";
            return classify_error(type, error.io.text, core::utf8_lossy(error.path.native()), std::move(stage));
        }
        case ErrorKind::Json:
            // The fixed prefix is what makes the JSON rule fire, since no rule lists "JsonError"
            // as a type. An earlier rule still wins if the parser's text contains one of its
            // patterns.
            return classify_error("JsonError", "json schema invalid: " + error.json.message,
                                  core::utf8_lossy(error.path.native()), std::move(stage));
        case ErrorKind::CommandFailed:
            return classify_error("CalledProcessError", error.text + " exited with " + optional_code(error.code), "",
                                  std::move(stage));
        case ErrorKind::InvalidLayout:
        case ErrorKind::Message: break;
    }
    // No rule lists this type, so the text alone decides: "pipeline locked by pid 7 for a.mp4"
    // becomes PipelineLocked and retryable.
    return classify_error("VelmoraError", error.text, "", std::move(stage));
}

core::Status write_error_json(const fs::path& run_folder, const ErrorArtifact& artifact) {
    return core::atomic_write(run_folder / "error.json", core::to_json_pretty(error_artifact_to_json(artifact)));
}

}  // namespace velmora::runtime
