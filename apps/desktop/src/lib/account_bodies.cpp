/*
 * Connects the page's account, credit, top-up and update commands to the functions that do the
 * work. Each handler turns the command's optional arguments into plain values, makes one call and
 * returns its record as JSON or its error text.
 */
#include "velmora/desktop/lib/account_bodies.hpp"

#include <utility>

#include "velmora/desktop/auth/activation.hpp"
#include "velmora/desktop/auth/session_status.hpp"
#include "velmora/desktop/auth/sign_in.hpp"
#include "velmora/desktop/billing/estimate.hpp"
#include "velmora/desktop/credits/ledger.hpp"
#include "velmora/desktop/topup/orders.hpp"
#include "velmora/desktop/updates/update_check.hpp"

namespace velmora::desktop {
namespace {

// A reply record to the page's JSON, an error text unchanged.
template <typename T>
CommandResult page_reply(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return r->to_json();
}

// Returns a reference to the argument's own string or to the static empty one, so the argument
// must outlive its use. An absent argument and an empty one look the same to the called function.
const std::string& text(const std::optional<std::string>& v) {
    static const std::string empty;
    return v ? *v : empty;
}

}  // namespace

// The handlers capture `settings` by copy, since they run after this function has returned and the
// caller's object may be gone; later changes to that object don't reach them.
void bind_account_bodies(CommandBodies& bodies, const GatewaySettings& settings) {
    bodies.bind(Command::session_status,
                [settings](DesktopApp&, const CommandArgs&) -> CommandResult { return session_status(settings).to_json(); });
    bodies.bind(Command::login, [settings](DesktopApp&, const CommandArgs& a) {
        return page_reply(login(settings, text(a.email), text(a.password)));
    });
    bodies.bind(Command::register_account, [settings](DesktopApp&, const CommandArgs& a) {
        return page_reply(register_account(settings, text(a.email), text(a.password), text(a.invite_code)));
    });
    bodies.bind(Command::logout, [](DesktopApp&, const CommandArgs&) { return page_reply(logout()); });
    bodies.bind(Command::request_password_reset, [settings](DesktopApp&, const CommandArgs& a) -> CommandResult {
        auto r = request_password_reset(settings, text(a.email));
        if (!r) return std::unexpected(std::move(r.error()));
        // There is no record to return, so success is a JSON null.
        return core::OrderedJson(nullptr);
    });
    bodies.bind(Command::resend_activation,
                [settings](DesktopApp&, const CommandArgs&) { return page_reply(resend_activation(settings)); });
    bodies.bind(Command::credit_transactions, [settings](DesktopApp&, const CommandArgs& a) -> CommandResult {
        // Without a limit from the page, 20 is passed.
        return credit_transactions(settings, a.limit.value_or(20)).to_json();
    });
    bodies.bind(Command::estimate_credits, [settings](DesktopApp&, const CommandArgs& a) {
        return page_reply(estimate_credits(settings, text(a.video_path)));
    });
    bodies.bind(Command::create_topup_order, [settings](DesktopApp&, const CommandArgs& a) {
        return page_reply(create_topup_order(settings, text(a.product_id)));
    });
    bodies.bind(Command::query_topup_status, [settings](DesktopApp&, const CommandArgs& a) {
        return page_reply(query_topup_status(settings, text(a.order_id)));
    });
    bodies.bind(Command::check_for_update, [settings](DesktopApp&, const CommandArgs&) -> CommandResult {
        auto info = check_for_update(settings);
        // No result is answered with null and not with an error.
        if (!info) return core::OrderedJson(nullptr);
        return info->to_json();
    });
}

}  // namespace velmora::desktop
