/*
 * Reads typed fields out of a parsed JSON object and returns each mismatch as an error text. A
 * caller passes the raw body through parse_body, checks each object with record, then calls one
 * reader per field. The field readers look their key up with find and leave the number ranges to
 * as_i64 or integer. No state is kept between calls; the one order that matters is record before
 * the field readers.
 */
#include "wire.hpp"

#include <fmt/format.h>

namespace velmora::llm::wire {
namespace {

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Gives nothing both for a non-integer and for an unsigned value above INT64_MAX. Callers test
// is_number_unsigned afterwards to choose between the range message and the type message.
std::optional<std::int64_t> as_i64(const Json& v) {
    // Unsigned goes first because is_number_integer is also true for unsigned values, and reading
    // 9223372036854775808 as int64_t would turn it negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::string out_of_range(const Json& v, std::string_view expected, std::string_view key) {
    return fmt::format("invalid value: integer `{}`, expected {} for field `{}`", v.dump(), expected, key);
}

template <class T>
Read<T> integer(const Json& v, std::string_view expected, std::string_view key, T max) {
    if (v.is_number_unsigned()) {
        // Compared in 64 bits before narrowing: for u32, 4294967296 is refused here, while casting
        // first would make it 0.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) return std::unexpected(out_of_range(v, expected, key));
        return static_cast<T>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return std::unexpected(out_of_range(v, expected, key));  // negative
    return std::unexpected(invalid_type(v, expected, key));
}

}  // namespace

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
        // Keeps the fraction visible: 40.0 printed as 40 would hide why an integer field refused
        // it.
        case Json::value_t::number_float: return fmt::format("floating point `{}`", core::format_json_float(value.get<double>()));
        case Json::value_t::string: return fmt::format("string {}", core::to_json_compact(value));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected, std::string_view key) {
    return fmt::format("invalid type: {}, expected {} for field `{}`", describe(value), expected, key);
}

// The result is the address of the argument, so value must outlive it.
Read<const Json*> record(const Json& value, std::string_view name) {
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct {}", describe(value), name));
    return &value;
}

// The pointer refers into object and is valid only while that element exists. On a non-object the
// lookup finds nothing, so a scalar would pass for a record with missing fields if record had not
// been called.
const Json* find(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Read<std::string> required_string(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", key));
    return v->get<std::string>();
}

Read<std::optional<std::string>> nullable_string(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", key));
    return v->get<std::string>();
}

Read<std::optional<std::int64_t>> nullable_i64(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || v->is_null()) return std::optional<std::int64_t>();
    if (auto i = as_i64(*v)) return i;
    // as_i64 gave nothing, so an unsigned value here is too large; anything else, 40.0 included,
    // has the wrong type.
    if (v->is_number_unsigned()) return std::unexpected(out_of_range(*v, "i64", key));
    return std::unexpected(invalid_type(*v, "i64", key));
}

Read<std::optional<std::uint32_t>> nullable_u32(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || v->is_null()) return std::optional<std::uint32_t>();
    auto n = integer<std::uint32_t>(*v, "u32", key, UINT32_MAX);
    if (!n) return std::unexpected(n.error());
    return *n;
}

Read<std::int64_t> i64_or(const Json& object, std::string_view key, std::int64_t fallback) {
    const Json* v = find(object, key);
    if (!v) return fallback;
    if (auto i = as_i64(*v)) return *i;
    if (v->is_number_unsigned()) return std::unexpected(out_of_range(*v, "i64", key));
    return std::unexpected(invalid_type(*v, "i64", key));
}

Read<std::uint64_t> u64_or(const Json& object, std::string_view key, std::uint64_t fallback) {
    const Json* v = find(object, key);
    if (!v) return fallback;
    // With UINT64_MAX as the bound the upper check cannot fail, so errors come from negative or
    // non-integer values.
    return integer<std::uint64_t>(*v, "u64", key, UINT64_MAX);
}

Read<std::uint64_t> required_u64(const Json& object, std::string_view key) {
    if (!find(object, key)) return std::unexpected(missing(key));
    // Presence is settled above, so the fallback 0 cannot stand in for a missing field.
    return u64_or(object, key, 0);
}

Read<double> f64_or(const Json& object, std::string_view key, double fallback) {
    const Json* v = find(object, key);
    if (!v) return fallback;
    // is_number accepts integers too, so a ratio written as 1 reads as 1.0.
    if (!v->is_number()) return std::unexpected(invalid_type(*v, "f64", key));
    return v->get<double>();
}

Read<bool> bool_or(const Json& object, std::string_view key, bool fallback) {
    const Json* v = find(object, key);
    if (!v) return fallback;
    if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean", key));
    return v->get<bool>();
}

Read<Json> parse_body(std::string_view body) {
    core::JsonReadOptions opts;
    // A repeated key leaves it open which value counts, so the whole body is refused.
    opts.reject_duplicate_keys = true;
    auto parsed = core::parse_json(body, opts);
    if (!parsed) return std::unexpected(parsed.error().message);
    return std::move(*parsed);
}

}  // namespace velmora::llm::wire
