/*
 * Turns one JSON value into a trimmed text with start and end times, yielding nothing unless the
 * value is an object whose "text" is a string that trimming leaves non-empty.
 */
#include "velmora/pipeline/transcription/timed_text.hpp"

#include "velmora/core/unicode.hpp"

namespace velmora::pipeline {

namespace {
// A time that is missing or not a JSON number becomes 0.0, so the string "1.5" gives 0.0 as well.
double number_or_zero(const core::Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}
}  // namespace

std::optional<TimedText> timed_text_from_value(const core::Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto text = value.find("text");
    if (text == value.end() || !text->is_string()) return std::nullopt;
    const auto trimmed = core::trim_unicode(text->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return TimedText{std::string(trimmed), number_or_zero(value, "start"), number_or_zero(value, "end")};
}

}  // namespace velmora::pipeline
