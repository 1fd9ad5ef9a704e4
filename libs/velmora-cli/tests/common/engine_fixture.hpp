#pragma once
// The built engine run as a child process in a scratch world: its own data folder, its own engine
// root, no session or proxy settings inherited from whoever runs the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/gateway_sim.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::cli::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(python_root());
        env.set("VELMORA_DATA_DIR", data_dir().string())
            .set("VELMORA_ENGINE_ROOT", engine_root().string())
            .set("VELMORA_PYTHON_ROOT", python_root().string())
            .unset("VELMORA_RESOURCE_ROOT")
            .unset("VELMORA_PROXY_URL")
            .unset("VELMORA_USER_TOKEN")
            .unset("VELMORA_TEST_EMAIL")
            .unset("VELMORA_TEST_PASSWORD")
            .unset("PELLIX_LAYER1_PROVIDER")
            .unset("http_proxy")
            .unset("HTTP_PROXY")
            .unset("https_proxy")
            .unset("HTTPS_PROXY")
            .unset("all_proxy")
            .unset("ALL_PROXY");
    }

    fs::path data_dir() const { return dir / "data"; }
    fs::path engine_root() const { return dir / "engine"; }
    fs::path python_root() const { return dir / "engine" / "runtime" / "python-root"; }
    fs::path env_file() const { return data_dir() / ".env"; }

    // The engine with `words`, `input` on its standard input (then closed).
    ChildResult run(std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), VELMORA_ENGINE_PATH);
        Child child(words);
        if (!input.empty()) child.write_stdin(input);
        return child.finish();
    }

    // The engine with `words`, started in the folder `cwd` (relative paths in `words` resolve there).
    ChildResult run_in(const fs::path& cwd, std::vector<std::string> words,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        words.insert(words.begin(), VELMORA_ENGINE_PATH);
        return Child(words, cwd).finish(limit);
    }

    // Starts the gateway stand-in and points the engine at it with the stand-in's session token.
    void start_gateway(testsupport::GatewaySim& sim) {
        std::string why;
        ASSERT_TRUE(sim.start(&why)) << why;
        env.set("VELMORA_PROXY_URL", sim.base_url()).set("VELMORA_USER_TOKEN", sim.token());
    }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
};

}  // namespace velmora::cli::testing
