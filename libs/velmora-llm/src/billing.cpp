/*
 * Opens, cancels and settles credit holds at the gateway, asks it for recovery budgets, and turns
 * the JSON replies into checked records. A client is made from an existing gateway LlmClient,
 * whose address, token and timeouts it takes over. The three hold calls differ only in path and
 * body and meet in post_hold_operation, which sends through the repeat rule and settles what the
 * reply means. The budget call goes through post once. Error text that comes from the transport or
 * a reply passes through redact before it reaches a caller.
 */
#include "velmora/llm/billing.hpp"

#include <fmt/format.h>

#include "velmora/core/unicode.hpp"
#include "base_url.hpp"
#include "redact.hpp"
#include "wire.hpp"

namespace velmora::llm {
namespace {

using core::Json;

// The reply's hold id when it names one (a non-blank text at hold.id), whatever the rest holds.
std::string named_hold_id(const Json& reply) {
    // Each miss gives an empty string, not an error, because this runs on replies that have
    // already proved unusable. A reply of {"hold": {"id": "h1"}} with no status still yields "h1".
    if (!reply.is_object()) return {};
    const Json* hold = wire::find(reply, "hold");
    if (!hold || !hold->is_object()) return {};
    const Json* id = wire::find(*hold, "id");
    if (!id || !id->is_string() || core::is_blank(id->get<std::string>())) return {};
    return id->get<std::string>();
}

}  // namespace

// The first field that fails ends the reading, and its message becomes the error. The id and
// status have no fallback; the three amounts fall back to 0.
std::expected<CreditHold, std::string> credit_hold_from_json(const Json& value) {
    auto obj = wire::record(value, "CreditHold");
    if (!obj) return std::unexpected(obj.error());
    CreditHold h;
    auto id = wire::required_string(value, "id");
    if (!id) return std::unexpected(id.error());
    auto status = wire::required_string(value, "status");
    if (!status) return std::unexpected(status.error());
    // After the fallback below, an absent amount and a real 0 look the same, so the absence is
    // noted separately here.
    const bool held_missing = wire::find(value, "held_credits") == nullptr;
    auto held = wire::i64_or(value, "held_credits", 0);
    if (!held) return std::unexpected(held.error());
    auto spent = wire::i64_or(value, "spent_credits", 0);
    if (!spent) return std::unexpected(spent.error());
    auto refunded = wire::i64_or(value, "refunded_credits", 0);
    if (!refunded) return std::unexpected(refunded.error());
    return CreditHold{std::move(*id), std::move(*status), *held, *spent, *refunded, held_missing};
}

// The outer spent and refunded totals stay optional in the result, so that post_hold_operation can
// tell a total that was not given from one that is 0.
std::expected<HoldOperationWire, std::string> hold_operation_wire_from_json(const Json& value) {
    auto obj = wire::record(value, "HoldOperationWire");
    if (!obj) return std::unexpected(obj.error());
    const Json* hold = wire::find(value, "hold");
    if (!hold) return std::unexpected(std::string("missing field `hold`"));
    auto h = credit_hold_from_json(*hold);
    if (!h) return std::unexpected(h.error());
    auto idempotent = wire::bool_or(value, "idempotent", false);
    if (!idempotent) return std::unexpected(idempotent.error());
    auto already_final = wire::bool_or(value, "already_final", false);
    if (!already_final) return std::unexpected(already_final.error());
    auto spent = wire::nullable_i64(value, "spent_credits");
    if (!spent) return std::unexpected(spent.error());
    auto refunded = wire::nullable_i64(value, "refunded_credits");
    if (!refunded) return std::unexpected(refunded.error());
    return HoldOperationWire{std::move(*h), *idempotent, *already_final, *spent, *refunded};
}

std::expected<RecoveryBudget, std::string> recovery_budget_from_json(const Json& value) {
    auto obj = wire::record(value, "RecoveryBudget");
    if (!obj) return std::unexpected(obj.error());
    RecoveryBudget b;
    // Pairs each JSON key with the address of its field in b, so that one loop reads them all. The
    // addresses hold because b stays in place until the return. A new amount needs its row here.
    const std::pair<const char*, double*> amounts[] = {
        {"ratio", &b.ratio}, {"pay_cny", &b.pay_cny}, {"spent_cny", &b.spent_cny},
        {"remaining_estimate_cny", &b.remaining_estimate_cny}, {"recovery_budget_cny", &b.recovery_budget_cny},
        {"recovery_unit_cny", &b.recovery_unit_cny}};
    for (const auto& [key, target] : amounts) {
        auto v = wire::f64_or(value, key, 0.0);
        if (!v) return std::unexpected(v.error());
        *target = *v;
    }
    // The shot limit has no fallback, unlike the amounts above: if it cannot be read, the whole
    // budget is refused.
    auto shots = wire::required_u64(value, "max_recovery_shots");
    if (!shots) return std::unexpected(shots.error());
    b.max_recovery_shots = *shots;
    return b;
}

// There are three outcomes, so callers test the optional first. Nullopt means the client is not a
// gateway client and billing does not apply; an error inside means a gateway client lacks its
// address or token, or HTTP set-up failed; otherwise it holds a client.
std::optional<LlmResult<BillingClient>> BillingClient::from_llm_client(const LlmClient& client) {
    if (!client.is_gateway()) return std::nullopt;
    if (!client.proxy_url() || core::is_blank(*client.proxy_url()))
        return LlmResult<BillingClient>(std::unexpected(LlmError::missing_env("VELMORA_PROXY_URL")));
    if (!client.user_token() || core::is_blank(*client.user_token()))
        return LlmResult<BillingClient>(std::unexpected(LlmError::missing_env("VELMORA_USER_TOKEN")));
    const auto& c = client.config();
    auto http = HttpClient::create(
        HttpTimeouts::from_limits(c.connect_timeout_s, c.read_timeout_s, c.write_timeout_s, c.pool_timeout_s));
    if (!http) return LlmResult<BillingClient>(std::unexpected(LlmError::http(http.error())));
    // Trimming comes before slash stripping: in "base/ " the trailing space would otherwise hide
    // the slash. The request paths begin with "/", so the base must end without one.
    return LlmResult<BillingClient>(BillingClient(strip_trailing_slashes(core::trim_unicode(*client.proxy_url())),
                                                  std::string(core::trim_unicode(*client.user_token())),
                                                  std::move(*http)));
}

// A token that cannot form a valid header value leaves Authorization out; the request is still
// sent and the gateway's answer decides.
HeaderSet BillingClient::billing_headers() const {
    HeaderSet h;
    h.set("Content-Type", "application/json");
    if (const std::string auth = "Bearer " + user_token_; is_valid_header_value(auth)) h.set("Authorization", auth);
    h.set("x-velmora-client-version", std::string(kClientVersion));
    return h;
}

// Covers the three fields that this client's errors fill: text for invalid replies, body for bad
// statuses and transport.text for HTTP failures.
LlmError BillingClient::redact(LlmError e) const {
    const auto secret = core::trim_unicode(user_token_);
    for (std::string* text : {&e.text, &e.body, &e.transport.text}) *text = redact_secrets(*text, {secret});
    return e;
}

// Only the copy gets the new limit, so other users of this client keep theirs.
BillingClient BillingClient::with_limit(std::chrono::milliseconds limit) const {
    BillingClient copy = *this;
    copy.repeat_.limit = limit;
    return copy;
}

// Makes a single try. The HTTP client is a parameter because send_repeating hands one in for each
// try. Statuses outside 200 to 299 become errors, so callers parse successful bodies only.
LlmResult<HttpResponse> BillingClient::post(const HttpClient& http, const std::string& path, const Json& body) const {
    auto reply = http.post(base_url_ + path, billing_headers(), core::to_json_compact(body));
    if (!reply) return std::unexpected(redact(LlmError::http(reply.error())));
    if (reply->status < 200 || reply->status > 299) {
        // Tested before the general case so that callers can tell a missing hold by its kind. The
        // reply body is dropped, which leaves nothing to redact.
        if (reply->status == 428) return std::unexpected(LlmError::missing_hold());
        return std::unexpected(redact(LlmError::status_error(reply->status, core::utf8_lossy(reply->body))));
    }
    return std::move(*reply);
}

LlmResult<HoldOperation> BillingClient::post_hold_operation(const std::string& path, const Json& body) const {
    // The body, and so its idempotency key, is the same for every try.
    auto reply = send_repeating(repeat_, http_, [&](const HttpClient& http) { return post(http, path, body); });
    if (!reply) return std::unexpected(reply.error());
    auto parsed = wire::parse_body(core::utf8_lossy(reply->body));
    if (!parsed) return std::unexpected(redact(LlmError::invalid_response(parsed.error())));
    // By now the gateway has answered with success, so a hold may exist although the reply is
    // unusable. The error therefore carries the hold's id where one can be read: a blank status
    // beside id "h1" still reports "h1".
    auto unusable = [&](std::string message) {
        LlmError e = redact(LlmError::invalid_response(std::move(message)));
        e.hold_id = named_hold_id(*parsed);
        return std::unexpected(std::move(e));
    };
    auto op = hold_operation_wire_from_json(*parsed);
    if (!op) return unusable(op.error());
    // Cancelling and settling name the hold by its id, and is_final below rests on the status, so
    // neither may be blank.
    if (core::is_blank(op->hold.id) || core::is_blank(op->hold.status))
        return unusable("hold response missing id or status");
    HoldOperation out;
    // The outer total wins over the hold's own. An outer 5 beside a hold's 3 gives 5, an outer 0
    // stays 0, and no outer total gives 3.
    out.spent_credits = op->spent_credits.value_or(op->hold.spent_credits);
    out.refunded_credits = op->refunded_credits.value_or(op->hold.refunded_credits);
    out.idempotent = op->idempotent;
    // Any status other than exactly "held" counts as final, including one this client does not
    // know.
    out.is_final = op->already_final || op->hold.status != "held";
    // Moved last, because the lines above still read from op->hold.
    out.hold = std::move(op->hold);
    return out;
}

// The key is built from run and attempt: run "r7" with attempt 2 gives "hold:r7:2". Calling again
// with the same pair repeats the same key, while a new attempt number asks for a new hold.
LlmResult<HoldOperation> BillingClient::create_hold(const std::string& run_id, std::uint32_t attempt,
                                                    double duration_seconds) const {
    return post_hold_operation("/api/credits/hold",
                               Json{{"local_run_id", run_id},
                                    {"idempotency_key", fmt::format("hold:{}:{}", run_id, attempt)},
                                    {"metadata", Json{{"duration_seconds", duration_seconds}}}});
}

LlmResult<HoldOperation> BillingClient::cancel_hold(const std::string& hold_id, const std::string& idempotency_key,
                                                    bool user_cancel) const {
    return post_hold_operation("/api/credits/cancel-hold", Json{{"hold_id", hold_id},
                                                                {"idempotency_key", idempotency_key},
                                                                {"reason", user_cancel ? "user_cancel" : "failure"}});
}

LlmResult<HoldOperation> BillingClient::settle_hold(const std::string& hold_id, const std::string& idempotency_key,
                                                    const std::optional<Json>& quality) const {
    Json body{{"hold_id", hold_id}, {"idempotency_key", idempotency_key}};
    // Without a quality record the key is left out of the body, not sent as null.
    if (quality) body["quality"] = *quality;
    return post_hold_operation("/api/credits/settle", body);
}

// Sent once, outside the repeat rule, and without an idempotency key. Errors from post are already
// redacted and pass through unchanged; those from parsing are redacted here.
LlmResult<RecoveryBudget> BillingClient::recovery_budget(const std::string& hold_id, std::uint64_t shots,
                                                         std::uint64_t scenes, std::uint64_t script_segments) const {
    auto reply = post(http_, "/api/credits/recovery-budget",
                      Json{{"hold_id", hold_id},
                           {"plan", Json{{"shots", shots}, {"scenes", scenes}, {"script_segments", script_segments}}}});
    if (!reply) return std::unexpected(reply.error());
    auto parsed = wire::parse_body(core::utf8_lossy(reply->body));
    if (!parsed) return std::unexpected(redact(LlmError::invalid_response(parsed.error())));
    auto budget = recovery_budget_from_json(*parsed);
    if (!budget) return std::unexpected(redact(LlmError::invalid_response(budget.error())));
    return *budget;
}

}  // namespace velmora::llm
