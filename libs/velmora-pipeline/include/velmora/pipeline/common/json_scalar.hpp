#pragma once
// Scalar readings of loosely typed JSON values: the text that joins documents by identifier and
// the seconds of a time field.
#include <cstdint>
#include <optional>
#include <string>

#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// A string as it is, a number as its JSON text (3, 3.0, 1.5e-7, 1e+16), true/false as words;
// null, arrays and objects give nothing. The number 12 and the string "12" name the same shot.
std::optional<std::string> scalar_text(const core::Json& value);
// `object[key]`, or a null value when `object` is not an object or lacks the key.
const core::Json& json_member(const core::Json& object, const char* key);

// scalar_text of `object[key]`; nothing when the value is not an object or lacks the key.
std::optional<std::string> scalar_member(const core::Json& object, const char* key);

// An integer that fits a signed 64-bit value; floats, strings and the rest give nothing.
std::optional<std::int64_t> integer_i64(const core::Json& value);

// A number as it is, a string read whole as a decimal float, anything else 0.
double seconds_from_value(const core::Json& value);

}  // namespace velmora::pipeline
