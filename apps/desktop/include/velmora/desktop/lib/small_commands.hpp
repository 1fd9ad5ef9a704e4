#pragma once
// The commands whose whole logic lives in the desktop shell: the result folder, the download
// page, and the four self-update answers of a build without self-update.
#include "velmora/desktop/lib/commands.hpp"
#include "velmora/desktop/lib/settings.hpp"

namespace velmora::desktop {

// The error of a folder that exists when nothing on this computer can open folders; the page
// then shows the folder's path instead.
inline constexpr std::string_view kNoFolderOpener = "NO_FOLDER_OPENER";
CommandResult open_result_folder(DesktopApp& app, const std::string& path);
CommandResult open_download_page(DesktopApp& app, const std::string& download_page_url);
// "无法打开浏览器，请手动访问 " and the address without "https://" and the final "/".
std::string download_page_failure(const std::string& download_page_url);

// The bodies built here and stand-ins for the rest; the shell plugs landed bodies in one line each.
CommandBodies builtin_command_bodies(const DesktopSettings& settings);

}  // namespace velmora::desktop
