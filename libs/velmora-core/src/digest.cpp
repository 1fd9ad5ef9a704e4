/*
 * Turns bytes into text, either as a SHA-256 digest in 64 lower-case hex digits or as padded
 * base64.
 */
#include "velmora/core/digest.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace velmora::core {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA256_DIGEST_LENGTH);
    for (unsigned char b : digest) {
        // High half first: the byte 0xAF gives "af".
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3) + 1);
    // EVP_EncodeBlock takes an int length; encode in chunks that are a multiple of 3 bytes.
    constexpr std::size_t chunk = 3 * (std::size_t{1} << 20);
    // A chunk divisible by 3 encodes without padding, so the pieces join into one valid text and
    // "=" can appear only at the very end.
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - pos);
        const std::size_t start = out.size();
        // The extra byte is for the NUL that EVP_EncodeBlock writes after its text. Five bytes get
        // room for 9, of which 8 are written; the second resize drops the NUL.
        out.resize(start + 4 * ((n + 2) / 3) + 1);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                            reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                            static_cast<int>(n));
        out.resize(start + static_cast<std::size_t>(written));
    }
    return out;
}

}  // namespace velmora::core
