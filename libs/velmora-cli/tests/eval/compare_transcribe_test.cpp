/*
 * Runs the transcription provider comparison in mock mode on a small prepared work folder, and
 * checks where the report goes and what it holds. The fixture moves the process into an empty
 * folder of its own, because OpenAI runs create model_eval_runs relative to the current folder
 * while Gemini runs write into the work folder. The last test turns mock mode off and expects bad
 * input to be refused before a file or folder appears.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/eval/compare_transcribe.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

class CompareTranscribe : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved so that TearDown can leave the temporary folder before it is deleted.
        saved_cwd = fs::current_path();
        fs::create_directories(dir / "cwd");
        fs::current_path(dir / "cwd");
        const auto chunks = work() / ".tmp_chunks";
        // Three chunks exist but only the first two get a transcript below. The content is not
        // real audio, which is enough because the mock runs do not need to decode it.
        for (int i = 0; i < 3; ++i) testsupport::write_file(chunks / fmt::format("chunk_{:04}.wav", i), "RIFF");
        testsupport::write_file(chunks / "_transcripts" / "chunk_0000.sentences.json",
                                R"([{"text":"你好","start":0.0,"end":1.0}])");
        testsupport::write_file(chunks / "_transcripts" / "chunk_0001.sentences.json",
                                R"([{"text":"再见","start":1.0,"end":2.0}])");
    }
    void TearDown() override { fs::current_path(saved_cwd); }

    fs::path work() const { return dir / "clip_output"; }
    // Defaults to mock mode and leaves the run id unset; tests change the returned copy.
    cli::CompareTranscribeArgs args(std::string provider) const {
        cli::CompareTranscribeArgs a;
        a.work_dir = work();
        a.provider = std::move(provider);
        a.mock = true;
        return a;
    }

    testsupport::TempDir dir;
    fs::path saved_cwd;
};

TEST_F(CompareTranscribe, MockComparesTheExistingTextsOfTheFirstChunks) {
    ::testing::internal::CaptureStdout();
    auto ok = cli::run_compare_transcribe(args("gemini"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << ok.error().display();
    // The last character is the newline after the printed JSON and is cut off before parsing.
    auto printed = core::parse_json(out.substr(0, out.size() - 1));
    ASSERT_TRUE(printed) << out;
    EXPECT_EQ((*printed)["output_json"], (work() / "transcribe_provider_compare.json").string());
    auto report = core::read_json_checked(work() / "transcribe_provider_compare.json");
    ASSERT_TRUE(report);
    // The third chunk, which has no transcript, is not in the report.
    EXPECT_EQ((*report)["results"].size(), 2u) << report->dump();
    EXPECT_FALSE(fs::exists(work() / ".tmp_chunks" / "_compare_candidates"));
    // A relative path, so it looks in the fixture's empty folder: a Gemini run makes no run folder
    // there.
    EXPECT_FALSE(fs::exists("model_eval_runs"));
}

TEST_F(CompareTranscribe, OpenAiIsNormalisedAndGetsARunFolder) {
    auto a = args(" OpenAI ");
    // Asking for zero chunks still compares one, as the single result below shows.
    a.chunks = 0;
    ::testing::internal::CaptureStdout();
    auto ok = cli::run_compare_transcribe(a);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << ok.error().display();
    // A new id made just for this check, not the one the run used; it has to contain a dash
    // followed by the process id.
    const auto id = cli::make_compare_run_id();
    EXPECT_NE(id.find('-' + std::to_string(::getpid())), std::string::npos);
    // Asserted because iterating over a missing folder would throw.
    ASSERT_TRUE(fs::is_directory("model_eval_runs"));
    const auto runs = std::distance(fs::directory_iterator("model_eval_runs"), fs::directory_iterator());
    EXPECT_EQ(runs, 1);
    // Takes the first entry, which is the run's folder only because exactly one is expected above.
    const auto run_dir = fs::directory_iterator("model_eval_runs")->path();
    auto report = core::read_json_checked(run_dir / "transcribe_provider_compare.json");
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ((*report)["results"].size(), 1u);
    // The padded, mixed-case " OpenAI " is stored trimmed and in lower case.
    EXPECT_EQ((*report)["provider"], "openai");
    EXPECT_EQ((*report)["model"], "gpt-4o-transcribe");
}

TEST_F(CompareTranscribe, BadProviderOrRunIdFailsBeforeAnythingIsCreated) {
    struct Case {
        std::string provider;
        std::optional<std::string> run_id;
        std::string error;
    };
    // A run id has to work as a single folder name: "..", a separator, an empty string and a line
    // break are refused, for Gemini as well as OpenAI.
    const Case cases[] = {
        {"whisperx", std::nullopt, "unsupported transcribe compare provider: whisperx"},
        {"openai", "..", "invalid run id"},
        {"openai", "a/b", "invalid run id"},
        {"gemini", "", "invalid run id"},
        {"gemini", "r\n1", "invalid run id"},
    };
    for (const auto& c : cases) {
        auto a = args(c.provider);
        a.run_id = c.run_id;
        // With mock mode off, a check that came too late would go on to real work, and the checks
        // after the loop look for its traces.
        a.mock = false;
        auto result = cli::run_compare_transcribe(a);
        ASSERT_FALSE(result) << c.provider;
        EXPECT_NE(result.error().display().find(c.error), std::string::npos) << result.error().display();
    }
    // Covers the cases together: no model_eval_runs folder was left behind by a refused run.
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
    EXPECT_FALSE(fs::exists(work() / ".tmp_chunks" / "_compare_candidates"));
    EXPECT_FALSE(fs::exists(work() / "transcribe_provider_compare.json"));
}

}  // namespace
