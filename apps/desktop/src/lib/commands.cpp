/*
 * Defines the application commands the page can call: kTable gives each one its name, its
 * arguments and where it runs. A call is looked up with find_command, then convert_args checks the
 * JSON against the row and fills a CommandArgs. CommandBodies holds one callable per command, at
 * first a placeholder that rejects, until bind replaces it. Table and bodies are joined by the
 * Command value, not by row position.
 */
#include "velmora/desktop/lib/commands.hpp"

#include <fmt/format.h>

namespace velmora::desktop {

namespace {

using core::Json;

constexpr ArgSpec kLogin[] = {{"email", ArgKind::text}, {"password", ArgKind::text}};
constexpr ArgSpec kRegister[] = {{"email", ArgKind::text}, {"password", ArgKind::text}, {"inviteCode", ArgKind::text}};
constexpr ArgSpec kEmail[] = {{"email", ArgKind::text}};
constexpr ArgSpec kLimit[] = {{"limit", ArgKind::limit}};
constexpr ArgSpec kVideoPath[] = {{"videoPath", ArgKind::text}};
constexpr ArgSpec kProductId[] = {{"productId", ArgKind::text}};
constexpr ArgSpec kOrderId[] = {{"orderId", ArgKind::text}};
constexpr ArgSpec kRequest[] = {{"request", ArgKind::request}};
constexpr ArgSpec kTaskId[] = {{"taskId", ArgKind::text}};
constexpr ArgSpec kPath[] = {{"path", ArgKind::text}};

constexpr auto W = RunOn::worker;
constexpr auto I = RunOn::inline_call;
// Each argument listed in a row is required; there is no optional kind, so register without
// inviteCode is rejected. Inline rows run on the thread that calls Dispatcher::invoke and hold it
// up until they return, so long work belongs on a worker.
const CommandRow kTable[kCommandCount] = {
    {Command::session_status, "session_status", {}, W},
    {Command::login, "login", kLogin, W},
    {Command::register_account, "register", kRegister, W},
    {Command::logout, "logout", {}, W},
    {Command::request_password_reset, "request_password_reset", kEmail, W},
    {Command::resend_activation, "resend_activation", {}, W},
    {Command::credit_transactions, "credit_transactions", kLimit, W},
    {Command::estimate_credits, "estimate_credits", kVideoPath, W},
    {Command::create_topup_order, "create_topup_order", kProductId, W},
    {Command::query_topup_status, "query_topup_status", kOrderId, W},
    {Command::check_for_update, "check_for_update", {}, W},
    {Command::start_processing, "start_processing", kRequest, W},
    {Command::cancel_processing, "cancel_processing", {}, W},
    {Command::list_user_tasks, "list_user_tasks", {}, W},
    {Command::get_user_task, "get_user_task", kTaskId, W},
    {Command::get_task_script_view, "get_task_script_view", kTaskId, W},
    {Command::open_result_folder, "open_result_folder", kPath, I},
    {Command::open_download_page, "open_download_page", {}, I},
    {Command::app_update_readiness, "app_update_readiness", {}, I},
    {Command::start_app_update, "start_app_update", {}, I},
    {Command::install_app_update, "install_app_update", {}, I},
    {Command::cancel_app_update, "cancel_app_update", {}, I},
};

// The reason texts follow the wording page code already expects from such rejections.
std::string describe(const Json& v) {
    if (v.is_number_float()) return fmt::format("floating point `{}`", core::format_json_float(v.get<double>()));
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
    if (v.is_string()) return fmt::format("string {}", v.dump());
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.dump());
    if (v.is_null()) return "null";
    return v.is_array() ? "sequence" : "map";
}

std::expected<void, std::string> convert_one(const ArgSpec& spec, const Json& v, CommandArgs& out) {
    switch (spec.kind) {
        case ArgKind::text: {
            if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(v)));
            std::string s = v.get<std::string>();
            // The key picks the field, and a text key not named here lands in path. A new text
            // argument therefore needs its own branch, or its value would be stored as the path.
            if (spec.key == "email") out.email = std::move(s);
            else if (spec.key == "password") out.password = std::move(s);
            else if (spec.key == "inviteCode") out.invite_code = std::move(s);
            else if (spec.key == "videoPath") out.video_path = std::move(s);
            else if (spec.key == "productId") out.product_id = std::move(s);
            else if (spec.key == "orderId") out.order_id = std::move(s);
            else if (spec.key == "taskId") out.task_id = std::move(s);
            else out.path = std::move(s);
            return {};
        }
        case ArgKind::limit: {
            // Parsed non-negative integers are kept as unsigned, so they are compared as uint64;
            // read as signed, a value above the int64 maximum would change. 65535 passes, 65536
            // and -1 do not.
            bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 65535
                                                   : v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
                                                         v.get<std::int64_t>() <= 65535;
            if (in_range) {
                out.limit = static_cast<std::uint16_t>(v.get<std::int64_t>());
                return {};
            }
            // Whole numbers out of range are an invalid value, other JSON an invalid type: 70000
            // gives "invalid value: integer `70000`, expected u16", while 1.0 and "5" are rejected
            // for their type.
            if (v.is_number_integer())
                return std::unexpected(fmt::format("invalid value: {}, expected u16", describe(v)));
            return std::unexpected(fmt::format("invalid type: {}, expected u16", describe(v)));
        }
        case ArgKind::request: {
            auto r = read_start_request(v);
            if (!r) return std::unexpected(r.error());
            out.request = std::move(*r);
            return {};
        }
    }
    return {};
}

}  // namespace

std::span<const CommandRow> command_table() { return kTable; }

// Names match exactly, letter case included. The pointer leads into the static table, so a worker
// closure can keep it after the call.
const CommandRow* find_command(std::string_view name) {
    for (const CommandRow& row : kTable)
        if (row.name == name) return &row;
    return nullptr;
}

std::expected<CommandArgs, std::string> convert_args(const CommandRow& row, const Json& args) {
    CommandArgs out;
    // Stops at the first argument that fails, in row order, and ignores keys the row does not
    // list. If args is not an object, every listed key counts as missing, while a command without
    // arguments still converts. login with {} gives "invalid args `email` for command `login`:
    // command login missing required key email".
    for (const ArgSpec& spec : row.args) {
        const Json* value = nullptr;
        if (args.is_object()) {
            auto it = args.find(std::string(spec.key));
            if (it != args.end()) value = &*it;
        }
        std::string reason;
        if (!value) {
            reason = fmt::format("command {} missing required key {}", row.name, spec.key);
        } else if (auto r = convert_one(spec, *value, out); !r) {
            reason = r.error();
        } else {
            continue;
        }
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, row.name, reason));
    }
    return out;
}

CommandBody not_available_yet(std::string_view name) {
    // The text is built now and owned by the closure, so name need not outlive this call.
    return [text = fmt::format("{} is not available yet", name)](DesktopApp&, const CommandArgs&) -> CommandResult {
        return std::unexpected(text);
    };
}

CommandBodies::CommandBodies() {
    // Gives each listed command a callable that rejects, so running an unbound one answers with a
    // text instead of calling an empty function.
    for (const CommandRow& row : kTable) bodies_[static_cast<std::size_t>(row.id)] = not_available_yet(row.name);
}

void CommandBodies::bind(Command id, CommandBody body) { bodies_[static_cast<std::size_t>(id)] = std::move(body); }

}  // namespace velmora::desktop
