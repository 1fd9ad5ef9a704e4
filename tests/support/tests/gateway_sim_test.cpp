#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "velmora/core/io.hpp"
#include "velmora/llm/gateway.hpp"
#include "velmora/testsupport/audio.hpp"
#include "velmora/testsupport/gateway_sim.hpp"
#include "velmora/testsupport/gateway_sim_program.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::testsupport;
using core::Json;

namespace {

// Points both the model address and the proxy address at the simulator and uses one token for both
// roles, so requests reach it whichever address the client picks.
llm::LlmClient client_for(const std::string& base, const std::string& token) {
    llm::LlmClientConfig c;
    c.api_key = token;
    c.base_url = base + "/v1";
    c.proxy_url = base;
    c.user_token = token;
    return llm::LlmClient::create(c).value();
}

// Sends the token as a bearer token; pass a wrong one to test a refusal.
llm::HeaderSet auth(const std::string& token) { return llm::build_request_headers(token, false, std::nullopt); }

// Builds audio from pieces of silence and of a 300 Hz sine, given as seconds and loud or not. At
// 8000 samples a second, 0.1 seconds make 800 samples. The 8000.0 in the sine is the sample rate
// again, so change both together or the pitch moves.
PcmAudio tone(std::initializer_list<std::pair<double, bool>> pieces, float amplitude = 0.4f) {
    PcmAudio a;
    a.sample_rate = 8000;
    for (const auto& [seconds, loud] : pieces) {
        const auto n = static_cast<std::size_t>(seconds * a.sample_rate);
        for (std::size_t i = 0; i < n; ++i)
            a.samples.push_back(loud ? amplitude * static_cast<float>(std::sin(i * 2 * M_PI * 300 / 8000.0)) : 0.0f);
    }
    return a;
}

// A free loopback port at the time of asking.
int free_port() {
    // With the port left at 0, bind makes the kernel choose one, and getsockname then fills it in.
    // The socket is closed before returning so that the program under test can bind the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

TEST(Wav, ReadsCommonLayouts) {
    const PcmAudio mono = tone({{0.1, true}});
    const auto back = parse_wav(encode_wav_pcm16(mono));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sample_rate, 8000);
    ASSERT_EQ(back->samples.size(), mono.samples.size());
    // Sixteen bits cannot hold a float exactly. One step is about 0.00003, so the tolerance leaves
    // room for rounding but not for a wrong scale.
    EXPECT_NEAR(back->samples[10], mono.samples[10], 1e-4);

    // Stereo float with a LIST chunk before the data, as ffmpeg writes it.
    std::string f32 = std::string("RIFF", 4) + std::string(4, '\0') + "WAVE" + "fmt " + std::string("\x10\0\0\0", 4) +
          std::string("\x03\0\x02\0\x40\x1f\0\0\0\0\0\0\x08\0\x20\0", 16) + "LIST" + std::string("\x03\0\0\0abc\0", 8) +
          "data" + std::string("\x08\0\0\0", 4);
    // One stereo frame, which must come back as one mono sample, the mean of the two: (0.5 - 0.25)
    // / 2 = 0.125.
    const float left = 0.5f, right = -0.25f;
    f32.append(reinterpret_cast<const char*>(&left), 4).append(reinterpret_cast<const char*>(&right), 4);
    const auto stereo = parse_wav(f32);
    ASSERT_TRUE(stereo);
    ASSERT_EQ(stereo->samples.size(), 1u);
    EXPECT_FLOAT_EQ(stereo->samples[0], 0.125f);

    // The second text needs its length given, because it contains zero bytes at which a plain
    // literal would end. It is a bare header without any chunk, so there is nothing to play.
    for (const std::string& bad : {std::string("ID3 mp3 bytes"), std::string("RIFF\0\0\0\0WAVE", 12)})
        EXPECT_FALSE(parse_wav(bad));
}

// Each case describes audio by its pieces and gives the regions expected from it, in seconds. For
// two phrases, half a second of silence and one of tone give 0.5 to 1.5; after another second of
// silence, 0.6 seconds of tone give 2.5 to 3.1.
TEST(SpeechRegions, FrameEnergyRuns) {
    struct Case {
        const char* name;
        PcmAudio audio;
        std::vector<std::pair<double, double>> regions;
    };
    // A gap of 0.2 seconds is bridged, so the two tones around it form one region from 0.2 to 1.4,
    // while a gap of a full second keeps phrases apart. A tone of 0.06 seconds is too short to
    // count, and one with an amplitude of 0.003 is too faint at any length.
    const std::vector<Case> cases = {
        {"silence", tone({{2.0, false}}), {}},
        {"two phrases", tone({{0.5, false}, {1.0, true}, {1.0, false}, {0.6, true}, {0.5, false}}), {{0.5, 1.5}, {2.5, 3.1}}},
        {"short gap closes", tone({{0.2, false}, {0.5, true}, {0.2, false}, {0.5, true}}), {{0.2, 1.4}}},
        {"blip dropped", tone({{0.5, false}, {0.06, true}, {0.5, false}}), {}},
        {"too quiet", tone({{0.5, false}, {1.0, true}}, 0.003f), {}},
    };
    for (const auto& c : cases) {
        const auto got = speech_regions(c.audio);
        // Must stop the test, since the loop below indexes both lists by the same number.
        ASSERT_EQ(got.size(), c.regions.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Regions are found frame by frame, so an edge may lie slightly off the exact sample.
            EXPECT_NEAR(got[i].start_s, c.regions[i].first, 0.03) << c.name;
            EXPECT_NEAR(got[i].end_s, c.regions[i].second, 0.03) << c.name;
        }
    }
}

// Runs the whole path: spoken phrases in a WAV file, a simulator program given a transcript, and
// the real client sending the audio. The words in the replies come from the transcript, not from
// the speech; only the times follow the audio.
TEST(GatewaySimProgram, TranscribesSpokenPhrasesWithTheGivenLines) {
    TempDir dir;
    const std::vector<std::string> phrases = {"Where have you been all night", "I was waiting at the station",
                                              "Let us go home now"};
    const auto spans = write_spoken_phrases_wav(dir / "speech.wav", phrases, 1.0);
    ASSERT_TRUE(spans) << spans.error().display();
    // The blank line must not use up a phrase: the third phrase is expected to get 回家吧.
    ASSERT_TRUE(core::atomic_write(dir / "lines.txt", "你去哪儿了\n我在车站等你\n\n回家吧\n"));

    // The port asked for (taken meanwhile by another program: ask again).
    std::optional<GatewaySimProgram> sim;
    int port = 0;
    // Up to three tries, each with a newly chosen port, because the port is free again between
    // asking for it and the program's start.
    for (int attempt = 0; attempt < 3 && !sim; ++attempt) {
        port = free_port();
        auto started = GatewaySimProgram::start(VELMORA_GATEWAY_SIM_PATH, {"--port", std::to_string(port), "--transcript",
                                                                           (dir / "lines.txt").string(), "--token", "demo", "--quiet"});
        if (started) sim.emplace(std::move(*started));
    }
    ASSERT_TRUE(sim);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The program must listen on the port it was told to use, not on one of its own choosing.
    ASSERT_EQ(sim->base_url(), base);

    std::vector<std::string> ids;
    auto reply = llm::transcribe_audio_via_gateway(client_for(base, "demo"), dir / "speech.wav", ids);
    ASSERT_TRUE(reply) << reply.error().display();
    const Json& segments = reply->reply["segments"];
    // One segment per phrase; without this the loop below would index past the end.
    ASSERT_EQ(segments.size(), phrases.size()) << reply->reply.dump();
    const char* texts[] = {"你去哪儿了", "我在车站等你", "回家吧"};
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        // Segments may begin up to 0.05 seconds before the phrase and end as late after it. The
        // length check stops a tiny segment inside the phrase from passing as a match.
        const double start = segments[i]["start"].get<double>(), end = segments[i]["end"].get<double>();
        EXPECT_GE(start, (*spans)[i].start_s - 0.05) << i;
        EXPECT_LE(end, (*spans)[i].end_s + 0.05) << i;
        EXPECT_GT(end - start, 0.5 * ((*spans)[i].end_s - (*spans)[i].start_s)) << i;
        EXPECT_EQ(segments[i]["text"], texts[i]);
        // The scores have to look like those of clear speech, so a client that filters weak
        // segments by them keeps these.
        EXPECT_LE(segments[i]["avg_logprob"].get<double>(), 0.0);
        EXPECT_GE(segments[i]["avg_logprob"].get<double>(), -1.0);
        EXPECT_LE(segments[i]["compression_ratio"].get<double>(), 2.4);
        EXPECT_LE(segments[i]["no_speech_prob"].get<double>(), 0.6);
    }
    // The full text is the lines joined without spaces or line breaks.
    EXPECT_EQ(reply->reply["text"], "你去哪儿了我在车站等你回家吧");
}

// The program's own options: a timed queue, slow model answers, demo answers and the opening grant.
TEST(GatewaySimProgram, QueueSecondsSlowModelsAndDemoAnswers) {
    // The queue lasts one second and model answers take 60000 milliseconds. No port is given, so
    // the address is read back from the started program.
    auto sim = GatewaySimProgram::start(VELMORA_GATEWAY_SIM_PATH, {"--token", "demo", "--quiet", "--queue-seconds", "1",
                                                                    "--slow-models", "60000", "--demo-answers", "--credits", "500"});
    ASSERT_TRUE(sim) << sim.error();
    const std::string base = sim->base_url();
    auto http = llm::HttpClient::create(llm::HttpTimeouts::fixed(5, 20)).value();

    auto ledger = http.get(base + "/api/user/ledger?limit=20", auth("demo"));
    ASSERT_TRUE(ledger);
    // Compared as a whole, so an extra member or row fails as well. The creation time is a fixed
    // one, which makes the exact comparison possible.
    EXPECT_EQ(core::parse_json(ledger->body).value()["ledger"],
              Json::array({Json{{"id", "ledger_1"}, {"delta", 500}, {"balance_after", 500}, {"reason", "registration_grant"},
                                {"reference_type", nullptr}, {"reference_id", nullptr}, {"created_at", "2026-01-01T00:00:00Z"}}}));

    auto created = http.post(base + "/api/video-jobs", auth("demo"),
                             R"({"business_operation_id":"op","duration_seconds":5,"expected_hold_credits":10})");
    ASSERT_TRUE(created && created->status == 200);
    const Json job = core::parse_json(created->body).value()["job"];
    EXPECT_EQ(job["status"], "queued");
    // The place in the queue is the number of seconds left, rounded up, so a queue of one second
    // gives 1.
    EXPECT_EQ(job["queue_position"], 1);
    std::string status = "queued";
    // Polls for up to about 30 seconds, far more than the one-second queue, to allow for a loaded
    // machine. The loop ends early as soon as the job leaves the queue.
    for (int i = 0; i < 300 && status == "queued"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto polled = http.get(base + "/api/video-jobs/" + job["job_id"].get<std::string>(), auth("demo"));
        ASSERT_TRUE(polled);
        status = core::parse_json(polled->body).value()["job"]["status"];
    }
    EXPECT_EQ(status, "starting");

    // A model answer waits a minute; the account routes answer at once meanwhile.
    auto quick = llm::HttpClient::create(llm::HttpTimeouts::fixed(5, 2)).value();
    auto chat = quick.post(base + "/api/gateway/chat", auth("demo"), R"({"model":"m","task":"annotate-shot","user":""})");
    // The message is evaluated only when the check fails, and chat does hold a reply in that case.
    EXPECT_FALSE(chat) << chat->body;
    // Sent while the chat answer is still pending in the program, which shows that a slow model
    // does not block other requests.
    auto credits = quick.get(base + "/api/user/credits", auth("demo"));
    ASSERT_TRUE(credits);
    EXPECT_EQ(credits->status, 200);

    // A value that is not a number must keep the program from starting, rather than count as zero.
    for (const char* bad : {"--queue-seconds", "--slow-models"})
        EXPECT_FALSE(GatewaySimProgram::start(VELMORA_GATEWAY_SIM_PATH, {bad, "soon"})) << bad;
}

// Starts a simulator with default options for each test. Its helpers send the right token and
// check the status, so a test names a status only when it expects something other than 200.
class Sim : public ::testing::Test {
protected:
    // Done here and not in a constructor, so that ASSERT can stop a test whose simulator did not
    // start.
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(sim.start(&why)) << why;
        // A proxy set in the developer's environment could otherwise catch the requests meant for
        // loopback.
        env.unset("http_proxy").unset("HTTP_PROXY").unset("all_proxy").unset("ALL_PROXY");
    }
    Json post(const std::string& path, const Json& body, int expect_status = 200) {
        auto r = http.post(sim.base_url() + path, auth(sim.token()), core::to_json_compact(body));
        EXPECT_TRUE(r);
        if (!r) return Json();
        EXPECT_EQ(r->status, expect_status) << path << " " << r->body;
        // A body that is not JSON gives null, so a test that looks at a member fails on its own
        // check.
        return core::parse_json(r->body).value_or(Json());
    }
    Json get(const std::string& path, int expect_status = 200) {
        auto r = http.get(sim.base_url() + path, auth(sim.token()));
        EXPECT_TRUE(r);
        if (!r) return Json();
        EXPECT_EQ(r->status, expect_status) << path << " " << r->body;
        return core::parse_json(r->body).value_or(Json());
    }

    // Declared first and so destroyed last, after the client and the simulator are gone.
    ScopedEnv env;
    GatewaySim sim;
    llm::HttpClient http = llm::HttpClient::create(llm::HttpTimeouts::fixed(5, 20)).value();
};

// A refused request and one to an unknown path are both recorded, so tests can check what was sent
// even when the simulator turned it down.
TEST_F(Sim, RefusesAWrongTokenAndUnknownRoutes) {
    auto r = http.get(sim.base_url() + "/api/user/credits", auth("other"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(core::parse_json(r->body).value()["detail"]["code"], "UNAUTHORIZED");
    get("/api/nothing", 404);
    ASSERT_EQ(sim.requests().size(), 2u);
    EXPECT_EQ(sim.requests()[0].route, Route::UserCredits);
    EXPECT_EQ(sim.requests()[0].header("authorization"), "Bearer other");
}

// Each queued reply is used for one request, in the order they were added; after that the route
// gives its own answer again.
TEST_F(Sim, QueuedRepliesComeFirstInOrderThenTheDefault) {
    sim.queue(Route::UserCredits, Reply::text(503, "one"));
    sim.queue(Route::UserCredits, Reply::error(409, "C", "two"));
    // Sent without a token, yet the answer is the queued 503 and not a 401: a queued reply comes
    // before the token check.
    auto first = http.get(sim.base_url() + "/api/user/credits", {});
    EXPECT_EQ(first->status, 503);
    EXPECT_EQ(first->body, "one");
    EXPECT_EQ(get("/api/user/credits", 409)["detail"]["message"], "two");
    EXPECT_EQ(get("/api/user/credits")["credits"], 1000);
}

// A delay of ten minutes must not keep stop() waiting. There is nothing to compare at the end;
// getting past the join is the result.
TEST_F(Sim, StopCutsADelayShort) {
    sim.queue(Route::UserCredits, Reply::json(200, Json::object()).after(std::chrono::minutes(10)));
    std::thread caller([&] { (void)http.get(sim.base_url() + "/api/user/credits", auth(sim.token())); });
    // Waits until the request has arrived, for up to five seconds or so. Stopping earlier could
    // miss the delay that the test is about.
    for (int i = 0; i < 500 && sim.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sim.stop();
    caller.join();
    SUCCEED();
}

// Shows the moment between an action and its answer: the hold exists and the credits are gone
// while the caller still waits.
TEST_F(Sim, AHeldReplyWaitsForTheReleaseWithTheStateAlreadyChanged) {
    sim.set_credits(1000);
    sim.queue(Route::CreditHold, Reply::usual().until_released());
    // Written by the calling thread and read by the test: 0 means no answer yet, -1 a failed
    // request, and anything else is the HTTP status.
    std::atomic<int> status{0};
    std::thread caller([&] {
        auto r = http.post(sim.base_url() + "/api/credits/hold", auth(sim.token()),
                           R"({"idempotency_key":"k","local_run_id":"r","metadata":{"duration_seconds":30}})");
        status = r ? r->status : -1;
    });
    for (int i = 0; i < 3000 && sim.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.holds().size(), 1u) << "the gateway acted on arrival";
    // Thirty seconds are one started minute, so the hold takes 10 of the 1000 credits.
    EXPECT_EQ(sim.credits(), 990);
    EXPECT_EQ(status.load(), 0) << "the answer waits";
    sim.release_held();
    // Joined before the last check, so that the thread has stored its status by then.
    caller.join();
    EXPECT_EQ(status.load(), 200);
}

// A lost reply: the gateway acted (the hold exists) but the caller never hears of it; a plain
// dropped reply acts on nothing.
TEST_F(Sim, AnActedReplyCanBeDropped) {
    // The same body and key for all three requests; the key is what lets the last one find the
    // hold made by the second.
    const std::string hold_body = R"({"idempotency_key":"hold:r1:0","local_run_id":"r1","metadata":{"duration_seconds":30}})";
    sim.queue(Route::CreditHold, Reply::dropped());
    sim.queue(Route::CreditHold, Reply::usual().dropped_after());
    for (int i = 0; i < 2; ++i) {
        auto lost = http.post(sim.base_url() + "/api/credits/hold", auth(sim.token()), hold_body);
        EXPECT_FALSE(lost) << i;
        // After the first round there is no hold, since that reply was dropped before anything
        // happened. After the second there is one, although the caller saw the same failure.
        EXPECT_EQ(sim.holds().size(), std::size_t(i)) << i;
    }
    const Json again = post("/api/credits/hold", core::parse_json(hold_body).value());
    // Repeating the request with the same key returns the hold already made instead of taking
    // credits twice. That is how a caller recovers from a lost reply.
    EXPECT_EQ(again["idempotent"], true);
    EXPECT_EQ(again["hold"]["id"], sim.holds().at(0).id);
}

// Follows one hold from its creation to its settlement. The credits go from 1000 to 970 while 30
// are held, and end at 996 after four model calls have used one each.
TEST_F(Sim, HoldsMoveCreditsAndCountModelCalls) {
    const Json created = post("/api/credits/hold", {{"idempotency_key", "hold:r1:0"}, {"local_run_id", "r1"},
                                                    {"metadata", {{"duration_seconds", 125.5}}}});
    const std::string id = created["hold"]["id"];
    EXPECT_EQ(created["hold"]["status"], "held");
    EXPECT_EQ(created["hold"]["held_credits"], 30) << "three started minutes";
    EXPECT_EQ(created["idempotent"], false);
    // The same key again: the reply says so, and the balance checked next shows that the credits
    // were taken once.
    EXPECT_EQ(post("/api/credits/hold", {{"idempotency_key", "hold:r1:0"}, {"local_run_id", "r1"},
                                         {"metadata", {{"duration_seconds", 125.5}}}})["idempotent"], true);
    EXPECT_EQ(get("/api/user/credits"), (Json{{"credits", 970}, {"held_credits", 30}, {"pending_holds", 1}}));

    llm::HeaderSet h = llm::build_request_headers(sim.token(), true, std::nullopt);
    // This header ties a model call to the hold; settling counts the calls made under it.
    h.set("X-Velmora-Hold-Id", id);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(http.post(sim.base_url() + "/api/gateway/chat", h, R"({"model":"m","task":"x","user":""})")->status, 200);

    const Json budget = post("/api/credits/recovery-budget",
                             {{"hold_id", id}, {"plan", {{"shots", 50}, {"scenes", 4}, {"script_segments", 2}}}});
    EXPECT_EQ(budget["max_recovery_shots"], 10);
    const Json settled = post("/api/credits/settle", {{"hold_id", id}, {"idempotency_key", "settle:r1"}});
    EXPECT_EQ(settled["spent_credits"], 4);
    // The hold took 30 and the four calls used 4, so 26 go back.
    EXPECT_EQ(settled["refunded_credits"], 26);
    EXPECT_EQ(settled["hold"]["status"], "settled");
    // Cancelling a settled hold is not an error, but it changes nothing: the balance on the next
    // line stays at 996, with no second refund.
    EXPECT_EQ(post("/api/credits/cancel-hold", {{"hold_id", id}, {"idempotency_key", "cancel:r1"}, {"reason", "failure"}})["already_final"], true);
    EXPECT_EQ(sim.credits(), 996);
    // A settled hold has no budget left to plan with, so this is a conflict, while an unknown hold
    // is a 404.
    post("/api/credits/recovery-budget", {{"hold_id", id}, {"plan", {{"shots", 1}}}}, 409);
    post("/api/credits/settle", {{"hold_id", "nope"}, {"idempotency_key", "k"}}, 404);
    // Ten seconds cost a full started minute, 10 credits, which is more than the 5 left.
    sim.set_credits(5);
    EXPECT_EQ(post("/api/credits/hold", {{"idempotency_key", "hold:r2:0"}, {"local_run_id", "r2"},
                                         {"metadata", {{"duration_seconds", 10}}}}, 402)["detail"]["code"], "INSUFFICIENT_CREDITS");
}

// Job ids with a slash and a space must survive the trip through the path. The path is split at
// its slashes first and each segment decoded afterwards, so %2F stays inside the id.
TEST_F(Sim, VideoJobsByEncodedSegment) {
    const std::string hold = sim.add_hold(20);
    sim.put_job(Json{{"job_id", "a/b c"}, {"status", "running"}, {"hold_id", hold}, {"hold_credits", 20}});
    sim.put_job(Json{{"job_id", "q1"}, {"status", "queued"}, {"hold_id", nullptr}});
    EXPECT_EQ(get("/api/video-jobs/a%2Fb%20c")["job"]["status"], "running");
    // The decoded id is one segment. With a bare slash, as in the next request, it would be two,
    // and no route matches.
    EXPECT_EQ(sim.requests().back().segments, (std::vector<std::string>{"api", "video-jobs", "a/b c"}));
    get("/api/video-jobs/a/b%20c", 404);
    // A job that is still queued cannot be finished; it can be cancelled, as the last check shows.
    EXPECT_EQ(post("/api/video-jobs/q1/finish", {{"business_operation_id", "f"}, {"status", "succeeded"}}, 409)["detail"]["code"],
              "JOB_NOT_RUNNING");
    const Json failed = post("/api/video-jobs/a%2Fb%20c/finish", {{"business_operation_id", "finish:r"}, {"failure_code", "PIPELINE_FAILED"},
                                                                  {"failure_message", "boom"}, {"status", "failed"}});
    EXPECT_EQ(failed["job"]["status"], "failed");
    EXPECT_EQ(failed["job"]["failure_code"], "PIPELINE_FAILED");
    // The repeated request leaves out the failure code and message, and still gets the ended job
    // back.
    EXPECT_EQ(post("/api/video-jobs/a%2Fb%20c/finish", {{"business_operation_id", "finish:r"}, {"status", "failed"}})["job"]["status"],
              "failed") << "a repeated operation id answers the same";
    EXPECT_EQ(post("/api/video-jobs/a%2Fb%20c/cancel", {{"business_operation_id", "cancel:r"}})["job"]["status"], "failed")
        << "ending an ended job answers the job as it stands";
    // The queued job has no hold, and cancelling has to work without one.
    EXPECT_EQ(post("/api/video-jobs/q1/cancel", {{"business_operation_id", "c"}})["job"]["status"], "cancelled");
}

// Takes a job through its life: queued, starting, running with a hold, then failed with the hold
// refunded. Repeated requests along the way must not make a second job or a second hold.
TEST_F(Sim, QueuedJobsCreateStartAndEnd) {
    const Json body{{"business_operation_id", "op-1"}, {"duration_seconds", 95.5}, {"expected_hold_credits", 12}};
    // A slow reply that is otherwise the route's own: the job is made all the same.
    sim.queue(Route::VideoJobCreate, Reply::usual().after(std::chrono::milliseconds(50)));
    const std::string id = post("/api/video-jobs", body)["job"]["job_id"];
    // Looks the job up on the simulator's side by the operation id that the caller chose.
    EXPECT_EQ(sim.job_for_operation("op-1"), id);
    EXPECT_FALSE(sim.job_for_operation("op-2"));
    EXPECT_EQ(post("/api/video-jobs", body)["job"]["job_id"], id) << "the same operation id answers the same job";
    // The same body except for the operation id, so the refusal below can only come from the
    // account's active job.
    Json other = body;
    other["business_operation_id"] = "op-2";
    EXPECT_EQ(post("/api/video-jobs", other, 409)["detail"]["code"], "JOB_ALREADY_ACTIVE");
    post("/api/video-jobs/" + id + "/start", {{"business_operation_id", "start:op-1"}}, 409);  // still queued
    // With default options the queue does not move in this test, so the job is moved on by hand
    // before it can start.
    ASSERT_TRUE(sim.set_job_status(id, "starting"));
    const Json started = post("/api/video-jobs/" + id + "/start", {{"business_operation_id", "start:op-1"}});
    EXPECT_EQ(started["job"]["status"], "running");
    const std::string hold = started["job"]["hold_id"];
    // A repeated start with the same operation id returns the same hold, so credits are not taken
    // twice.
    EXPECT_EQ(post("/api/video-jobs/" + id + "/start", {{"business_operation_id", "start:op-1"}})["job"]["hold_id"], hold);
    // The amount comes from expected_hold_credits in the request. Priced by its 95.5 seconds, the
    // job would have held 20.
    EXPECT_EQ(sim.hold(hold)->held_credits, 12);
    post("/api/video-jobs/" + id + "/heartbeat", {{"business_operation_id", "start:op-1"}});
    EXPECT_EQ(sim.requests(Route::VideoJobHeartbeat).size(), 1u);
    post("/api/video-jobs/" + id + "/finish", {{"business_operation_id", "finish:desktop-exit:" + id}, {"status", "failed"}});
    EXPECT_EQ(sim.hold(hold)->status, "cancelled") << "a failed job's open hold is refunded";
    // The operation id refused earlier works now, so a refusal does not use the id up.
    EXPECT_EQ(post("/api/video-jobs", other)["job"]["status"], "queued") << "the account is free again";
}

// A timed queue: the job reports the whole seconds left as its place, then starts by itself.
TEST(SimQueue, QueuedJobsStartByThemselvesAfterTheQueueTime) {
    // Three queue times: an hour, to read the place without it running out; 1.5 seconds, to watch
    // the job move on; and zero, where the job is already starting in the reply that creates it.
    struct Case {
        std::chrono::milliseconds queue;
        const char* first_status;
    } cases[] = {{std::chrono::hours(1), "queued"}, {std::chrono::milliseconds(1500), "queued"}, {std::chrono::milliseconds(0), "starting"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queue.count());
        GatewaySimOptions options;
        options.queue_time = c.queue;
        GatewaySim sim(options);
        ASSERT_TRUE(sim.start());
        auto http = llm::HttpClient::create(llm::HttpTimeouts::fixed(5, 20)).value();
        const Json body{{"business_operation_id", "op-1"}, {"duration_seconds", 30}, {"expected_hold_credits", 10}};
        auto created = http.post(sim.base_url() + "/api/video-jobs", auth(sim.token()), core::to_json_compact(body));
        ASSERT_TRUE(created && created->status == 200);
        const Json job = core::parse_json(created->body).value()["job"];
        EXPECT_EQ(job["status"], c.first_status) << job;
        const std::string id = job["job_id"];
        if (c.queue == std::chrono::hours(1)) {
            // A load may delay the read by a few seconds, never by a minute.
            EXPECT_LE(job["queue_position"].get<int>(), 3600);
            // The place is the seconds left of 3600, so it lies just below that, and the estimated
            // wait must be the same number.
            EXPECT_GT(job["queue_position"].get<int>(), 3540);
            EXPECT_EQ(job["estimated_wait_seconds"], job["queue_position"]);
            // Waiting an hour is out of the question, so this case ends here.
            continue;
        }
        // Polled until it starts: the place never rises and is at least 1 while queued.
        std::vector<int> places;
        std::string status = job["status"];
        // Up to 600 polls a tenth of a second apart, about a minute. With a queue time of zero the
        // loop does not run, and the checks on the places hold for an empty list.
        for (int i = 0; i < 600 && status == "queued"; ++i) {
            auto polled = http.get(sim.base_url() + "/api/video-jobs/" + id, auth(sim.token()));
            ASSERT_TRUE(polled && polled->status == 200);
            const Json now = core::parse_json(polled->body).value()["job"];
            status = now["status"];
            // The place is present only while the job is queued and must be gone once it starts.
            if (status == "queued") places.push_back(now["queue_position"].get<int>());
            else EXPECT_FALSE(now.contains("queue_position")) << now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(status, "starting");
        // Sorted when read backwards means that the places never rise when read forwards.
        EXPECT_TRUE(std::is_sorted(places.rbegin(), places.rend())) << testing::PrintToString(places);
        // Parts of a second are rounded up: 1.5 seconds show as 2, the last second shows as 1, and
        // 0 does not occur while the job is queued.
        for (int place : places) EXPECT_TRUE(place == 1 || place == 2) << place;
        // A job that left the queue by itself must accept a start just like one moved on by hand.
        auto started = http.post(sim.base_url() + "/api/video-jobs/" + id + "/start", auth(sim.token()),
                                 R"({"business_operation_id":"start:op-1"})");
        ASSERT_TRUE(started);
        EXPECT_EQ(started->status, 200) << started->body;
    }
}

// The gateway route passes the task and content on to the fake provider, whose answer arrives as
// JSON text inside a chat reply.
TEST_F(Sim, ChatAnswersWithTheFakeProvider) {
    const Json reply = post("/api/gateway/chat", {{"model", "m1"}, {"task", "name-characters"}, {"max_tokens", 10},
                                                  {"user_content", Json::array({Json{{"type", "text"},
                                                      {"text", "```json\n{\"visual_candidates\":[{\"visual_character_id\":\"V1\"}]}\n```"}}})}});
    EXPECT_EQ(reply["model"], "m1");
    const Json content = core::parse_json(reply["choices"][0]["message"]["content"].get<std::string>()).value();
    // The name contains the id sent in the request, which shows that the payload was read out of
    // the fenced block.
    EXPECT_EQ(content["characters"][0]["name"], "视觉角色V1");
    EXPECT_GT(reply["usage"]["total_tokens"].get<int>(), 0);
    // The route in the OpenAI style takes a plain message list without a task, and the fake
    // provider then answers with an empty object.
    EXPECT_EQ(post("/v1/chat/completions", {{"model", "m2"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}})
                  ["choices"][0]["message"]["content"], "{}");
}

// Tries an empty, a wrong and a valid invite code with open registration off and on. Only the
// result for the empty code may change with the option.
TEST(SimAuth, AnEmptyInviteCodeRegistersOnlyWithOpenRegistration) {
    for (const bool open : {false, true}) {
        GatewaySimOptions options;
        options.open_registration = open;
        options.invite_codes = {"INV-1"};
        // A new simulator for each round, so INV-1 is unused again and the addresses are not yet
        // registered.
        GatewaySim sim(options);
        std::string why;
        ASSERT_TRUE(sim.start(&why)) << why;
        auto http = llm::HttpClient::create(llm::HttpTimeouts::fixed(5, 20)).value();
        const Json body{{"email", "new@example.test"}, {"password", "x"}, {"invite_code", ""}};
        auto r = http.post(sim.base_url() + "/api/auth/register", {}, core::to_json_compact(body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, open ? 200 : 400) << "open registration " << open;
        EXPECT_EQ(sim.has_account("new@example.test"), open);
        // A code that is given is still checked, and an empty one uses none up.
        const Json wrong{{"email", "other@example.test"}, {"password", "x"}, {"invite_code", "nope"}};
        // Open registration does not excuse a wrong code: both rounds expect 400.
        auto refused = http.post(sim.base_url() + "/api/auth/register", {}, core::to_json_compact(wrong));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
        const Json coded{{"email", "third@example.test"}, {"password", "x"}, {"invite_code", "INV-1"}};
        auto used = http.post(sim.base_url() + "/api/auth/register", {}, core::to_json_compact(coded));
        ASSERT_TRUE(used);
        // The single code still works here, after an attempt with an empty code and one with a
        // wrong code.
        EXPECT_EQ(used->status, 200);
    }
}

// Runs a list of logins and registrations against one simulator, without an Authorization header.
// The cases build on each other, so their order matters.
TEST(SimAuth, LoginAndRegisterNeedNoBearerToken) {
    GatewaySimOptions options;
    options.token = "session-1";
    options.credits = 42;
    options.accounts = {{"a@example.test", "pw one"}};
    options.invite_codes = {"INV-1"};
    GatewaySim sim(options);
    std::string why;
    ASSERT_TRUE(sim.start(&why)) << why;
    auto http = llm::HttpClient::create(llm::HttpTimeouts::fixed(5, 20)).value();
    // Returns status and body as a pair; a request without any reply gives status 0, which matches
    // no case.
    auto call = [&](const std::string& path, const Json& body) {
        auto r = http.post(sim.base_url() + path, {}, core::to_json_compact(body));
        EXPECT_TRUE(r);
        return r ? std::make_pair(int(r->status), core::parse_json(r->body).value_or(Json())) : std::make_pair(0, Json());
    };
    struct Case {
        const char* path;
        Json body;
        int status;
        // Null means that the body is not compared, only the status.
        Json reply;
    };
    // Registering an address already taken gives 409 and leaves INV-1 unused, since the same code
    // works two cases later. The last login succeeds only because that case created the account. A
    // missing password is a 422, unlike a wrong one, which is a 401.
    const std::vector<Case> cases = {
        {"/api/auth/login", {{"email", "a@example.test"}, {"password", "pw one"}}, 200,
         {{"token", "session-1"}, {"credits", 42}}},
        {"/api/auth/login", {{"email", "a@example.test"}, {"password", "pw"}}, 401, {{"detail", "邮箱或密码错误"}}},
        {"/api/auth/login", {{"email", "a@example.test"}}, 422, nullptr},
        {"/api/auth/register", {{"email", "a@example.test"}, {"password", "x"}, {"invite_code", "INV-1"}}, 409, nullptr},
        {"/api/auth/register", {{"email", "b@example.test"}, {"password", "x"}, {"invite_code", "nope"}}, 400,
         {{"detail", "邀请码无效、缺失或已用完"}}},
        {"/api/auth/register", {{"email", "b@example.test"}, {"password", "x"}, {"invite_code", "INV-1"}}, 200,
         {{"token", "session-1"}, {"credits", 42}}},
        // The code is used up once it has registered an account.
        {"/api/auth/register", {{"email", "c@example.test"}, {"password", "x"}, {"invite_code", "INV-1"}}, 400, nullptr},
        {"/api/auth/login", {{"email", "b@example.test"}, {"password", "x"}}, 200, {{"token", "session-1"}, {"credits", 42}}},
    };
    for (const auto& c : cases) {
        const auto [status, reply] = call(c.path, c.body);
        EXPECT_EQ(status, c.status) << c.path << " " << c.body.dump();
        if (!c.reply.is_null()) {
            EXPECT_EQ(reply, c.reply) << c.path << " " << c.body.dump();
        }
    }
    EXPECT_TRUE(sim.has_account("b@example.test"));
    // The refused registration must not leave an account behind.
    EXPECT_FALSE(sim.has_account("c@example.test"));
    // Four of the cases are logins and four are registrations, and the refused ones are recorded
    // like the others.
    EXPECT_EQ(sim.requests(Route::AuthLogin).size(), 4u);
    EXPECT_EQ(sim.requests(Route::AuthRegister).size(), 4u);
}
