#pragma once
// The page's list of credit transactions: the account's latest ledger rows, checked and renamed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"

namespace velmora::desktop {

enum class TransactionsState { Success, Offline, Expired, Failed };
std::string_view transactions_state_text(TransactionsState state);

struct CreditTransaction {
    std::string id;
    std::int64_t delta = 0;
    std::int64_t balance_after = 0;
    std::string reason;
    std::optional<std::string> reference_type;
    std::optional<std::string> reference_id;
    std::string created_at;

    core::OrderedJson to_json() const;
};

struct CreditTransactionsReply {
    TransactionsState state = TransactionsState::Failed;
    std::vector<CreditTransaction> transactions;
    bool cleanup_failed = false;

    core::OrderedJson to_json() const;
};

// One gateway row, as an object or an array of 4 to 7 values in key order.
std::optional<CreditTransaction> read_ledger_row(const core::Json& row);
// The rows of a 2xx reply body; nothing when any row (or the shape) is refused.
std::optional<std::vector<CreditTransaction>> read_ledger_reply(std::string_view body);
// `limit` bounded to 1..200.
unsigned ledger_rows_asked(std::uint16_t limit);

// Command. Every outcome is a reply; a refused token clears the session it was sent with.
CreditTransactionsReply credit_transactions(const GatewaySettings& settings, std::uint16_t limit);

}  // namespace velmora::desktop
