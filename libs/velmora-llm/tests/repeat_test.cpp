/*
 * Checks which failed gateway calls are sent again, how often, after what waits and with which
 * key. A plain table of errors comes first; the fixture tests then queue faults on the sim, make a
 * billing or job call, and count and compare the requests the sim recorded. Order matters there: a
 * fault must be queued before the call that is to meet it, and the recording is cleared where a
 * new count starts. The last test also runs a TLS server process of its own, which the helpers at
 * the top start, probe and kill.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

// POSIX leaves declaring environ to the program. It is handed to posix_spawn so that the shell
// inherits the test's environment, PATH included, and can find openssl.
extern char** environ;

#include "sim_fixture.hpp"
#include "velmora/llm/billing.hpp"
#include "velmora/llm/repeat.hpp"
#include "velmora/llm/video_jobs.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using namespace velmora::llm;
using namespace velmora::llm::test;
using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::Route;
using core::Json;

namespace {

// Sets nothing but the kind, so the unmendable mark keeps its default; the table below sets that
// mark by hand for the one row that needs it.
LlmError transport(TransportKind kind) { return LlmError::http({kind, "x"}); }

// A loopback port nobody listens on right now.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    // sin_port is still zero here, which asks the kernel to pick a free port; getsockname then
    // reads back which one it chose, in network byte order.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    // Stays -1 if bind or getsockname failed, so callers must check for a positive value before
    // using it.
    return port;
}

// Polls until a connection succeeds, at most 500 times with 10 ms between tries, so about 5 s of
// sleeping before it gives up. The successful probe is a real connection that the server sees and
// counts.
bool wait_for_listener(int port) {
    for (int i = 0; i < 500; ++i) {
        // A new socket for each try, because POSIX leaves the state of a socket unspecified after
        // a failed connect.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A shell command run in the background for the length of a scope, killed at its end.
class BackgroundShell {
public:
    // posix_spawn reports failure through its return value and may leave pid_ undefined then, so
    // pid_ is put back to -1 for the destructor. The pointer into command only has to last for
    // this call.
    explicit BackgroundShell(const std::string& command) {
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    // The guard matters: kill with pid -1 would signal every process this user may signal, and pid
    // 0 the test's own process group. SIGKILL cannot be caught, so the waitpid that follows ends,
    // and it reaps the child so that no zombie is left.
    ~BackgroundShell() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Two copies would both kill and wait for one pid, and after the first wait the system may
    // have given that pid to another process.
    BackgroundShell(const BackgroundShell&) = delete;
    BackgroundShell& operator=(const BackgroundShell&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace

// Needs neither sim nor client: it asks is_repeatable directly about hand-made errors.
TEST(RepeatRule, WhatIsRepeated) {
    // The kind Other is repeatable by itself, as a row below shows, so this error differs from
    // that row only in the mark and proves that the mark overrides the kind.
    TransportError unmendable{TransportKind::Other, "x"};
    unmendable.unmendable = true;
    struct Case {
        LlmError error;
        bool repeated;          // by every keyed call
        bool repeated_if_busy;  // by the hold calls and a run's job end
    };
    // The two columns differ only for 408 and 429: the service is busy rather than refusing, so
    // they count as repeatable only where the caller asks for that. Transport failures and the 5xx
    // rows are repeated either way, and the other 4xx rows in neither case.
    const Case cases[] = {
        {transport(TransportKind::Timeout), true, true},
        {transport(TransportKind::Connect), true, true},
        {transport(TransportKind::Other), true, true},
        {transport(TransportKind::BrokenBody), true, true},
        {LlmError::http(unmendable), false, false},
        {LlmError::status_error(500, ""), true, true},
        {LlmError::status_error(503, ""), true, true},
        {LlmError::gateway_job(502, "BAD_GATEWAY", ""), true, true},
        {LlmError::status_error(429, ""), false, true},
        {LlmError::status_error(408, ""), false, true},
        {LlmError::gateway_job(429, "QUEUE_FULL", ""), false, true},
        {LlmError::status_error(404, ""), false, false},
        {LlmError::status_error(499, ""), false, false},
        {LlmError::gateway_job(409, "JOB_NOT_RUNNING", ""), false, false},
        {LlmError::gateway_job(402, "INSUFFICIENT_BALANCE", ""), false, false},
        {LlmError::missing_hold(), false, false},
        {LlmError::invalid_response("bad body"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_repeatable(c.error), c.repeated) << c.error.display();
        // The second argument is what admits the busy statuses; leaving it out gives the stricter
        // rule.
        EXPECT_EQ(is_repeatable(c.error, true), c.repeated_if_busy) << c.error.display();
    }
}

// Adds clients with short time-outs and millisecond waits to the sim fixture, so that tests with
// several repeats stay quick.
class Repeats : public SimTest {
protected:
    // The base SetUp has to run first: it unsets VELMORA_TEST_REPEAT_WAIT_MS and would wipe out
    // the value set here. With 1 the three waits are 1, 2 and 4 ms.
    void SetUp() override {
        SimTest::SetUp();
        env.set("VELMORA_TEST_REPEAT_WAIT_MS", "1");
    }
    // Fills in the configuration by hand instead of using client() from the base fixture, because
    // the time-outs have to be set on it.
    LlmClient gateway() {
        LlmClientConfig c;
        c.provider = LlmProvider::Gateway;
        c.proxy_url = sim.base_url();
        c.user_token = sim.token();
        c.api_key = sim.token();
        // Every try ends within 3 s: a reply later than that is lost.
        c.connect_timeout_s = c.read_timeout_s = c.write_timeout_s = c.pool_timeout_s = 3;
        return LlmClient::create(c).value();
    }
    // from_llm_client's result has two layers to unwrap before the client can be moved out. Each
    // call builds a new client, so a change to the wait variable counts from the next call on.
    BillingClient billing() { return std::move(**BillingClient::from_llm_client(gateway())); }
    VideoJobClient jobs() { return VideoJobClient::create(gateway()).value(); }

    // Reads the repeat key from a recorded body, whichever of the two field names it uses;
    // idempotency_key wins if present, and a body with neither gives an empty string.
    static std::string key_of(const RecordedRequest& r) {
        const Json body = r.json();
        if (body.contains("idempotency_key")) return body["idempotency_key"].get<std::string>();
        return body.value("business_operation_id", "");
    }
};

TEST_F(Repeats, TheWaitsAreOneTwoAndFourSecondsUnlessATestShortensThem) {
    env.unset("VELMORA_TEST_REPEAT_WAIT_MS");
    const std::vector<std::chrono::milliseconds> real = {1s, 2s, 4s};
    EXPECT_EQ(RepeatRule{}.waits, real);
    EXPECT_EQ(RepeatRule::from_env().waits, real);
    EXPECT_EQ(billing().repeat_rule().waits, real);
    EXPECT_EQ(jobs().repeat_rule().waits, real);
    EXPECT_FALSE(billing().repeat_rule().limit);
    EXPECT_EQ(billing().with_limit(15s).repeat_rule().limit, 15s);
    // Empty, not a number, negative, with a unit, and too large: each is ignored as a whole and
    // the real waits stay. 999999 consists of digits only, so it is turned down for its size.
    for (const char* bad : {"", "x", "-5", "10ms", "999999"}) {
        env.set("VELMORA_TEST_REPEAT_WAIT_MS", bad);
        EXPECT_EQ(RepeatRule::from_env().waits, real) << bad;
    }
    env.set("VELMORA_TEST_REPEAT_WAIT_MS", "10");
    // The variable gives the first wait and each later one doubles it: 10 becomes 10, 20 and 40
    // ms.
    EXPECT_EQ(RepeatRule::from_env().waits, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms}));

    // One failure with the real waits: the repeat comes after the first one.
    env.unset("VELMORA_TEST_REPEAT_WAIT_MS");
    const std::string hold = sim.add_hold(10);
    // One queued reply serves one request, so the repeat meets the sim's usual behaviour and
    // succeeds.
    sim.queue(Route::CreditSettle, Reply::error(500, "DOWN", "down"));
    auto settled = billing().settle_hold(hold, "settle:r");
    ASSERT_TRUE(settled) << settled.error().display();
    EXPECT_EQ(sim.requests(Route::CreditSettle).size(), 2u);
}

// A hold operation whose first try fails is sent again with the same key; the stand-in's ledger
// shows the one hold in its final state.
TEST_F(Repeats, HoldOperationsAreRepeatedWithTheSameKey) {
    struct Case {
        const char* what;
        Reply reply;
    };
    // In the first two cases the sim has already acted when the client sees a failure, so the
    // repeat arrives for work that is done and must not do it twice. The 10 s delay outlasts the
    // client's 3 s read time-out. In the third case nothing was done before the repeat.
    const Case faults[] = {
        {"acted, then the connection closed", Reply::usual().dropped_after()},
        {"acted, answered after the time-out", Reply::usual().after(10s)},
        {"connection closed before acting", Reply::dropped()},
        {"500", Reply::error(500, "DOWN", "down")},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        const BillingClient b = billing();
        // The number of holds grows by one per round, so each fault gets a run name, and thus
        // keys, of its own; a reused key would be answered from the earlier round.
        const std::string run = "run-" + std::to_string(sim.holds().size());
        // Without this the counts of two below would include the requests of earlier rounds.
        sim.clear_requests();
        sim.queue(Route::CreditHold, f.reply);
        auto created = b.create_hold(run, 0, 30);
        ASSERT_TRUE(created) << created.error().display();
        sim.queue(Route::CreditSettle, f.reply);
        auto settled = b.settle_hold(created->hold.id, "settle:" + run);
        ASSERT_TRUE(settled) << settled.error().display();
        EXPECT_EQ(settled->hold.status, "settled");
        sim.queue(Route::CreditCancelHold, f.reply);
        // The hold is settled by now. The cancel must still succeed, and the check at the end of
        // the round finds the status unchanged.
        EXPECT_TRUE(b.cancel_hold(created->hold.id, "cancel:" + run, false));
        for (const Route route : {Route::CreditHold, Route::CreditSettle, Route::CreditCancelHold}) {
            const auto tries = sim.requests(route);
            ASSERT_EQ(tries.size(), 2u) << testsupport::route_name(route);
            // Equal bodies mean equal keys too, and also that nothing else was changed for the
            // repeat.
            EXPECT_EQ(tries[1].body, tries[0].body);
        }
        // create_hold is given no key by the caller, unlike settle and cancel, so its derived key
        // is checked in full: run-2 must give hold:run-2:0.
        EXPECT_EQ(key_of(sim.requests(Route::CreditHold)[1]), "hold:" + run + ":0");
        EXPECT_EQ(sim.hold(created->hold.id)->status, "settled");
    }
    std::size_t runs = 0;
    // Adds each comparison as 0 or 1. Four faults must leave four holds; a create carried out
    // twice would make it five.
    for (const auto& h : sim.holds()) runs += h.local_run_id.starts_with("run-");
    EXPECT_EQ(runs, std::size(faults)) << "a repeated create made a second hold";
}

TEST_F(Repeats, ThreeRepeatsAtMostAndNoneForARefusal) {
    const BillingClient b = billing();
    // Four failures are one first try plus three repeats. All are used up, and the caller gets the
    // error of the last one.
    for (int i = 0; i < 4; ++i) sim.queue(Route::CreditSettle, Reply::error(503, "BUSY", "busy"));
    auto settled = b.settle_hold("h1", "settle:r");
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().status, 503);
    EXPECT_EQ(sim.requests(Route::CreditSettle).size(), 4u);

    sim.clear_requests();
    // No fault is queued for the create: the sim's own ledger turns it down with 402 because 5
    // credits do not cover it.
    sim.set_credits(5);
    auto refused = b.create_hold("poor", 0, 600);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 402);
    sim.queue(Route::CreditCancelHold, Reply::text(428, "no hold"));
    EXPECT_FALSE(b.cancel_hold("h1", "cancel:r", false));
    // One create and one cancel; a repeat of either would raise the total.
    EXPECT_EQ(sim.requests().size(), 2u) << "a 4xx is the gateway's answer";

    // The recovery budget carries no key and is asked once.
    sim.clear_requests();
    // A 500 would be repeated on a keyed call, so the single request below is due to the kind of
    // call and not to the error.
    sim.queue(Route::RecoveryBudget, Reply::error(500, "DOWN", "down"));
    EXPECT_FALSE(b.recovery_budget("h1", 10, 1, 1));
    EXPECT_EQ(sim.requests().size(), 1u);
}

TEST_F(Repeats, ALimitEndsTheOperationRepeatsIncluded) {
    // Without the limit this would wait the client's 3 s per try, four times.
    sim.queue(Route::CreditCancelHold, Reply::dropped().after(60s));
    // 1.5 s is half of what a single try may take, so the limit cuts the first try short. The
    // caller must still see this as an HTTP time-out and not as some other kind of error.
    auto cancelled = billing().with_limit(1500ms).cancel_hold("h1", "cancel:r", true);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, LlmError::Kind::Http);
    EXPECT_TRUE(cancelled.error().transport.is_timeout()) << cancelled.error().display();
    EXPECT_EQ(sim.requests(Route::CreditCancelHold).size(), 1u) << "no time was left for a repeat";
}

TEST_F(Repeats, JobCallsWithAnOperationIdAreRepeatedReadsAndHeartbeatsAreNot) {
    const VideoJobClient c = jobs();
    const CreateVideoJobRequest create{"op-1", 95.5, 12, "linux", "0.4.26"};
    // The sim creates the job and then drops the connection, so the client does not learn the job
    // id until its repeat.
    sim.queue(Route::VideoJobCreate, Reply::usual().dropped_after());
    auto created = c.create_job(create);
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_EQ(sim.requests(Route::VideoJobCreate).size(), 2u);
    EXPECT_EQ(sim.job_for_operation("op-1"), created->job_id) << "the repeat answered the job made first";

    // Puts the job in the state that a start moves on from. The start is carried out before its
    // reply is lost, so the repeat finds the job already started and must still report Running.
    sim.set_job_status(created->job_id, "starting");
    sim.queue(Route::VideoJobStart, Reply::usual().dropped_after());
    auto started = c.start_job(created->job_id, "start:op-1");
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->status, VideoJobStatus::Running);
    sim.queue(Route::VideoJobFinish, Reply::error(500, "DOWN", "down"));
    EXPECT_TRUE(c.fail_job(created->job_id, "finish:x", std::string("CODE"), std::string("boom")));
    // Places a job in the sim directly, in the state the next call needs, without a create
    // request.
    sim.put_job(Json{{"job_id", "j2"}, {"status", "running"}});
    sim.queue(Route::VideoJobFinish, Reply::dropped());
    EXPECT_TRUE(c.finish_job("j2", "finish:j2"));
    sim.put_job(Json{{"job_id", "j3"}, {"status", "queued"}});
    sim.queue(Route::VideoJobCancel, Reply::usual().dropped_after());
    EXPECT_TRUE(c.cancel_job("j3", "cancel:j3"));
    for (const Route route : {Route::VideoJobStart, Route::VideoJobFinish, Route::VideoJobCancel}) {
        const auto tries = sim.requests(route);
        // At least two, not exactly two: fail_job and finish_job share the finish route, which has
        // four requests by now. The comparison below covers the first pair, those of fail_job.
        ASSERT_GE(tries.size(), 2u) << testsupport::route_name(route);
        EXPECT_EQ(tries[1].body, tries[0].body) << testsupport::route_name(route);
    }

    sim.clear_requests();
    sim.queue(Route::VideoJobGet, Reply::error(500, "DOWN", "down"));
    EXPECT_FALSE(c.get_job("j3"));
    sim.put_job(Json{{"job_id", "j4"}, {"status", "running"}});
    sim.queue(Route::VideoJobHeartbeat, Reply::dropped());
    // The heartbeat is given an operation id too and yet goes out once, although the same dropped
    // connection was repeated for finish_job above.
    EXPECT_FALSE(c.send_heartbeat("j4", "start:op"));
    EXPECT_EQ(sim.requests().size(), 2u);
}

// A busy gateway (429, 408) does not end a hold's life or a run's job end: those are repeated with
// the same key. The queue's own calls keep a 429 (QUEUE_FULL) as the gateway's answer.
TEST_F(Repeats, BusyRepliesAreRepeatedForHoldsAndJobEndsOnly) {
    const BillingClient b = billing();
    const VideoJobClient c = jobs();
    sim.queue(Route::CreditHold, Reply::error(429, "RATE_LIMITED", "slow down"));
    auto created = b.create_hold("busy", 0, 30);
    ASSERT_TRUE(created) << created.error().display();
    sim.queue(Route::CreditSettle, Reply::error(408, "REQUEST_TIMEOUT", "again"));
    ASSERT_TRUE(b.settle_hold(created->hold.id, "settle:busy"));
    sim.queue(Route::CreditCancelHold, Reply::error(429, "RATE_LIMITED", "slow down"));
    ASSERT_TRUE(b.cancel_hold(created->hold.id, "cancel:busy", false));
    sim.put_job(Json{{"job_id", "j1"}, {"status", "running"}});
    sim.queue(Route::VideoJobFinish, Reply::error(429, "RATE_LIMITED", "slow down"));
    ASSERT_TRUE(c.finish_job("j1", "finish:j1"));
    sim.put_job(Json{{"job_id", "j2"}, {"status", "running"}});
    sim.queue(Route::VideoJobFinish, Reply::error(408, "REQUEST_TIMEOUT", "again"));
    ASSERT_TRUE(c.fail_job("j2", "finish:j2", std::string("CODE"), std::string("boom")));
    for (const Route route : {Route::CreditHold, Route::CreditSettle, Route::CreditCancelHold}) {
        const auto tries = sim.requests(route);
        ASSERT_EQ(tries.size(), 2u) << testsupport::route_name(route);
        EXPECT_EQ(tries[1].body, tries[0].body) << testsupport::route_name(route);
    }
    const auto ends = sim.requests(Route::VideoJobFinish);
    // Entries 0 and 1 are the finish of j1, entries 2 and 3 the failure report of j2, both on the
    // same route; hence the two separate pairs below.
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_EQ(key_of(ends[1]), key_of(ends[0]));
    EXPECT_EQ(key_of(ends[3]), key_of(ends[2]));

    sim.clear_requests();
    sim.queue(Route::VideoJobCreate, Reply::error(429, "QUEUE_FULL", "queue is full"));
    auto queued = c.create_job(CreateVideoJobRequest{"op-busy", 30, 10, "linux", "0.4.26"});
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().code, "QUEUE_FULL");
    sim.put_job(Json{{"job_id", "j3"}, {"status", "queued"}});
    // cancel_job does repeat after a lost reply, as the previous job test shows; only the busy
    // status is passed straight to the caller here.
    sim.queue(Route::VideoJobCancel, Reply::error(429, "RATE_LIMITED", "slow down"));
    EXPECT_FALSE(c.cancel_job("j3", "cancel:j3"));
    // One create and one cancel, neither repeated.
    EXPECT_EQ(sim.requests().size(), 2u);
}

// What no repeat can mend is not repeated: a reply over the size limit, a request libcurl cannot
// build, a peer whose certificate does not verify.
TEST_F(Repeats, UnmendableFailuresAreNotRepeated) {
    const BillingClient b = billing();
    // One byte over the cap is enough. The status is 200, so the failure comes from the size
    // alone.
    sim.queue(Route::CreditSettle, Reply::text(200, std::string(kReplyBodyCap + 1, 'x')));
    auto huge = b.settle_hold("h1", "settle:huge");
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().transport.unmendable) << huge.error().display();
    EXPECT_EQ(sim.requests(Route::CreditSettle).size(), 1u);

    LlmClientConfig bad;
    bad.provider = LlmProvider::Gateway;
    // Ports end at 65535, so this URL is invalid and no request leaves the client. The sim has
    // nothing to count, and the mark on the error is checked instead.
    bad.proxy_url = "http://127.0.0.1:99999";
    bad.user_token = bad.api_key = sim.token();
    auto unbuilt = (**BillingClient::from_llm_client(LlmClient::create(bad).value())).settle_hold("h1", "settle:x");
    ASSERT_FALSE(unbuilt);
    EXPECT_TRUE(unbuilt.error().transport.unmendable) << unbuilt.error().display();

    // A TLS peer with a self-signed certificate that takes two connections, the readiness probe's
    // and one try: a repeat would meet a closed port and end with a connection error instead.
    testsupport::TempDir dir;
    const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
    // -nodes leaves the key unencrypted, so the server can start without asking for a passphrase.
    // The paths are in single quotes because a shell reads the command.
    const std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                  "-subj /CN=127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    // exec makes openssl take over the shell's pid, so the kill in BackgroundShell reaches the
    // server itself; without it only the shell would die.
    const std::string serve = "exec openssl s_server -quiet -naccept 2 -accept 127.0.0.1:" + std::to_string(port) +
                              " -cert '" + cert + "' -key '" + key + "' >/dev/null 2>&1 </dev/null";
    // Declared after dir and therefore destroyed before it, so the process is gone while the
    // directory object with its certificate still exists.
    BackgroundShell server(serve);
    // Uses up the first of the server's two connections, which leaves exactly one for the call
    // below.
    ASSERT_TRUE(wait_for_listener(port));
    bad.proxy_url = "https://127.0.0.1:" + std::to_string(port);
    auto untrusted = (**BillingClient::from_llm_client(LlmClient::create(bad).value())).settle_hold("h1", "settle:x");
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().transport.unmendable) << untrusted.error().display();
    // The word tells a failed verification from the plain connection error that a repeat against
    // the closed port would have left behind.
    EXPECT_NE(untrusted.error().display().find("certificate"), std::string::npos) << untrusted.error().display();
}
