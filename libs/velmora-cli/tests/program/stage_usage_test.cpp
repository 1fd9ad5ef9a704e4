/*
 * Checks how model calls become usage records and how a stage's records become its usage sidecar
 * file. One test builds records from call facts and from a client-like outcome, the next writes
 * them and reads the JSON back, and the last makes the write fail and inspects the warning. The
 * file tests work in their own temporary folder, which they delete at their end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "velmora/cli/program/stage_usage.hpp"
#include "velmora/core/io.hpp"

using namespace velmora;
using namespace velmora::cli;
namespace fs = std::filesystem;

namespace {

// The process id keeps test processes that run at the same time apart. Removing the folder first
// clears what an aborted run with the same id may have left, so a test starts from an empty
// folder.
fs::path fresh_dir(const std::string& name) {
    const auto dir = fs::temp_directory_path() / ("velmora-cli-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Shaped like the LLM client's retrying-call outcome.
struct FakeOutcome {
    // The two `model` fields serve different ends: this inner one is reported as `actual_model` in
    // the metadata, while the outer one becomes the record's own model.
    struct {
        std::string model;
        struct {
            std::uint64_t prompt_tokens, completion_tokens, total_tokens;
        } usage;
    } response;
    std::string model;
    std::optional<std::string> downgraded_from;
    std::uint64_t rate_limit_hits;
};

}  // namespace

TEST(StageUsage, RecordOfOneCall) {
    struct Case {
        ChatCallFacts call;
        std::map<std::string, core::Json> metadata;
    };
    // The second case adds `downgraded_from` and `rate_limit_hits`; the first has no downgrade and
    // zero hits, and must have neither key. The whole map is compared, so a stray key fails too.
    const Case cases[] = {
        {{"gpt-4o-2024-08-06", 1200, 300, "gpt-4o", std::nullopt, 0},
         {{"provider", "gateway"}, {"configured_model", "gpt-4o"}, {"actual_model", "gpt-4o-2024-08-06"}}},
        {{"gpt-4o-mini", 10, 5, "gpt-4o-mini", "gpt-4o", 2},
         {{"provider", "gateway"},
          {"configured_model", "gpt-4o"},
          {"actual_model", "gpt-4o-mini"},
          {"downgraded_from", "gpt-4o"},
          {"rate_limit_hits", 2}}},
    };
    for (const auto& c : cases) {
        const auto r = llm_usage_record("layer_1", "gateway", "gpt-4o", c.call);
        EXPECT_EQ(r.layer, "layer_1");
        EXPECT_EQ(r.model, c.call.model);
        EXPECT_EQ(r.input_tokens, c.call.prompt_tokens);
        EXPECT_EQ(r.output_tokens, c.call.completion_tokens);
        EXPECT_EQ(r.cached_input_tokens, 0u);
        EXPECT_EQ(r.api_calls, 1u);
        EXPECT_GT(r.created_at_unix, 0.0);
        EXPECT_EQ(r.metadata, c.metadata);
    }
    // One rate-limit hit without a downgrade shows that the two optional keys are independent of
    // each other.
    const FakeOutcome outcome{{"m-reply", {7, 3, 10}}, "m-final", std::nullopt, 1};
    const auto r = llm_usage_record("layer_2_script", "openai", "m-config", outcome);
    EXPECT_EQ(r.model, "m-final");
    EXPECT_EQ(r.input_tokens, 7u);
    EXPECT_EQ(r.metadata.at("actual_model"), "m-reply");
    EXPECT_EQ(r.metadata.at("rate_limit_hits"), 1);
    EXPECT_FALSE(r.metadata.contains("downgraded_from"));
}

TEST(StageUsage, SidecarIsWrittenOnlyWithRecords) {
    const auto dir = fresh_dir("usage");
    const auto sidecar = dir / std::string(kAnnotateUsage.file);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the stage reads or replaces it.
    std::ofstream(sidecar) << "{\"old\": true}";

    // The result has two layers: the outer one says whether the call worked, the inner one whether
    // a file was written. No records is a success with no path, and an earlier sidecar stays as it
    // was.
    const auto none = write_stage_usage(dir, kAnnotateUsage.file, {}, std::nullopt, kAnnotateUsage.layer, 3.0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(core::read_json_checked(sidecar).value(), core::Json({{"old", true}}));

    std::vector<UsageRecord> records = {
        llm_usage_record("layer_1", "gateway", "m", ChatCallFacts{"m", 100, 20, "m", std::nullopt, 0}),
        llm_usage_record("layer_1", "gateway", "m", ChatCallFacts{"m", 50, 10, "m", std::nullopt, 0}),
    };
    const auto written = write_stage_usage(dir, kAnnotateUsage.file, std::move(records),
                                           ThrottleStats{{"rpm", 60}, {"mode", "burst"}}, kAnnotateUsage.layer, 12.34);
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_TRUE(written->has_value());
    EXPECT_EQ(**written, sidecar);
    const auto doc = core::read_json_checked(sidecar).value();
    EXPECT_EQ(doc["status"], "finished");
    EXPECT_TRUE(doc["video"].is_null());
    EXPECT_EQ(doc["records"].size(), 2u);
    // Totals add up over the records: 100 + 50 input tokens.
    EXPECT_EQ(doc["total"]["input_tokens"], 150);
    // Elapsed time is kept to one decimal, so 12.34 becomes 12.3.
    EXPECT_EQ(doc["layer_1"]["elapsed_seconds"], 12.3);
    // Numeric throttle entries are copied with a `throttle_` prefix; the text entry `mode` is
    // dropped.
    EXPECT_EQ(doc["layer_1"]["events"]["throttle_rpm"], 60);
    EXPECT_FALSE(doc["layer_1"]["events"].contains("throttle_mode"));
    fs::remove_all(dir);
}

TEST(StageUsage, WriteFailureIsReturnedAndWarnedWithTheStageTag) {
    const auto dir = fresh_dir("usage-fail");
    std::ofstream(dir / "not-a-folder") << "x";
    // Puts a folder exactly where the sidecar would go, so the write has no file to replace.
    fs::create_directories(dir / "work" / std::string(kAnalysisUsage.file));
    struct Case {
        const char* what;
        fs::path work;
        StageUsage stage;
        std::string reason;
    };
    const Case cases[] = {
        {"file where the work folder should be", dir / "not-a-folder", kScriptUsage, ""},
        // A folder is never taken as the sidecar's place: nothing is written inside it.
        {"folder at the sidecar's name", dir / "work", kAnalysisUsage, ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = write_stage_usage(c.work, c.stage.file, {UsageRecord(std::string(c.stage.layer), "m")},
                                        std::nullopt, c.stage.layer, 1.0);
        ASSERT_FALSE(result);
        ::testing::internal::CaptureStderr();
        warn_usage_write_failed(c.stage, result.error());
        const auto err = ::testing::internal::GetCapturedStderr();
        // `rfind` with position 0 tests for a prefix: the warning must open with the stage's tag.
        EXPECT_EQ(err.rfind(std::string(c.stage.tag) + " warning: usage write failed: I/O error at ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_TRUE(err.ends_with("\n"));
    }
    // A failed write must not leave a temporary or partial file inside that folder either.
    EXPECT_TRUE(fs::is_empty(dir / "work" / std::string(kAnalysisUsage.file)));
    fs::remove_all(dir);
}
