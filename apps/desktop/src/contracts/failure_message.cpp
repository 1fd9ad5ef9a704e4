/*
 * Turns an error text and the state of the user's credits into one message for the user. A refund
 * decides the message at once; otherwise keywords in the error pick a cause, and the credit state
 * matters again only when none is found.
 */
#include "velmora/desktop/contracts/failure_message.hpp"

#include <string>

#include "desktop_settings.h"

namespace velmora::desktop {
namespace {

constexpr std::string_view kRefundedLead =
    "这一次没跑完，中途停下了。冻结的积分已经退回。可以再跑一次；如果又停在同一步，请把这一页截图发到";
constexpr std::string_view kUnconfirmedLead =
    "这一次没跑完，中途停下了。积分结果暂时确认不了，联网后到积分页核对一下。如果再跑还是停下，请把这一页截图发到";
constexpr std::string_view kShort = "这一次没跑完，中途停下了。";
constexpr std::string_view kCredits = "积分不足，请充值后重试";
constexpr std::string_view kNetwork = "网络连接超时，请检查网络后重试";
constexpr std::string_view kLogin = "登录已过期，请重新登录";
constexpr std::string_view kVideo = "无法读取这个视频，请换一个文件重试";

std::string with_contact(std::string_view lead) {
    std::string out(lead);
    out += ' ';
    out += support_contact();
    out += "。";
    return out;
}

// Only A-Z change, so Chinese text and other bytes pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view text, std::string_view key) { return text.find(key) != std::string_view::npos; }

}  // namespace

std::string_view support_contact() { return VELMORA_SUPPORT_ADDRESS; }

std::string failure_user_message(std::string_view error, FailureCreditState credit) {
    // Stands before the keyword tests, so a refunded run gets the refund notice even if its error
    // mentions a timeout.
    if (credit == FailureCreditState::Refunded) return with_contact(kRefundedLead);
    const std::string lower = ascii_lower(error);
    // The order of these tests is their priority: "Connection closed: 401" gives the network
    // message, not the login one.
    if (contains(lower, "insufficient") || contains(lower, "credits")) return std::string(kCredits);
    if (contains(lower, "timeout") || contains(lower, "connection")) return std::string(kNetwork);
    if (contains(lower, "unauthorized") || contains(lower, "401")) return std::string(kLogin);
    // Both words are needed, in either order.
    if (contains(lower, "video") && contains(lower, "invalid")) return std::string(kVideo);
    // Reached only without a keyword match, so an unconfirmed credit state does not hide a known
    // cause.
    if (credit == FailureCreditState::Unconfirmed) return with_contact(kUnconfirmedLead);
    return std::string(kShort);
}

}  // namespace velmora::desktop
