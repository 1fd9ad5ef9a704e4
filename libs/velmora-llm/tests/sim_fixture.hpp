/*
 * Gives each test its own running sim and an environment cleared of settings from outside, with
 * helpers that build a client and a chat call. SetUp must have run before client(), which asks the
 * sim for its address.
 */
#pragma once
// A running gateway stand-in and a gateway client pointed at it through the build settings.
#include <gtest/gtest.h>

#include "velmora/llm/client.hpp"
#include "velmora/testsupport/gateway_sim.hpp"
#include "velmora/testsupport/scoped_env.hpp"

namespace velmora::llm::test {

inline core::BuildConfig build_for(const std::string& endpoint, bool gateway_only = true, bool dev = false) {
    return core::BuildConfig{endpoint, gateway_only, dev};
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a sim
        // that did not start.
        ASSERT_TRUE(sim.start(&why)) << why;
        env.set("VELMORA_USER_TOKEN", sim.token());
        // Values inherited from the developer's shell could change time-outs, waits or job ids, or
        // send loopback requests through a proxy.
        for (const char* v : {"VELMORA_JOB_ID", "VELMORA_JOB_CLAIM_ID", "VELMORA_RUN_ID", "VELMORA_CREDIT_HOLD_ID",
                              "VELMORA_PROXY_URL", "PELLIX_LLM_CONNECT_TIMEOUT_S", "PELLIX_LLM_READ_TIMEOUT_S",
                              "PELLIX_LLM_WRITE_TIMEOUT_S", "PELLIX_LLM_POOL_TIMEOUT_S", "VELMORA_TEST_REPEAT_WAIT_MS",
                              "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.unset(v);
    }

    LlmClient client() {
        auto c = gateway_client(build_for(sim.base_url()));
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
        return std::move(*c);
    }

    testsupport::ScopedEnv env;
    testsupport::GatewaySim sim;
};

inline ChatCall user_call(std::string task, core::Json content, std::string model = "gpt-test") {
    ChatCall call;
    call.model = std::move(model);
    call.messages = {{"system", "be brief"}, {"user", std::move(content)}};
    // An empty task leaves the field unset instead of sending an empty name.
    if (!task.empty()) call.task = std::move(task);
    call.max_tokens = 256;
    return call;
}

}  // namespace velmora::llm::test
