#pragma once
// Build settings, compiled in as defaults; builders and the CLI take them as a value so tests can
// exercise a gateway-only and an open build in one binary.
#include <chrono>
#include <optional>
#include <string>

namespace velmora::core {

struct BuildConfig {
    std::string gateway_endpoint;
    bool gateway_only_release = true;
    // Engine gateway requests honour VELMORA_PROXY_URL only in development builds.
    bool dev_build = true;
    // The platform name the desktop sends to the gateway (the compile target by default).
    std::string platform = "linux";
};

BuildConfig default_build_config();

// A wait that tests shorten: in a development build the variable `name`, whole milliseconds up to
// 60 000; nothing in a packaged build or for any other value.
std::optional<std::chrono::milliseconds> dev_build_test_wait(const std::string& name);

}  // namespace velmora::core
