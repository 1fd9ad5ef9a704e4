/*
 * Converts JSON scalars to text, 64-bit integers or seconds. Text and integers give nullopt for
 * what they cannot represent, while seconds fall back to 0.0. An absent member reads as null, so
 * scalar_member treats both alike.
 */
#include "velmora/pipeline/common/json_scalar.hpp"

#include <limits>

#include "velmora/core/number.hpp"

namespace velmora::pipeline {

std::optional<std::string> scalar_text(const core::Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_number_float()) {
        // The document writer prints 1e16; as a text the exponent carries its sign: 1e+16.
        const std::string text = core::to_json_compact(value);
        const auto e = text.find('e');
        // Text such as 1.5 or 1e-7 is already final. For 1e16, e is 1, so the pieces joined below
        // are 1e, + and 16.
        if (e == std::string::npos || text[e + 1] == '-') return text;
        return text.substr(0, e + 1) + '+' + text.substr(e + 1);
    }
    if (value.is_number() || value.is_boolean()) return core::to_json_compact(value);
    return std::nullopt;
}

const core::Json& json_member(const core::Json& object, const char* key) {
    static const core::Json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

std::optional<std::string> scalar_member(const core::Json& object, const char* key) {
    return scalar_text(json_member(object, key));
}

std::optional<std::int64_t> integer_i64(const core::Json& value) {
    // Tested first because is_number_integer is also true for unsigned values, which would then
    // skip the range check.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // The largest value that fits is 9223372036854775807; one more gives nullopt instead of
        // wrapping to a negative number.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

double seconds_from_value(const core::Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return core::parse_f64_strict(value.get_ref<const std::string&>()).value_or(0.0);
    return 0.0;
}

}  // namespace velmora::pipeline
