/*
 * Gives the program a replaceable source of time and turns readings into Unix seconds or RFC 3339
 * text. Current readings go through now(), which asks the installed clock if there is one and the
 * system clock otherwise. The formatters take a time point from the caller and share one routine
 * for local time and UTC.
 */
#include "velmora/core/clock.hpp"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace velmora::core {
namespace {
std::mutex g_clock_mutex;
ClockFn g_clock;
}  // namespace

void set_clock(ClockFn clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}

// The installed clock runs while the mutex is held, so it must not call now() or set_clock()
// itself.
std::chrono::system_clock::time_point now() {
    std::lock_guard lock(g_clock_mutex);
    return g_clock ? g_clock() : std::chrono::system_clock::now();
}

double now_unix_seconds() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
    if (ns < 0) return 0.0;
    // Whole seconds and the fraction apart, so the sum is the nearest double to the reading.
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

namespace {

std::string rfc3339(std::chrono::system_clock::time_point t, bool utc) {
    const auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns_total / 1'000'000'000;
    long long nanos = ns_total % 1'000'000'000;
    // Division truncates toward zero, so a time before 1970 can leave a negative remainder: -0.25
    // s gives 0 and -250000000, which become -1 and 750000000.
    if (nanos < 0) nanos += 1'000'000'000, secs -= 1;
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (utc) gmtime_r(&tt, &tm);
    else localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        // The shortest of 3, 6 or 9 digits that loses nothing: 500000000 prints ".500", 1500
        // prints ".000001500".
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    // The sign is split off before dividing: -12600 s prints "-03:30".
    const long off = utc ? 0 : tm.tm_gmtoff;
    const long aoff = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', aoff / 3600, (aoff % 3600) / 60);
    return out;
}

}  // namespace

std::string rfc3339_local(std::chrono::system_clock::time_point t) { return rfc3339(t, false); }

std::string rfc3339_utc(std::chrono::system_clock::time_point t) { return rfc3339(t, true); }

std::string now_rfc3339_local() { return rfc3339_local(now()); }

}  // namespace velmora::core
