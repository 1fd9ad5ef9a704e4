/*
 * Drives the gateway transcription stage in-process against a simulated gateway, with silent audio
 * made by ffmpeg, so the scripted replies decide what the transcript holds. A test queues replies
 * in the order the stage will ask for them, then runs either a single window or the whole track.
 * It checks the returned sentences, the progress lines on stdout, the attempt records, the cache
 * files and the health report. Replies are consumed in order, so a changed number of retries
 * shifts every later reply in that test.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/captured_output.hpp"
#include "velmora/cli/stages/gateway_transcription.hpp"
#include "velmora/core/io.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/media_steps.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/gateway_sim.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using velmora::cli::testing::lines_of;
using core::Json;
using testsupport::Reply;
using testsupport::Route;

namespace {

namespace fs = std::filesystem;

// One segment of a scripted reply, with times in seconds from the start of the audio that was
// sent. The default ratio of 1.2 passes the quality gate in these tests, while 3.0 marks a segment
// that has to fail it.
struct Segment {
    double start, end;
    std::string text;
    double compression_ratio = 1.2;
};

// Builds a 200 reply whose top-level text is the segment texts joined without a separator. The log
// probability and no-speech values are the same for every segment, so a test steers the quality
// gate through the compression ratio alone.
Reply window_reply(const std::vector<Segment>& segments) {
    Json list = Json::array();
    std::string text;
    for (const auto& s : segments) {
        list.push_back(Json{{"start", s.start},
                            {"end", s.end},
                            {"text", s.text},
                            {"compression_ratio", s.compression_ratio},
                            {"avg_logprob", -0.2},
                            {"no_speech_prob", 0.01}});
        text += s.text;
    }
    return Reply::json(200, Json{{"text", text}, {"segments", list}});
}

// Reply with one segment that fails the gate because of its ratio of 3.0. When it answers a span
// retry, start and end count from the start of the cut span, not from the window.
Reply flagged(double start, double end) { return window_reply({{start, end, "乱码乱码", 3.0}}); }
Reply clean(double start, double end, std::string text) { return window_reply({{start, end, std::move(text)}}); }

// Each test gets its own temporary directory, simulator and records, so no cached reply leaks from
// one test into another. Within a test the cache does persist, which the rerun checks depend on.
class GatewayTranscription : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(sim.start(&why)) << why;
        // The simulator has to be running before its base URL is read. The proxy variables are
        // cleared so that a proxy set on the host cannot come between the stage and the local
        // simulator.
        env.set("VELMORA_PROXY_URL", sim.base_url())
            .set("VELMORA_USER_TOKEN", sim.token())
            .unset("http_proxy")
            .unset("HTTP_PROXY")
            .unset("all_proxy")
            .unset("ALL_PROXY");
        auto tools = media::MediaTools::locate();
        ASSERT_TRUE(tools);
        ffmpeg = tools->ffmpeg;
        layout = media::WorkLayout::from_output_dir(dir / "clip.mp4", dir / "clip_output");
        ASSERT_TRUE(layout.ensure_dirs());
    }

    // A silent 16 kHz mono track of the given length as the layout's audio.wav.
    void silent_audio(double seconds) {
        // The lavfi source anullsrc generates the silence, so no fixture file is needed. The "-y"
        // flag lets a test overwrite an earlier track without ffmpeg stopping to ask.
        auto ok = media::run_command_quiet({ffmpeg.string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                            "anullsrc=r=16000:cl=mono", "-t", fmt::format("{}", seconds), "-acodec",
                                            "pcm_s16le", layout.audio.string()},
                                           std::chrono::seconds(120));
        ASSERT_TRUE(ok) << ok.error().display();
    }

    // One window of the given length through transcribe_chunk; stdout lines in `lines`.
    core::Result<std::vector<pipeline::TranscriptSentence>> one_window(double seconds) {
        auto client = llm::llm_client_for_provider("gateway");
        // EXPECT is used here because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns a result.
        EXPECT_TRUE(client);
        const pipeline::ChunkWindow window{0, 0.0, seconds};
        // The segment is cut before stdout capture starts, so `lines` holds only what
        // transcribe_chunk prints.
        const auto audio = media::extract_audio_segment(ffmpeg, layout.audio, cache() / "chunk_0000.wav", 0, seconds);
        EXPECT_TRUE(audio);
        ::testing::internal::CaptureStdout();
        // Attempts and uncertain spans are added to the `records` member, which this helper does
        // not reset. A test that calls it twice must empty `records` itself, or the counts of both
        // runs add up; `lines` is replaced on each call.
        auto result = cli::transcribe_chunk(layout, *client, ffmpeg, cache(), window, "primary", *audio,
                                            cache() / "chunk_0000.response.json", records);
        lines = lines_of(::testing::internal::GetCapturedStdout());
        return result;
    }

    fs::path cache() const { return layout.output_dir / ".tmp_chunks"; }
    // Gives a null Json when the report is absent or cannot be parsed.
    Json health() const {
        auto doc = core::read_json_checked(layout.structured_data / "_transcript_health.json");
        return doc ? *doc : Json();
    }

    // Members are destroyed in reverse order, so the simulator goes away before the environment is
    // restored and the directory is removed.
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    testsupport::GatewaySim sim;
    fs::path ffmpeg;
    media::WorkLayout layout;
    cli::GatewayTranscript records;
    std::vector<std::string> lines;
};

// A missing token and a blank one of two spaces must both be refused with the sign-in message. No
// audio.wav is made here, so the refusal has to come before the track is needed, and the cache
// directory must not appear.
TEST_F(GatewayTranscription, WithoutSignInNothingIsDone) {
    for (const std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        testsupport::ScopedEnv unset("VELMORA_USER_TOKEN", token);
        auto result = cli::transcribe_via_gateway(layout, ffmpeg, 30);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), cli::kGatewaySignInMessage);
        EXPECT_FALSE(fs::exists(cache()));
    }
    EXPECT_EQ(cli::transcribe_via_gateway(layout, ffmpeg, 0).error().display(),
              "cannot transcribe audio with zero duration");
    // Covers all three calls above: neither the sign-in refusals nor the zero duration may reach
    // the gateway.
    EXPECT_TRUE(sim.requests().empty());
}

// Nothing is queued, so the simulator's default answer for silence is used, and it yields no
// sentences. An empty transcript is still a success and still writes its output files.
TEST_F(GatewayTranscription, LongSilentAudioGoesInThreeWindowsAndAnEmptyTranscript) {
    silent_audio(1300);
    ::testing::internal::CaptureStdout();
    auto result = cli::transcribe_via_gateway(layout, ffmpeg, 1300);
    lines = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(lines, (std::vector<std::string>{"[layer0/native] transcription chunk 1/3: 0 sentences",
                                               "[layer0/native] transcription chunk 2/3: 0 sentences",
                                               "[layer0/native] transcription chunk 3/3: 0 sentences",
                                               "[layer0/native] Gateway transcription wrote 0 sentences"}));
    for (const char* name : {"chunk_0000.wav", "chunk_0001.wav", "chunk_0002.wav", "chunk_0000.response.json",
                             "chunk_0002.response.json"})
        EXPECT_TRUE(fs::exists(cache() / name)) << name;
    ASSERT_EQ(result->attempts.size(), 3u);
    // Windows are 600 s long and overlap by 1.5 s: 0 to 600, then 598.5 to 1198.5, then 1197 up to
    // the end at 1300. Each start is the previous end minus 1.5.
    EXPECT_EQ(result->attempts[1]["start_s"], 598.5);
    EXPECT_EQ(result->attempts[1]["end_s"], 1198.5);
    EXPECT_EQ(result->attempts[2]["start_s"], 1197.0);
    EXPECT_EQ(result->attempts[2]["credits"], 10);
    for (const char* name : {"sentences_raw.json", "sentences.json", "sentences_diarized.json"})
        EXPECT_EQ(testsupport::read_file(layout.structured_data / name), "[]") << name;

    // The rerun takes every window from the cache.
    sim.clear_requests();
    ::testing::internal::CaptureStdout();
    result = cli::transcribe_via_gateway(layout, ffmpeg, 1300);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result);
    EXPECT_TRUE(sim.requests(Route::Transcriptions).empty());
    EXPECT_EQ(result->attempts[0]["source"], "cache");
    // A window served from the cache is still recorded as an attempt, but it costs no credits.
    EXPECT_EQ(result->attempts[0]["credits"], 0);
}

// Only the bad middle segment is sent again. The first retry fails the gate and the second passes,
// so its text replaces the garbled one while both neighbours stay as they were.
TEST_F(GatewayTranscription, FlaggedSpanIsCutRetriedAndRecovered) {
    silent_audio(30);
    sim.queue(Route::Transcriptions, window_reply({{1, 3, "你好"}, {12.3456, 15.0004, "乱码", 3.0}, {20, 22, "再见"}}));
    sim.queue(Route::Transcriptions, flagged(0, 2.6));
    sim.queue(Route::Transcriptions, clean(0.5, 2.0, "修好了"));
    auto sentences = one_window(30);
    ASSERT_TRUE(sentences) << sentences.error().display();
    // The name carries the span's bounds in milliseconds, rounded and padded to seven digits:
    // 12.3456 s becomes 0012346 and 15.0004 s becomes 0015000.
    const std::string stem = "chunk_0000.span_0012346_0015000";
    EXPECT_TRUE(fs::exists(cache() / (stem + ".wav")));
    EXPECT_TRUE(fs::exists(cache() / (stem + ".response.json")));
    EXPECT_TRUE(fs::exists(cache() / "chunk_0000.response.json"));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[layer0/native] transcription chunk 1 span 12.3-15.0s quality gate failed; retrying 1/2",
                         "[layer0/native] transcription chunk 1 span 12.3-15.0s recovered on retry"}));
    ASSERT_EQ(sentences->size(), 3u);
    EXPECT_EQ((*sentences)[1].text, "修好了");
    // Times in a span reply are shifted by the span's start in the window: 12.3456 + 0.5 =
    // 12.8456.
    EXPECT_NEAR((*sentences)[1].start, 12.8456, 1e-9);
    ASSERT_EQ(records.attempts.size(), 3u);
    const struct {
        int attempt, retry;
        const char* phase;
        const char* result;
    } expected[] = {{1, 0, "primary", "quality_failed"}, {2, 1, "primary span", "quality_failed"},
                    {3, 2, "primary span", "passed"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& a = records.attempts[i];
        EXPECT_EQ(a["attempt"], expected[i].attempt) << i;
        EXPECT_EQ(a["retry"], expected[i].retry) << i;
        EXPECT_EQ(a["phase"], expected[i].phase) << i;
        EXPECT_EQ(a["result"], expected[i].result) << i;
        EXPECT_EQ(a["source"], "gateway");
        EXPECT_EQ(a["request_ids"].size(), 1u);
        EXPECT_EQ(a["request_id"], a["request_ids"][0]);
    }
    EXPECT_EQ(records.attempts[1]["start_s"], 12.3456);
    // A passed attempt carries a null reason.
    EXPECT_EQ(records.attempts[2]["reason"], nullptr);
    EXPECT_TRUE(records.uncertain_spans.empty());

    // From the cache: no request, the span reply read with retry 0, the same transcript.
    sim.clear_requests();
    cli::GatewayTranscript again;
    // Empties `records` so that the count below covers the cached run alone. It is 2 rather than 3
    // because the cache holds the span reply that passed, and the failed first retry is not
    // replayed.
    std::swap(records, again);
    auto cached = one_window(30);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *sentences);
    EXPECT_TRUE(sim.requests(Route::Transcriptions).empty());
    ASSERT_EQ(records.attempts.size(), 2u);
    EXPECT_EQ(records.attempts[1]["source"], "cache");
    EXPECT_EQ(records.attempts[1]["retry"], 0);
    EXPECT_EQ(lines.back(), "[layer0/native] transcription chunk 1 span 12.3-15.0s recovered on retry");
}

// At most six spans per window are repaired. Seven bad segments, each 5 s after the last, lead to
// one window request and six repairs; the seventh, at 5 * 6 + 1 = 31 s, keeps its original text
// and is recorded as uncertain with no retries used.
TEST_F(GatewayTranscription, SeventhSpanIsOverTheRepairCap) {
    silent_audio(60);
    std::vector<Segment> segments;
    for (int i = 0; i < 7; ++i) segments.push_back({5.0 * i + 1, 5.0 * i + 2, "坏", 3.0});
    sim.queue(Route::Transcriptions, window_reply(segments));
    for (int i = 0; i < 6; ++i) sim.queue(Route::Transcriptions, clean(0.1, 0.9, "好"));
    auto sentences = one_window(60);
    ASSERT_TRUE(sentences) << sentences.error().display();
    EXPECT_EQ(sim.requests(Route::Transcriptions).size(), 7u);
    EXPECT_EQ(lines.back(), "[layer0/native] transcription chunk 1 span 31.0-32.0s kept as-is (over the per-chunk "
                            "repair cap)");
    ASSERT_EQ(records.uncertain_spans.size(), 1u);
    EXPECT_EQ(cli::asr_uncertain_span_to_json(records.uncertain_spans[0]),
              (Json{{"chunk_index", 0}, {"start_s", 31.0}, {"end_s", 32.0}, {"segment_count", 1},
                    {"retries_used", 0}, {"reason", "over per-chunk repair cap; original transcript kept"}}));
}

// Pins the limit on unrepaired time in a window of 600 s. Spans of 200 and 100 s make 300, exactly
// half, and are accepted; 200 and 101 make 301 and fail the window.
TEST_F(GatewayTranscription, UnrepairedSpansOverHalfTheWindowFailIt) {
    silent_audio(600);
    struct Case {
        double second_span;
        bool accepted;
    };
    for (const auto& c : {Case{100, true}, Case{101, false}}) {
        // Without this the second case would be answered by the first case's cached window reply,
        // and its own queued replies would go unused.
        fs::remove_all(cache());
        records = {};
        sim.queue(Route::Transcriptions, window_reply({{0, 200, "坏", 3.0}, {250, 250 + c.second_span, "坏", 3.0}}));
        // Two spans with two retries each take four replies, which together with the window
        // request gives the five attempts checked below.
        for (int i = 0; i < 4; ++i) sim.queue(Route::Transcriptions, flagged(0, 1));
        auto sentences = one_window(600);
        const std::vector<std::string> span_lines{
            "[layer0/native] transcription chunk 1 span 0.0-200.0s quality gate failed; retrying 1/2",
            "[layer0/native] transcription chunk 1 span 0.0-200.0s quality gate failed; retrying 2/2",
            "[layer0/native] transcription chunk 1 span 0.0-200.0s still invalid; keeping the original transcript "
            "and flagging it"};
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), span_lines);
        EXPECT_EQ(records.attempts.size(), 5u);
        if (c.accepted) {
            ASSERT_TRUE(sentences) << sentences.error().display();
            ASSERT_EQ(records.uncertain_spans.size(), 2u);
            EXPECT_EQ(records.uncertain_spans[1].retries_used, 2u);
            EXPECT_EQ(records.uncertain_spans[1].reason, cli::kStillInvalidReason);
        } else {
            ASSERT_FALSE(sentences);
            EXPECT_EQ(sentences.error().display(),
                      "Gateway transcription primary chunk 0 invalid after 2 quality retries: transcription segment "
                      "failed quality gate");
            // When the window fails, its spans are not reported as uncertain; both bad segments
            // appear in the quarantined chunk of the health report instead.
            EXPECT_TRUE(records.uncertain_spans.empty());
            const Json report = health();
            EXPECT_EQ(report["total_sentences"], 0);
            EXPECT_EQ(report["transcription_attempts"].size(), 5u);
            ASSERT_EQ(report["quarantined_chunks"].size(), 1u);
            const auto& chunk = report["quarantined_chunks"][0];
            EXPECT_EQ(chunk["failure_kind"], "quality_failed");
            EXPECT_EQ(chunk["phase"], "primary");
            EXPECT_EQ(chunk["segments"].size(), 2u);
        }
    }
}

// A 503 is retried inside the same attempt, so two busy replies and the default answer give three
// request ids but one record. The single request_id is the last one, which is the request that
// succeeded.
TEST_F(GatewayTranscription, RetriedStatusesKeepEveryRequestIdInOneAttempt) {
    silent_audio(10);
    sim.queue(Route::Transcriptions, Reply::error(503, "BUSY", "busy"));
    sim.queue(Route::Transcriptions, Reply::error(503, "BUSY", "busy"));
    auto sentences = one_window(10);
    ASSERT_TRUE(sentences) << sentences.error().display();
    ASSERT_EQ(records.attempts.size(), 1u);
    const auto& ids = records.attempts[0]["request_ids"];
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(records.attempts[0]["request_id"], ids[2]);
    EXPECT_EQ(records.attempts[0]["result"], "passed");
}

// The window reply and the first span retry fail the gate, then the second span retry is refused
// with a 400. That ends the whole chunk with an error, even though the original text of the span
// was available.
TEST_F(GatewayTranscription, FailedSpanRequestWritesTheReportAndNamesTheSpanPhase) {
    silent_audio(30);
    sim.queue(Route::Transcriptions, flagged(5, 6));
    sim.queue(Route::Transcriptions, flagged(0, 1));
    sim.queue(Route::Transcriptions, Reply::error(400, "BAD", "refused"));
    auto sentences = one_window(30);
    ASSERT_FALSE(sentences);
    // Calling rfind with position 0 and comparing to 0 tests for a prefix, which leaves the rest
    // of the message free to vary.
    EXPECT_EQ(sentences.error().display().rfind("Gateway transcription primary span failed for chunk 0: ", 0), 0u)
        << sentences.error().display();
    const Json report = health();
    ASSERT_EQ(report["quarantined_chunks"].size(), 1u);
    EXPECT_EQ(report["quarantined_chunks"][0]["failure_kind"], "request_failed");
    EXPECT_EQ(report["quarantined_chunks"][0]["phase"], "primary span");
    EXPECT_EQ(report["transcription_attempts"].back()["result"], "request_failed");
    EXPECT_EQ(report["transcription_attempts"].back()["retry"], 2);
    // The window reply went to span repair, so it stays cached.
    EXPECT_TRUE(fs::exists(cache() / "chunk_0000.response.json"));
}

// Six equal segments in a row count as a loop. The window is asked for once more under a separate
// cache name, and when that reply loops too, the run is cut to a single segment: 7 segments minus
// 5 removed leaves 2 sentences.
TEST_F(GatewayTranscription, LoopingWindowGetsOneFallbackThenIsCollapsed) {
    silent_audio(30);
    std::vector<Segment> loop{{1, 2, "你好"}};
    for (int i = 0; i < 6; ++i) loop.push_back({10.0 + i, 11.0 + i, "好的"});
    sim.queue(Route::Transcriptions, window_reply(loop));
    sim.queue(Route::Transcriptions, window_reply(loop));
    ::testing::internal::CaptureStdout();
    auto result = cli::transcribe_via_gateway(layout, ffmpeg, 30);
    lines = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[layer0/native] transcription chunk 1 loop detected; retrying once",
                         "[layer0/native] transcription chunk 1 fallback still looped; collapsed 5 segments",
                         "[layer0/native] transcription chunk 1/1: 2 sentences",
                         "[layer0/native] Gateway transcription wrote 2 sentences"}));
    EXPECT_TRUE(fs::exists(cache() / "chunk_0000.loop_fallback.response.json"));
    ASSERT_EQ(result->attempts.size(), 2u);
    EXPECT_EQ(result->attempts[1]["phase"], "loop fallback");
    ASSERT_EQ(result->loop_collapses.size(), 1u);
    EXPECT_EQ(result->loop_collapses[0].removed, 5u);
    const auto raw = testsupport::read_file(layout.structured_data / "sentences_raw.json");
    EXPECT_EQ(testsupport::read_file(layout.structured_data / "sentences.json"), raw);
    EXPECT_EQ(testsupport::read_file(layout.structured_data / "sentences_diarized.json"), raw);
}

// The segment at 40 s stays bad after both retries, so the window already holds an uncertain span.
// The loop is then collapsed directly, without the extra request.
TEST_F(GatewayTranscription, LoopWithAnUncertainSpanSkipsTheFallback) {
    silent_audio(60);
    std::vector<Segment> loop{{40, 41, "坏", 3.0}};
    for (int i = 0; i < 6; ++i) loop.push_back({10.0 + i, 11.0 + i, "好的"});
    sim.queue(Route::Transcriptions, window_reply(loop));
    sim.queue(Route::Transcriptions, flagged(0, 1));
    sim.queue(Route::Transcriptions, flagged(0, 1));
    ::testing::internal::CaptureStdout();
    auto result = cli::transcribe_via_gateway(layout, ffmpeg, 60);
    lines = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(result) << result.error().display();
    // One window request and two span retries; a fallback would have made it four.
    EXPECT_EQ(sim.requests(Route::Transcriptions).size(), 3u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[layer0/native] transcription chunk 1 loop detected; retrying once"), 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[layer0/native] transcription chunk 1 fallback still looped; collapsed 5 segments"),
              lines.end());
    EXPECT_EQ(result->uncertain_spans.size(), 1u);
}

}  // namespace
