/*
 * Checks which .env file wins when load_engine_env fills the process environment from the data
 * directory and a given folder, and how push_opt_arg builds an argument list. The first test
 * changes real process variables and temporary files, so it puts them back at its end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "velmora/cli/program/engine_env.hpp"
#include "velmora/core/env.hpp"

using namespace velmora;
using namespace velmora::cli;
namespace fs = std::filesystem;

TEST(EngineEnv, DataDirFirstThenFolderWithCredentialOverride) {
    const auto dir = fs::temp_directory_path() / ("velmora-cli-env-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "python-root");
    // VELMORA_T_A is in both files and the data directory's value wins; VELMORA_T_B is only in the
    // folder and is still picked up. OPENAI_API_KEY goes the other way, with the folder's value
    // replacing the data directory's.
    std::ofstream(dir / "data" / ".env") << "VELMORA_T_A=data\nOPENAI_API_KEY=data-key\n";
    std::ofstream(dir / "python-root" / ".env") << "VELMORA_T_A=folder\nVELMORA_T_B=folder\nOPENAI_API_KEY=folder-key\n";
    const auto saved_key = core::env_raw("OPENAI_API_KEY");
    core::env_set("VELMORA_DATA_DIR", (dir / "data").string());
    core::env_set("VELMORA_T_C", "preset");
    for (const char* k : {"VELMORA_T_A", "VELMORA_T_B", "OPENAI_API_KEY"}) core::env_unset(k);

    ASSERT_TRUE(load_engine_env(dir / "python-root"));
    EXPECT_EQ(core::env_text("VELMORA_T_A"), "data");
    EXPECT_EQ(core::env_text("VELMORA_T_B"), "folder");
    EXPECT_EQ(core::env_text("OPENAI_API_KEY"), "folder-key");
    EXPECT_EQ(core::env_text("VELMORA_T_C"), "preset");

    // Missing files are skipped; a .env that cannot be read is an error.
    EXPECT_TRUE(load_engine_env(dir / "nowhere"));
    // A directory named .env exists but cannot be read as a file, which separates the error case
    // from the missing one.
    fs::create_directories(dir / "bad" / ".env");
    EXPECT_FALSE(load_engine_env(dir / "bad"));

    for (const char* k : {"VELMORA_T_A", "VELMORA_T_B", "VELMORA_T_C", "VELMORA_DATA_DIR"}) core::env_unset(k);
    if (saved_key) {
        core::env_set("OPENAI_API_KEY", *saved_key);
    } else {
        core::env_unset("OPENAI_API_KEY");
    }
    fs::remove_all(dir);
}

// A set optional adds the flag and its value as two elements, so "/out dir" needs no quoting. An
// empty one adds neither, which is why --characters is absent.
TEST(EngineEnv, PushOptArg) {
    std::vector<std::string> args{"process"};
    push_opt_arg(args, "--output-root", std::optional<fs::path>("/out dir"));
    push_opt_arg(args, "--characters", std::optional<fs::path>());
    push_opt_arg(args, "-n", std::optional<std::uint32_t>(3));
    push_opt_arg(args, "--run-id", std::optional<std::string>("r-1"));
    EXPECT_EQ(args, (std::vector<std::string>{"process", "--output-root", "/out dir", "-n", "3", "--run-id", "r-1"}));
}
