#pragma once
// The short text a user sees for a failed run, with what is known of the credits held for it.
#include <string>
#include <string_view>

namespace velmora::desktop {

enum class FailureCreditState {
    Refunded,     // the held credits came back in full
    Unconfirmed,  // anything other than a confirmed full refund
    NotStated,    // no credit sentence (a failure read back from the run history)
};

// The address a user sends a screenshot of a failed task to (a build setting).
std::string_view support_contact();

std::string failure_user_message(std::string_view error, FailureCreditState credit);

}  // namespace velmora::desktop
