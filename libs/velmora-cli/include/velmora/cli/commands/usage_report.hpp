#pragma once
// The `usage` report: a run folder's recorded totals, and the provider organisation's usage and
// costs for a time window (refused in the gateway-only release).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"
#include "velmora/llm/http.hpp"
#include "velmora/runtime/usage_merge.hpp"

namespace velmora::cli {

inline constexpr std::string_view kDefaultUsageBaseUrl = "https://api.openai.com/v1";
inline constexpr double kDefaultUsageTimeoutSeconds = 20.0;

// "Local usage: {}", "  cost: ¥{:.2} (${:.4})", "  tokens: input {} / output {}".
std::vector<std::string> local_usage_lines(const runtime::UsageTotals& totals);

struct AccountUsageTotals {
    double cost_usd = 0.0;  // 4 decimals, halves away from zero
    double cost_cny = 0.0;  // 2 decimals, halves away from zero
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t requests = 0;
};

// The object results of every bucket of one report's "data", in order.
std::vector<core::Json> usage_report_results(const core::Json& report);
AccountUsageTotals account_usage_totals(const core::Json& completions, const core::Json& costs, double usd_to_cny);
std::vector<std::string> account_usage_lines(const AccountUsageTotals& totals);

struct AccountUsageQuery {
    std::string base_url;  // no trailing "/"
    std::string api_path;  // "/organization/costs", ...
    std::string admin_key;
    std::int64_t start_time = 0;
    std::int64_t end_time = 0;
    std::string bucket_width;
    std::string group_by;
    std::vector<std::string> project_ids;
};

// The query string: start_time, end_time, limit=1440, bucket_width, group_by[], project_ids[]...
std::string account_usage_query_string(const AccountUsageQuery& query);
// One GET; the parsed body of a 2xx reply, a Json error naming the API path for a body that is
// not JSON, else "OpenAI account usage HTTP {}: {}" with at most 300 characters of the body.
core::Result<core::Json> query_openai_account_usage(const llm::HttpClient& http, const AccountUsageQuery& query);

}  // namespace velmora::cli
