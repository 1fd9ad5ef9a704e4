/*
 * Checks the video job client from reply parsing up to the requests on the wire. The first two
 * tests need no server: they parse fixed bodies and build clients from incomplete settings. The
 * others run against the simulated gateway of SimTest, where a test stores a job or queues a
 * reply, calls the client, and then compares the requests the gateway recorded. Job ids with
 * slashes, spaces and dots recur because each must reach the gateway as a single path segment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim_fixture.hpp"
#include "velmora/llm/video_jobs.hpp"

using namespace velmora;
using namespace velmora::llm;
using namespace velmora::llm::test;
using testsupport::Reply;
using testsupport::Route;
using core::Json;

namespace {

// Base and token are optional so that a test can leave either out. This client is created even
// with a blank base or no token; it is VideoJobClient::create that refuses them.
LlmClient video_jobs_client(std::optional<std::string> base, std::optional<std::string> token,
                            LlmProvider kind = LlmProvider::Gateway) {
    LlmClientConfig c;
    c.provider = kind;
    c.proxy_url = std::move(base);
    c.user_token = std::move(token);
    return LlmClient::create(c).value();
}

}  // namespace

TEST(VideoJobReply, ParsingTable) {
    struct Case {
        std::uint16_t status;
        const char* body;
        std::string error;  // empty: success
    };
    // Limits and near misses stand side by side: 4294967295 is the largest u32 and passes, one
    // more fails. A null is fine for hold_id but not for estimated_wait_seconds, which may only be
    // left out. Unknown fields and trailing spaces are ignored, other trailing text is not. A
    // refusal becomes a gateway job error only when detail holds both code and message; otherwise
    // the raw body is shown.
    const Case cases[] = {
        {200, R"({"job":{"job_id":"j1","status":"running"}})", ""},
        {201, R"({"job":{"job_id":" j1","status":"expired","hold_id":null,"queue_position":4294967295,"unknown":{}}} )", ""},
        {200, R"({"job":{"job_id":"j1","status":"running","estimated_wait_seconds":null}})",
         "invalid LLM response: invalid type: null, expected u64"},
        {200, R"({"job":{"job_id":"j1","status":"paused"}})",
         "invalid LLM response: unknown variant `paused`, expected one of `queued`, `starting`, `running`, `succeeded`, "
         "`failed`, `cancelled`, `expired`"},
        {200, R"({"job":{"job_id":"   ","status":"running"}})", "invalid LLM response: video job response missing job_id"},
        {200, R"({"job":{"job_id":"j1","status":"running","hold_credits":40.0}})",
         "invalid LLM response: invalid type: floating point `40.0`, expected i64"},
        {200, R"({"job":{"job_id":"j1","status":"running","queue_position":4294967296}})",
         "invalid LLM response: invalid value: integer `4294967296`, expected u32"},
        {200, R"({"job":{"job_id":"j1","job_id":"j2","status":"running"}})", "invalid LLM response: duplicate field `job_id`"},
        {200, R"({"job":{"job_id":"j1","status":"running"}} x)", "invalid LLM response: "},
        {200, R"({"jobs":[]})", "invalid LLM response: missing field `job`"},
        {409, R"({"detail":{"code":"JOB_NOT_RUNNING","message":"job is queued"}})",
         "Gateway job HTTP 409 JOB_NOT_RUNNING: job is queued"},
        {404, R"({"detail":"Not Found"})", R"(LLM HTTP 404: {"detail":"Not Found"})"},
        {410, R"({"detail":{"code":"GONE"}})", R"(LLM HTTP 410: {"detail":{"code":"GONE"}})"},
        {428, "", "LLM HTTP 428: "},
    };
    for (const auto& c : cases) {
        auto r = parse_job_response(c.status, c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.body << ": " << r.error().display();
        } else {
            // Ends the test before error() is read from a reply that parsed. The expected text is
            // compared as a prefix, so the row with trailing text pins only the kind of error and
            // not the parser's own wording.
            ASSERT_FALSE(r) << c.body;
            EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
        }
    }
    const auto minimal = parse_job_response(200, R"({"job":{"job_id":"j1","status":"running"}})").value();
    EXPECT_EQ(minimal.status, VideoJobStatus::Running);
    // The expression is false only when all six optionals are empty; a present 0 or an empty
    // string would make it true.
    EXPECT_FALSE(minimal.hold_id || minimal.hold_credits || minimal.queue_position || minimal.lease_expires_at ||
                 minimal.failure_code || minimal.failure_message);
    // A wait left out of the reply reads as 0, not as an absent value.
    EXPECT_EQ(minimal.estimated_wait_seconds, 0u);
    // Blanks count only in the check for a missing id; the id itself is kept as sent, leading
    // space included.
    EXPECT_EQ(parse_job_response(200, R"({"job":{"job_id":" j1","status":"expired"}})")->job_id, " j1");
    EXPECT_EQ(video_job_status_display(VideoJobStatus::Cancelled), "Cancelled");
    // Empty optionals are written as null instead of being left out, and the keys keep this order.
    EXPECT_EQ(core::to_json_compact(minimal.to_json()),
              R"({"job_id":"j1","status":"running","hold_id":null,"hold_credits":null,"queue_position":null,)"
              R"("estimated_wait_seconds":0,"lease_expires_at":null,"failure_code":null,"failure_message":null})");
}

TEST(VideoJobClientSetup, NeedsAGatewayClientWithBaseAndToken) {
    // Base and token are both given here, so the provider alone causes the refusal.
    EXPECT_EQ(VideoJobClient::create(video_jobs_client("https://gw", "t", LlmProvider::OpenAi)).error().display(),
              "invalid LLM response: video jobs require Velmora Gateway");
    // A base of blanks counts as not set.
    EXPECT_EQ(VideoJobClient::create(video_jobs_client(" ", "t")).error().display(),
              "missing environment variable VELMORA_PROXY_URL");
    EXPECT_EQ(VideoJobClient::create(video_jobs_client("https://gw", std::nullopt)).error().display(),
              "missing environment variable VELMORA_USER_TOKEN");
    // Blanks around the base and every trailing slash are cut before the path is added. In the id,
    // "/" becomes %2F and the space %20, so it cannot add a path level.
    EXPECT_EQ(VideoJobClient::create(video_jobs_client(" https://gw.example.com// ", " t "))->job_url("a/b c"),
              "https://gw.example.com/api/video-jobs/a%2Fb%20c");
}

class VideoJobs : public SimTest {
protected:
    // An empty argument stands for the token the gateway accepts. The slash added to the base must
    // be trimmed by the client, or the exact targets compared below would hold a double slash.
    VideoJobClient jobs(std::string token = "") {
        return VideoJobClient::create(video_jobs_client(sim.base_url() + "/", token.empty() ? sim.token() : token)).value();
    }
};

TEST_F(VideoJobs, EndsAJobWithOneEncodedSegmentAndExactBodies) {
    sim.put_job(Json{{"job_id", "a/b c"}, {"status", "running"}, {"hold_id", "h9"}, {"hold_credits", 30}});
    VideoJobClient c = jobs();
    auto got = c.get_job("a/b c");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->hold_id, "h9");
    EXPECT_EQ(got->hold_credits, 30);

    auto failed = c.fail_job("a/b c", "finish:a/b c", "PIPELINE_FAILED", "boom");
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_EQ(failed->status, VideoJobStatus::Failed);
    EXPECT_EQ(failed->failure_message, "boom");

    sim.put_job(Json{{"job_id", "j2"}, {"status", "running"}});
    // Absent failure details must be missing from the body, not sent as null, as the third
    // expected row shows.
    ASSERT_TRUE(c.fail_job("j2", "op", std::nullopt, std::nullopt));
    sim.put_job(Json{{"job_id", "j3"}, {"status", "running"}});
    ASSERT_TRUE(c.finish_job("j3", "finish:j3"));
    sim.put_job(Json{{"job_id", "j4"}, {"status", "queued"}});
    ASSERT_TRUE(c.cancel_job("j4", "cancel:j4"));

    const auto reqs = sim.requests();
    // Storing a job is no request, so only the five client calls are recorded, in call order. The
    // count is asserted first because the loop indexes the expected table by request.
    ASSERT_EQ(reqs.size(), 5u);
    // Failing and finishing a job share the /finish path and differ in the status sent. The
    // operation id stays unencoded in the body, while the job id in the path is encoded.
    const std::tuple<const char*, const char*, const char*> expected[] = {
        {"GET", "/api/video-jobs/a%2Fb%20c", ""},
        {"POST", "/api/video-jobs/a%2Fb%20c/finish",
         R"({"business_operation_id":"finish:a/b c","failure_code":"PIPELINE_FAILED","failure_message":"boom","status":"failed"})"},
        {"POST", "/api/video-jobs/j2/finish", R"({"business_operation_id":"op","status":"failed"})"},
        {"POST", "/api/video-jobs/j3/finish", R"({"business_operation_id":"finish:j3","status":"succeeded"})"},
        {"POST", "/api/video-jobs/j4/cancel", R"({"business_operation_id":"cancel:j4"})"},
    };
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        const auto& [method, target, body] = expected[i];
        EXPECT_EQ(reqs[i].method, method);
        EXPECT_EQ(reqs[i].target, target);
        EXPECT_EQ(reqs[i].body, body);
        EXPECT_EQ(reqs[i].header("authorization"), "Bearer " + sim.token());
        // These calls carry the user token but neither the client version nor a request id header.
        EXPECT_FALSE(reqs[i].header("x-velmora-client-version"));
        EXPECT_FALSE(reqs[i].header("x-velmora-request-id"));
    }
    // Segments are the decoded path parts: "api", "video-jobs", then the id, back in its original
    // form.
    EXPECT_EQ(reqs[0].segments.at(2), "a/b c");
}

TEST_F(VideoJobs, ADotJobIdStaysItsOwnSegment) {
    VideoJobClient c = jobs();
    // URL handling commonly resolves "." and ".." as path steps, which would turn this path into
    // /api/. Written as %2E%2E the id reaches the job route, and the gateway answers that no such
    // job exists.
    EXPECT_EQ(c.get_job("..").error().display(), "Gateway job HTTP 404 JOB_NOT_FOUND: video job not found");
    (void)c.finish_job("..", "finish:..");
    (void)c.cancel_job(".", "cancel:.");
    (void)c.get_job("...");
    const auto reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // Only ids of exactly one or two dots are special as path steps, so "..." goes out unchanged.
    const std::pair<const char*, const char*> expected[] = {
        {"/api/video-jobs/%2E%2E", ".."},
        {"/api/video-jobs/%2E%2E/finish", ".."},
        {"/api/video-jobs/%2E/cancel", "."},
        {"/api/video-jobs/...", "..."},
    };
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].target, expected[i].first);
        // A path that had been collapsed would have fewer segments, so the count is checked before
        // the id is read at index 2.
        ASSERT_GE(reqs[i].segments.size(), 3u) << reqs[i].target;
        EXPECT_EQ(reqs[i].segments[2], expected[i].second);
    }
}

TEST_F(VideoJobs, GatewayRefusalsAndAnInvalidToken) {
    VideoJobClient c = jobs();
    sim.put_job(Json{{"job_id", "q"}, {"status", "queued"}});
    // Only a running job can be finished, and the gateway's code and message both reach the error
    // text.
    EXPECT_EQ(c.finish_job("q", "f").error().display(), "Gateway job HTTP 409 JOB_NOT_RUNNING: video job is not running: queued");
    EXPECT_EQ(c.get_job("missing").error().display(), "Gateway job HTTP 404 JOB_NOT_FOUND: video job not found");

    // The token is an ordinary word here, so that the reply can repeat it in both code and
    // message. Each occurrence must be replaced before the error is shown.
    VideoJobClient red = jobs("red");
    sim.queue(Route::VideoJobGet, Reply::error(409, "red", "red alert"));
    EXPECT_EQ(red.get_job("q").error().display(), "Gateway job HTTP 409 [redacted]: [redacted] alert");

    // A line feed is not allowed in a header value, so the client leaves the whole header out. The
    // request is still sent and the gateway answers 401.
    VideoJobClient broken = jobs("tok\nen");
    EXPECT_FALSE(broken.headers().contains("authorization"));
    auto refused = broken.get_job("q");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 401);
    EXPECT_FALSE(sim.requests().back().header("authorization"));

    // Comes last because the calls above need a running gateway. With no one answering, the error
    // is of the transport kind, not a gateway status.
    sim.stop();
    EXPECT_EQ(c.get_job("q").error().kind, LlmError::Kind::Http);
}

TEST_F(VideoJobs, ACancelFromASecondThreadCompletesDuringASlowRequest) {
    sim.put_job(Json{{"job_id", "j1"}, {"status", "running"}});
    // The read is answered only after 3 s, which is the time the cancel has to overtake it.
    sim.queue(Route::VideoJobGet, Reply::json(200, Json{{"job", Json{{"job_id", "j1"}, {"status", "running"}}}})
                                      .after(std::chrono::seconds(3)));
    VideoJobClient c = jobs();
    std::atomic<bool> get_returned{false};
    std::thread main_request([&] {
        (void)c.get_job("j1");
        get_returned = true;
    });
    // Waits up to 5 s (500 times 10 ms) until the gateway has recorded the read. Without this the
    // cancel could be sent first and the overlap would go untested.
    for (int i = 0; i < 500 && sim.requests(Route::VideoJobGet).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A copy is used while the original is busy on the other thread, so copies must not wait for
    // each other's requests.
    const VideoJobClient copy = c;
    auto cancelled = copy.cancel_job("j1", "cancel:j1");
    // Read right after the cancel returns; any later and the slow read could have ended by itself.
    EXPECT_FALSE(get_returned.load()) << "the cancel finished while the read was still waiting";
    ASSERT_TRUE(cancelled) << cancelled.error().display();
    EXPECT_EQ(cancelled->status, VideoJobStatus::Cancelled);
    // The thread uses the client and the flag by reference, so it must end before they go out of
    // scope.
    main_request.join();
}

TEST_F(VideoJobs, DesktopCallsCreateStartAndHeartbeat) {
    VideoJobClient c = jobs();
    const CreateVideoJobRequest create{"op-1", 95.5, 12, "linux", "0.4.26"};
    // The exact text is pinned, key order included, and the recorded request below must match it
    // byte for byte.
    EXPECT_EQ(create.to_body(),
              R"({"business_operation_id":"op-1","duration_seconds":95.5,"expected_hold_credits":12,"client_platform":"linux","client_version":"0.4.26"})");
    const auto created = c.create_job(create);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->status, VideoJobStatus::Queued);
    const auto sent = sim.requests(Route::VideoJobCreate).at(0);
    EXPECT_EQ(sent.body, create.to_body());
    // The client version travels in the body of this call, not in a header.
    EXPECT_FALSE(sent.header("x-velmora-client-version"));

    // A job id holding "/" stays one path segment for start and heartbeat too.
    sim.put_job(Json{{"job_id", "a/b"}, {"status", "starting"}});
    // Starting moves the stored job from starting to running.
    EXPECT_EQ(c.start_job("a/b", "start:op")->status, VideoJobStatus::Running);
    EXPECT_TRUE(c.send_heartbeat("a/b", "start:op"));
    const auto start = sim.requests(Route::VideoJobStart).at(0);
    EXPECT_EQ(start.target, "/api/video-jobs/a%2Fb/start");
    EXPECT_EQ(start.body, R"({"business_operation_id":"start:op"})");
    EXPECT_EQ(sim.requests(Route::VideoJobHeartbeat).at(0).target, "/api/video-jobs/a%2Fb/heartbeat");

    VideoJob job;
    job.job_id = "j";
    job.estimated_wait_seconds = 7;
    // The job was given no status, so the line shows the default, Queued. A missing queue position
    // is written as "none", not as 0.
    EXPECT_EQ(queue_observation_line(job, "https://gw.test", "confirming", 0),
              "[queue] job_id=j origin=https://gw.test status=Queued position=none wait_s=7 state=confirming observed_at=0");
    job.queue_position = 3;
    // The space after the digit keeps a longer number such as 30 from matching.
    EXPECT_NE(queue_observation_line(job, "o", "queued", 1).find("position=3 "), std::string::npos);
}
