/*
 * Checks the older transcribe command, in which a Python worker writes sentences and shots and
 * native steps then check and align them. A small script registered in the worker manifest plays
 * the worker, so no speech recognition runs. The tests compare the printed lines and the files
 * left in the video's work folder, and make sure a missing worker stops the command early.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/engine_fixture.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/core/io.hpp"

namespace velmora::cli::testing {
namespace {

class TranscribeLegacy : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        env.set("VELMORA_PYTHON_BIN", "/usr/bin/python3");
        // Not a playable video: the worker script uses only its path.
        write_file(clip(), "video");
    }
    fs::path clip() const { return dir / "clip.mp4"; }
    // Must match the folder the worker script builds from the video's stem plus "_output".
    fs::path structured() const { return dir / "clip_output" / "structured_data"; }
    // The retained "transcribe" worker, standing in: writes a transcript with one garbled
    // sentence and two shots into the video's work folder.
    void install_worker() {
        write_file(engine_root() / "python" / "worker_manifest.json",
                   R"({"workers": [{"command": "transcribe", "worker": "w", "version": "0.1",)"
                   R"( "entrypoint": "fake_transcribe.py"}]})");
        // The doubled backslashes leave the escapes for Python to decode, so the second sentence
        // consists of two control characters and gets quarantined.
        write_file(python_root() / "fake_transcribe.py",
                   "import json, pathlib, sys\n"
                   "video = pathlib.Path(sys.argv[2])\n"
                   "out = video.parent / (video.stem + '_output') / 'structured_data'\n"
                   "out.mkdir(parents=True, exist_ok=True)\n"
                   "(out / 'sentences.json').write_text(json.dumps([\n"
                   "  {'text': '你好', 'start': 0.5, 'end': 1.0},\n"
                   "  {'text': '\\u0001\\u0002', 'start': 1.0, 'end': 1.5},\n"
                   "  {'text': '再见', 'start': 2.5, 'end': 3.0}]))\n"
                   "(out / 'shots.json').write_text(json.dumps([\n"
                   "  {'id': 'shot_0001', 'start': 0, 'end': 2, 'duration': 2},\n"
                   "  {'id': 'shot_0002', 'start': 2, 'end': 4, 'duration': 2}]))\n");
    }
};

TEST_F(TranscribeLegacy, WorkerOutputIsCheckedAndAligned) {
    install_worker();
    ::testing::internal::CaptureStdout();
    auto ok = run_transcribe_legacy(TranscribeArgs{clip(), std::nullopt});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << ok.error().display();
    const std::string s = structured().string();
    EXPECT_EQ(out, fmt::format("[layer0/native] shots written count=2\n"
                               "[layer0/native] transcript health: source={0}/sentences.json total=3 quarantined=1 "
                               "warning_windows=0\n"
                               "[layer0/native] wrote {0}/_transcript_health.json, {0}/sentences_clean.json, "
                               "{0}/aligned_data.json\n",
                               s));
    auto aligned = core::read_json_checked(structured() / "aligned_data.json");
    ASSERT_TRUE(aligned);
    // The first shot covers 0 to 2 seconds and would hold two sentences, but the garbled one at
    // 1.0 was dropped. "再见" at 2.5 falls in the second shot.
    EXPECT_EQ((*aligned)[0]["dialogues"].size(), 1u);
    EXPECT_EQ((*aligned)[1]["dialogues"][0]["text"], "再见");
}

// No worker is installed here, and the absent output folder shows that nothing was written before
// the failure.
TEST_F(TranscribeLegacy, MissingWorkerEndsBeforeAnyNativeStep) {
    auto failed = run_transcribe_legacy(TranscribeArgs{clip(), std::nullopt});
    ASSERT_FALSE(failed);
    EXPECT_FALSE(fs::exists(dir / "clip_output"));
}

}  // namespace
}  // namespace velmora::cli::testing
