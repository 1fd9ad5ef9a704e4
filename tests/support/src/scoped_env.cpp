/*
 * Changes environment variables for the life of an object; its destructor puts the earlier values
 * back and unsets names that had none.
 */
#include "velmora/testsupport/scoped_env.hpp"

#include <algorithm>
#include <ranges>

#include "velmora/core/env.hpp"

namespace velmora::testsupport {

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value) set(name, *value);
    else unset(name);
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_ | std::views::reverse) {
        if (value) core::env_set(name, *value);
        else core::env_unset(name);
    }
}

void ScopedEnv::remember(const std::string& name) {
    // Only the first change to a name is recorded: if X was 1, setting 2 and then 3 still restores
    // 1.
    const bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
    if (!known) saved_.emplace_back(name, core::env_raw(name));
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
    // Must precede the write, or the new value would be saved.
    remember(name);
    core::env_set(name, value);
    return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
    remember(name);
    core::env_unset(name);
    return *this;
}

}  // namespace velmora::testsupport
