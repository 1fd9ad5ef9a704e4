/*
 * Fetches the user's credit transactions from the gateway and turns them into a result that can be
 * written out as JSON. credit_transactions loads the stored session, sends one GET and sorts what
 * comes back into one of four states. A success status leads on to read_ledger_reply, which passes
 * each entry through read_ledger_row and gives up on the whole reply if one entry is unusable.
 * Rows are therefore filled in only together with the Success state; the other outcomes carry an
 * empty list.
 */
#include "velmora/desktop/credits/ledger.hpp"

#include <algorithm>

#include "velmora/desktop/auth/session_store.hpp"

namespace velmora::desktop {

namespace {

// Keeps the key in the output with a null value when the text is unset, so readers see the same
// set of keys on each row.
core::OrderedJson text_or_null(const std::optional<std::string>& v) {
    return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
}

// Required text.
bool read_text(const core::Json* v, std::string& out) {
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// A missing value or one json_int64 can't convert refuses the row; out is written only on success.
bool read_int(const core::Json* v, std::int64_t& out) {
    if (!v) return false;
    const auto n = json_int64(*v);
    if (!n) return false;
    out = *n;
    return true;
}

// Text or null; absent is null.
bool read_optional_text(const core::Json* v, std::optional<std::string>& out) {
    // Absent and null both succeed without touching out, which stays unset in the fresh row that
    // read_ledger_row passes in.
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// Text; absent is the empty text, null refuses.
bool read_created_at(const core::Json* v, std::string& out) {
    if (!v) return true;
    return read_text(v, out);
}

}  // namespace

std::string_view transactions_state_text(TransactionsState state) {
    switch (state) {
        case TransactionsState::Success: return "success";
        case TransactionsState::Offline: return "offline";
        case TransactionsState::Expired: return "expired";
        case TransactionsState::Failed: return "failed";
    }
    // Reached only for a value outside the four enumerators, which is then reported as a failure.
    return "failed";
}

core::OrderedJson CreditTransaction::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = id;
    j["delta"] = delta;
    j["balanceAfter"] = balance_after;
    j["reason"] = reason;
    j["referenceType"] = text_or_null(reference_type);
    j["referenceId"] = text_or_null(reference_id);
    j["createdAt"] = created_at;
    return j;
}

core::OrderedJson CreditTransactionsReply::to_json() const {
    core::OrderedJson rows = core::OrderedJson::array();
    for (const auto& t : transactions) rows.push_back(t.to_json());
    core::OrderedJson j = core::OrderedJson::object();
    j["state"] = std::string(transactions_state_text(state));
    j["transactions"] = std::move(rows);
    j["cleanupFailed"] = cleanup_failed;
    return j;
}

std::optional<CreditTransaction> read_ledger_row(const core::Json& row) {
    // One slot per field in a fixed order, so object rows and array rows go through the same
    // checks below. A slot left null means the field is absent.
    const core::Json* v[7] = {};
    if (row.is_object()) {
        const char* names[7] = {"id", "delta", "balance_after", "reason", "reference_type", "reference_id", "created_at"};
        for (int i = 0; i < 7; ++i) v[i] = json_member(row, names[i]);
    } else if (row.is_array() && row.size() >= 4 && row.size() <= 7) {
        // Array rows are read by position and may leave out the last three fields. With 5 items,
        // v[0] to v[4] are set while v[5] and v[6] stay null, which the readers for reference_id
        // and created_at accept as absent.
        for (std::size_t i = 0; i < row.size(); ++i) v[i] = &row[i];
    } else {
        return std::nullopt;
    }
    CreditTransaction t;
    if (!read_text(v[0], t.id) || !read_int(v[1], t.delta) || !read_int(v[2], t.balance_after) ||
        !read_text(v[3], t.reason) || !read_optional_text(v[4], t.reference_type) ||
        !read_optional_text(v[5], t.reference_id) || !read_created_at(v[6], t.created_at))
        return std::nullopt;
    return t;
}

std::optional<std::vector<CreditTransaction>> read_ledger_reply(std::string_view body) {
    const auto doc = core::parse_json(body);
    if (!doc) return std::nullopt;
    const core::Json* ledger = json_member(*doc, "ledger");
    // An empty ledger array passes and gives an empty list, which the caller reports as Success; a
    // missing or non-array ledger is a failure.
    if (!ledger || !ledger->is_array()) return std::nullopt;
    std::vector<CreditTransaction> rows;
    rows.reserve(ledger->size());
    for (const auto& row : *ledger) {
        auto t = read_ledger_row(row);
        // One bad row refuses the whole reply, so a caller can't mistake a partial list for the
        // full history.
        if (!t) return std::nullopt;
        rows.push_back(std::move(*t));
    }
    return rows;
}

// Keeps the requested count within 1 to 200: 0 becomes 1, 50 stays 50 and 500 becomes 200.
unsigned ledger_rows_asked(std::uint16_t limit) { return std::clamp<unsigned>(limit, 1, 200); }

CreditTransactionsReply credit_transactions(const GatewaySettings& settings, std::uint16_t limit) {
    CreditTransactionsReply out;
    const auto session = load_gateway_session(settings.build);
    if (!session) {
        out.state = TransactionsState::Expired;
        return out;
    }
    auto built = gateway_client(settings, kStatusTimeoutS);
    const llm::HttpClient client = built ? std::move(*built) : default_gateway_client();
    const std::string path = "/api/user/ledger?limit=" + std::to_string(ledger_rows_asked(limit));
    const auto reply = gateway_get(client, gateway_url(session->base_url, path), gateway_headers(session->token));

    // A reply whose body broke off still carries a status. Taking it from the error lets a 401
    // with an unreadable body expire the session instead of passing for being offline.
    std::uint16_t status = 0;
    if (reply) {
        status = reply->status;
    } else if (reply.error().is_broken_body()) {
        status = reply.error().status;
    } else {
        out.state = TransactionsState::Offline;
        return out;
    }
    if (status == 401 || status == 403) {
        out.state = TransactionsState::Expired;
        // Expires the session using the token that was just refused; the result is passed on to
        // the caller as cleanup_failed.
        out.cleanup_failed = expire_session(session->token);
        return out;
    }
    // Set ahead of the checks so that both early returns below report Failed. A missing reply at
    // this point is a broken body, which fails even when its status was a success.
    out.state = TransactionsState::Failed;
    if (!reply || !is_success(status)) return out;
    auto rows = read_ledger_reply(reply->body);
    if (!rows) return out;
    out.state = TransactionsState::Success;
    out.transactions = std::move(*rows);
    return out;
}

}  // namespace velmora::desktop
