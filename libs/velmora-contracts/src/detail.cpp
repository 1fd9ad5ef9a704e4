#include "detail.hpp"

#include <fmt/format.h>

#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::contracts::detail {

std::string quoted(std::string_view item) {
    std::string out = "\"";
    for (char32_t c : core::decode_utf8(item)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else
                    out += core::encode_utf8(c);
        }
    }
    out += '"';
    return out;
}

namespace {
std::string bracketed(std::span<const std::string> items, char open, char close) {
    std::string out(1, open);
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

std::string join(std::span<const std::string> items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::string percent(double ratio, int decimals) { return core::format_fixed(ratio * 100.0, decimals); }

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
    for (auto p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

}  // namespace velmora::contracts::detail
