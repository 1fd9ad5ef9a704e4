/*
 * Copies build-time macros into a DesktopSettings value, so identity, addresses and page policy
 * are fixed at compile time; an undefined VELMORA_DESKTOP_DEV_BUILD counts as 0 and gives
 * dev_build false.
 */
#include "velmora/desktop/lib/settings.hpp"

#include "desktop_settings.h"

namespace velmora::desktop {

DesktopSettings default_desktop_settings() {
    DesktopSettings s;
    s.app_identifier = VELMORA_APP_IDENTIFIER;
    s.download_page_url = VELMORA_DOWNLOAD_PAGE_URL;
    s.payment_image_domain = VELMORA_PAYMENT_IMAGE_DOMAIN;
    s.support_address = VELMORA_SUPPORT_ADDRESS;
    s.page_policy = VELMORA_PAGE_POLICY;
#if VELMORA_DESKTOP_DEV_BUILD
    s.dev_build = true;
#else
    s.dev_build = false;
#endif
    return s;
}

}  // namespace velmora::desktop
