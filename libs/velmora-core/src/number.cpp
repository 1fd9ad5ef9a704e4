/*
 * Turns decimal text into numbers and numbers back into rounded or fixed-point text. The parsers
 * take their input whole or return nullopt, so surrounding blanks and trailing characters are
 * refused. The floating-point parser checks the grammar by hand before std::from_chars converts,
 * and each parser strips a leading plus itself because from_chars does not accept one. The
 * functions keep no state of their own and can be called in any order.
 */
#include "velmora/core/number.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace velmora::core {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which a signed char yields for bytes above 0x7F.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_f64_strict(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // Digits on one side of the point are enough: "5." and ".5" pass, while "" and "." count no
    // digits and fail.
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        // "1e" and "1e+" end here; from_chars alone would read the 1 and leave the rest unread.
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;

    double value = 0;
    const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow becomes infinity and underflow zero, as a decimal reader rounds them.
        bool big = false;
        for (char c : body) {
            if (c == 'e' || c == 'E') break;
            if (c >= '1' && c <= '9') big = true;
        }
        const auto epos = body.find_first_of("eE");
        const bool neg_exp = epos != std::string_view::npos && epos + 1 < body.size() && body[epos + 1] == '-';
        value = (big && !neg_exp) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<long long> parse_i64_strict(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && body[0] == '+') {
        body.remove_prefix(1);
        // One sign only: "+-5" is not a number.
        if (body.empty() || !is_digit(body[0])) return std::nullopt;
    }
    if (body.empty()) return std::nullopt;
    long long value = 0;
    // from_chars takes a leading minus itself and reports overflow as an error, so
    // "9223372036854775808" gives nullopt, not a clamped value.
    const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
    if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
    return value;
}

std::optional<unsigned long long> parse_u64_strict(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    // The digit test refuses "-5", "+-5" and a lone "+" alike.
    if (body.empty() || !is_digit(body[0])) return std::nullopt;
    unsigned long long value = 0;
    const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
    if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
    return value;
}

double round_half_away(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    const double factor = std::pow(10.0, decimals);
    // With zero decimals 2.5 becomes 3 and -2.5 becomes -3. The scaling sees the binary value, so
    // 1.005 at two decimals scales to just under 100.5 and gives 1.0.
    const double scaled = value * factor;
    // A value too large to scale is returned as it came, since dividing infinity by the factor
    // would lose it.
    if (!std::isfinite(scaled)) return value;
    return std::round(scaled) / factor;
}

std::string format_fixed(double value, int decimals) {
    // fmt spells NaN "nan" or "-nan"; our texts show "NaN" whatever its sign.
    if (std::isnan(value)) return "NaN";
    return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace velmora::core
