#pragma once
// Keeps the caller's secrets out of texts taken from replies before they go into an error.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::llm {

inline constexpr std::string_view kRedacted = "[redacted]";

// One left-to-right pass, longest secret first, so a secret that also occurs inside the mark
// (a token such as "red") is replaced once and the mark itself is never matched again.
inline std::string redact_secrets(std::string_view text, std::vector<std::string_view> secrets) {
    std::erase_if(secrets, [](std::string_view s) { return s.empty(); });
    std::sort(secrets.begin(), secrets.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto hit = std::find_if(secrets.begin(), secrets.end(),
                                      [&](std::string_view s) { return text.substr(i).starts_with(s); });
        if (hit == secrets.end()) {
            out.push_back(text[i++]);
        } else {
            out += kRedacted;
            i += hit->size();
        }
    }
    // Reply bodies are cut to a few hundred characters before they reach here, so a secret may
    // stand at the very end with its tail cut off: hide such a leading piece too.
    constexpr std::size_t kMinPiece = 4;
    for (std::string_view s : secrets) {
        for (std::size_t len = std::min(s.size() - 1, out.size()); len >= kMinPiece; --len) {
            if (std::string_view(out).ends_with(s.substr(0, len))) {
                out.replace(out.size() - len, len, kRedacted);
                return out;
            }
        }
    }
    return out;
}

}  // namespace velmora::llm
