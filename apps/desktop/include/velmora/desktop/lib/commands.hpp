#pragma once
// The 22 page commands: their names, page arguments and how they run; the one seam through which
// each command is bound to its body.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/desktop/jobs/start_request.hpp"

namespace velmora::desktop {

enum class Command : std::uint8_t {
    session_status, login, register_account, logout, request_password_reset, resend_activation,
    credit_transactions, estimate_credits, create_topup_order, query_topup_status, check_for_update,
    start_processing, cancel_processing, list_user_tasks, get_user_task, get_task_script_view,
    open_result_folder, open_download_page, app_update_readiness, start_app_update,
    install_app_update, cancel_app_update,
};
inline constexpr std::size_t kCommandCount = 22;

enum class ArgKind : std::uint8_t { text, limit, request };
struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

// inline: answered on the calling (window) thread; worker: on the worker pool, because the body
// waits on the network, a join or the disk.
enum class RunOn : std::uint8_t { inline_call, worker };

struct CommandRow {
    Command id;
    std::string_view name;
    std::span<const ArgSpec> args;
    RunOn run_on;
};

std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);  // exact, case-sensitive

// The page arguments of one call after conversion; only the row's own keys are set.
struct CommandArgs {
    std::optional<std::string> email, password, invite_code, video_path, product_id, order_id, task_id, path;
    std::optional<std::uint16_t> limit;
    std::optional<StartRequest> request;
};

// "invalid args `{key}` for command `{name}`: {reason}" on the first key that fails.
std::expected<CommandArgs, std::string> convert_args(const CommandRow& row, const core::Json& args);

// What the system opener made of a folder: no_opener when no program is registered for folders.
enum class FolderOpening : std::uint8_t { opened, no_opener, failed };

// What the bodies may ask of the application: the system opener and the page's event channel.
// The shell implements it; every member may be called from any thread.
class DesktopApp {
public:
    virtual ~DesktopApp() = default;
    virtual FolderOpening open_folder(const std::filesystem::path& folder) = 0;
    virtual bool open_web_page(const std::string& url) = 0;
    // Delivered to the page's listeners of `event`; dropped silently when none listens.
    virtual void emit_event(std::string_view event, const core::OrderedJson& payload) = 0;
};

using CommandResult = std::expected<core::OrderedJson, std::string>;  // null for "no result"
using CommandBody = std::function<CommandResult(DesktopApp&, const CommandArgs&)>;

// One body per row. A fresh table answers every row with "{command} is not available yet";
// a body is plugged in with one `bind` call.
class CommandBodies {
public:
    CommandBodies();
    void bind(Command id, CommandBody body);
    const CommandBody& body(Command id) const { return bodies_[static_cast<std::size_t>(id)]; }

private:
    std::array<CommandBody, kCommandCount> bodies_;
};

CommandBody not_available_yet(std::string_view name);

}  // namespace velmora::desktop
