/*
 * Checks how numbers, text and off switches are read from an environment variable, and which
 * values make a reader return the caller's fallback. Each test walks a table, setting or unsetting
 * one shared variable before it calls the readers. That variable is process-wide state, so each
 * test unsets it at the end and the tests must not overlap within one process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "velmora/core/env.hpp"
#include "velmora/core/settings_env.hpp"

using namespace velmora::core;

namespace {

constexpr const char* kVar = "VELMORA_TEST_SETTING";

// ASSERT_TRUE returns from this helper only, so after a failed set the calling test still goes on
// to its expectations.
void set_or_unset(const std::optional<std::string>& value) {
    if (value) {
        ASSERT_TRUE(env_set(kVar, *value));
    } else {
        env_unset(kVar);
    }
}

}  // namespace

TEST(SettingsEnv, UnsignedReaders) {
    struct Case {
        std::optional<std::string> value;
        std::uint32_t u32;
        std::uint64_t u64;
    };
    // The fallback is 9, so 9 marks a rejected value. 4294967296 is one past the 32-bit maximum:
    // the 32-bit reader falls back while the wider one returns it.
    const Case cases[] = {
        {std::nullopt, 9, 9},
        {"+42", 42, 42},
        {"0007", 7, 7},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 9, 4294967296u},
        {"18446744073709551615", 9, 18446744073709551615ull},
        {"18446744073709551616", 9, 9},
        {"-0", 9, 9},
        {"", 9, 9},
        {"+", 9, 9},
        {"-", 9, 9},
        {" 42", 9, 9},
        {"42 ", 9, 9},
        {"++4", 9, 9},
        {"4x", 9, 9},
        {"\xff", 9, 9},
    };
    for (const auto& c : cases) {
        set_or_unset(c.value);
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(env_u32_or(kVar, 9), c.u32);
        EXPECT_EQ(env_usize_or(kVar, 9), c.u64);
    }
    env_unset(kVar);
}

TEST(SettingsEnv, FloatReader) {
    struct Case {
        std::string value;
        double expected;  // NaN means "a NaN"
    };
    const Case cases[] = {
        {"1.", 1.0}, {".5", 0.5}, {"1e3", 1000.0}, {"+2.5", 2.5}, {"INF", INFINITY}, {"-infinity", -INFINITY},
        {"2,5", -1.0}, {"0x10", -1.0}, {" 1", -1.0}, {"", -1.0}, {".", -1.0}, {"nAn", NAN},
    };
    for (const auto& c : cases) {
        set_or_unset(c.value);
        SCOPED_TRACE(c.value);
        const double got = env_f64_or(kVar, -1.0);
        // NaN compares unequal even to itself, so EXPECT_EQ would fail on the "nAn" row.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
    env_unset(kVar);
}

TEST(SettingsEnv, StringAndOffSwitch) {
    struct Case {
        std::optional<std::string> value;
        std::string fallback;
        std::string text;
        bool off;
    };
    // The switch is judged on the trimmed, case-sensitive text after the fallback is applied: "
    // off " is off, "OFF" is not, and an unset variable with fallback "0" is off.
    const Case cases[] = {
        {"\u3000\u3000", "auto", "auto", false},
        {"  word\t", "auto", "word", false},
        {"off", "on", "off", true},
        {"OFF", "on", "OFF", false},
        {" off ", "on", "off", true},
        {"1", "on", "1", false},
        {"skip", "report", "skip", true},
        {"no", "report", "no", true},
        {"false", "report", "false", true},
        {"0", "report", "0", true},
        {std::nullopt, "0", "0", true},
        {"", "auto", "auto", false},
        {"\xff", "report", "report", false},
    };
    for (const auto& c : cases) {
        set_or_unset(c.value);
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(env_string_or(kVar, c.fallback), c.text);
        EXPECT_EQ(env_flag_off(kVar, c.fallback), c.off);
    }
    env_unset(kVar);
}
