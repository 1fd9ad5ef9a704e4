#include "velmora/runtime/error_report.hpp"

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/runtime/lock.hpp"
#include "velmora/runtime/redact.hpp"

using namespace velmora::runtime;
using namespace velmora::runtime::testing;
using velmora::core::IoKind;
using velmora::core::VelmoraError;

namespace {

struct ClockPin {
    explicit ClockPin(std::chrono::nanoseconds since_epoch) {
        velmora::core::set_clock([since_epoch] { return std::chrono::system_clock::time_point(since_epoch); });
    }
    ~ClockPin() { velmora::core::set_clock({}); }
};

}  // namespace

TEST(ErrorClassification, RulesInOrder) {
    struct Case {
        const char* type;
        const char* message;
        const char* code;
        bool retryable;
    };
    const Case cases[] = {
        // Hold codes win over everything after them.
        {"VelmoraError", "gateway: HOLD_FUSE_TRIPPED; pipeline locked; timeout", "HOLD_FUSE_TRIPPED", false},
        {"VelmoraError", "hold_not_active (timeout)", "HOLD_NOT_ACTIVE", false},
        {"VelmoraError", "Hold_Fuse_Near_Limit", "HOLD_FUSE_NEAR_LIMIT", true},
        {"VelmoraError", "pipeline locked by pid 42 for /v.mp4", "PIPELINE_LOCKED", true},
        {"PipelineLocked", "", "PIPELINE_LOCKED", true},
        {"VelmoraError", "pipeline 已被锁定", "PIPELINE_LOCKED", true},
        {"VelmoraError", "PIPELINE 已被锁定", "UNKNOWN", false},  // raw-text pattern keeps its case
        {"FileNotFoundError", "timeout", "INPUT_NOT_FOUND", false},
        {"PermissionError", "401", "PERMISSION_DENIED", false},
        {"ModuleNotFoundError", "x", "DEPENDENCY_MISSING", false},
        {"VelmoraError", "No module named cv2", "DEPENDENCY_MISSING", false},
        {"VelmoraError", "DLL load failed while importing", "DEPENDENCY_MISSING", false},
        {"TimeoutExpired", "ffmpeg", "FFMPEG_TIMEOUT", true},
        {"CalledProcessError", "ffprobe exited with Some(1)", "FFMPEG_FAILED", false},
        {"CalledProcessError", "python: No module named numpy", "DEPENDENCY_MISSING", false},
        {"VelmoraError", "AuthenticationError: bad", "OPENAI_AUTH", false},
        {"VelmoraError", "Invalid API key", "OPENAI_AUTH", false},
        {"VelmoraError", "HTTP 401 timeout", "OPENAI_AUTH", false},
        {"VelmoraError", "INVALID API \u212AEY", "OPENAI_AUTH", false},  // KELVIN SIGN lower-cases to k
        {"VelmoraError", "\u0130NVALID API KEY", "UNKNOWN", false},     // İ lower-cases to i + dot
        {"VelmoraError", "等待限流器超时 (timeout)", "THROTTLE_TIMEOUT", true},
        {"VelmoraError", "Throttle Timeout after 30s", "THROTTLE_TIMEOUT", true},
        {"VelmoraError", "限流器超时", "THROTTLE_TIMEOUT", true},
        {"VelmoraError", "insufficient_quota", "OPENAI_QUOTA", false},
        {"VelmoraError", "Quota exceeded, rate limit", "OPENAI_QUOTA", false},
        {"VelmoraError", "billing hard limit", "OPENAI_QUOTA", false},
        {"VelmoraError", "HTTP 402", "OPENAI_QUOTA", false},
        {"VelmoraError", "积分不足", "OPENAI_QUOTA", false},
        {"VelmoraError", "额度不足", "OPENAI_QUOTA", false},
        {"VelmoraError", "RateLimitError", "OPENAI_RATE_LIMIT", true},
        {"VelmoraError", "Rate limit reached; connection reset", "OPENAI_RATE_LIMIT", true},
        {"VelmoraError", "read TIMEOUT", "OPENAI_TIMEOUT", true},
        {"VelmoraError", "APIConnectionError", "OPENAI_CONNECTION", true},
        {"VelmoraError", "connection refused", "OPENAI_CONNECTION", true},
        {"JsonError", "json schema invalid: expected value at line 1 column 1", "JSON_SCHEMA_INVALID", false},
        {"JsonError", "json schema invalid: EOF at line 401 column 2", "OPENAI_AUTH", false},
        {"VelmoraError", "bad Schema", "JSON_SCHEMA_INVALID", false},
        {"VelmoraError", "脚本校验失败", "VALIDATION_FAILED", false},
        {"VelmoraError", "Validation error", "VALIDATION_FAILED", false},
        {"VelmoraError", "something else", "UNKNOWN", false},
        {"IoError", "Input/output error (os error 5)", "UNKNOWN", false},
    };
    for (const auto& c : cases) {
        const auto a = classify_error(c.type, c.message, "", std::nullopt);
        EXPECT_EQ(error_code_name(a.code), c.code) << c.type << " / " << c.message;
        EXPECT_EQ(a.retryable, c.retryable) << c.type << " / " << c.message;
        EXPECT_EQ(a.exception_type, c.type);
    }
}

TEST(ErrorClassification, FromEngineErrors) {
    struct Case {
        VelmoraError error;
        const char* type;
        const char* code;
        std::string message;
        std::string detail;
    };
    const Case cases[] = {
        {VelmoraError::from_errno("/in/ep01.mp4", ENOENT), "FileNotFoundError", "INPUT_NOT_FOUND",
         "No such file or directory (os error 2)", "/in/ep01.mp4"},
        {VelmoraError::from_errno("/out/x", EACCES), "PermissionError", "PERMISSION_DENIED",
         "Permission denied (os error 13)", "/out/x"},
        {VelmoraError::io_error("/a", IoKind::InvalidData, "stream did not contain valid UTF-8"), "IoError", "UNKNOWN",
         "stream did not contain valid UTF-8", "/a"},
        {VelmoraError::json_error("/w/shots.json", "expected value at line 1 column 1"), "JsonError",
         "JSON_SCHEMA_INVALID", "json schema invalid: expected value at line 1 column 1", "/w/shots.json"},
        {VelmoraError::command_failed("ffmpeg -i /v.mp4", 1), "CalledProcessError", "FFMPEG_FAILED",
         "ffmpeg -i /v.mp4 exited with Some(1)", ""},
        {VelmoraError::command_failed("ffmpeg", std::nullopt), "CalledProcessError", "FFMPEG_FAILED",
         "ffmpeg exited with None", ""},
        {VelmoraError::invalid_layout("no runtime root"), "VelmoraError", "UNKNOWN", "no runtime root", ""},
        {VelmoraError::message(""), "VelmoraError", "UNKNOWN", "VelmoraError", ""},
        {VelmoraError::message("OPENAI_API_KEY=sk-abcdefghijklmnop rejected: 401"), "VelmoraError", "OPENAI_AUTH",
         "OPENAI_API_KEY=[REDACTED_OPENAI_KEY] rejected: 401", ""},
    };
    for (const auto& c : cases) {
        const auto a = error_artifact_from_error(c.error, "process");
        EXPECT_EQ(a.exception_type, c.type) << c.error.display();
        EXPECT_EQ(error_code_name(a.code), c.code) << c.error.display();
        EXPECT_EQ(a.message, c.message);
        EXPECT_EQ(a.detail, c.detail);
        EXPECT_EQ(a.stage, "process");
        EXPECT_EQ(a.version, "0.4.26");
        EXPECT_EQ(a.git_sha, "unknown");
    }

    // The lock's own refusal, end to end.
    TempDir dir;
    auto first = acquire_pipeline_lock(dir.path(), "/v.mp4", false);
    ASSERT_TRUE(first);
    auto second = acquire_pipeline_lock(dir.path(), "/v.mp4", false);
    ASSERT_FALSE(second);
    const auto a = error_artifact_from_error(second.error(), "process");
    EXPECT_EQ(error_code_name(a.code), "PIPELINE_LOCKED");
    EXPECT_TRUE(a.retryable);
}

TEST(RedactSecrets, Rules) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"key sk-proj-abcDEF_123-xyz end", "key [REDACTED_OPENAI_KEY] end"},
        {"key sk-abcdefghij end", "key [REDACTED_API_KEY] end"},
        {"short sk-abcdefghi stays", "short sk-abcdefghi stays"},
        {"sk-proj-short", "[REDACTED_API_KEY]"},  // too short for rule 1; rule 2 takes "proj-short"
        {"sk-proj-x", "sk-proj-x"},
        {"task-manager-abcdefgh", "ta[REDACTED_API_KEY]"},
        {"AIzaSyA1234567890abcdefghi!", "[REDACTED_GOOGLE_API_KEY]!"},
        {"AIza1234567890123456789", "AIza1234567890123456789"},  // 19 after the prefix
        {"OPENAI_API_KEY = abc,rest", "OPENAI_API_KEY = [REDACTED_OPENAI_KEY],rest"},
        {"OPENAI_API_KEY=abc;GEMINI_API_KEY=\tdef ok", "OPENAI_API_KEY=[REDACTED_OPENAI_KEY];GEMINI_API_KEY=\t[REDACTED_GOOGLE_API_KEY] ok"},
        {"DEEPSEEK_API_KEY=sk-0123456789abcdef", "DEEPSEEK_API_KEY=[REDACTED_DEEPSEEK_KEY]"},
        {"OPENAI_API_KEY=, nothing", "OPENAI_API_KEY=, nothing"},
        {"MY_OPENAI_API_KEY=v", "MY_OPENAI_API_KEY=[REDACTED_OPENAI_KEY]"},
        {"OPENAI_API_KEY=值\u3000next", "OPENAI_API_KEY=[REDACTED_OPENAI_KEY]\u3000next"},  // ideographic space ends it
        {"openai_api_key=abc", "openai_api_key=abc"},                                      // case-sensitive
        {"OPENAI_ADMIN_KEY=admin-secret", "OPENAI_ADMIN_KEY=[REDACTED_ADMIN_KEY]"},
        {"VELMORA_USER_TOKEN=tok.en-1 more", "VELMORA_USER_TOKEN=[REDACTED_USER_TOKEN] more"},
        {"Authorization: Bearer eyJhbGciOi.payload.sig", "Authorization: Bearer [REDACTED_TOKEN]"},
        {"{\"authorization\": \"bearer abc123\"}", "{\"authorization\": \"bearer [REDACTED_TOKEN]\"}"},
        {"Bearer", "Bearer"},
        {"Bearers only", "Bearers only"},
        {"no secrets here 中文", "no secrets here 中文"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(ErrorReport, WritesErrorJsonInFieldOrder) {
    ClockPin pin(std::chrono::nanoseconds(1'700'000'000'500'000'000LL));
    TempDir dir;
    const auto a = classify_error("FileNotFoundError", "missing sk-proj-0123456789abc", "/in/AIzaSy0123456789abcdefghij.mp4",
                                  "process");
    ASSERT_TRUE(write_error_json(dir.path() / "run", a));
    EXPECT_EQ(read_file(dir.path() / "run" / "error.json"),
              "{\n"
              "  \"code\": \"INPUT_NOT_FOUND\",\n"
              "  \"message\": \"missing [REDACTED_OPENAI_KEY]\",\n"
              "  \"retryable\": false,\n"
              "  \"exception_type\": \"FileNotFoundError\",\n"
              "  \"detail\": \"/in/[REDACTED_GOOGLE_API_KEY].mp4\",\n"
              "  \"stage\": \"process\",\n"
              "  \"timestamp_unix\": 1700000000.5,\n"
              "  \"version\": \"0.4.26\",\n"
              "  \"git_sha\": \"unknown\"\n"
              "}");

    const auto no_stage = classify_error("VelmoraError", "", "", std::nullopt);
    const auto doc = error_artifact_to_json(no_stage);
    EXPECT_TRUE(doc["stage"].is_null());
    EXPECT_EQ(doc["message"], "VelmoraError");

    write_file(dir.path() / "blocker", "x");
    auto bad = write_error_json(dir.path() / "blocker", a);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, velmora::core::ErrorKind::Io);
}

TEST(RedactSecrets, HeadersOfAnySchemeNameValueFormsAndHeldSecrets) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED_TOKEN]"},
        {"authorization: Token abc.def, next", "authorization: Token [REDACTED_TOKEN], next"},
        {"Authorization: rawcredential", "Authorization: [REDACTED_TOKEN]"},
        {"Proxy-Authorization: Digest x=1", "Proxy-Authorization: Digest [REDACTED_TOKEN]"},
        {R"({"Authorization": "Basic abc"})", R"({"Authorization": "Basic [REDACTED_TOKEN]"})"},
        {"X-Auth-Token: t0k3n-value", "X-Auth-Token: [REDACTED_TOKEN]"},
        {"x-api-key:abc123 rest", "x-api-key:[REDACTED_TOKEN] rest"},
        {R"({"x-goog-api-key": "k"})", R"({"x-goog-api-key": "[REDACTED_TOKEN]"})"},
        {"X-Request-Id: abc", "X-Request-Id: abc"},
        {"XX-Api-Key-ish: abc", "XX-Api-Key-ish: abc"},
        {"OPENAI_API_KEY: abc rest", "OPENAI_API_KEY: [REDACTED_OPENAI_KEY] rest"},
        {R"({"VELMORA_USER_TOKEN": "t-1"})", R"({"VELMORA_USER_TOKEN": "[REDACTED_USER_TOKEN]"})"},
        {"OPENAI_ADMIN_KEY :x", "OPENAI_ADMIN_KEY :[REDACTED_ADMIN_KEY]"},
        {"a held secret tok_0123456789 and adm-987654321", "a held secret [REDACTED_USER_TOKEN] and [REDACTED_ADMIN_KEY]"},
        {"short values stay: abc", "short values stay: abc"},
        // A held secret echoed back JSON-escaped (either case, mixed) or percent-encoded.
        {R"({"echo":"\u0074\u006F\u006b_0123456789"})", R"({"echo":"[REDACTED_USER_TOKEN]"})"},
        {R"({"echo":"tok\u005f01234\u00356789"})", R"({"echo":"[REDACTED_USER_TOKEN]"})"},
        {"GET /q?t=tok%5F0123456789&a=adm%2d987654321", "GET /q?t=[REDACTED_USER_TOKEN]&a=[REDACTED_ADMIN_KEY]"},
    };
    velmora::testsupport::ScopedEnv env;
    env.set("VELMORA_USER_TOKEN", " tok_0123456789 ").set("OPENAI_ADMIN_KEY", "adm-987654321");
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
    env.set("VELMORA_USER_TOKEN", "abc");  // too short to hunt for
    EXPECT_EQ(redact_secrets("abc abc"), "abc abc");
}
