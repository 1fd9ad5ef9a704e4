#pragma once
// Keeps the caller's secrets out of texts taken from replies before they go into an error.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/secret_spelling.hpp"

namespace velmora::llm {

inline constexpr std::string_view kRedacted = "[redacted]";

// One left-to-right pass, longest secret first, so a secret that also occurs inside the mark
// (a token such as "red") is replaced once and the mark itself is never matched again. A server
// may echo a secret JSON-escaped or percent-encoded: every such spelling is a hit too.
inline std::string redact_secrets(std::string_view text, std::vector<std::string_view> secrets) {
    std::erase_if(secrets, [](std::string_view s) { return s.empty(); });
    std::sort(secrets.begin(), secrets.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    // Reply bodies are cut to a few hundred characters before they reach here, so a secret may
    // stand at the very end with its tail cut off: hide such a leading piece too.
    constexpr std::size_t kMinPiece = 4;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::optional<core::SecretSpelling> whole, piece;
        for (std::string_view s : secrets) {
            const auto hit = core::match_secret_spelling(text, i, s);
            if (!hit) continue;
            if (hit->secret_bytes == s.size()) {
                whole = hit;
                break;
            }
            if (!piece && hit->secret_bytes >= kMinPiece) piece = hit;
        }
        if (const auto& hit = whole ? whole : piece) {
            out += kRedacted;
            i = hit->end;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

}  // namespace velmora::llm
