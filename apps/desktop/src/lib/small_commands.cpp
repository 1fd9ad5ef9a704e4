/*
 * Implements the commands that open a folder or the download page, and gives the update commands
 * fixed answers. builtin_command_bodies binds them into a fresh CommandBodies and leaves the other
 * commands at their placeholder for later binds.
 */
#include "velmora/desktop/lib/small_commands.hpp"

#include <system_error>

namespace velmora::desktop {

namespace fs = std::filesystem;

CommandResult open_result_folder(DesktopApp& app, const std::string& path) {
    std::error_code ec;
    // With an error code, is_directory answers false instead of throwing, so a path that cannot be
    // examined gets the same message as a missing one.
    if (path.empty() || !fs::is_directory(path, ec)) return std::unexpected(std::string("结果文件夹不存在"));
    switch (app.open_folder(fs::path(path))) {
        case FolderOpening::opened: return core::OrderedJson(nullptr);
        case FolderOpening::no_opener: return std::unexpected(std::string(kNoFolderOpener));
        case FolderOpening::failed: break;
    }
    return std::unexpected(std::string("无法打开结果文件夹"));
}

std::string download_page_failure(const std::string& url) {
    std::string_view shown = url;
    if (shown.starts_with("https://")) shown.remove_prefix(8);
    if (shown.ends_with('/')) shown.remove_suffix(1);
    return "无法打开浏览器，请手动访问 " + std::string(shown);
}

CommandResult open_download_page(DesktopApp& app, const std::string& url) {
    if (!app.open_web_page(url)) return std::unexpected(download_page_failure(url));
    return core::OrderedJson(nullptr);
}

CommandBodies builtin_command_bodies(const DesktopSettings& settings) {
    CommandBodies b;
    // a.path can be dereferenced because the command's row requires path, so convert_args has
    // filled it before the body runs.
    b.bind(Command::open_result_folder,
           [](DesktopApp& app, const CommandArgs& a) { return open_result_folder(app, *a.path); });
    b.bind(Command::open_download_page, [url = settings.download_page_url](DesktopApp& app, const CommandArgs&) {
        return open_download_page(app, url);
    });
    b.bind(Command::app_update_readiness,
           [](DesktopApp&, const CommandArgs&) -> CommandResult { return core::OrderedJson("not-supported"); });
    b.bind(Command::start_app_update, [](DesktopApp&, const CommandArgs&) -> CommandResult {
        return std::unexpected(std::string("not-supported"));
    });
    b.bind(Command::install_app_update,
           [](DesktopApp&, const CommandArgs&) -> CommandResult { return std::unexpected(std::string("failed")); });
    b.bind(Command::cancel_app_update,
           [](DesktopApp&, const CommandArgs&) -> CommandResult { return core::OrderedJson(nullptr); });
    return b;
}

}  // namespace velmora::desktop
