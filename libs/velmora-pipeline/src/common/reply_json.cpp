#include "velmora/pipeline/common/reply_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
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

// Byte length of the Unicode White_Space character at `at` (0 when there is none). The list is
// spelt out so bytes that are not UTF-8 never count.
std::size_t white_space_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u; };
    const unsigned b0 = byte(0);
    if (b0 == '\t' || b0 == '\n' || b0 == 0x0B || b0 == '\f' || b0 == '\r' || b0 == ' ') return 1;
    if (b0 == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
    if (b0 == 0xE1) return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
    if (b0 == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
    if (b0 != 0xE2) return 0;
    const unsigned b1 = byte(1), b2 = byte(2);
    if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
    return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
}

// Calls `on_match(start, end, bracket_start)` for every trailing comma (a comma, Unicode white
// space, then "}" or "]"), left to right, in one pass: a regex engine that accepts text that is
// not UTF-8 scans the rest of the subject again on every call.
template <class F>
void for_each_trailing_comma(std::string_view text, F&& on_match) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ',') continue;
        std::size_t j = i + 1;
        while (const std::size_t w = white_space_length(text, j)) j += w;
        if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
            on_match(i, j + 1, j);
            i = j;
        } else {
            i = j - 1;  // white space holds no comma: the next one starts at or after j
        }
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

// `read` reads the first value of the text; `read_comma_fixed` the same without trailing commas.
template <class Read, class ReadCommaFixed>
std::optional<core::Json> parse_lenient(std::string_view text, std::string_view label,
                                        std::optional<std::string>& error_slot, bool has_comma, Read&& read,
                                        ReadCommaFixed&& read_comma_fixed) {
    if (only_json_space(text)) {
        error_slot = fmt::format("failed to parse {}: empty", label);
        return std::nullopt;
    }
    auto value = read();
    if (value) return std::move(*value);
    error_slot = fmt::format("failed to parse {}: {}", label, value.error().message);
    if (!has_comma) return std::nullopt;
    // A trailing comma after the first value changes nothing of its reading, which then fails
    // again, now under the comma-fixed label.
    auto retried = read_comma_fixed().value_or(std::move(value));
    if (retried) return std::move(*retried);
    error_slot = fmt::format("failed to parse {} (comma-fixed): {}", label, retried.error().message);
    return std::nullopt;
}

std::optional<core::Json> parse_lenient(std::string_view text, std::string_view label,
                                        std::optional<std::string>& error_slot, bool has_comma) {
    return parse_lenient(
        text, label, error_slot, has_comma, [&] { return read_first_json_value(text); },
        [&] { return read_first_json_value_comma_fixed(text); });
}

std::expected<core::Json, core::JsonParseError> read_stretch(std::string_view stretch, bool nul_free) {
    core::JsonReadOptions opts;
    opts.max_depth = kReplyJsonMaxDepth;
    opts.known_nul_free = nul_free;
    return core::parse_json(stretch, opts);
}

std::optional<std::expected<core::Json, core::JsonParseError>> read_stretch_comma_fixed(std::string_view stretch) {
    // Removing commas keeps every bracket and quote, so the first value still ends where it did:
    // only its own stretch needs cleaning.
    const std::string cleaned = remove_trailing_commas(stretch);
    if (cleaned == stretch) return std::nullopt;
    return read_first_json_value(cleaned);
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
    return read_stretch_comma_fixed(first_json_value_stretch(text));
}

std::optional<core::Json> parse_json_lenient(std::string_view text, std::string_view label,
                                             std::optional<std::string>& error_slot) {
    return parse_lenient(text, label, error_slot, has_trailing_comma(text));
}

SpanStretches::Marks::Marks(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') nuls.push_back(i);
        else if (text[i] == '\n') newlines.push_back(i);
    }
}

namespace {

// The reader refuses a text holding a NUL at the first one, naming its line and column; this
// is that refusal for text[from, to) when it holds one.
std::optional<core::JsonParseError> nul_refusal(const SpanStretches::Marks& marks, std::size_t from, std::size_t to) {
    const auto nul = std::lower_bound(marks.nuls.begin(), marks.nuls.end(), from);
    if (nul == marks.nuls.end() || *nul >= to) return std::nullopt;
    const auto first = std::lower_bound(marks.newlines.begin(), marks.newlines.end(), from);
    const auto last = std::lower_bound(marks.newlines.begin(), marks.newlines.end(), *nul);
    const std::size_t line = 1 + static_cast<std::size_t>(last - first);
    const std::size_t column = last == first ? *nul + 1 - from : *nul - *std::prev(last);
    return core::JsonParseError{fmt::format("unexpected NUL byte at line {} column {}", line, column), line, column};
}

std::expected<core::Json, core::JsonParseError> read_marked(std::string_view text, const SpanStretches::Marks& marks,
                                                            std::size_t from, std::size_t to) {
    if (auto refusal = nul_refusal(marks, from, to)) return std::unexpected(std::move(*refusal));
    return read_stretch(text.substr(from, to - from), true);
}

}  // namespace

SpanStretches::SpanStretches(std::string_view text)
    : text_(text), end_(text.size(), std::string_view::npos), marks_(text), cleaned_marks_(std::string_view()) {
    // The lexical scan of first_value_end started at any position is a walk over (position,
    // state) nodes, the state being outside a string, inside one, or inside one right after a
    // backslash. Walks from different starts merge once they meet in one node, so the nodes form
    // a tree towards the end of the text. With phi(node) = the depth change from the node to the
    // end, a value opened at node v closes at the first node on its way with phi == phi(v), and
    // passes the nesting cap at the first with phi == phi(v) - cap - 1: both are the nearest
    // ancestors of v with that phi, found for every v in one walk of the tree.
    const std::size_t n = text.size();
    // A trailing comma is a comma, white space and a closing bracket wherever it stands, so those
    // of a stretch are the matches of the whole text that lie inside it.
    // Cleaned once for the whole text: the matches never straddle a stretch's ends (a stretch
    // starts at an opening bracket and ends after a bracket), so the cleaned form of any stretch is
    // one piece of `cleaned_`.
    removed_.push_back(0);
    cleaned_.reserve(n);
    std::size_t copied = 0;
    for_each_trailing_comma(text, [&](std::size_t start, std::size_t end, std::size_t bracket) {
        commas_.emplace_back(start, end);
        removed_.push_back(removed_.back() + (bracket - start));
        cleaned_.append(text.substr(copied, start - copied));
        cleaned_.append(text.substr(bracket, end - bracket));
        copied = end;
    });
    cleaned_.append(text.substr(copied));
    cleaned_marks_ = Marks(cleaned_);
    if (n == 0) return;
    enum : std::uint8_t { kOutside = 0, kInString = 1, kEscaped = 2 };
    const auto next_state = [&](std::size_t j, std::uint32_t s) -> std::uint32_t {
        const char c = text[j];
        if (s == kOutside) return c == '"' ? kInString : kOutside;
        if (s == kInString) return c == '\\' ? kEscaped : c == '"' ? kOutside : kInString;
        return kInString;
    };
    const auto weight = [&](std::size_t j, std::uint32_t s) -> std::int32_t {
        if (s != kOutside) return 0;
        const char c = text[j];
        return c == '{' || c == '[' ? 1 : c == '}' || c == ']' ? -1 : 0;
    };
    const std::uint32_t terminal = static_cast<std::uint32_t>(3 * n);
    const auto next_node = [&](std::uint32_t node) -> std::uint32_t {
        const std::size_t j = node / 3;
        return j + 1 == n ? terminal : static_cast<std::uint32_t>(3 * (j + 1) + next_state(j, node % 3));
    };
    std::vector<std::int32_t> phi(3 * n + 1, 0);
    for (std::size_t j = n; j-- > 0;)
        for (std::uint32_t s = 0; s < 3; ++s) {
            const auto node = static_cast<std::uint32_t>(3 * j + s);
            phi[node] = weight(j, s) + phi[next_node(node)];
        }

    // nearest[phi + n]: the nearest node with that phi on the way from the current node to the end.
    constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::uint32_t> nearest(2 * n + 1, kNone);
    const auto nearest_at = [&](std::int64_t level) {
        const std::int64_t at = level + static_cast<std::int64_t>(n);
        return at < 0 || at > static_cast<std::int64_t>(2 * n) ? kNone : nearest[static_cast<std::size_t>(at)];
    };
    const auto position = [&](std::uint32_t node) -> std::size_t { return node == terminal ? n : node / 3; };
    struct Frame {
        std::uint32_t node;
        std::uint32_t saved;
        std::uint32_t child;  // next child to try: the node of state `child` one position back
    };
    std::vector<Frame> stack;
    const auto enter = [&](std::uint32_t node) {
        const std::size_t j = position(node);
        if (node != terminal && node % 3 == kOutside && (text[j] == '{' || text[j] == '[')) {
            std::size_t end = std::string_view::npos;
            for (const std::int64_t level : {std::int64_t{phi[node]}, std::int64_t{phi[node]} - static_cast<std::int64_t>(kReplyJsonMaxDepth) - 1})
                if (const auto hit = nearest_at(level); hit != kNone) end = std::min(end, position(hit));
            end_[j] = end;
        }
        auto& slot = nearest[static_cast<std::size_t>(phi[node] + static_cast<std::int64_t>(n))];
        stack.push_back({node, slot, 0});
        slot = node;
    };
    enter(terminal);
    while (!stack.empty()) {
        const std::uint32_t node = stack.back().node;
        const std::size_t j = position(node);
        std::uint32_t child = kNone;
        while (j > 0 && stack.back().child < 3 && child == kNone) {
            const auto candidate = static_cast<std::uint32_t>(3 * (j - 1) + stack.back().child++);
            if (next_node(candidate) == node) child = candidate;
        }
        if (child != kNone) {
            enter(child);  // may move the stack: nothing above holds on to an element
            continue;
        }
        nearest[static_cast<std::size_t>(phi[node] + static_cast<std::int64_t>(n))] = stack.back().saved;
        stack.pop_back();
    }
}

std::string_view SpanStretches::stretch(std::size_t open, std::size_t length) const {
    const std::size_t end = end_[open];
    return text_.substr(open, end != std::string_view::npos && end - open <= length ? end - open : length);
}

std::expected<core::Json, core::JsonParseError> SpanStretches::read_first_value(std::size_t open,
                                                                                std::size_t length) const {
    const std::string_view s = stretch(open, length);
    return read_marked(text_, marks_, open, open + s.size());
}

std::optional<std::expected<core::Json, core::JsonParseError>> SpanStretches::read_first_value_comma_fixed(
    std::size_t open, std::size_t length) const {
    const std::string_view s = stretch(open, length);
    const std::size_t end = open + s.size();
    const auto first = std::lower_bound(commas_.begin(), commas_.end(), std::pair{open, std::size_t{0}});
    if (first == commas_.end() || first->second > end) return std::nullopt;  // nothing to fix
    // Removing commas keeps every bracket and quote, so the cleaned stretch is its own first value
    // and reading it fails as early as the reader does: no copy or scan of the whole stretch.
    // An end that cuts a match (only a length that stops short of a span's bracket does) leaves
    // that match whole in the text: clean the stretch on its own then.
    const auto after = std::lower_bound(commas_.begin(), commas_.end(), std::pair{end, std::size_t{0}});
    if (after != commas_.begin() && std::prev(after)->second > end) return read_stretch_comma_fixed(s);
    return read_marked(cleaned_, cleaned_marks_, cleaned_position(open), cleaned_position(end));
}

std::size_t SpanStretches::cleaned_position(std::size_t position) const {
    const auto before = std::lower_bound(commas_.begin(), commas_.end(), std::pair{position, std::size_t{0}});
    return position - removed_[static_cast<std::size_t>(before - commas_.begin())];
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
    std::optional<SpanStretches> stretches;
    for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
        for (const auto& span : bracket_spans(trimmed, open, close)) {
            if (span.close == std::string_view::npos) continue;
            if (!stretches) stretches.emplace(trimmed);
            const std::size_t length = span.close - span.open + 1;
            const auto candidate = trimmed.substr(span.open, length);
            const auto comma = std::lower_bound(commas.begin(), commas.end(), span.open);
            const bool has_comma = comma != commas.end() && *comma < span.close;
            if (auto value = parse_lenient(
                    candidate, "depth-matched LLM JSON", slot, has_comma,
                    [&] { return stretches->read_first_value(span.open, length); },
                    [&] { return stretches->read_first_value_comma_fixed(span.open, length); }))
                return std::move(*value);
        }
    }
    if (slot) return core::fail_message(std::move(*slot));
    return core::fail_message("failed to find JSON object or array in LLM output");
}

}  // namespace velmora::pipeline
