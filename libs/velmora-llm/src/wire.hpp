#pragma once
// Strict readers for the gateway's reply records: a field of the wrong type rejects the record,
// unknown keys are ignored. Messages follow the wording of the JSON reader ("missing field `id`").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"

namespace velmora::llm::wire {

using core::Json;
template <class T>
using Read = std::expected<T, std::string>;

// "floating point `40.0`", "string \"x\"", "null", ...
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected, std::string_view key);

// The object itself, or "invalid type: …, expected struct {name}".
Read<const Json*> record(const Json& value, std::string_view name);

// Nothing when the key is missing.
const Json* find(const Json& object, std::string_view key);

Read<std::string> required_string(const Json& object, std::string_view key);
// Missing or null → nothing.
Read<std::optional<std::string>> nullable_string(const Json& object, std::string_view key);
Read<std::optional<std::int64_t>> nullable_i64(const Json& object, std::string_view key);
Read<std::optional<std::uint32_t>> nullable_u32(const Json& object, std::string_view key);
// Missing → the default; null or another type → error.
Read<std::int64_t> i64_or(const Json& object, std::string_view key, std::int64_t fallback);
Read<std::uint64_t> u64_or(const Json& object, std::string_view key, std::uint64_t fallback);
Read<double> f64_or(const Json& object, std::string_view key, double fallback);
Read<bool> bool_or(const Json& object, std::string_view key, bool fallback);
Read<std::uint64_t> required_u64(const Json& object, std::string_view key);

// Whole body as one JSON value (white space may follow it), duplicate keys refused.
Read<Json> parse_body(std::string_view body);

}  // namespace velmora::llm::wire
