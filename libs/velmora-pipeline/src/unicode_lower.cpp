/*
 * Lower-cases whole texts and single characters through ICU, answering plain ASCII directly
 * without a conversion. Both functions hold no state, and a single character that cannot be
 * converted comes back as it was.
 */
#include "unicode_lower.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "velmora/core/unicode.hpp"

namespace velmora::pipeline::detail {

std::string lower_text(std::string_view text) {
    bool ascii = true;
    for (unsigned char b : text) ascii = ascii && b < 0x80;
    if (ascii) {
        std::string out(text);
        for (auto& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    // The root locale gives the language-neutral mapping.
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::u32string lower_char(char32_t c) {
    if (c < 0x80) return std::u32string(1, (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c);
    UChar src[2];
    int32_t len = 0;
    UBool error = false;
    U16_APPEND(src, len, 2, static_cast<UChar32>(c), error);
    // U16_APPEND sets the error for a value above U+10FFFF, which has no UTF-16 form.
    if (error) return std::u32string(1, c);
    UChar dest[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dest, 8, src, len, "", &status);
    // ICU returns the length it needs, which may exceed the buffer. A result of exactly eight
    // units only loses its terminator, which ICU reports as a warning; the loop below counts by n
    // and needs none.
    if (U_FAILURE(status) || n > 8) return std::u32string(1, c);
    std::u32string out;
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dest, i, n, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

}  // namespace velmora::pipeline::detail
