#pragma once
// Finds a secret however a server may have spelled it back: as typed, inside a JSON string (short
// escapes, "\uXXXX" in either hex case for any character, surrogate pairs beyond the BMP, mixed
// freely with plain characters) or percent-encoded ("%XX" in either case, "+" for a blank).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

struct SecretSpelling {
    std::size_t end = 0;           // where the spelling ends in the text
    std::size_t secret_bytes = 0;  // bytes of the secret it spells; less than all only at the text's end
};

// A spelling of `secret` that starts at `at`: the longest whole one, else (when the text ends
// first) the longest piece reaching the end of the text, else nothing.
std::optional<SecretSpelling> match_secret_spelling(std::string_view text, std::size_t at, std::string_view secret);

// Every whole spelling of `secret` replaced by `marker`, left to right without overlap.
std::string replace_secret_spellings(std::string_view text, std::string_view secret, std::string_view marker);

}  // namespace velmora::core
