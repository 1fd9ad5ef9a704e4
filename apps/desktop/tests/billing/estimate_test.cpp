/*
 * Follows a chosen video to its credit estimate: the strict reading of the gateway's reply, then
 * estimate_credits from the duration probe through the session and file checks to the POST and the
 * text shown for each failure. The fixture puts a shell script in the place of ffprobe under a
 * temporary engine root, so a test picks the duration or the probe failure it wants. The gateway
 * is played by `sim`, which hands out queued replies and records requests. Tests that expect a
 * request must call store_session first, because a signed-out estimate ends before any network
 * traffic.
 */
#include "velmora/desktop/billing/estimate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "auth/account_fixture.hpp"
#include "velmora/core/env.hpp"
#include "velmora/media/command.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using testing::AccountTest;
using testing::Reply;
using testing::Route;

TEST(CreditEstimateWire, StrictReading) {
    // An unknown key and trailing white space are tolerated. The 95 comes back as 95.0 because the
    // duration is kept as a floating-point number, while the other three stay integers.
    const auto e = parse_credit_estimate(
        R"({"duration_seconds":95,"billed_minutes":2,"price_credits_per_min":10,"hold_credits":20,"extra":"x"} )");
    ASSERT_TRUE(e);
    EXPECT_EQ(core::to_json_compact(e->to_json()),
              R"({"durationSeconds":95.0,"billedMinutes":2,"priceCreditsPerMin":10,"holdCredits":20})");
    // Each body breaks one rule: a missing key, 2.0 where an integer is needed, a duration given
    // as text, a repeated key, text after the object, an array instead of an object, and an empty
    // body.
    for (const char* body : {
             R"({"duration_seconds":95,"billed_minutes":2,"price_credits_per_min":10})",
             R"({"duration_seconds":95,"billed_minutes":2.0,"price_credits_per_min":10,"hold_credits":20})",
             R"({"duration_seconds":"95","billed_minutes":2,"price_credits_per_min":10,"hold_credits":20})",
             R"({"duration_seconds":95,"billed_minutes":2,"billed_minutes":2,"price_credits_per_min":10,"hold_credits":20})",
             R"({"duration_seconds":95,"billed_minutes":2,"price_credits_per_min":10,"hold_credits":20} x)",
             R"([95,2,10,20])",
             "",
         })
        EXPECT_FALSE(parse_credit_estimate(body)) << body;
}

class Estimate : public AccountTest {
protected:
    Estimate() {
        std::filesystem::create_directories(dir / "engine" / "bin");
        // The probe is looked up as bin/ffprobe below this root, so a test controls it by what it
        // writes there.
        env.set("VELMORA_ENGINE_ROOT", (dir / "engine").string());
    }
    // An ffprobe stand-in in the engine's bin folder.
    void fake_ffprobe(const std::string& script) {
        const auto path = dir / "engine" / "bin" / "ffprobe";
        // The #! line and the execute permission set next are both needed for the script to start
        // as a program; without them every case would end as a probe failure.
        testsupport::write_file(path, "#!/bin/sh\n" + script + "\n");
        ::chmod(path.c_str(), 0755);
    }
    // The content does not matter, since the scripted probe never opens it. The file has to exist
    // to get past the check on the chosen video.
    std::string video() {
        const auto path = dir / "clip.mp4";
        testsupport::write_file(path, "not really a video");
        return path.string();
    }
};

TEST_F(Estimate, RealClipPostsItsDuration) {
    const auto clip = dir / "clip3s.mp4";
    // Renders a real three-second clip, so this test needs an ffmpeg at /usr/bin and uses no
    // scripted probe.
    auto made = media::run_command_quiet({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc=duration=3:size=160x120:rate=10", "-pix_fmt", "yuv420p",
                                          clip.string()},
                                         media::timeout_from_seconds(60));
    ASSERT_TRUE(made) << made.error().display();
    // The engine's bin folder is empty in this test, so ffprobe has to be found through PATH.
    env.set("PATH", "/usr/bin:/bin");
    store_session();
    // The spaces around the path check that it is trimmed before the file is looked up.
    const auto e = estimate_credits(settings, "  " + clip.string() + " ");
    ASSERT_TRUE(e) << e.error();
    // Minutes are rounded up: 3 seconds bill as 1 minute, which holds 10 credits, just as 95.5
    // seconds bill as 2 minutes in ProbeOutcomes.
    EXPECT_EQ(e->billed_minutes, 1);
    EXPECT_EQ(e->hold_credits, 10);
    EXPECT_NEAR(e->duration_seconds, 3.0, 0.2);
    const auto req = sim.requests(Route::CreditEstimate).at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("authorization"), "Bearer " + sim.token());
    EXPECT_EQ(req.header("x-velmora-client-version"), "0.4.26");
    EXPECT_EQ(req.header("content-type"), "application/json");
    const Json sent = req.json();
    // The duration must travel as a JSON float, and the single key shows that nothing else about
    // the video, such as its path, is sent.
    ASSERT_TRUE(sent["duration_seconds"].is_number_float()) << req.body;
    EXPECT_EQ(sent.size(), 1u);
}

// Removes one obstacle at a time while the later ones stay in place, so each text shows which
// check ran first: probe tool, then session, then file.
TEST_F(Estimate, OrderOfChecks) {
    // No ffprobe anywhere: the tool text comes first, signed out and without a video.
    env.set("VELMORA_ENGINE_ROOT", (dir / "nothing").string());
    // PATH has to point nowhere as well, or an ffprobe installed on the system would be found.
    env.set("PATH", (dir / "nothing").string());
    EXPECT_EQ(estimate_credits(settings, "/no/such.mp4").error(), "视频探测组件缺失，请重新安装 Velmora");

    env.set("VELMORA_ENGINE_ROOT", (dir / "engine").string());
    fake_ffprobe(R"(printf '{"format":{"duration":"95.5"}}')");
    EXPECT_EQ(estimate_credits(settings, "/no/such.mp4").error(), "登录状态已失效，请重新登录");
    store_session();
    EXPECT_EQ(estimate_credits(settings, "/no/such.mp4").error(), "找不到所选视频，请重新选择");
    // The directory does exist, yet it gets the same text as a missing path, because a plain file
    // is required.
    EXPECT_EQ(estimate_credits(settings, dir.path().string()).error(), "找不到所选视频，请重新选择");
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Estimate, ProbeOutcomes) {
    store_session();
    const std::string clip = video();
    const std::string unreadable = "无法读取视频时长，请检查视频文件";
    // The script is the one thing that varies. Bad output, a duration of zero or less, a failing
    // exit and a sleeping probe share one text. In the last case exec lets sleep take over the
    // shell's process, so stopping the probe leaves no child behind.
    struct Case {
        const char* name;
        std::string script;
        std::string error;  // "" → the estimate goes through
    } cases[] = {
        {"duration as text", R"(printf '{"format":{"duration":"95.5"}}')", ""},
        {"prints nothing", "exit 0", unreadable},
        {"not json", "printf 'duration=95.5'", unreadable},
        {"no duration", R"(printf '{"format":{}}')", unreadable},
        {"zero", R"(printf '{"format":{"duration":0}}')", unreadable},
        {"negative", R"(printf '{"format":{"duration":"-3"}}')", unreadable},
        {"fails", "exit 1", unreadable},
        {"too slow", "exec /bin/sleep 30", unreadable},
    };
    for (const auto& c : cases) {
        // Clearing per case makes at(0) and empty() below speak of this case alone.
        sim.clear_requests();
        fake_ffprobe(c.script);
        const auto e = estimate_credits(settings, clip);
        if (c.error.empty()) {
            ASSERT_TRUE(e) << c.name << ": " << e.error();
            // The probe's text "95.5" has to reach the gateway as a number.
            EXPECT_EQ(sim.requests(Route::CreditEstimate).at(0).body, R"({"duration_seconds":95.5})") << c.name;
            EXPECT_EQ(e->billed_minutes, 2) << c.name;
        } else {
            EXPECT_EQ(e ? std::string("ok") : e.error(), c.error) << c.name;
            EXPECT_TRUE(sim.requests().empty()) << c.name;
        }
    }
}

TEST_F(Estimate, GatewayOutcomes) {
    store_session();
    const std::string clip = video();
    fake_ffprobe(R"(printf '{"format":{"duration":61}}')");
    // Refusing statuses such as 401 and 503 give one text. A 200 with a wrong shape and a
    // connection dropped before the reply give another.
    struct Case {
        const char* name;
        Reply reply;
        std::string result;
    } cases[] = {
        {"fifth key dropped",
         Reply::json(200, Json{{"duration_seconds", 61}, {"billed_minutes", 2}, {"price_credits_per_min", 10}, {"hold_credits", 20}, {"note", "x"}}),
         R"({"durationSeconds":61.0,"billedMinutes":2,"priceCreditsPerMin":10,"holdCredits":20})"},
        {"401", Reply::json(401, Json::object()), "无法获取积分估算，请稍后重试"},
        {"503", Reply::text(503, ""), "无法获取积分估算，请稍后重试"},
        {"2.0", Reply::json(200, Json{{"duration_seconds", 61}, {"billed_minutes", 2.0}, {"price_credits_per_min", 10}, {"hold_credits", 20}}),
         "积分服务返回异常，请稍后重试"},
        {"missing key", Reply::json(200, Json{{"duration_seconds", 61}, {"billed_minutes", 2}, {"price_credits_per_min", 10}}),
         "积分服务返回异常，请稍后重试"},
        {"dropped", Reply::dropped(), "积分服务返回异常，请稍后重试"},
    };
    for (auto& c : cases) {
        sim.queue(Route::CreditEstimate, c.reply);
        const auto e = estimate_credits(settings, clip);
        // Folds success and failure into one string, so a single column can hold either the JSON
        // or the error text.
        EXPECT_EQ(e ? core::to_json_compact(e->to_json()) : e.error(), c.result) << c.name;
    }
    EXPECT_EQ(core::env_raw("VELMORA_USER_TOKEN"), sim.token());  // the 401 kept the session
    // The probe printed the integer 61, and it is still sent as 61.0.
    EXPECT_EQ(sim.requests(Route::CreditEstimate).at(0).body, R"({"duration_seconds":61.0})");

    // Kept last because it redirects every later call. A refused connection has its own text,
    // distinct from that of a dropped one.
    env.set("VELMORA_PROXY_URL", testing::GatewaySim::refused_url());
    EXPECT_EQ(estimate_credits(settings, clip).error(), "无法连接积分服务，请检查网络");
}

}  // namespace
}  // namespace velmora::desktop
