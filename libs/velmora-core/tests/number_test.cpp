/*
 * Checks how text becomes numbers and how numbers are rounded and printed. The strict parsers must
 * use the whole text or return nothing, and env_f64_or builds on the same forms by giving its
 * default whenever the variable is unset or does not parse. The last test sets two rounding rules
 * side by side, since they differ on exact ties.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velmora/core/env.hpp"
#include "velmora/core/number.hpp"

using namespace velmora::core;

TEST(Number, StrictFloatParse) {
    struct Case {
        const char* in;
        std::optional<double> out;
    };
    const Case cases[] = {
        {"600", 600},     {"+2.5", 2.5},   {"1e3", 1000},   {"-1.5E-2", -0.015}, {"1.", 1},
        {".5", 0.5},      {" 600", {}},    {"600 ", {}},    {"0x10", {}},        {"", {}},
        {"+", {}},        {".", {}},       {"1e", {}},      {"abc", {}},         {"1_000", {}},
        {"nan(1)", {}},   {"++1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_f64_strict(c.in), c.out) << c.in;
    // These stand outside the table because NaN never compares equal, not even to itself. A number
    // too large for a double, such as 1e999, becomes infinity and is not refused.
    EXPECT_TRUE(std::isinf(*parse_f64_strict("inf")));
    EXPECT_TRUE(std::isinf(*parse_f64_strict("-Infinity")));
    EXPECT_TRUE(std::isnan(*parse_f64_strict("NaN")));
    EXPECT_TRUE(std::isinf(*parse_f64_strict("1e999")));
}

TEST(Number, StrictIntegerParse) {
    struct Case {
        const char* in;
        std::optional<long long> i64;
        std::optional<unsigned long long> u64;
    };
    // The last two rows sit at the range limits: 9223372036854775808 is one more than a signed
    // 64-bit value can hold, while 18446744073709551615 is the largest unsigned one. A negative
    // number is refused as unsigned and does not wrap round.
    const Case cases[] = {
        {"42", 42, 42}, {"+42", 42, 42}, {"-7", -7, {}}, {"0", 0, 0},
        {"+-5", {}, {}}, {"-+5", {}, {}}, {"++1", {}, {}}, {"", {}, {}}, {"+", {}, {}}, {"-", {}, {}},
        {" 1", {}, {}}, {"1 ", {}, {}}, {"1.0", {}, {}}, {"0x10", {}, {}},
        {"18446744073709551615", {}, 18446744073709551615ull}, {"9223372036854775808", {}, 9223372036854775808ull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_i64_strict(c.in), c.i64) << c.in;
        EXPECT_EQ(parse_u64_strict(c.in), c.u64) << c.in;
    }
}

TEST(Number, EnvF64Or) {
    struct Case {
        const char* value;
        double expected;
    };
    const Case cases[] = {{" 600", 7}, {"600", 600}, {"+2.5", 2.5}, {"1e3", 1000}, {"0x10", 7}, {"", 7}};
    for (const auto& c : cases) {
        ASSERT_TRUE(env_set("VELMORA_TEST_F64", c.value));
        EXPECT_EQ(env_f64_or("VELMORA_TEST_F64", 7), c.expected) << c.value;
    }
    // Infinity and NaN count as parsed values, so the default of 7 is not used for them.
    ASSERT_TRUE(env_set("VELMORA_TEST_F64", "inf"));
    EXPECT_TRUE(std::isinf(env_f64_or("VELMORA_TEST_F64", 7)));
    ASSERT_TRUE(env_set("VELMORA_TEST_F64", "nan"));
    EXPECT_TRUE(std::isnan(env_f64_or("VELMORA_TEST_F64", 7)));
    ASSERT_TRUE(env_set("VELMORA_TEST_F64", "\xff"));
    EXPECT_EQ(env_f64_or("VELMORA_TEST_F64", 7), 7);
    env_unset("VELMORA_TEST_F64");
    EXPECT_EQ(env_f64_or("VELMORA_TEST_F64", 7), 7);
}

TEST(Number, RoundingRules) {
    EXPECT_EQ(round_half_away(2.5, 0), 3);
    EXPECT_EQ(round_half_away(-2.5, 0), -3);
    // 0.125 is exact in binary and so a true tie: this rule moves away from zero to 0.13, while
    // format_fixed below picks the even digit and gives 0.12.
    EXPECT_EQ(round_half_away(0.125, 2), 0.13);
    EXPECT_EQ(round_half_away(1.23456789, 6), 1.234568);
    // Fixed notation rounds the exact binary value, ties to even.
    EXPECT_EQ(format_fixed(0.125, 2), "0.12");
    EXPECT_EQ(format_fixed(0.375, 2), "0.38");
    EXPECT_EQ(format_fixed(2.5, 0), "2");
    EXPECT_EQ(format_fixed(1.005, 2), "1.00");  // 1.005 is just below 1.005 in binary
    // Non-finite values print as the `{:.N}` texts do elsewhere in the system.
    EXPECT_EQ(format_fixed(std::nan(""), 2), "NaN");
    EXPECT_EQ(format_fixed(-std::nan(""), 1), "NaN");
    EXPECT_EQ(format_fixed(std::numeric_limits<double>::infinity(), 2), "inf");
    EXPECT_EQ(format_fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
    // The sign survives even when all the printed digits are zero.
    EXPECT_EQ(format_fixed(-0.001, 2), "-0.00");
}
