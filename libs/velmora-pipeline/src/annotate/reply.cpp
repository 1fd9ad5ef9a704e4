/*
 * Extracts the annotation array from a model reply that may wrap it in code fences or other text.
 * The body is tried directly if it starts with a bracket, then every closed bracket span is tried
 * in turn, and the first one that yields an array wins. Each attempt reads strictly first and then
 * with commas fixed. The message slot carries the latest strict read error to the final failure.
 */
#include "velmora/pipeline/annotate/reply.hpp"

#include <fmt/format.h>

#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/reply_json.hpp"

namespace velmora::pipeline {
namespace {

std::optional<std::vector<core::Json>> elements_if_array(core::Json& value) {
    if (!value.is_array()) return std::nullopt;
    // The elements are moved out, so the caller's value must not be used for its contents
    // afterwards.
    auto& items = value.get_ref<core::Json::array_t&>();
    return std::vector<core::Json>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

template <class Read, class ReadCommaFixed>
std::optional<std::vector<core::Json>> parse_array(std::string& message_slot, Read&& read,
                                                   ReadCommaFixed&& read_comma_fixed) {
    // A value that reads well but is no array leaves the slot untouched and still goes on to the
    // comma-fixed reading.
    if (auto value = read()) {
        if (auto items = elements_if_array(*value)) return items;
    } else {
        message_slot = fmt::format("annotate response JSON invalid: {}", value.error().message);
    }
    if (auto retried = read_comma_fixed(); retried && *retried) return elements_if_array(**retried);
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<core::Json>> parse_annotate_array(std::string_view text, std::string& message_slot) {
    return parse_array(
        message_slot, [&] { return read_first_json_value(text); },
        [&] { return read_first_json_value_comma_fixed(text); });
}

core::Result<std::vector<core::Json>> parse_annotate_response(std::string_view reply) {
    const std::string stripped = strip_code_fences(reply);
    const std::string_view body = core::trim_unicode(stripped);
    std::string slot;
    if (!body.empty() && body.front() == '[') {
        if (auto items = parse_annotate_array(body, slot)) return std::move(*items);
    }
    // Every span's value end comes from one pass over the body, so trying them all stays linear.
    std::optional<SpanStretches> stretches;
    for (const auto& span : bracket_spans(body, '[', ']')) {
        if (span.close == std::string_view::npos) continue;
        // Built on the first closed span only, then reused for the others.
        if (!stretches) stretches.emplace(body);
        // The length covers both brackets: open at 4 and close at 9 gives 6.
        const std::size_t length = span.close - span.open + 1;
        if (auto items = parse_array(
                slot, [&] { return stretches->read_first_value(span.open, length); },
                [&] { return stretches->read_first_value_comma_fixed(span.open, length); }))
            return std::move(*items);
    }
    // An empty slot means that no strict read failed, so there is no parser message to pass on.
    if (slot.empty()) return core::fail_message("failed to find JSON array in annotate response");
    return core::fail_message(std::move(slot));
}

}  // namespace velmora::pipeline
