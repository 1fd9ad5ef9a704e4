#include "velmora/pipeline/common/reply_json.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "velmora/core/unicode.hpp"

namespace velmora::pipeline {
namespace {

constexpr std::string_view kFence = "```";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_bare_token(char c) {
    return is_json_space(c) || c == '"' || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' ||
           c == '}';
}

// Byte length of the prefix that holds the first JSON value, found by a lexical scan; the whole
// text when the value never ends (the reader then reports where it stops). The scan stops one
// level past the nesting cap: the reader refuses the value there anyway.
std::size_t first_value_end(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size() && is_json_space(t[i])) ++i;
    if (i == t.size()) return t.size();
    const char c = t[i];
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        bool in_string = false;
        for (std::size_t j = i; j < t.size(); ++j) {
            const char d = t[j];
            if (in_string) {
                if (d == '\\') ++j;
                else if (d == '"') in_string = false;
            } else if (d == '"') {
                in_string = true;
            } else if (d == '{' || d == '[') {
                if (++depth > kReplyJsonMaxDepth) return j + 1;
            } else if (d == '}' || d == ']') {
                if (--depth == 0) return j + 1;
            }
        }
        return t.size();
    }
    if (c == '"') {
        for (std::size_t j = i + 1; j < t.size(); ++j) {
            if (t[j] == '\\') ++j;
            else if (t[j] == '"') return j + 1;
        }
        return t.size();
    }
    std::size_t j = i;
    while (j < t.size() && !ends_bare_token(t[j])) ++j;
    // A stray structural character: let the reader report it where it stands.
    return j == i ? t.size() : j;
}

bool only_json_space(std::string_view text) {
    for (char c : text)
        if (!is_json_space(c)) return false;
    return true;
}

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

const pcre2_code* trailing_comma_pattern() {
    static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
        int err = 0;
        PCRE2_SIZE offset = 0;
        // The Unicode White_Space list spelt out: PCRE2's \s also takes U+180E.
        const auto pattern = reinterpret_cast<PCRE2_SPTR>(
            R"(,[\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]*([}\]]))");
        return std::unique_ptr<pcre2_code, CodeFree>(pcre2_compile(
            pattern, PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset,
            nullptr));
    }();
    return code.get();
}

}  // namespace

std::string strip_code_fences(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode(text);
    std::string_view body = trimmed;
    if (const auto open = trimmed.find(kFence); open != std::string_view::npos) {
        std::size_t pos = open;
        while (pos < trimmed.size() && trimmed[pos] == '`') ++pos;
        const auto line_end = trimmed.find_first_of("\r\n", pos);
        body = line_end == std::string_view::npos ? std::string_view()
                                                  : core::trim_unicode_start(trimmed.substr(line_end));
    }
    const auto close = body.rfind(kFence);
    if (close == std::string_view::npos) return std::string(trimmed);
    for (const char32_t c : core::decode_utf8(body.substr(close)))
        if (c != U'`' && !core::is_unicode_whitespace(c)) return std::string(body);
    return std::string(core::trim_unicode(body.substr(0, close)));
}

namespace {

// Calls `on_match(start, end, bracket_start)` for every trailing comma, left to right.
template <class F>
void for_each_trailing_comma(std::string_view text, F&& on_match) {
    const pcre2_code* code = trailing_comma_pattern();
    if (code == nullptr) return;
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    for (std::size_t from = 0; from < text.size();) {
        if (pcre2_match(code, subject, text.size(), from, 0, data.get(), nullptr) < 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
        on_match(ov[0], ov[1], ov[2]);
        from = ov[1];  // a match always holds at least the comma and the bracket
    }
}

// Start offsets of every trailing comma. A match is fixed by its comma alone, so a span of the
// text holds a trailing comma exactly when one of these starts inside it and the span ends on
// a closing bracket.
std::vector<std::size_t> trailing_comma_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for_each_trailing_comma(text, [&](std::size_t start, std::size_t, std::size_t) { starts.push_back(start); });
    return starts;
}

std::optional<core::Json> parse_lenient(std::string_view text, std::string_view label,
                                        std::optional<std::string>& error_slot, bool has_comma) {
    if (only_json_space(text)) {
        error_slot = fmt::format("failed to parse {}: empty", label);
        return std::nullopt;
    }
    auto value = read_first_json_value(text);
    if (value) return std::move(*value);
    error_slot = fmt::format("failed to parse {}: {}", label, value.error().message);
    if (!has_comma) return std::nullopt;
    // A trailing comma after the first value changes nothing of its reading, which then fails
    // again, now under the comma-fixed label.
    auto retried = read_first_json_value_comma_fixed(text).value_or(std::move(value));
    if (retried) return std::move(*retried);
    error_slot = fmt::format("failed to parse {} (comma-fixed): {}", label, retried.error().message);
    return std::nullopt;
}

}  // namespace

bool has_trailing_comma(std::string_view text) {
    bool found = false;
    for_each_trailing_comma(text, [&](std::size_t, std::size_t, std::size_t) { found = true; });
    return found;
}

std::string remove_trailing_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for_each_trailing_comma(text, [&](std::size_t start, std::size_t end, std::size_t bracket) {
        out.append(text.substr(copied, start - copied));
        out.append(text.substr(bracket, end - bracket));
        copied = end;
    });
    out.append(text.substr(copied));
    return out;
}

std::string_view first_json_value_stretch(std::string_view text) { return text.substr(0, first_value_end(text)); }

std::expected<core::Json, core::JsonParseError> read_first_json_value(std::string_view text) {
    core::JsonReadOptions opts;
    opts.max_depth = kReplyJsonMaxDepth;
    return core::parse_json(first_json_value_stretch(text), opts);
}

std::optional<std::expected<core::Json, core::JsonParseError>> read_first_json_value_comma_fixed(
    std::string_view text) {
    // Removing commas keeps every bracket and quote, so the first value still ends where it did:
    // only its own stretch needs cleaning.
    const std::string_view stretch = first_json_value_stretch(text);
    const std::string cleaned = remove_trailing_commas(stretch);
    if (cleaned == stretch) return std::nullopt;
    return read_first_json_value(cleaned);
}

std::optional<core::Json> parse_json_lenient(std::string_view text, std::string_view label,
                                             std::optional<std::string>& error_slot) {
    return parse_lenient(text, label, error_slot, has_trailing_comma(text));
}

std::vector<BracketSpan> bracket_spans(std::string_view text, char open, char close) {
    std::vector<BracketSpan> spans;
    std::vector<std::size_t> pending;  // indexes into spans of the still open brackets
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == open) {
            pending.push_back(spans.size());
            spans.push_back({i, std::string_view::npos});
        } else if (text[i] == close && !pending.empty()) {
            spans[pending.back()].close = i;
            pending.pop_back();
        }
    }
    return spans;
}

core::Result<core::Json> extract_llm_json(std::string_view reply) {
    const std::string_view trimmed = core::trim_unicode(reply);
    std::optional<std::string> slot;
    const std::string stripped = strip_code_fences(trimmed);
    if (!stripped.empty() && (stripped.front() == '{' || stripped.front() == '[')) {
        if (auto value = parse_json_lenient(stripped, "stripped LLM JSON", slot)) return std::move(*value);
    }
    // Found once for the whole reply: a reply full of brackets has as many spans as bytes.
    const std::vector<std::size_t> commas = trailing_comma_starts(trimmed);
    for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
        for (const auto& span : bracket_spans(trimmed, open, close)) {
            if (span.close == std::string_view::npos) continue;
            const auto candidate = trimmed.substr(span.open, span.close - span.open + 1);
            const auto comma = std::lower_bound(commas.begin(), commas.end(), span.open);
            const bool has_comma = comma != commas.end() && *comma < span.close;
            if (auto value = parse_lenient(candidate, "depth-matched LLM JSON", slot, has_comma)) return std::move(*value);
        }
    }
    if (slot) return core::fail_message(std::move(*slot));
    return core::fail_message("failed to find JSON object or array in LLM output");
}

}  // namespace velmora::pipeline
