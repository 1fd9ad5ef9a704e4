#include "velmora/runtime/redact.hpp"

#include <array>
#include <cstdint>

#include "velmora/core/env.hpp"
#include "velmora/core/secret_spelling.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::runtime {
namespace {

struct KeyRule {
    std::string_view prefix;
    std::size_t min_tail;
    std::string_view marker;
};

// Order matters: the project-key prefix starts with the generic one.
constexpr std::array<KeyRule, 3> kKeyRules{{
    {"sk-proj-", 10, "[REDACTED_OPENAI_KEY]"},
    {"sk-", 10, "[REDACTED_API_KEY]"},
    {"AIza", 20, "[REDACTED_GOOGLE_API_KEY]"},
}};

struct AssignmentRule {
    std::string_view name;
    std::string_view marker;
};

constexpr std::array<AssignmentRule, 5> kAssignmentRules{{
    {"OPENAI_API_KEY", "[REDACTED_OPENAI_KEY]"},
    {"GEMINI_API_KEY", "[REDACTED_GOOGLE_API_KEY]"},
    {"DEEPSEEK_API_KEY", "[REDACTED_DEEPSEEK_KEY]"},
    {"OPENAI_ADMIN_KEY", "[REDACTED_ADMIN_KEY]"},
    {"VELMORA_USER_TOKEN", "[REDACTED_USER_TOKEN]"},
}};

constexpr std::string_view kTokenMarker = "[REDACTED_TOKEN]";

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Byte length of the UTF-8 sequence at `i` (1 for a stray byte) and its scalar value.
std::size_t char_at(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    if (len == 1) {
        out = b;
        return 1;
    }
    const auto decoded = core::decode_utf8(s.substr(i, len));
    out = decoded.size() == 1 ? decoded[0] : char32_t{0xFFFD};
    return decoded.size() == 1 ? len : 1;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        char32_t c;
        const auto len = char_at(s, i, c);
        if (!core::is_unicode_whitespace(c)) break;
        i += len;
    }
    return i;
}

// End of a run of characters that are neither white space nor one of `stops`.
std::size_t value_end(std::string_view s, std::size_t i, std::string_view stops) {
    while (i < s.size()) {
        char32_t c;
        const auto len = char_at(s, i, c);
        if (core::is_unicode_whitespace(c) || (c < 0x80 && stops.find(static_cast<char>(c)) != std::string_view::npos))
            break;
        i += len;
    }
    return i;
}

// Replaces, left to right without overlap, every match that `match(text, at)` accepts there. It
// returns the end of the whole match and the offset where the replaced part starts, or nothing.
template <class Match>
std::string replace_all(std::string_view text, std::string_view marker, Match match) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0, copied = 0;
    while (i < text.size()) {
        std::size_t value_from = 0, end = 0;
        if (match(text, i, value_from, end)) {
            out.append(text.substr(copied, value_from - copied));
            out.append(marker);
            i = copied = end;
        } else {
            ++i;
        }
    }
    out.append(text.substr(copied));
    return out;
}

std::string redact_key(std::string_view text, const KeyRule& rule) {
    return replace_all(text, rule.marker, [&](std::string_view s, std::size_t at, std::size_t& from, std::size_t& end) {
        if (!s.substr(at).starts_with(rule.prefix)) return false;
        std::size_t j = at + rule.prefix.size();
        while (j < s.size() && is_key_char(s[j])) ++j;
        if (j - at - rule.prefix.size() < rule.min_tail) return false;
        from = at;
        end = j;
        return true;
    });
}

std::size_t skip_quote(std::string_view s, std::size_t i) {
    return i < s.size() && (s[i] == '"' || s[i] == '\'') ? i + 1 : i;
}

// NAME=value as in a .env file, and NAME: value as in a header or a JSON member.
std::string redact_assignment(std::string_view text, const AssignmentRule& rule) {
    return replace_all(text, rule.marker, [&](std::string_view s, std::size_t at, std::size_t& from, std::size_t& end) {
        if (!s.substr(at).starts_with(rule.name)) return false;
        std::size_t j = skip_space(s, at + rule.name.size());
        std::size_t stop = 0;
        if (j < s.size() && s[j] == '=') {
            j = skip_space(s, j + 1);
            stop = value_end(s, j, ",;");
        } else {
            j = skip_space(s, skip_quote(s, j));
            if (j >= s.size() || s[j] != ':') return false;
            j = skip_quote(s, skip_space(s, j + 1));
            stop = value_end(s, j, ",;\"'");
        }
        if (stop == j) return false;
        from = j;
        end = stop;
        return true;
    });
}

bool is_header_char(char c) { return is_key_char(c); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Header names whose value is a credential: Authorization (any scheme) and X-...-Token / -Key
// style names, in any case.
bool is_secret_header(std::string_view name) {
    const std::string n = ascii_lower(name);
    if (n == "authorization" || n == "proxy-authorization" || n == "api-key" || n == "apikey") return true;
    if (!n.starts_with("x-")) return false;
    for (std::string_view tail : {"token", "key", "secret", "password", "authorization"})
        if (n.ends_with(tail)) return true;
    return false;
}

// "Name: value" (or "name": "value") for a secret header: the credential after an optional scheme
// word is replaced.
std::string redact_secret_headers(std::string_view text) {
    return replace_all(text, kTokenMarker, [](std::string_view s, std::size_t at, std::size_t& from, std::size_t& end) {
        if (at > 0 && is_header_char(s[at - 1])) return false;
        std::size_t j = at;
        while (j < s.size() && is_header_char(s[j])) ++j;
        const std::size_t name_end = j;
        if (j == at || !is_secret_header(s.substr(at, j - at))) return false;
        j = skip_space(s, skip_quote(s, j));
        if (j >= s.size() || s[j] != ':') return false;
        j = skip_quote(s, skip_space(s, j + 1));
        const auto first_end = value_end(s, j, ",;\"'");
        if (first_end == j) return false;
        from = j;
        end = first_end;
        // Authorization is "Scheme credentials": keep the scheme, hide what follows it.
        if (!ascii_lower(s.substr(at, name_end - at)).ends_with("authorization")) return true;
        const auto second = first_end < s.size() && s[first_end] == ' ' ? skip_space(s, first_end) : first_end;
        const auto second_end = value_end(s, second, ",;\"'");
        if (second != first_end && second_end != second) {
            from = second;
            end = second_end;
        }
        return true;
    });
}

// Exact values of the secrets this process holds; too short a value would hide ordinary words.
constexpr std::size_t kMinSecretValue = 8;
constexpr std::array<AssignmentRule, 2> kEnvSecrets{{
    {"VELMORA_USER_TOKEN", "[REDACTED_USER_TOKEN]"},
    {"OPENAI_ADMIN_KEY", "[REDACTED_ADMIN_KEY]"},
}};

std::string redact_env_values(std::string text) {
    for (const auto& rule : kEnvSecrets) {
        const auto value = core::env_text(std::string(rule.name));
        if (!value) continue;
        const std::string secret(core::trim_unicode(*value));
        if (secret.size() < kMinSecretValue) continue;
        // Also as a server may have echoed it: JSON-escaped or percent-encoded.
        text = core::replace_secret_spellings(text, secret, rule.marker);
    }
    return text;
}

bool starts_with_bearer(std::string_view s) {
    constexpr std::string_view word = "bearer";
    if (s.size() < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        char c = s[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[k]) return false;
    }
    return true;
}

std::string redact_bearer(std::string_view text) {
    return replace_all(text, kTokenMarker, [](std::string_view s, std::size_t at, std::size_t& from, std::size_t& end) {
        if (!starts_with_bearer(s.substr(at))) return false;
        const std::size_t after_word = at + 6;
        const std::size_t j = skip_space(s, after_word);
        if (j == after_word) return false;
        const auto stop = value_end(s, j, ",;\"'");
        if (stop == j) return false;
        from = j;
        end = stop;
        return true;
    });
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    std::string out = redact_env_values(std::string(text));
    for (const auto& rule : kKeyRules) out = redact_key(out, rule);
    for (const auto& rule : kAssignmentRules) out = redact_assignment(out, rule);
    return redact_secret_headers(redact_bearer(out));
}

}  // namespace velmora::runtime
