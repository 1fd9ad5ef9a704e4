// `usage` and `estimate-cost`: what a run spent, what the account spent, and what a video would cost.
#include <cmath>

#include <fmt/format.h>

#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/commands/usage_report.hpp"
#include "velmora/cli/stages/shared_routines.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/preflight.hpp"
#include "velmora/runtime/usage.hpp"

namespace velmora::cli {

using core::fail;
using core::fail_message;
using core::Json;
using core::print_line;

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// One account query: the path is appended to the base address, and the other two fields become
// query parameters. The pointers refer to string literals, which live as long as the program.
struct UsageReport {
    const char* path;
    const char* bucket_width;
    const char* group_by;
};
// The order is part of the contract: run_account_usage picks completions as reports[0] and costs
// as reports[2]. A new entry belongs at the end, or those indexes must change with it.
constexpr UsageReport kReports[] = {
    {"/organization/usage/completions", "1m", "model"},
    {"/organization/usage/audio_transcriptions", "1m", "model"},
    {"/organization/costs", "1d", "line_item"},
};

// application/x-www-form-urlencoded.
std::string form_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Plain char may be signed, and a byte above 127 would then be negative and give a
        // negative index into the hex table below.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High four bits first, then the low four: '[' is 0x5B and becomes %5B.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// A missing key, a negative number, a fraction or a text counts as 0, so one odd entry cannot
// spoil a sum.
std::uint64_t count_or_zero(const Json& result, const char* key) {
    const auto it = result.find(key);
    if (it == result.end()) return 0;
    // Unsigned is tested first because the JSON library also reports unsigned values as integers,
    // and a very large one would not fit into int64.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// The report paths begin with a slash, so one left on the base would be doubled when the two are
// joined. A text made only of slashes becomes empty.
std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Checks the key and the base address before any request is sent, then fetches the reports in
// table order. A failure in one of them ends the command before any total is printed.
Status run_account_usage(const UsageArgs& args) {
    const std::string key = core::env_string_or("OPENAI_ADMIN_KEY", "");
    if (key.empty()) return fail_message("missing OPENAI_ADMIN_KEY for account usage query");
    // The key is later placed in a request header, so it has to be a legal header value. The
    // message names the variable and leaves the value out.
    if (!llm::is_valid_header_value(key)) return fail_message("OPENAI_ADMIN_KEY holds characters a header cannot carry");
    const auto now = static_cast<std::int64_t>(unix_timestamp_secs());
    AccountUsageQuery query;
    query.admin_key = key;
    // Without a start time the query begins at midnight UTC of the current day. With now = 100000
    // the remainder is 13600, which gives 86400.
    query.start_time = args.start_time.value_or(now - now % kSecondsPerDay);
    query.end_time = args.end_time.value_or(now);
    query.project_ids = args.project_ids;
    query.base_url = strip_trailing_slashes(core::env_string_or("OPENAI_USAGE_BASE_URL", kDefaultUsageBaseUrl));
    // The administrator key goes out as a bearer token: never in the clear to a remote host.
    if (auto ok = llm::check_endpoint_url(query.base_url); !ok)
        return fail_message(fmt::format("OPENAI_USAGE_BASE_URL refused: {}", ok.error()));
    double timeout = core::env_f64_or("OPENAI_USAGE_TIMEOUT_S", kDefaultUsageTimeoutSeconds);
    // NaN, infinity and negative values fall back to the default; zero is let through.
    if (!std::isfinite(timeout) || timeout < 0) timeout = kDefaultUsageTimeoutSeconds;

    auto http = llm::HttpClient::create(llm::HttpTimeouts::fixed(timeout, timeout));
    if (!http) return fail_message(http.error().text);
    std::vector<Json> reports;
    // One query object serves all rounds; only these three fields change, while key, time range
    // and projects stay the same.
    for (const auto& report_kind : kReports) {
        query.api_path = report_kind.path;
        query.bucket_width = report_kind.bucket_width;
        query.group_by = report_kind.group_by;
        auto report = query_openai_account_usage(*http, query);
        if (!report) return fail(report.error());
        reports.push_back(std::move(*report));
    }
    // The transcription report is fetched so its failure shows, but adds nothing to the totals.
    for (const auto& line : account_usage_lines(account_usage_totals(reports[0], reports[2], runtime::usd_to_cny_rate())))
        print_line(line);
    return {};
}

}  // namespace

std::vector<std::string> local_usage_lines(const runtime::UsageTotals& totals) {
    return {"Local usage: " + path_text(totals.path),
            fmt::format("  cost: ¥{} (${})", core::format_fixed(totals.cost_cny, 2), core::format_fixed(totals.cost_usd, 4)),
            fmt::format("  tokens: input {} / output {}", totals.input_tokens, totals.output_tokens)};
}

// A report of an unexpected shape gives an empty list, so it adds zero to the totals and raises no
// error.
std::vector<Json> usage_report_results(const Json& report) {
    if (!report.is_object()) return {};
    const auto data = report.find("data");
    if (data == report.end() || !data->is_array()) return {};
    return results_objects(data->get_ref<const Json::array_t&>());
}

AccountUsageTotals account_usage_totals(const Json& completions, const Json& costs, double usd_to_cny) {
    // The sum stays unrounded until the end, and both currencies are derived from it, so rounding
    // errors do not add up. At a rate of 7, a cost of 1.23456 gives $1.2346 and ¥8.64.
    double cost = 0.0;
    for (const auto& result : usage_report_results(costs)) {
        const auto amount = result.find("amount");
        // The figure sits one level down, in amount.value; an entry without that object or with a
        // value that is not a number is skipped.
        if (amount == result.end() || !amount->is_object()) continue;
        const auto value = amount->find("value");
        if (value != amount->end() && value->is_number()) cost += value->get<double>();
    }
    AccountUsageTotals totals;
    totals.cost_usd = core::round_half_away(cost, 4);
    totals.cost_cny = core::round_half_away(cost * usd_to_cny, 2);
    for (const auto& result : usage_report_results(completions)) {
        totals.input_tokens += count_or_zero(result, "input_tokens");
        totals.output_tokens += count_or_zero(result, "output_tokens");
        totals.requests += count_or_zero(result, "num_model_requests");
    }
    return totals;
}

std::vector<std::string> account_usage_lines(const AccountUsageTotals& totals) {
    return {"OpenAI account usage:",
            fmt::format("  cost: ¥{} (${})", core::format_fixed(totals.cost_cny, 2), core::format_fixed(totals.cost_usd, 4)),
            fmt::format("  tokens: input {} / output {}", totals.input_tokens, totals.output_tokens),
            fmt::format("  requests: {}", totals.requests)};
}

std::string account_usage_query_string(const AccountUsageQuery& query) {
    std::string out = fmt::format("start_time={}&end_time={}&limit=1440&bucket_width={}&{}={}", query.start_time,
                                  query.end_time, form_encode(query.bucket_width), form_encode("group_by[]"),
                                  form_encode(query.group_by));
    // The parameter is repeated for each project: p1 and p2 add
    // &project_ids%5B%5D=p1&project_ids%5B%5D=p2. An empty list adds nothing, which leaves the
    // query without a project filter.
    for (const auto& id : query.project_ids) out += "&" + form_encode("project_ids[]") + "=" + form_encode(id);
    return out;
}

// Fails in three distinct ways: the transfer itself, a status outside 200 to 299, and a body that
// is not JSON. The last one names the API path and the position in the text.
core::Result<Json> query_openai_account_usage(const llm::HttpClient& http, const AccountUsageQuery& query) {
    llm::HeaderSet headers;
    headers.set("Authorization", "Bearer " + query.admin_key);
    auto reply = http.get(query.base_url + query.api_path + "?" + account_usage_query_string(query), headers);
    if (!reply) return fail_message(reply.error().text);
    // The body is converted first because both the error message and the JSON parser below use it
    // as UTF-8 text.
    const std::string body = core::utf8_lossy(reply->body);
    if (reply->status < 200 || reply->status > 299)
        return fail_message(fmt::format("OpenAI account usage HTTP {}: {}", reply->status, core::truncate_chars(body, 300)));
    auto doc = core::parse_json(body);
    if (!doc) return fail(core::VelmoraError::json_error(query.api_path, doc.error().message, doc.error().line,
                                                         doc.error().column));
    return std::move(*doc);
}

// The local and the account part are independent, and one call can print both. A summary that
// fails to load returns early, though, so the account is not queried then.
Status run_usage(UsageArgs args) {
    if (args.work_dir) {
        auto totals = runtime::load_usage_summary(*args.work_dir);
        if (!totals) return fail(totals.error());
        // Two layers: the outer result reports a failed load, the inner optional says that no
        // summary exists. The second is only a notice, and the command goes on.
        if (!*totals) {
            print_line("usage.live.json / usage.json not found: " + path_text(*args.work_dir));
        } else {
            for (const auto& line : local_usage_lines(**totals)) print_line(line);
        }
    }
    if (args.account) return run_account_usage(args);
    // Reached only without the account option; with no work directory either there was nothing to
    // do, so a hint is printed and the status is still success.
    if (!args.work_dir) print_line("usage: velmora-native usage <xxx_output> [--account]");
    return {};
}

Status run_estimate_cost(EstimateCostArgs args) {
    // The backend option enters only the decision below; the preflight of the video itself does
    // not depend on it.
    const auto media = runtime::run_preflight(args.video);
    // Only a report: a video the preflight would stop still ends with status 0.
    print_line(runtime::preflight_summary_lines(runtime::preflight_decision(media, args.backend)));
    return {};
}

}  // namespace velmora::cli
