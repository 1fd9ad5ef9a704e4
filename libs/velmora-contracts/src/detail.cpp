/*
 * Builds the small pieces of text that go into validation messages: quoted items, bracketed lists,
 * joined strings and percentages.
 */
#include "detail.hpp"

#include <fmt/format.h>

#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::contracts::detail {

std::string quoted(std::string_view item) { return core::quoted_literal(item); }

namespace {
std::string bracketed(std::span<const std::string> items, char open, char close) {
    std::string out(1, open);
    // The separator goes before each item but the first, so an empty span gives a bare [] or {}.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    out += close;
    return out;
}
}  // namespace

std::string list_literal(std::span<const std::string> items) { return bracketed(items, '[', ']'); }
std::string set_literal(std::span<const std::string> items) { return bracketed(items, '{', '}'); }

// Unlike the literals above, items go in unquoted.
std::string join(std::span<const std::string> items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// The caller adds the % sign: 0.75 with 2 decimals gives 75.00.
std::string percent(double ratio, int decimals) { return core::format_fixed(ratio * 100.0, decimals); }

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
    for (auto p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

}  // namespace velmora::contracts::detail
