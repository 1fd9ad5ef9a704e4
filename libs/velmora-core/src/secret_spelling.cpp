/*
 * Finds a secret in text even when it is written with JSON escapes, URL percent codes or a mixture
 * of them. The secret is split into units, one per character, and a set of text positions is
 * carried from unit to unit, so that all spellings are followed in parallel. A match reports where
 * it ends in the text and how many bytes of the secret it covers; fewer than all means that the
 * text ran out midway. Replacement acts on complete matches only.
 */
#include "velmora/core/secret_spelling.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "velmora/core/unicode.hpp"

namespace velmora::core {
namespace {

// One written form of a piece of the secret; letters a-f of a hex form match either case.
struct Form {
    std::string text;
    // Set for numeric escapes only: "%2f" must also match "%2F", but the short escape "\b" must
    // not match "\B".
    bool hex_blind = false;
};

// One character of the secret (or one stray byte of a secret that is not UTF-8) with the JSON
// escapes that stand for it as a whole.
struct Unit {
    std::string_view bytes;
    std::vector<Form> json;
};

// Cut means the text ended while everything so far agreed, so more text could still complete the
// form.
enum class Fit { None, Whole, Cut };

Fit fit(std::string_view text, std::size_t pos, const Form& form) {
    for (std::size_t k = 0; k < form.text.size(); ++k) {
        if (pos + k >= text.size()) return Fit::Cut;
        char t = text[pos + k];
        const char f = form.text[k];
        // Only the text side is folded, because the forms are built with lowercase hex digits.
        if (form.hex_blind && f >= 'a' && f <= 'f' && t >= 'A' && t <= 'F') t = static_cast<char>(t - 'A' + 'a');
        if (t != f) return Fit::None;
    }
    return Fit::Whole;
}

// Stray continuation bytes and impossible leads count as length 1, which keeps units_of moving
// forward.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

std::vector<Form> json_forms(char32_t c) {
    std::vector<Form> forms;
    constexpr std::array<std::pair<char32_t, std::string_view>, 8> kShort{{
        {U'"', "\\\""}, {U'\\', "\\\\"}, {U'/', "\\/"}, {U'\b', "\\b"},
        {U'\f', "\\f"}, {U'\n', "\\n"}, {U'\r', "\\r"}, {U'\t', "\\t"},
    }};
    for (const auto& [ch, form] : kShort)
        if (ch == c) forms.push_back({std::string(form), false});
    if (c <= 0xFFFF) {
        forms.push_back({fmt::format("\\u{:04x}", static_cast<unsigned>(c)), true});
    } else {
        const char32_t v = c - 0x10000;
        forms.push_back({fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                                     static_cast<unsigned>(0xDC00 + (v & 0x3FF))),
                         true});
    }
    return forms;
}

std::vector<Unit> units_of(std::string_view secret) {
    std::vector<Unit> units;
    for (std::size_t i = 0; i < secret.size();) {
        std::size_t len = sequence_length(static_cast<unsigned char>(secret[i]));
        // A truncated or invalid sequence is taken one byte at a time; such a byte gets no JSON
        // forms and matches only as itself or percent-coded.
        if (i + len > secret.size() || !is_valid_utf8(secret.substr(i, len))) len = 1;
        Unit unit{secret.substr(i, len), {}};
        if (is_valid_utf8(unit.bytes)) unit.json = json_forms(decode_utf8(unit.bytes).front());
        units.push_back(std::move(unit));
        i += len;
    }
    return units;
}

// A byte as written in a URL: itself, "%XX", or "+" for a blank.
std::vector<Form> byte_forms(char b) {
    std::vector<Form> forms{{std::string(1, b), false},
                            {fmt::format("%{:02x}", static_cast<unsigned>(static_cast<unsigned char>(b))), true}};
    if (b == ' ') forms.push_back({"+", false});
    return forms;
}

void keep_unique(std::vector<std::size_t>& positions) {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
}

// Every spelling is followed at once (a '\' or '%' of the secret may stand for itself or start an
// escape), as a set of positions in the text reached after each character of the secret.
std::optional<SecretSpelling> match_units(std::string_view text, std::size_t at, const std::vector<Unit>& units,
                                          std::size_t secret_size) {
    std::vector<std::size_t> states{at};
    std::size_t done = 0;
    std::optional<std::size_t> cut;
    // Only whole characters already matched are counted, and the furthest of the cut-off paths
    // wins.
    const auto note_cut = [&] { cut = std::max(cut.value_or(0), done); };
    const auto advance = [&](std::size_t pos, const Form& form, std::vector<std::size_t>& into) {
        if (pos == text.size()) return note_cut();
        switch (fit(text, pos, form)) {
            case Fit::Whole: into.push_back(pos + form.text.size()); break;
            case Fit::Cut: note_cut(); break;
            case Fit::None: break;
        }
    };
    for (const Unit& unit : units) {
        std::vector<std::size_t> next;
        for (const std::size_t s : states) {
            for (const Form& form : unit.json) advance(s, form, next);
            // URL coding works on bytes, so a multi-byte character is followed byte by byte here,
            // while its JSON escapes above cover it in one step.
            std::vector<std::size_t> by_bytes{s};
            for (const char b : unit.bytes) {
                std::vector<std::size_t> after;
                for (const std::size_t p : by_bytes)
                    for (const Form& form : byte_forms(b)) advance(p, form, after);
                // Different spellings can reach the same position; dropping duplicates keeps the
                // set from growing with each combination.
                keep_unique(after);
                by_bytes = std::move(after);
            }
            next.insert(next.end(), by_bytes.begin(), by_bytes.end());
        }
        keep_unique(next);
        states = std::move(next);
        if (states.empty()) break;
        done += unit.bytes.size();
    }
    // keep_unique left the positions sorted, so the last is the longest spelling. Two backslashes
    // as secret against four in the text leave {2, 3, 4}, and 4 is taken.
    if (!states.empty()) return SecretSpelling{states.back(), secret_size};
    if (cut) return SecretSpelling{text.size(), *cut};
    return std::nullopt;
}

// A cheap filter run before any unit is matched. It reads secret[0], so callers rule out an empty
// secret first.
bool may_start_spelling(char c, std::string_view secret) { return c == secret[0] || c == '\\' || c == '%' || c == '+'; }

}  // namespace

std::optional<SecretSpelling> match_secret_spelling(std::string_view text, std::size_t at, std::string_view secret) {
    if (secret.empty() || at >= text.size() || !may_start_spelling(text[at], secret)) return std::nullopt;
    return match_units(text, at, units_of(secret), secret.size());
}

std::string replace_secret_spellings(std::string_view text, std::string_view secret, std::string_view marker) {
    if (secret.empty()) return std::string(text);
    const auto units = units_of(secret);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::optional<SecretSpelling> hit;
        if (may_start_spelling(text[i], secret)) hit = match_units(text, i, units, secret.size());
        // A partial match at the end of the text is copied through unchanged, byte by byte.
        if (hit && hit->secret_bytes == secret.size()) {
            out.append(marker);
            i = hit->end;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

}  // namespace velmora::core
