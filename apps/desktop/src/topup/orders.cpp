/*
 * Creates top-up orders through the payment gateway and asks for the state of existing ones. Both
 * requests take the same path: load the session, check the argument, make a client, send, judge
 * the HTTP status, and only then parse the body. The first step that fails ends the call with a
 * message string, and nothing is retried here. Replies are parsed strictly, so an order or status
 * comes back with all its required fields or not at all.
 */
#include "velmora/desktop/topup/orders.hpp"

#include "velmora/core/unicode.hpp"
#include "velmora/desktop/auth/session_store.hpp"

namespace velmora::desktop {

namespace {

// Both requests share these messages. kCannotStart means no client could be made, kCannotConnect
// that no reply with a status arrived, kBadReply that a successful reply had an unusable body, and
// kExpired that the gateway answered 401 or 403.
constexpr std::string_view kCannotStart = "无法启动支付服务，请重试";
constexpr std::string_view kCannotConnect = "无法连接支付服务，请检查网络后重试";
constexpr std::string_view kBadReply = "支付服务返回异常，请稍后重试";
constexpr std::string_view kExpired = "登录已过期，请重新登录";

// Duplicate keys are refused because a body with two different "amount_cny" values would have no
// single meaning.
std::optional<core::Json> strict_object(std::string_view body) {
    core::JsonReadOptions strict;
    strict.reject_duplicate_keys = true;
    auto doc = core::parse_json(body, strict);
    if (!doc || !doc->is_object()) return std::nullopt;
    return std::move(*doc);
}

// Writes out only on success. An empty string is accepted; a missing key or another type is not.
bool text(const core::Json& doc, const char* key, std::string& out) {
    const core::Json* v = json_member(doc, key);
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool integer(const core::Json& doc, const char* key, std::int64_t& out) {
    const core::Json* v = json_member(doc, key);
    const auto n = v ? json_int64(*v) : std::nullopt;
    if (!n) return false;
    out = *n;
    return true;
}

// A reply whose body broke off is judged by its status like a whole one; a success then counts
// as an unreadable body.
struct Outcome {
    std::uint16_t status = 0;
    std::optional<std::string> body;  // none: the body broke off
};

// Sorts a reply into three cases: whole, with status and body; broken off, with the status alone;
// and failed without a status, which becomes kCannotConnect. Keeping the status of a broken reply
// lets a 401 still be reported as an expired login. The body is copied, so the result may outlive
// the reply passed in, which is a temporary in both callers.
std::expected<Outcome, std::string> outcome(const std::expected<llm::HttpResponse, llm::TransportError>& reply) {
    if (reply) return Outcome{reply->status, reply->body};
    if (reply.error().is_broken_body()) return Outcome{reply.error().status, std::nullopt};
    return std::unexpected(std::string(kCannotConnect));
}

}  // namespace

// The QR text is written as it stands in the order. It is the accepted link after
// create_topup_order, but the gateway's own text, or nothing, straight after parse_create_order.
core::OrderedJson TopupOrder::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["orderId"] = order_id;
    j["qrCode"] = qr_code;
    j["status"] = status;
    j["amountCny"] = amount_cny;
    j["credits"] = credits;
    return j;
}

core::OrderedJson TopupStatus::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["orderId"] = order_id;
    j["status"] = status;
    j["amountCny"] = amount_cny;
    j["credits"] = credits;
    return j;
}

// Four fields are required, while "qr_code" may be missing or null and then keeps its default. A
// "qr_code" of any other type than string rejects the whole order.
std::optional<TopupOrder> parse_create_order(std::string_view body) {
    const auto doc = strict_object(body);
    if (!doc) return std::nullopt;
    TopupOrder o;
    if (!text(*doc, "order_id", o.order_id) || !text(*doc, "status", o.status) ||
        !integer(*doc, "amount_cny", o.amount_cny) || !integer(*doc, "credits", o.credits))
        return std::nullopt;
    if (const core::Json* qr = json_member(*doc, "qr_code"); qr && !qr->is_null()) {
        if (!qr->is_string()) return std::nullopt;
        o.qr_code = qr->get<std::string>();
    }
    return o;
}

std::optional<TopupStatus> parse_order_status(std::string_view body) {
    const auto doc = strict_object(body);
    if (!doc) return std::nullopt;
    TopupStatus s;
    if (!text(*doc, "order_id", s.order_id) || !text(*doc, "status", s.status) ||
        !integer(*doc, "amount_cny", s.amount_cny) || !integer(*doc, "credits", s.credits))
        return std::nullopt;
    return s;
}

std::optional<std::string> accept_qr_link(std::string_view link) {
    const std::string_view trimmed = core::trim_unicode(link);
    if (!trimmed.starts_with("https://")) return std::nullopt;
    return std::string(trimmed);
}

// Works byte by byte and escapes everything except ASCII letters, digits, "_" and "-". "a/1"
// becomes "a%2F1": the slash is 0x2F, whose upper half gives "2" and lower half 15 gives "F".
std::string encode_order_id(std::string_view id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : id) {
        // Plain char may be signed. Byte 0xE8 would then be -24, and shifting it by four would
        // give -2 as an index into hex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// The session is checked before the product, so a caller without one gets the session error even
// when the product id is blank.
std::expected<TopupOrder, std::string> create_topup_order(const GatewaySettings& settings, std::string_view product_id) {
    const auto session = load_gateway_session(settings.build);
    if (!session) return std::unexpected(session.error());
    const std::string product(core::trim_unicode(product_id));
    if (product.empty()) return std::unexpected(std::string("请选择充值套餐"));
    auto client = gateway_client(settings, kPaymentTimeoutS);
    if (!client) return std::unexpected(std::string(kCannotStart));
    core::OrderedJson body = core::OrderedJson::object();
    body["product_id"] = product;
    const auto reply = outcome(gateway_post(*client, gateway_url(session->base_url, "/api/pay/wechat/create"),
                                            gateway_json_headers(session->token), core::to_json_compact(body)));
    if (!reply) return std::unexpected(reply.error());
    // The particular codes must be tested before is_success, which would otherwise turn them all
    // into the general message. The body of an error reply is not parsed.
    if (reply->status == 401 || reply->status == 403) return std::unexpected(std::string(kExpired));
    if (reply->status == 429) return std::unexpected(std::string("支付二维码生成过于频繁，请稍后再试"));
    if (!is_success(reply->status)) return std::unexpected(std::string("暂时无法创建充值订单，请稍后重试"));
    // A body that broke off and one that does not parse end in the same message.
    auto order = reply->body ? parse_create_order(*reply->body) : std::nullopt;
    if (!order) return std::unexpected(std::string(kBadReply));
    const auto link = accept_qr_link(order->qr_code);
    if (!link) return std::unexpected(std::string("支付二维码无效，请重新生成"));
    // Stores the trimmed link, so the caller gets exactly the text that passed the check.
    order->qr_code = *link;
    return *order;
}

// Follows the steps of create_topup_order, with 404 reported as an unknown or lapsed order. A 429
// has no message of its own here and falls under the general one.
std::expected<TopupStatus, std::string> query_topup_status(const GatewaySettings& settings, std::string_view order_id) {
    const auto session = load_gateway_session(settings.build);
    if (!session) return std::unexpected(session.error());
    const std::string id(core::trim_unicode(order_id));
    if (id.empty()) return std::unexpected(std::string("订单号无效"));
    auto client = gateway_client(settings, kPaymentTimeoutS);
    if (!client) return std::unexpected(std::string(kCannotStart));
    // The id becomes one path segment. Without the encoding, a "/" or "?" in it would change which
    // address is asked.
    const auto reply = outcome(gateway_get(*client, gateway_url(session->base_url, "/api/pay/status/" + encode_order_id(id)),
                                           gateway_headers(session->token)));
    if (!reply) return std::unexpected(reply.error());
    if (reply->status == 401 || reply->status == 403) return std::unexpected(std::string(kExpired));
    if (reply->status == 404) return std::unexpected(std::string("订单不存在或已失效"));
    if (!is_success(reply->status)) return std::unexpected(std::string("暂时无法查询支付状态，请稍后重试"));
    auto status = reply->body ? parse_order_status(*reply->body) : std::nullopt;
    if (!status) return std::unexpected(std::string(kBadReply));
    return *status;
}

}  // namespace velmora::desktop
