/*
 * Reads and changes the process environment under one mutex, because setenv may replace the
 * storage that getenv points into. The readers build on each other, from a raw copy through a
 * UTF-8 check to a blank check, and hand out copies that stay valid after the lock is released.
 */
#include "velmora/core/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::core {
namespace {
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::optional<std::string> env_raw(const std::string& name) {
    std::lock_guard lock(env_mutex());
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_text(const std::string& name) {
    auto v = env_raw(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<std::string> env_nonblank(const std::string& name) {
    auto v = env_text(name);
    if (!v || is_blank(*v)) return std::nullopt;
    return v;
}

bool env_set(const std::string& name, const std::string& value) {
    // A NUL would cut the text short at c_str(), and setenv itself refuses an empty name or one
    // with "=".
    if (name.empty() || name.find('\0') != std::string::npos || name.find('=') != std::string::npos ||
        value.find('\0') != std::string::npos)
        return false;
    std::lock_guard lock(env_mutex());
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void env_unset(const std::string& name) {
    std::lock_guard lock(env_mutex());
    ::unsetenv(name.c_str());
}

double env_f64_or(const std::string& name, double fallback) {
    const auto v = env_text(name);
    if (!v) return fallback;
    return parse_f64_strict(*v).value_or(fallback);
}

std::vector<std::string> env_snapshot() {
    std::lock_guard lock(env_mutex());
    std::vector<std::string> out;
    // Entries are copied whole as "NAME=value"; environ itself can be null, for example after
    // clearenv.
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace velmora::core
