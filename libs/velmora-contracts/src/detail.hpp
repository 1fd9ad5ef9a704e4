#pragma once
// Small text builders shared by the validator's messages.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::contracts::detail {

// An item in ASCII double quotes; quotes and backslashes get a backslash, control characters an
// escape, so a message stays on one line.
std::string quoted(std::string_view item);
// ["a", "b"]
std::string list_literal(std::span<const std::string> items);
// {"a", "b"}
std::string set_literal(std::span<const std::string> items);
std::string join(std::span<const std::string> items, std::string_view separator);
// ratio × 100 in fixed notation, correctly rounded with ties to even.
std::string percent(double ratio, int decimals);

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes);

}  // namespace velmora::contracts::detail
