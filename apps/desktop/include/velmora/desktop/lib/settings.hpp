#pragma once
// The desktop's build settings (compiled-in defaults, placeholders under `.invalid`).
#include <string>

namespace velmora::desktop {

struct DesktopSettings {
    std::string app_identifier;        // reverse-domain, last label "desktop"
    std::string download_page_url;     // https, path ending "/download/"
    std::string payment_image_domain;  // allowed as "https://*.<domain>" for images
    std::string support_address;
    std::string page_policy;           // the content security policy before script digests
    bool dev_build = true;             // WebDriver may attach only in development builds
};

DesktopSettings default_desktop_settings();

inline constexpr const char* kProductName = "Velmora";
inline constexpr const char* kVersion = "0.4.26";
inline constexpr const char* kVersionText = "Velmora 0.4.26";

}  // namespace velmora::desktop
