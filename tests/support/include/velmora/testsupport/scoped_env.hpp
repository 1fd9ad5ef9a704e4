#pragma once
// Sets or clears environment variables for one test and puts the old values back afterwards.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testsupport {

class ScopedEnv {
public:
    ScopedEnv() = default;
    // One variable: set to `value`, or cleared when there is none.
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    ScopedEnv& set(const std::string& name, const std::string& value);
    ScopedEnv& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velmora::testsupport
