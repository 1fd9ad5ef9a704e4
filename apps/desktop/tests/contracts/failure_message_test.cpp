/*
 * Checks how a raw error text and the state of the held credits become the one message a user sees
 * after a failed run. A refund decides the message alone. Otherwise keyword rules are tried in a
 * fixed order, and when none fits, the credit state picks between a short text and one that sends
 * the user to check the credits page.
 */
#include "velmora/desktop/contracts/failure_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::desktop {
namespace {

const std::string kCredits = "积分不足，请充值后重试";
const std::string kNetwork = "网络连接超时，请检查网络后重试";
const std::string kLogin = "登录已过期，请重新登录";
const std::string kVideo = "无法读取这个视频，请换一个文件重试";
const std::string kShort = "这一次没跑完，中途停下了。";

std::string unconfirmed() {
    return "这一次没跑完，中途停下了。积分结果暂时确认不了，联网后到积分页核对一下。如果再跑还是停下，请把这一页截图发到 " +
           std::string(support_contact()) + "。";
}

// The first fitting rule wins: "connection timeout while reserving CREDITS" suits both the credit
// and the network rule and gets the credit text. Letter case is ignored. "invalid" is not enough
// for the video text, so "invalid argument" falls through to the credit state.
TEST(FailureUserMessage, RulesInOrder) {
    struct Case {
        std::string error;
        FailureCreditState credit;
        std::string expected;
    };
    const Case cases[] = {
        {"Insufficient balance", FailureCreditState::Unconfirmed, kCredits},
        {"connection timeout while reserving CREDITS", FailureCreditState::Unconfirmed, kCredits},
        {"read Timeout", FailureCreditState::NotStated, kNetwork},
        {"gateway said 401", FailureCreditState::Unconfirmed, kLogin},
        {"Unauthorized", FailureCreditState::NotStated, kLogin},
        {"invalid VIDEO stream", FailureCreditState::Unconfirmed, kVideo},
        {"invalid argument", FailureCreditState::Unconfirmed, unconfirmed()},
        {"", FailureCreditState::Unconfirmed, unconfirmed()},
        {"", FailureCreditState::NotStated, kShort},
        {"处理引擎意外退出", FailureCreditState::NotStated, kShort},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_user_message(c.error, c.credit), c.expected) << c.error;
}

TEST(FailureUserMessage, RefundedIgnoresTheError) {
    const std::string refunded =
        "这一次没跑完，中途停下了。冻结的积分已经退回。可以再跑一次；如果又停在同一步，请把这一页截图发到 " +
        std::string(support_contact()) + "。";
    for (const char* error : {"", "insufficient credits", "401"})
        EXPECT_EQ(failure_user_message(error, FailureCreditState::Refunded), refunded);
    EXPECT_TRUE(support_contact().ends_with(".invalid"));
}

}  // namespace
}  // namespace velmora::desktop
