#pragma once
// Tolerant reading of JSON out of model replies: code fences, prose around the value and
// trailing commas are common in replies that were asked to hold nothing but JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// Nesting deeper than this is a JSON error.
inline constexpr std::size_t kReplyJsonMaxDepth = 128;

// The body of a fenced code block: the text between the opening fence line and the last fence.
// A text without fences, or with an opening fence but no closing one, comes back trimmed.
std::string strip_code_fences(std::string_view text);

// Drops every comma that stands, after optional white space, right before "}" or "]".
// Knows nothing of JSON strings: such a comma inside a string goes too.
std::string remove_trailing_commas(std::string_view text);

// Reads the first JSON value of the text: JSON white space before it is skipped, text after it
// is ignored, but a bare number or literal must end at white space, a structural character or
// the end. The error is the reader's description with its line and column.
std::expected<core::Json, core::JsonParseError> read_first_json_value(std::string_view text);

// The first JSON value of the text, retried once without trailing commas. On failure the slot
// holds "failed to parse {label}: ..." (or "... (comma-fixed): ..." when the retry failed too);
// a success leaves the slot alone.
std::optional<core::Json> parse_json_lenient(std::string_view text, std::string_view label,
                                             std::optional<std::string>& error_slot);

// The start of the text up to where its first JSON value ends (all of it when the value never
// ends); what follows cannot change how that value reads.
std::string_view first_json_value_stretch(std::string_view text);
// Whether remove_trailing_commas would change the text.
bool has_trailing_comma(std::string_view text);
// The first JSON value of the text once its trailing commas are removed; nothing when there is
// no trailing comma in the value's stretch.
std::optional<std::expected<core::Json, core::JsonParseError>> read_first_json_value_comma_fixed(
    std::string_view text);

// Where the first JSON value of every span that starts at an opening bracket of one text ends,
// found in one pass over the text, so trying every span of a reply stays linear in its length.
class SpanStretches {
public:
    explicit SpanStretches(std::string_view text);
    // first_json_value_stretch(text.substr(open, length)) for an `open` at "{" or "[".
    std::string_view stretch(std::size_t open, std::size_t length) const;
    // read_first_json_value(text.substr(open, length)) for an `open` at "{" or "[".
    std::expected<core::Json, core::JsonParseError> read_first_value(std::size_t open, std::size_t length) const;
    // read_first_json_value_comma_fixed(text.substr(open, length)) for an `open` at "{" or "[".
    std::optional<std::expected<core::Json, core::JsonParseError>> read_first_value_comma_fixed(
        std::size_t open, std::size_t length) const;

    // Where a text's NUL bytes and line feeds stand, so the reader's refusal of a NUL can be
    // told without scanning the stretch.
    struct Marks {
        std::vector<std::size_t> nuls;
        std::vector<std::size_t> newlines;
        explicit Marks(std::string_view text);
    };

private:
    std::string_view text_;
    std::vector<std::size_t> end_;       // per opening bracket: end of its value, or npos
    std::vector<std::pair<std::size_t, std::size_t>> commas_;  // trailing comma matches, in order
    std::vector<std::size_t> removed_;  // bytes the first k matches remove, for every k
    std::string cleaned_;               // the whole text without its trailing commas
    Marks marks_;                       // of the text
    Marks cleaned_marks_;               // of `cleaned_`
    // Where a position that lies outside every removed stretch stands in `cleaned_`.
    std::size_t cleaned_position(std::size_t position) const;
};

// One JSON value out of a model reply: the fenced body first, then every balanced "{...}" span
// from the left, then every "[...]" span. Fails with the message of the last attempt, or with
// "failed to find JSON object or array in LLM output" when nothing was tried.
core::Result<core::Json> extract_llm_json(std::string_view reply);

// A bracket span of a text: `open` is the byte position of an opening character, `close` that of
// the closing character that brings the count started there back to zero, or npos when the text
// ends first. Only the two characters are counted, also inside JSON strings.
struct BracketSpan {
    std::size_t open = 0;
    std::size_t close = std::string_view::npos;
};
// One span per opening character, in ascending position.
std::vector<BracketSpan> bracket_spans(std::string_view text, char open, char close);

}  // namespace velmora::pipeline
