/*
 * Checks the replaceable clock with its time formatting, and the environment helpers. Both tests
 * change process-wide state, namely the clock, TZ and one variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "velmora/core/clock.hpp"
#include "velmora/core/env.hpp"

using namespace velmora::core;

TEST(Clock, InjectableAndFormats) {
    using namespace std::chrono;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    struct Case {
        system_clock::time_point t;
        const char* expected;
    };
    // This instant is 22:13:20 UTC on 14 November, so the +08:00 zone moves it to the next day.
    // The cases expect 0, 3, 6 or 9 fraction digits, as few as the value needs.
    const auto base = system_clock::time_point(seconds(1700000000));
    const Case cases[] = {
        {base, "2023-11-15T06:13:20+08:00"},
        {base + milliseconds(250), "2023-11-15T06:13:20.250+08:00"},
        {base + microseconds(250001), "2023-11-15T06:13:20.250001+08:00"},
        {base + nanoseconds(1), "2023-11-15T06:13:20.000000001+08:00"},
    };
    for (const auto& c : cases) {
        set_clock([t = c.t] { return t; });
        EXPECT_EQ(now_rfc3339_local(), c.expected);
    }
    // A time before the epoch is expected to read as 0, not as a negative number.
    set_clock([] { return system_clock::time_point(seconds(-5)); });
    EXPECT_EQ(now_unix_seconds(), 0.0);
    set_clock([base] { return base + milliseconds(500); });
    EXPECT_DOUBLE_EQ(now_unix_seconds(), 1700000000.5);
    set_clock({});
    EXPECT_GT(now_unix_seconds(), 1700000000.0);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_TRUE(now_rfc3339_local().ends_with("+00:00"));
}

TEST(Env, TextRawAndRefusals) {
    ASSERT_TRUE(env_set("VELMORA_T_A", "  "));
    EXPECT_EQ(env_text("VELMORA_T_A"), "  ");
    EXPECT_FALSE(env_nonblank("VELMORA_T_A"));
    ASSERT_TRUE(env_set("VELMORA_T_A", "\xff"));
    EXPECT_FALSE(env_text("VELMORA_T_A"));
    EXPECT_EQ(env_raw("VELMORA_T_A"), "\xff");
    EXPECT_FALSE(env_set("BAD=NAME", "x"));
    // The explicit length keeps the NUL inside the string; built from the literal alone, it would
    // end after "a".
    EXPECT_FALSE(env_set("VELMORA_T_A", std::string("a\0b", 3)));
    env_unset("VELMORA_T_A");
    EXPECT_FALSE(env_raw("VELMORA_T_A"));
}
