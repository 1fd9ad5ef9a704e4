/*
 * Runs the gateway calls against a local simulated server: audio transcription, speaker naming for
 * a whole episode, the credit balance and the caps on reply size. A test queues replies for a
 * route, makes the call, then checks both the result and the requests the simulator recorded.
 * Queued replies are used up in order, after which the simulator gives its own answer.
 * Transcription also appends one request id per attempt to a list owned by the caller, which lets
 * the tests count attempts. Stopping the simulator makes later calls fail to connect, so tests
 * that do it leave it to the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "sim_fixture.hpp"
#include "velmora/core/io.hpp"
#include "velmora/llm/gateway.hpp"
#include "velmora/testsupport/audio.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::llm;
using namespace velmora::llm::test;
using testsupport::Reply;
using testsupport::Route;
using core::Json;
using std::chrono::milliseconds;

namespace {

// A second of a 440 Hz tone between two half seconds of silence.
std::string tone_wav() {
    testsupport::PcmAudio a;
    a.sample_rate = 16000;
    // 8000 samples at 16000 a second are half a second, so the tone runs from 0.5 to 1.5 s, the
    // segment bounds expected further down.
    a.samples.assign(8000, 0.0f);
    for (int i = 0; i < 16000; ++i) a.samples.push_back(0.5f * static_cast<float>(std::sin(i * 2 * M_PI * 440 / 16000)));
    a.samples.insert(a.samples.end(), 8000, 0.0f);
    return testsupport::encode_wav_pcm16(a);
}

// Gives each test its own temporary directory with a freshly written recording in it.
class Transcription : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        wav = dir / "chunk_0001.wav";
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its recording.
        ASSERT_TRUE(core::atomic_write(wav, tone_wav()));
    }
    testsupport::TempDir dir;
    std::filesystem::path wav;
};

}  // namespace

TEST(TranscriptionMime, ByExactExtension) {
    // The comparison is case-sensitive, so "a.WAV" gets the audio/mpeg fallback. Only the
    // extension of the last path component counts: "wav" has none, and neither does "dir.wav/a".
    const std::pair<const char*, const char*> cases[] = {
        {"a.wav", "audio/wav"}, {"a.wave", "audio/wav"}, {"a.WAV", "audio/mpeg"},
        {"a.mp3", "audio/mpeg"}, {"wav", "audio/mpeg"}, {"dir.wav/a", "audio/mpeg"},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(transcription_mime_type(path), mime) << path;
}

TEST_F(Transcription, SendsOneFilePartAndReturnsTheReply) {
    std::vector<std::string> ids;
    auto r = transcribe_audio_via_gateway(client(), wav, ids);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(r->request_id, ids[0]);
    ASSERT_EQ(r->reply["segments"].size(), 1u);
    // The bounds come from the sound itself, so a small tolerance is allowed around the edges of
    // the tone.
    EXPECT_NEAR(r->reply["segments"][0]["start"].get<double>(), 0.5, 0.05);
    EXPECT_NEAR(r->reply["segments"][0]["end"].get<double>(), 1.5, 0.05);

    const auto reqs = sim.requests(Route::Transcriptions);
    ASSERT_EQ(reqs.size(), 1u);
    // The form holds the file and no other field; its name is the bare file name without the
    // directory, and its bytes are unchanged.
    ASSERT_EQ(reqs[0].parts.size(), 1u);
    EXPECT_EQ(reqs[0].parts[0].name, "file");
    EXPECT_EQ(reqs[0].parts[0].file_name, "chunk_0001.wav");
    EXPECT_EQ(reqs[0].parts[0].content_type, "audio/wav");
    EXPECT_EQ(reqs[0].parts[0].content, tone_wav());
    EXPECT_TRUE(reqs[0].header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
    // The id handed back to the caller is the one sent in the header, so the two can be matched.
    EXPECT_EQ(reqs[0].header("x-velmora-request-id"), ids[0]);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + sim.token());
}

TEST_F(Transcription, RetriesTransientStatusesWithGrowingPauses) {
    // Two failures are queued, so the third attempt reaches the simulator's normal answer.
    sim.queue(Route::Transcriptions, Reply::text(503, "busy"));
    sim.queue(Route::Transcriptions, Reply::text(503, "busy"));
    std::vector<std::string> ids;
    auto r = transcribe_audio_via_gateway(client(), wav, ids);
    ASSERT_TRUE(r) << r.error().display();
    const auto reqs = sim.requests(Route::Transcriptions);
    ASSERT_EQ(reqs.size(), 3u);
    ASSERT_EQ(ids.size(), 3u);
    // A set drops duplicates, so a size of 3 proves that each attempt had a new id.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].header("x-velmora-request-id"), ids[i]);
    // The result carries the id of the attempt that succeeded, not the first one.
    EXPECT_EQ(r->request_id, ids[2]);
    // Only lower bounds are checked, since a busy machine can stretch the pauses. They start at
    // 100 ms and are at least 200 ms the second time.
    EXPECT_GE(reqs[1].received - reqs[0].received, milliseconds(100));
    EXPECT_GE(reqs[2].received - reqs[1].received, milliseconds(200));
}

TEST_F(Transcription, GivesUpAfterFiveAttempts) {
    // Exactly five failures are queued: a sixth attempt would meet the simulator's normal answer
    // and the call would succeed.
    for (int i = 0; i < 5; ++i) sim.queue(Route::Transcriptions, Reply::text(429, "slow down"));
    std::vector<std::string> ids;
    auto r = transcribe_audio_via_gateway(client(), wav, ids);
    ASSERT_FALSE(r);
    // Once the attempts are used up, the caller gets the status and body of the failed reply.
    EXPECT_EQ(r.error().display(), "LLM HTTP 429: slow down");
    EXPECT_EQ(ids.size(), 5u);
    const auto reqs = sim.requests(Route::Transcriptions);
    ASSERT_EQ(reqs.size(), 5u);
    // This is the fourth pause; doubling from 100 ms gives 100, 200, 400 and 800.
    EXPECT_GE(reqs[4].received - reqs[3].received, milliseconds(800));
}

TEST_F(Transcription, StopsAtOnceOnFinalFailures) {
    struct Case {
        Reply reply;
        std::string error;
    };
    // None of these is tried again. Status 428 has a message of its own in place of the generic
    // HTTP form, a 200 with broken JSON counts as an invalid response, and a connection dropped
    // after the request was received is final, unlike one that could not be opened.
    const std::vector<Case> cases = {
        {Reply::text(428, "no hold"), "Velmora Gateway 缺少有效冻结单，请升级客户端或检查登录状态"},
        {Reply::text(400, "bad audio"), "LLM HTTP 400: bad audio"},
        {Reply::text(200, "{truncated"), "invalid LLM response: "},
        {Reply::dropped(), "HTTP request failed: request failed"},
    };
    for (const auto& c : cases) {
        // Forgets the requests of the previous case, so that the count below covers one call.
        sim.clear_requests();
        sim.queue(Route::Transcriptions, c.reply);
        // Starts with an entry already in the list to show that ids are appended and earlier ones
        // survive.
        std::vector<std::string> ids{"earlier"};
        auto r = transcribe_audio_via_gateway(client(), wav, ids);
        ASSERT_FALSE(r) << c.error;
        // Only the start is compared, because the parser and the transport may add details after
        // it.
        EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
        EXPECT_EQ(ids.size(), 2u) << "one attempt appended to the caller's list";
        EXPECT_EQ(sim.requests(Route::Transcriptions).size(), 1u);
    }
}

TEST_F(Transcription, RetriesConnectionFailuresAndRefusesMissingFilesAndOtherClients) {
    LlmClient c = client();
    std::vector<std::string> ids;
    auto missing = transcribe_audio_via_gateway(c, dir / "nope.wav", ids);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "invalid LLM response: failed to open transcription audio " + (dir / "nope.wav").string() +
                  ": No such file or directory (os error 2)");
    // The file is opened before the first attempt, so a missing one leaves neither an id nor a
    // request behind.
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(sim.requests().empty());

    // A client of the fake provider is refused even though the recording exists.
    auto fake = llm_client_for_provider("fake", build_for("https://x", false));
    ASSERT_TRUE(fake);
    EXPECT_EQ(transcribe_audio_via_gateway(*fake, wav, ids).error().display(),
              "invalid LLM response: audio transcription requires Velmora Gateway");

    // The client was made while the simulator was running, so it still points at an address where
    // nothing listens now.
    sim.stop();
    auto closed = transcribe_audio_via_gateway(c, wav, ids);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().transport.is_connect()) << closed.error().display();
    // All five ids come from the refused connections, which are retried up to the same limit as
    // transient statuses; the two refusals above added none.
    EXPECT_EQ(ids.size(), 5u);
}

TEST(WholeEpisodeCsv, ChecksEveryRow) {
    struct Case {
        const char* body;
        std::optional<std::string> csv;
    };
    // An index must be a whole number from 1 to 4294967295 and must not repeat; 1.0 is refused
    // although its value is whole. Names are trimmed first, so a newline at the end is fine, while
    // one inside or a blank name is not. The uncertain flag has to be a real boolean. One bad row
    // rejects the whole answer, and so does an empty list.
    const Case cases[] = {
        {R"({"speakers":[{"index":1,"speaker":" 林晚 ","uncertain":false},{"index":2,"speaker":"顾言","uncertain":true}]})",
         "序号,说话人,是否存疑\n1,林晚,\n2,顾言,存疑\n"},
        {R"({"speakers":[{"index":4294967295,"speaker":"甲\n","uncertain":false}]})", "序号,说话人,是否存疑\n4294967295,甲,\n"},
        {R"({"speakers":[{"index":0,"speaker":"甲","uncertain":false}]})", std::nullopt},
        {R"({"speakers":[{"index":4294967296,"speaker":"甲","uncertain":false}]})", std::nullopt},
        {R"({"speakers":[{"index":1.0,"speaker":"甲","uncertain":false}]})", std::nullopt},
        {R"({"speakers":[{"index":1,"speaker":"甲","uncertain":false},{"index":1,"speaker":"乙","uncertain":false}]})", std::nullopt},
        {R"({"speakers":[{"index":1,"speaker":"   ","uncertain":false}]})", std::nullopt},
        {R"({"speakers":[{"index":1,"speaker":"甲\n乙","uncertain":false}]})", std::nullopt},
        {R"({"speakers":[{"index":1,"speaker":"甲","uncertain":"true"}]})", std::nullopt},
        {R"({"speakers":[]})", std::nullopt},
        {R"({"speakers":{}})", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_episode_csv(c.body), c.csv) << c.body;
}

using WholeEpisode = SimTest;

TEST_F(WholeEpisode, SwitchIsTrueOnlyForAPlainTrue) {
    LlmClient c = client();
    EXPECT_FALSE(whole_episode_speaker_enabled(c)) << "the stand-in's switch is off";
    sim.set_whole_episode_enabled(true);
    EXPECT_TRUE(whole_episode_speaker_enabled(c));
    // The simulator's switch stays on during this loop, so each false comes from the queued reply.
    // A quoted "true", a missing body, text that is not JSON, an error status with a good body and
    // a dropped connection all read as off.
    const Reply off[] = {Reply::text(200, R"({"enabled":"true"})"), Reply::text(204, ""),
                         Reply::text(500, R"({"enabled":true})"), Reply::text(200, "yes"), Reply::dropped()};
    for (const auto& reply : off) {
        sim.queue(Route::WholeEpisodeEnabled, reply);
        EXPECT_FALSE(whole_episode_speaker_enabled(c)) << reply.body;
    }
    EXPECT_EQ(sim.requests(Route::WholeEpisodeEnabled).back().target, "/api/gateway/whole-episode-speaker-enabled");
}

TEST_F(WholeEpisode, RequestOutcomes) {
    LlmClient c = client();
    const std::vector<WholeEpisodeImage> images = {{"sheet_01.jpg", "image/jpeg", "AAAA"}};
    // The last field is the voice group; the second line has none, to show how that is sent and
    // answered.
    const std::vector<WholeEpisodeLine> lines = {{1, "你好", 0.5, 1.5, 2}, {2, "再见", 2.0, 3.0, std::nullopt}};

    auto ok = request_whole_episode_speakers(c, "identify", images, lines);
    ASSERT_TRUE(std::holds_alternative<WholeEpisodeCsv>(ok));
    // The simulator names a line after its voice group, hence 说话人2 for group 2, and marks the line
    // without a group as uncertain.
    EXPECT_EQ(std::get<WholeEpisodeCsv>(ok).text, "序号,说话人,是否存疑\n1,说话人2,\n2,角色A,存疑\n");
    const Json sent = sim.requests(Route::WholeEpisodeSpeakers).at(0).json();
    EXPECT_EQ(sent["model"], "gpt-6-luna");
    EXPECT_EQ(sent["instruction"], "identify");
    EXPECT_EQ(sent["images"][0], (Json{{"name", "sheet_01.jpg"}, {"media_type", "image/jpeg"}, {"data_base64", "AAAA"}}));
    // A missing voice group is sent as an explicit null, so the key is present on this line too.
    EXPECT_EQ(sent["lines"][1], (Json{{"index", 2}, {"text", "再见"}, {"start_s", 2.0}, {"end_s", 3.0}, {"voice_group", nullptr}}));

    // A 422 and a 200 whose rows fail the CSV checks both mean that the feature does not apply.
    // Other errors, such as the 500 below, are failures that keep the reply body as message along
    // with the status.
    sim.queue(Route::WholeEpisodeSpeakers, Reply::text(422, "no"));
    EXPECT_TRUE(std::holds_alternative<WholeEpisodeNotApplicable>(request_whole_episode_speakers(c, "i", images, lines)));
    sim.queue(Route::WholeEpisodeSpeakers, Reply::text(200, R"({"speakers":[]})"));
    EXPECT_TRUE(std::holds_alternative<WholeEpisodeNotApplicable>(request_whole_episode_speakers(c, "i", images, lines)));
    sim.queue(Route::WholeEpisodeSpeakers, Reply::text(500, "upstream down"));
    auto failed = request_whole_episode_speakers(c, "i", images, lines);
    ASSERT_TRUE(std::holds_alternative<WholeEpisodeFailed>(failed));
    EXPECT_EQ(std::get<WholeEpisodeFailed>(failed).message, "upstream down");
    EXPECT_EQ(std::get<WholeEpisodeFailed>(failed).status, 500);

    sim.stop();
    auto closed = request_whole_episode_speakers(c, "i", images, lines);
    ASSERT_TRUE(std::holds_alternative<WholeEpisodeFailed>(closed));
    // Status 0 marks a failure in which no HTTP reply arrived.
    EXPECT_EQ(std::get<WholeEpisodeFailed>(closed).status, 0);
}

using Credits = SimTest;

TEST_F(Credits, ReadsTheBalance) {
    LlmClient c = client();
    sim.set_credits(500);
    sim.add_hold(40);
    auto live = fetch_user_credits(c);
    ASSERT_TRUE(live) << live.error().display();
    // The balance is already net of holds: 500 - 40 = 460. Subtracting held_credits from it again
    // would count the hold twice.
    EXPECT_EQ(live->credits, 460);
    EXPECT_EQ(live->held_credits, 40);
    EXPECT_EQ(live->pending_holds, 1);
    EXPECT_EQ(sim.requests(Route::UserCredits).at(0).target, "/api/user/credits");
    EXPECT_TRUE(sim.requests(Route::UserCredits).at(0).header("x-velmora-request-id"));

    struct Case {
        Reply reply;
        std::optional<UserCredits> credits;
        std::string error;
    };
    // Only credits is required, and it must be an integer that fits 64 signed bits: 12.5 is
    // refused, and so is 9223372036854775808, one above the maximum. A negative balance is valid.
    // The two hold fields fall back to 0 when absent or of the wrong type. Status 428 keeps the
    // generic HTTP form here, unlike in transcription.
    const std::vector<Case> cases = {
        {Reply::text(200, R"({"credits":120,"held_credits":30})"), UserCredits{120, 30, 0}, ""},
        {Reply::text(200, R"({"credits":-3,"held_credits":1.5,"pending_holds":"2"})"), UserCredits{-3, 0, 0}, ""},
        {Reply::text(200, R"({"credits":12.5})"), std::nullopt, "invalid LLM response: missing credits"},
        {Reply::text(200, R"({"credits":9223372036854775808})"), std::nullopt, "invalid LLM response: missing credits"},
        {Reply::text(200, R"([1])"), std::nullopt, "invalid LLM response: missing credits"},
        {Reply::text(428, "hold"), std::nullopt, "LLM HTTP 428: hold"},
        {Reply::text(200, ""), std::nullopt, "invalid LLM response: "},
    };
    for (const auto& c2 : cases) {
        sim.queue(Route::UserCredits, c2.reply);
        auto r = fetch_user_credits(c);
        if (c2.credits) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->credits, c2.credits->credits);
            EXPECT_EQ(r->held_credits, c2.credits->held_credits);
            EXPECT_EQ(r->pending_holds, c2.credits->pending_holds);
        } else {
            // Prints the reply body, since the cases carry no names.
            ASSERT_FALSE(r) << c2.reply.body;
            EXPECT_TRUE(r.error().display().starts_with(c2.error)) << r.error().display();
        }
    }
}

// A reply past its route's cap aborts the transfer with a transport error instead of filling
// memory; transcripts get a larger cap than other replies.
TEST_F(Transcription, ReplyBodiesStopAtTheirRouteCap) {
    // Just past the general cap, so the same text fails on the chat route and still fits the
    // larger one for transcripts.
    const std::string huge_text(kReplyBodyCap + 1024, 'a');
    sim.queue(Route::Chat, Reply::text(200, huge_text));
    auto chat = client().chat(user_call("annotate-shot", "x"));
    ASSERT_FALSE(chat);
    // Going over the cap is reported as a transport error, not as an invalid response, although
    // the status was 200.
    EXPECT_EQ(chat.error().kind, LlmError::Kind::Http);
    EXPECT_EQ(chat.error().transport.text, "request failed: reply body larger than 32 MiB");

    sim.queue(Route::Transcriptions, Reply::json(200, Json{{"text", huge_text}}));
    std::vector<std::string> ids;
    auto transcript = transcribe_audio_via_gateway(client(), wav, ids);
    ASSERT_TRUE(transcript) << transcript.error().display();
    // Reads the text by reference, which avoids copying more than 32 MiB just to get its length.
    EXPECT_EQ(transcript->reply["text"].get_ref<const std::string&>().size(), huge_text.size());
    // One id shows that the large transcript came through on the first attempt.
    EXPECT_EQ(ids.size(), 1u);

    // Any client can be given a cap of its own.
    auto small = HttpClient::create(HttpTimeouts::fixed(5, 30), 1 << 20);
    ASSERT_TRUE(small);
    // The reply is 3 MiB against a cap of 1 << 20 bytes, and the error names the cap of this
    // client, 1 MiB, not the default.
    sim.queue(Route::ChatCompletions, Reply::text(200, std::string(3 << 20, 'b')));
    auto r = small->post(sim.base_url() + "/v1/chat/completions", {}, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "request failed: reply body larger than 1 MiB");
}
