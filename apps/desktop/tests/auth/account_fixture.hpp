#pragma once
// A data folder of its own, the session variables cleared, and a running gateway stand-in.
#include <gtest/gtest.h>

#include <string>

#include "velmora/desktop/auth/gateway_request.hpp"
#include "velmora/desktop/auth/session_store.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/gateway_sim.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::desktop::testing {

using testsupport::GatewaySim;
using testsupport::Reply;
using testsupport::Route;

inline constexpr const char* kBuiltIn = "https://gateway.velmora.invalid";

class AccountTest : public ::testing::Test {
protected:
    explicit AccountTest(testsupport::GatewaySimOptions options = {}) : sim(std::move(options)) {
        env.set("VELMORA_DATA_DIR", (dir / "data").string());
        for (const char* k : {"VELMORA_PROXY_URL", "VELMORA_USER_TOKEN", "VELMORA_CREDITS", "VELMORA_ACCOUNT_EMAIL",
                              "VELMORA_INVITATION_USER", "VELMORA_ENGINE_ROOT", "http_proxy", "https_proxy",
                              "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.unset(k);
        // A repeated job call waits milliseconds here, not seconds.
        env.set("VELMORA_TEST_REPEAT_WAIT_MS", "10");
        settings.build.gateway_endpoint = kBuiltIn;
        // Real time-outs: a loaded machine must not turn an ordinary reply into a time-out.
        settings.timeout_scale = 1.0;
        std::string why;
        EXPECT_TRUE(sim.start(&why)) << why;
    }

    std::filesystem::path env_path() const { return dir / "data" / ".env"; }
    std::string env_file() const { return testsupport::read_file(env_path()); }
    void write_env(const std::string& text) { testsupport::write_file(env_path(), text); }
    // A stored session pointing at the stand-in.
    void store_session(const std::string& extra = "") {
        write_env("VELMORA_PROXY_URL=" + sim.base_url() + "\nVELMORA_USER_TOKEN=" + sim.token() + "\n" + extra);
    }
    // Makes the data folder a file, so nothing below it can be written.
    void block_data_dir() {
        std::filesystem::remove_all(dir / "data");
        testsupport::write_file(dir / "data", "not a folder");
    }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    GatewaySim sim;
    GatewaySettings settings;
};

}  // namespace velmora::desktop::testing
