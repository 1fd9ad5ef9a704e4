#pragma once
// Wall-clock readings, with a clock that tests can replace.
#include <chrono>
#include <functional>
#include <string>

namespace velmora::core {

using ClockFn = std::function<std::chrono::system_clock::time_point()>;

// Replace the clock (tests); an empty function restores the system clock.
void set_clock(ClockFn clock);
std::chrono::system_clock::time_point now();

// Fractional Unix seconds; 0.0 before the epoch.
double now_unix_seconds();
// Local time in RFC 3339 with a numeric offset (never Z), 0/3/6/9 fraction digits.
std::string now_rfc3339_local();
std::string rfc3339_local(std::chrono::system_clock::time_point t);
// UTC in the same shape, offset "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace velmora::core
