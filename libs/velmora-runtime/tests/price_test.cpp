/*
 * Checks how model prices are looked up and turned into US dollars, and how a model name becomes a
 * provider label. Built-in prices can be overridden by JSON in one environment variable or by a
 * file named in another, and inline JSON wins if it parses. The tests set those variables, then
 * call the price table or the estimate directly, expecting each call to see the current settings.
 * Token prices are per million tokens and audio prices per minute.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "velmora/core/env.hpp"
#include "velmora/runtime/price.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora;
using runtime::estimate_cost_usd;
using runtime::price_table;
using runtime::provider_display_name;

namespace {

namespace fs = std::filesystem;

// Clears both override variables before and after each test, so neither the caller's shell nor a
// previous test can alter the built-in figures.
class PriceEnv : public ::testing::Test {
protected:
    void SetUp() override {
        core::env_unset(runtime::kPriceJsonEnv);
        core::env_unset(runtime::kPriceFileEnv);
    }
    void TearDown() override {
        core::env_unset(runtime::kPriceJsonEnv);
        core::env_unset(runtime::kPriceFileEnv);
    }
    // Replaces the content if the name already exists, and the stream is closed on return, so
    // tests can rewrite a price file between two lookups.
    fs::path write_file(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    velmora::testsupport::TempDir tmp_;
    fs::path dir_ = tmp_.path();
};

}  // namespace

TEST_F(PriceEnv, BuiltinCosts) {
    struct Case {
        const char* model;
        std::uint64_t in, cached, out;
        double audio;
        double usd;
    };
    // Cached tokens are part of the input count, not added to it: 600,000 at 2.5 plus 400,000 at
    // 1.25 per million make 2.0. Audio is given in seconds, so 90 is 1.5 minutes at 0.006.
    // Negative or NaN audio costs nothing, and model names must match exactly, including case and
    // spaces.
    const Case cases[] = {
        {"gpt-4o", 8000, 0, 3000, 0, 0.05},
        {"gpt-4o", 1'000'000, 400'000, 0, 0, 2.0},
        // More cached than input: everything at the cached price.
        {"gpt-4o", 1'000'000, 5'000'000, 0, 0, 1.25},
        {"whisper-1", 0, 0, 0, 90, 0.009},
        {"whisper-1", 0, 0, 0, -30, 0.0},
        {"whisper-1", 0, 0, 0, NAN, 0.0},
        {"gpt-4o-mini-transcribe", 0, 0, 0, 60, 0.003},
        {"GPT-4o", 8000, 0, 3000, 0, 0.0},
        {" gpt-4o", 8000, 0, 3000, 0, 0.0},
        {"no-such-model", 8000, 0, 3000, 0, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(estimate_cost_usd(c.model, c.in, c.cached, c.out, c.audio), c.usd) << c.model;
    // The preflight's own figure must come out exactly.
    EXPECT_EQ(estimate_cost_usd("gpt-4o", 8000, 0, 3000, 0), 0.05);
}

TEST_F(PriceEnv, BuiltinTableHasSeventeenRows) {
    const auto table = price_table();
    EXPECT_EQ(table.size(), 17u);
    const auto& whisper = table.at("whisper-1");
    // A speech model has no token prices, only the audio one.
    EXPECT_FALSE(whisper.input || whisper.cached_input || whisper.output);
    EXPECT_EQ(whisper.audio, 0.006);
    EXPECT_EQ(table.at("gemini-1.5-flash").cached_input, 0.01875);
}

TEST_F(PriceEnv, OverridesMergePerPriceKind) {
    // Blanks around the JSON are accepted, and a price may be a numeric string such as "3". "3 "
    // with its trailing space and a boolean are not prices, so a new row holding nothing else is
    // left out of the table.
    ASSERT_TRUE(core::env_set(runtime::kPriceJsonEnv,
                              R"(  {"gpt-4o": {"input": 5},
                                    "mystery": {"output": "3"},
                                    "free-in": {"input": 0, "output": null},
                                    "ignored": {"input": "3 ", "output": true},
                                    "not-object": 4}  )"));
    const auto table = price_table();
    const auto& gpt = table.at("gpt-4o");
    EXPECT_EQ(gpt.input, 5.0);
    EXPECT_EQ(gpt.cached_input, 1.25);  // built-in kept
    EXPECT_EQ(gpt.output, 10.0);
    EXPECT_FALSE(table.contains("ignored"));
    EXPECT_FALSE(table.contains("not-object"));
    // A new row with only an output price: input tokens cost nothing.
    EXPECT_DOUBLE_EQ(estimate_cost_usd("mystery", 1'000'000, 0, 1'000'000, 0), 3.0);
    EXPECT_EQ(estimate_cost_usd("free-in", 1'000'000, 0, 1'000'000, 0), 0.0);
}

TEST_F(PriceEnv, NewRowWithOnlyCachedPriceChargesOnlyCachedTokens) {
    ASSERT_TRUE(core::env_set(runtime::kPriceJsonEnv, R"({"cache-only": {"cached_input": 2}})"));
    // Half of the million tokens are cached at 2 per million, which is 1.0; the uncached half has
    // no price and adds nothing.
    EXPECT_DOUBLE_EQ(estimate_cost_usd("cache-only", 1'000'000, 500'000, 0, 0), 1.0);
}

TEST_F(PriceEnv, FileOverrideAndItsPrecedence) {
    const auto file = write_file("prices.json", R"({"gpt-4o": {"output": 20}})");
    // Spaces and the newline around the path must be trimmed before the file is opened.
    ASSERT_TRUE(core::env_set(runtime::kPriceFileEnv, "  " + file.string() + "\n"));

    // Not JSON inline: the file applies.
    ASSERT_TRUE(core::env_set(runtime::kPriceJsonEnv, "{not json"));
    EXPECT_EQ(price_table().at("gpt-4o").output, 20.0);

    // Valid JSON inline: the file is not read at all (here it is not even JSON any more).
    ASSERT_TRUE(core::env_set(runtime::kPriceJsonEnv, R"({"gpt-4o": {"input": 1}})"));
    write_file("prices.json", "garbage");
    const auto table = price_table();
    EXPECT_EQ(table.at("gpt-4o").input, 1.0);
    EXPECT_EQ(table.at("gpt-4o").output, 10.0);

    // Blank inline counts as unset; an unreadable or non-object file gives no override.
    ASSERT_TRUE(core::env_set(runtime::kPriceJsonEnv, "   "));
    // The file is consulted again but still holds garbage, so the built-in output price returns.
    EXPECT_EQ(price_table().at("gpt-4o").output, 10.0);
    write_file("prices.json", "[1, 2]");
    EXPECT_EQ(price_table().size(), 17u);
    ASSERT_TRUE(core::env_set(runtime::kPriceFileEnv, (dir_ / "missing.json").string()));
    EXPECT_EQ(price_table().size(), 17u);
}

TEST_F(PriceEnv, NextEstimateSeesAChangedFile) {
    const auto file = write_file("prices.json", R"({"gpt-4o": {"input": 10, "output": 0}})");
    ASSERT_TRUE(core::env_set(runtime::kPriceFileEnv, file.string()));
    EXPECT_DOUBLE_EQ(estimate_cost_usd("gpt-4o", 1'000'000, 0, 1'000'000, 0), 10.0);
    // The new text has the same length as the old one, so a cache that compared only file sizes
    // would miss the change.
    write_file("prices.json", R"({"gpt-4o": {"input": 20, "output": 0}})");
    EXPECT_DOUBLE_EQ(estimate_cost_usd("gpt-4o", 1'000'000, 0, 1'000'000, 0), 20.0);
    core::env_unset(runtime::kPriceFileEnv);
    // Without the file the built-in prices apply again: 2.5 for input plus 10 for output.
    EXPECT_DOUBLE_EQ(estimate_cost_usd("gpt-4o", 1'000'000, 0, 1'000'000, 0), 12.5);
}

TEST(ProviderDisplayName, Labels) {
    struct Case {
        const char* model;
        const char* label;
    };
    // Known provider words are found anywhere in the name, ignoring case, so "Meta-Llama-3" gives
    // Llama. Otherwise the part before the first dash or underscore is used with its first letter
    // in upper case, and ß becomes SS. A blank name gives an empty label, while a name whose first
    // part is empty gives "LLM".
    const Case cases[] = {
        {"gpt-4o-transcribe", "OpenAI"},
        {"whisper-1", "Whisper"},
        {"gemini-3-flash-preview", "Gemini"},
        {"  GPT-4o ", "OpenAI"},
        {"my-openai-proxy", "OpenAI"},
        {"Claude-3", "Claude"},
        {"deepseek-chat", "DeepSeek"},
        {"qwen2.5", "Qwen"},
        {"Meta-Llama-3", "Llama"},
        {"o3-mini", "O3"},
        {"mistral_large", "Mistral"},
        {"ßmodel", "SSmodel"},
        {"", ""},
        {"   ", ""},
        {"-x", "LLM"},
        {"_", "LLM"},
    };
    for (const auto& c : cases) EXPECT_EQ(provider_display_name(c.model), c.label) << c.model;
}
