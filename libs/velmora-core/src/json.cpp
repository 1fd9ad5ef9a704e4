/*
 * Writes JSON values as text and parses text into JSON values, with stricter input checks than the
 * JSON library makes by itself. Writing is one recursive walk over a value that appends to a
 * single string, compact or indented, with its own string escaping and float layout. Parsing reads
 * the text twice: a first pass builds nothing and checks syntax, nesting depth and, on request,
 * duplicate keys, and a second pass builds the value once the first has accepted the text. The
 * checker and the iterator that feeds it share one byte counter, which is how a refusal gets its
 * line and column.
 */
#include "velmora/core/json.hpp"

#include <charconv>
#include <iterator>
#include <optional>
#include <cmath>
#include <set>
#include <vector>

#include "velmora/core/unicode.hpp"

namespace velmora::core {
namespace {

// Appends `raw` as a quoted JSON string. Bytes of 0x80 and above pass through as they are, so the
// output is UTF-8 rather than ASCII with escapes.
void write_string(std::string& out, std::string_view raw) {
    // Stays empty for valid input, which avoids a copy. Invalid input is never empty and gains
    // replacement characters, so an empty `lossy` safely means "use raw". It must outlive `s`,
    // which may view it.
    const std::string lossy = is_valid_utf8(raw) ? std::string() : utf8_lossy(raw);
    const std::string_view s = lossy.empty() ? raw : std::string_view(lossy);
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// Recurses once per nesting level. `depth` is the level of `v` itself: its children are indented
// at depth + 1 and its closing bracket at depth. In pretty mode an array inside a top-level object
// therefore has its elements at four spaces and its `]` at two.
template <class J>
void write_value(std::string& out, const J& v, bool pretty, int depth) {
    auto newline = [&](int d) {
        if (!pretty) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(d) * 2, ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_float: {
            const double d = v.template get<double>();
            // JSON has no NaN or infinity, and format_json_float needs a finite value, so these
            // become null here.
            out += std::isfinite(d) ? format_json_float(d) : "null";
            break;
        }
        case nlohmann::json::value_t::string: write_string(out, v.template get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::binary: out += "null"; break;
        case nlohmann::json::value_t::array: {
            // Empty containers stay on one line even in pretty mode; the general path would put a
            // line break between the brackets.
            if (v.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& el : v) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                write_value(out, el, pretty, depth + 1);
            }
            newline(depth);
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                write_string(out, it.key());
                out += pretty ? ": " : ":";
                write_value(out, it.value(), pretty, depth + 1);
            }
            newline(depth);
            out.push_back('}');
            break;
        }
    }
}

template <class J>
std::string dump(const J& v, bool pretty) {
    std::string out;
    out.reserve(128);
    write_value(out, v, pretty, 0);
    return out;
}

// Error texts quote at most this many characters of the offending token.
constexpr std::size_t kQuotedTokenChars = 80;

// A quotable piece of the input: invalid UTF-8 shown as U+FFFD, cut at a character boundary, so a
// broken megabyte-long string gives a one-line error.
std::string short_token(std::string_view token) {
    const std::string text = utf8_lossy(token);
    if (char_count(text) <= kQuotedTokenChars) return text;
    return truncate_chars(text, kQuotedTokenChars) + "...";
}

// The parser's message quotes the token it read ("last read: '<token>'", "parsing '<token>'").
std::string shorten_quoted_token(std::string what) {
    for (std::string_view opener : {std::string_view("last read: '"), std::string_view("parsing '")}) {
        const auto open = what.find(opener);
        if (open == std::string::npos) continue;
        const auto from = open + opener.size();
        // Searches from the end because the token may itself contain this text; the last match is
        // the parser's own. Without such a tail the token runs to the end of the message, less a
        // closing quote, as in "parsing '1e999'".
        auto to = what.rfind("'; expected ");
        if (to == std::string::npos || to < from) to = what.size() - (what.ends_with('\'') ? 1 : 0);
        return what.substr(0, from) + short_token(std::string_view(what).substr(from, to - from)) + what.substr(to);
    }
    return what;
}

// Drops the library's leading "[json.exception...] " tag, then shortens the quoted token. A
// message without the tag keeps its start.
std::string strip_exception_prefix(std::string what) {
    if (!what.empty() && what[0] == '[') {
        const auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return shorten_quoted_token(std::move(what));
}

// Checks nesting depth and, when asked, duplicate keys, without building a value.
class CheckingSax {
public:
    // Both references are kept, not copied, so the options and the counter must outlive the
    // checker. The counter moves while the parser runs, and reading it inside a callback gives the
    // current place.
    CheckingSax(const JsonReadOptions& opts, const std::size_t& consumed) : opts_(opts), consumed_(consumed) {}
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool number_unsigned(std::uint64_t) { return true; }
    bool number_float(double, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(std::vector<std::uint8_t>&) { return true; }
    bool start_object(std::size_t) { return push(true); }
    bool end_object() { return pop(); }
    bool start_array(std::size_t) { return push(false); }
    bool end_array() { return pop(); }
    bool key(std::string& k) {
        if (opts_.reject_duplicate_keys && !keys_.empty()) {
            if (!keys_.back().insert(k).second) {
                problem = "duplicate field `" + short_token(k) + "`";
                at = consumed_;
                return false;
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // A number out of range carries no place of its own, so keep it here; a syntax error
        // names its byte, kept so no second pass has to throw it again.
        if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex)) {
            problem = strip_exception_prefix(ex.what());
            at = consumed_;
        } else if (const auto* syntax = dynamic_cast<const nlohmann::detail::parse_error*>(&ex)) {
            syntax_problem = strip_exception_prefix(syntax->what());
            syntax_byte = syntax->byte;
        }
        return false;
    }
    // A non-empty `problem` still needs its place appended, while `syntax_problem` holds the
    // parser's message, which already names one. parse_impl reads them after a failed pass.
    std::string problem;
    std::size_t at = 0;  // bytes read when the problem was found
    std::optional<std::string> syntax_problem;
    std::size_t syntax_byte = 0;

private:
    bool push(bool object) {
        // The container being opened is counted first, so max_depth levels are allowed and the
        // next is refused. With a limit of 0 a bare number still passes but [] does not.
        if (++depth_ > opts_.max_depth) {
            problem = "recursion limit exceeded";
            at = consumed_;
            return false;
        }
        if (object && opts_.reject_duplicate_keys) keys_.emplace_back();
        objects_.push_back(object);
        return true;
    }
    bool pop() {
        --depth_;
        // Must mirror push: arrays added no key set, so closing one must leave the enclosing
        // object's set in place. objects_ tells the two apart and is read before its entry goes.
        if (objects_.back() && opts_.reject_duplicate_keys) keys_.pop_back();
        objects_.pop_back();
        return true;
    }
    const JsonReadOptions& opts_;
    const std::size_t& consumed_;
    std::size_t depth_ = 0;
    std::vector<bool> objects_;
    std::vector<std::set<std::string>> keys_;
};

// Line and 1-based column of the last of the first `consumed` bytes (the end of input counts as one).
std::pair<std::size_t, std::size_t> line_col(std::string_view text, std::size_t consumed) {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (i < text.size() && text[i] == '\n') ++line, col = 0;
        else ++col;
    }
    return {line, col};
}

// A char iterator that counts the bytes the parser has taken, so refusals found by the checker
// can name their place like the parser's own errors do.
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    const char* p = nullptr;
    // Shared by all copies of the iterator, so the count is right for a single pass; advancing two
    // copies over the same bytes would count them twice.
    std::size_t* count = nullptr;
    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        ++*count;
        return *this;
    }
    CountingIter operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
};

template <class J>
std::expected<J, JsonParseError> parse_impl(std::string_view text, const JsonReadOptions& opts) {
    // The library would skip a byte order mark silently, so it is refused before the parser sees
    // it.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::unexpected(JsonParseError{"byte order mark before the value at line 1 column 1", 1, 1});
    // The parser takes a NUL byte for the end of input and would accept whatever follows it.
    // JSON text never holds a raw NUL (inside strings it must be escaped).
    if (const auto nul = opts.known_nul_free ? std::string_view::npos : text.find('\0'); nul != std::string_view::npos) {
        // The offset is zero-based and line_col takes a count, hence the + 1.
        const auto [line, col] = line_col(text, nul + 1);
        return std::unexpected(JsonParseError{
            "unexpected NUL byte at line " + std::to_string(line) + " column " + std::to_string(col), line, col});
    }
    try {
        std::size_t consumed = 0;
        CheckingSax sax(opts, consumed);
        const CountingIter first{text.data(), &consumed}, last{text.data() + text.size(), &consumed};
        const bool ok = nlohmann::json::sax_parse(first, last, &sax);
        // Checked before the syntax error because these texts carry no position and get it
        // appended here.
        if (!ok && !sax.problem.empty()) {
            const auto [line, col] = line_col(text, sax.at);
            return std::unexpected(JsonParseError{
                sax.problem + " at line " + std::to_string(line) + " column " + std::to_string(col), line, col});
        }
        if (!ok && sax.syntax_problem) {
            const auto [line, col] = line_col(text, sax.syntax_byte);
            return std::unexpected(JsonParseError{std::move(*sax.syntax_problem), line, col});
        }
        // Reads the text again to build the value, now that depth and keys are accepted.
        return J::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        const auto [line, col] = line_col(text, e.byte);
        return std::unexpected(JsonParseError{strip_exception_prefix(e.what()), line, col});
    } catch (const std::exception& e) {
        // Other failures carry no byte offset; line and column 0 mean the place is unknown.
        return std::unexpected(JsonParseError{strip_exception_prefix(e.what()), 0, 0});
    }
}

template <class J>
std::string type_name(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer";
        case nlohmann::json::value_t::number_float: return "float";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        default: return "value";
    }
}

}  // namespace

// Formats a finite double with the shortest digits that read back to the same value. The result
// holds a point or an exponent, so it parses as a float again and not as an integer. NaN and
// infinity have no exponent part for the code below to find, so callers must filter them out.
std::string format_json_float(double value) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    // from_chars rejects a leading plus sign, so it is stepped over; a minus sign is left for it
    // to read.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    // value = 0.d1d2...dn * 10^kk
    const int n = static_cast<int>(digits.size());
    // kk is the position of the decimal point relative to the first digit. 1234.5 arrives as
    // 1.2345e+03: the digits are 12345, n = 5, kk = 4 and k = -1, which gives 1234.5 in the second
    // branch below.
    const int kk = exp10 + 1;
    const int k = kk - n;
    // Whole numbers with up to 16 digits before the point: 1e15 has kk = 16 and k = 15 and is
    // written out in full with ".0", while 1e16 has kk = 17 and stays "1e16". Zero gives kk = 1
    // and k = 0, so "0.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        // Small fractions: 0.00001 has kk = -4, so four zeros follow the point. 0.000001 has kk =
        // -5 and falls to the exponent form, "1e-6".
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string to_json_pretty(const Json& value) { return dump(value, true); }
std::string to_json_pretty(const OrderedJson& value) { return dump(value, true); }
std::string to_json_compact(const Json& value) { return dump(value, false); }
std::string to_json_compact(const OrderedJson& value) { return dump(value, false); }

std::expected<Json, JsonParseError> parse_json(std::string_view text, const JsonReadOptions& opts) {
    return parse_impl<Json>(text, opts);
}
// Makes the same checks as parse_json and reports errors the same way; the type of the value built
// is what differs.
std::expected<OrderedJson, JsonParseError> parse_json_ordered(std::string_view text, const JsonReadOptions& opts) {
    return parse_impl<OrderedJson>(text, opts);
}

// Names the stored type, not the numeric value: 1 gives "integer" and 1.0 gives "float".
std::string json_type_name(const Json& value) { return type_name(value); }
std::string json_type_name(const OrderedJson& value) { return type_name(value); }

}  // namespace velmora::core
