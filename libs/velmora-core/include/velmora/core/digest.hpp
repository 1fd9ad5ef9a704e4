#pragma once
// SHA-256 digests and standard Base64, both from OpenSSL's libcrypto.
#include <string>
#include <string_view>

namespace velmora::core {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace velmora::core
