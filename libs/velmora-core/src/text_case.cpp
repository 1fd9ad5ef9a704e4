/*
 * Changes the case of UTF-8 text through ICU, which works on UTF-16. Text is repaired, converted
 * to UTF-16, mapped and converted back. Each ICU step runs twice, first to learn the length and
 * then to fill a buffer of that size.
 */
#include "velmora/core/text_case.hpp"

#include <unicode/ustring.h>


#include "velmora/core/unicode.hpp"

namespace velmora::core {
namespace {

using Mapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::u16string to_utf16(std::string_view text) {
    // Repairing first matters because u_strFromUTF8 reports an error on malformed input.
    const std::string valid = utf8_lossy(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(nullptr, 0, &len, valid.data(), static_cast<int32_t>(valid.size()), &status);
    std::u16string out(static_cast<std::size_t>(len), u'\0');
    // The sizing call leaves U_BUFFER_OVERFLOW_ERROR behind, and ICU functions do nothing when
    // handed a failed status, so it must be cleared before the second call.
    status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), len, nullptr, valid.data(),
                  static_cast<int32_t>(valid.size()), &status);
    return U_FAILURE(status) ? std::u16string() : out;
}

std::string to_utf8(const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(nullptr, 0, &len, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                &status);
    std::string out(static_cast<std::size_t>(len), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), len, nullptr, reinterpret_cast<const UChar*>(text.data()),
                static_cast<int32_t>(text.size()), &status);
    return U_FAILURE(status) ? std::string() : out;
}

std::string map_case(std::string_view text, Mapper mapper) {
    if (text.empty()) return {};
    const std::u16string src = to_utf16(text);
    const auto src_len = static_cast<int32_t>(src.size());
    UErrorCode status = U_ZERO_ERROR;
    // "" selects the root rules, so the result does not depend on the process locale.
    const int32_t len = mapper(nullptr, 0, reinterpret_cast<const UChar*>(src.data()), src_len, "", &status);
    // The result can be longer than the source: "ß" in upper case is "SS". A buffer filled
    // exactly, without a terminator, gives only a warning, which U_FAILURE ignores.
    std::u16string out(static_cast<std::size_t>(len), u'\0');
    status = U_ZERO_ERROR;
    mapper(reinterpret_cast<UChar*>(out.data()), len, reinterpret_cast<const UChar*>(src.data()), src_len, "",
           &status);
    if (U_FAILURE(status)) return utf8_lossy(text);
    return to_utf8(out);
}

}  // namespace

std::string to_lower_unicode(std::string_view text) { return map_case(text, &u_strToLower); }
std::string to_upper_unicode(std::string_view text) { return map_case(text, &u_strToUpper); }

std::string upper_first_unicode(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    if (valid.empty()) return {};
    // Continuation bytes are skipped so that the cut falls between characters: in "éa" first
    // becomes 2, and only "é" is mapped.
    std::size_t first = 1;
    while (first < valid.size() && (static_cast<unsigned char>(valid[first]) & 0xC0) == 0x80) ++first;
    return to_upper_unicode(std::string_view(valid).substr(0, first)) + valid.substr(first);
}

}  // namespace velmora::core
