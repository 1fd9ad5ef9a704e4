/*
 * Decodes, encodes, trims, counts and quotes UTF-8 text without relying on the locale. Validation,
 * repair, trimming and decoding rest on one strict decoder, which returns 0 for a malformed
 * sequence. The repairing functions then ask a second helper how many bytes one replacement
 * character should cover. Counting and truncating skip decoding and look only at which bytes are
 * continuations.
 */
#include "velmora/core/unicode.hpp"

#include <fmt/format.h>

namespace velmora::core {
namespace {

// Decodes one scalar value at `i`; returns the length consumed (0 when invalid).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop, so a sequence cut off by the end of the text is never read past it.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum rejects overlong forms, such as C0 AF for "/", which would give one character
    // several encodings. Surrogates are not scalar values and are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Length of the maximal invalid subpart starting at `i` (at least 1), as WHATWG/Rust lossy do.
std::size_t invalid_run(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    // The range narrows only for the second byte after E0, ED, F0 and F4, where some continuations
    // could never lead to a valid character.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // E2 82 followed by "a" gives 2, so one replacement covers both bytes. ED A0 80 gives 1 at
    // each byte, so it becomes three.
    std::size_t n = 1;
    for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + n]);
        if (k == 0 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
        ++n;
    }
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        const auto n = decode_one(s, i, c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        const auto n = decode_one(s, i, c);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // invalid_run returns at least 1, which guarantees that the loop advances.
            i += invalid_run(s, i);
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Zero-width characters such as U+200B and U+FEFF are not in the set, so trimming keeps them.
bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        const auto n = decode_one(s, i, c);
        if (n == 0 || !is_unicode_whitespace(c)) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_unicode_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Steps back over at most three continuation bytes to find where the last character
        // begins.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t c;
        const auto n = decode_one(s, start, c);
        // The decoded length must reach exactly to end. In "a\x80" the step back lands on "a",
        // which decodes to 1 byte out of 2, so the stray byte stays.
        if (n != end - start || !is_unicode_whitespace(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) { return trim_unicode_end(trim_unicode_start(s)); }

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        const auto n = decode_one(s, i, c);
        if (n == 0) {
            out.push_back(0xFFFD);
            i += invalid_run(s, i);
        } else {
            out.push_back(c);
            i += n;
        }
    }
    return out;
}

// Expects a scalar value, as decode_utf8 yields; the range is not checked here.
std::string encode_utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) out += encode_utf8(c);
    return out;
}

// Counts the bytes that start a character, which equals the number of code points when the text is
// valid UTF-8.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char b : s)
        if ((b & 0xC0) != 0x80) ++n;
    return n;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // The cut comes just before the character after the nth, so "héllo" with n = 2 gives
            // the three bytes of "hé".
            if (count == n) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    for (char32_t c : decode_utf8(text)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else
                    out += encode_utf8(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace velmora::core
