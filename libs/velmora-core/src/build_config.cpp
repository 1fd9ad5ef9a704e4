/*
 * Gathers the compile-time settings into one value and, in dev builds alone, lets an environment
 * variable supply a wait for tests.
 */
#include "velmora/core/build_config.hpp"

#include <charconv>

#include "velmora/core/env.hpp"

namespace velmora::core {

BuildConfig default_build_config() {
    return BuildConfig{VELMORA_GATEWAY_ENDPOINT_VALUE, VELMORA_GATEWAY_ONLY_RELEASE_VALUE != 0,
                       VELMORA_DEV_BUILD_VALUE != 0, VELMORA_CLIENT_PLATFORM_VALUE};
}

std::optional<std::chrono::milliseconds> dev_build_test_wait(const std::string& name) {
    if (!default_build_config().dev_build) return std::nullopt;
    const auto text = env_text(name);
    if (!text) return std::nullopt;
    unsigned ms = 0;
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, ms);
    // Digits must fill the whole value: "250" gives 250 ms, while an empty text, "+5", "250ms" and
    // "60001" give nothing.
    if (ec != std::errc() || at != end || ms > 60'000) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace velmora::core
