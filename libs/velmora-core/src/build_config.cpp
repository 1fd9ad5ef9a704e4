#include "velmora/core/build_config.hpp"

namespace velmora::core {

BuildConfig default_build_config() {
    return BuildConfig{VELMORA_GATEWAY_ENDPOINT_VALUE, VELMORA_GATEWAY_ONLY_RELEASE_VALUE != 0,
                       VELMORA_DEV_BUILD_VALUE != 0, VELMORA_CLIENT_PLATFORM_VALUE};
}

}  // namespace velmora::core
