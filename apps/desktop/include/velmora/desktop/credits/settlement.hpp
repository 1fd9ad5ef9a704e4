#pragma once
// What became of a failed run's held credits, read back from the gateway's credit ledger.
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kSettlementUnconfirmed = "暂时无法确认积分结果，请联网后到积分页核对。";

struct SettlementOutcome {
    std::string message;
    bool fully_refunded = false;

    bool operator==(const SettlementOutcome&) const = default;
};

struct RunLedgerIds {
    std::optional<std::string> hold_id;
    std::optional<std::string> job_id;
    std::optional<std::string> run_id;
};

SettlementOutcome settlement_unconfirmed();
// The ids trimmed, blank ones dropped, in hold, job, run order.
std::vector<std::string> candidate_ids(const RunLedgerIds& ids);
SettlementOutcome settlement_message(const core::Json& reply, const std::vector<std::string>& candidates);
// One ledger request (limit 200) with the stored session; every failure is the unconfirmed
// outcome, and a refused token clears nothing. Blocking: call it from a worker thread.
SettlementOutcome fetch_run_ledger(const GatewaySettings& settings, const RunLedgerIds& ids);

}  // namespace velmora::desktop
