#pragma once
// Strict number parsing and the two rounding rules the documents use.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

// Whole text as a decimal float: optional sign (+ allowed), digits with optional fraction and
// exponent, or the words inf / infinity / nan (any case). No trimming, no hex.
std::optional<double> parse_f64_strict(std::string_view text);
// Whole text as a signed decimal integer (optional sign, digits only).
std::optional<long long> parse_i64_strict(std::string_view text);
// Whole text as an unsigned decimal integer: an optional '+', then digits only.
std::optional<unsigned long long> parse_u64_strict(std::string_view text);

// Half away from zero at `decimals` places (usage figures).
double round_half_away(double value, int decimals);
// Fixed notation, correctly rounded with ties to even (the `{:.N}` texts); NaN as "NaN", "inf"/"-inf".
std::string format_fixed(double value, int decimals);

}  // namespace velmora::core
