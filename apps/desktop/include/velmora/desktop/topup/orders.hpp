#pragma once
// Buying credits: a WeChat Pay order for one product (with the https link of its QR code), and the
// state of one order. Stateless: nothing about orders is kept, and a 401 signs nobody out.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"

namespace velmora::desktop {

struct TopupOrder {
    std::string order_id;
    std::string qr_code;  // the accepted link, trimmed
    std::string status;
    std::int64_t amount_cny = 0;
    std::int64_t credits = 0;

    core::OrderedJson to_json() const;
};

struct TopupStatus {
    std::string order_id;
    std::string status;
    std::int64_t amount_cny = 0;
    std::int64_t credits = 0;

    core::OrderedJson to_json() const;
};

// The gateway records, strictly (a repeated key or trailing text refuses). The create record's
// `qr_code` is kept as sent (absent or null → empty).
std::optional<TopupOrder> parse_create_order(std::string_view body);
std::optional<TopupStatus> parse_order_status(std::string_view body);
// Trimmed; accepted only when its first 8 bytes are "https://".
std::optional<std::string> accept_qr_link(std::string_view link);
// One path segment keeping only ASCII letters, digits, "_" and "-"; every other byte as %XX.
std::string encode_order_id(std::string_view id);

// Commands.
std::expected<TopupOrder, std::string> create_topup_order(const GatewaySettings& settings, std::string_view product_id);
std::expected<TopupStatus, std::string> query_topup_status(const GatewaySettings& settings, std::string_view order_id);

}  // namespace velmora::desktop
