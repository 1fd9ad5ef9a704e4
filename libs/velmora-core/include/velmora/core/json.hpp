#pragma once
// The exact JSON writer and the strict JSON reader. Generic documents use `Json` (keys sorted by
// UTF-8 bytes); typed records build an `OrderedJson` so their fields keep declaration order.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Pretty: two-space indent, ": ", "[]"/"{}" when empty, no trailing newline.
// Floats shortest round-trip (whole floats keep ".0"), non-finite as null, non-ASCII unescaped;
// invalid UTF-8 inside strings is written as U+FFFD.
std::string to_json_pretty(const Json& value);
std::string to_json_pretty(const OrderedJson& value);
std::string to_json_compact(const Json& value);
std::string to_json_compact(const OrderedJson& value);
// The float text the writer uses (no null handling: callers pass finite values).
std::string format_json_float(double value);

struct JsonParseError {
    std::string message;  // includes "at line L column C"
    std::size_t line = 0;
    std::size_t column = 0;
};

struct JsonReadOptions {
    bool reject_duplicate_keys = false;
    std::size_t max_depth = 128;
    // The caller has made sure the text holds no NUL byte, so the reader need not look again.
    bool known_nul_free = false;
};

// Whole text as one value: surrounding JSON white space allowed, BOM, blank text, trailing
// garbage or nesting deeper than max_depth refused.
std::expected<Json, JsonParseError> parse_json(std::string_view text, const JsonReadOptions& opts = {});
std::expected<OrderedJson, JsonParseError> parse_json_ordered(std::string_view text,
                                                              const JsonReadOptions& opts = {});

// Short type name used in shape errors ("object", "array", "string", ...).
std::string json_type_name(const Json& value);
std::string json_type_name(const OrderedJson& value);

}  // namespace velmora::core
