/*
 * Asks the gateway's ledger how a run's credits ended up and words the answer as a message for the
 * user. fetch_run_ledger gathers the run's ids, loads the session, fetches the entries and hands
 * the parsed document to settlement_message, which looks for the entry belonging to the run.
 * Wherever a step fails or the data is incomplete, the result is the same "unconfirmed" outcome,
 * so no amount is shown unless the ledger stated it.
 */
#include "velmora/desktop/credits/settlement.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "velmora/core/unicode.hpp"
#include "velmora/desktop/auth/session_store.hpp"

namespace velmora::desktop {

namespace {

// A negative amount counts as unreadable, which leads the callers to the unconfirmed outcome
// instead of printing it.
std::optional<std::int64_t> non_negative(const core::Json* value) {
    if (!value) return std::nullopt;
    auto n = json_int64(*value);
    if (!n || *n < 0) return std::nullopt;
    return n;
}

bool matches(const core::Json& detail, const char* key, const std::vector<std::string>& candidates) {
    const core::Json* id = json_member(detail, key);
    if (!id || !id->is_string()) return false;
    return std::find(candidates.begin(), candidates.end(), id->get_ref<const std::string&>()) != candidates.end();
}

}  // namespace

SettlementOutcome settlement_unconfirmed() { return {std::string(kSettlementUnconfirmed), false}; }

// Unset and whitespace-only ids are dropped, so an entry with an empty id can't match by accident.
// The rest are trimmed because matches compares the text exactly.
std::vector<std::string> candidate_ids(const RunLedgerIds& ids) {
    std::vector<std::string> out;
    for (const auto* id : {&ids.hold_id, &ids.job_id, &ids.run_id}) {
        if (!*id) continue;
        const std::string_view trimmed = core::trim_unicode(**id);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

SettlementOutcome settlement_message(const core::Json& reply, const std::vector<std::string>& candidates) {
    const core::Json* entries = json_member(reply, "entries");
    if (!entries || !entries->is_array()) return settlement_unconfirmed();
    for (const auto& entry : *entries) {
        const core::Json* detail = json_member(entry, "detail");
        if (!detail || !detail->is_object()) continue;
        // Either key may match any of the candidates, so a job id found under hold_id counts too.
        // Entries that match neither are skipped, not treated as errors.
        if (!matches(*detail, "hold_id", candidates) && !matches(*detail, "local_run_id", candidates)) continue;
        // The first matching entry decides.
        const core::Json* status = json_member(*detail, "status");
        if (!status || !status->is_string()) return settlement_unconfirmed();
        const std::string& s = status->get_ref<const std::string&>();
        if (s == "held") {
            const auto frozen = non_negative(json_member(*detail, "frozen_credits"));
            if (!frozen) return settlement_unconfirmed();
            return {fmt::format("积分尚未结算：仍冻结 {} 积分，请稍后到积分页确认。", *frozen), false};
        }
        if (s == "settled" || s == "expired" || s == "cancelled") {
            const auto spent = non_negative(json_member(*detail, "spent_credits"));
            const auto refunded = non_negative(json_member(*detail, "refunded_credits"));
            // Both amounts are required: with just one of them the message would have to invent
            // the other.
            if (!spent || !refunded) return settlement_unconfirmed();
            // The flag marks a full refund: 0 spent with 30 refunded gives true, while 10 spent
            // with 20 refunded, or 0 and 0, gives false.
            return {fmt::format("积分已结算：已扣 {} 积分，已退 {} 积分。", *spent, *refunded),
                    *refunded > 0 && *spent == 0};
        }
        return settlement_unconfirmed();
    }
    return settlement_unconfirmed();
}

SettlementOutcome fetch_run_ledger(const GatewaySettings& settings, const RunLedgerIds& ids) {
    const auto candidates = candidate_ids(ids);
    // Without an id nothing could match, so the session and the network are left alone.
    if (candidates.empty()) return settlement_unconfirmed();
    const auto session = load_gateway_session(settings.build);
    if (!session) return settlement_unconfirmed();
    auto built = gateway_client(settings, kStatusTimeoutS);
    const llm::HttpClient client = built ? std::move(*built) : default_gateway_client();
    const auto reply = gateway_get(client, gateway_url(session->base_url, "/api/user/credits/ledger?limit=200"),
                                   gateway_headers(session->token));
    if (!reply || !is_success(reply->status)) return settlement_unconfirmed();
    const auto doc = core::parse_json(reply->body);
    if (!doc) return settlement_unconfirmed();
    return settlement_message(*doc, candidates);
}

}  // namespace velmora::desktop
