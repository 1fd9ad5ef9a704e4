#pragma once
// UTF-8 helpers: validity, lossy display, Unicode White_Space trimming, counting and cutting by
// Unicode scalar values.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::core {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

bool is_unicode_whitespace(char32_t c);
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
// Empty after trimming Unicode white space.
bool is_blank(std::string_view text);
inline bool has_non_whitespace(std::string_view text) { return !is_blank(text); }

std::u32string decode_utf8(std::string_view text);  // lossy: invalid bytes decode as U+FFFD
std::string encode_utf8(char32_t c);
std::string encode_utf8(std::u32string_view text);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);
// The first `n` scalar values of `text` (whole text when shorter).
std::string truncate_chars(std::string_view text, std::size_t n);

// The text in ASCII double quotes as a one-line literal: quotes and backslashes get a backslash,
// LF, CR, TAB and NUL their short escapes, other control characters "\u{..}" in lower-case hex.
std::string quoted_literal(std::string_view text);

}  // namespace velmora::core
