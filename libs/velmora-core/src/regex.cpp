/*
 * Wraps PCRE2 for UTF-8 patterns: a pattern is compiled once into a shared handle, which searches
 * then use with match data of their own. Failures while matching count as no match, so callers see
 * only a hit or its absence.
 */
#include "velmora/core/regex.hpp"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>

namespace velmora::core {

// Sole owner of the compiled pattern; it is freed when the last shared_ptr to this object goes.
struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

std::optional<Regex> Regex::compile(std::string_view pattern, std::string* error) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // With PCRE2_MATCH_INVALID_UTF a subject holding broken UTF-8 can still be searched, where
    // PCRE2_UTF alone would make the match return an error.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code) {
        if (error) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(err, buf, sizeof buf);
            *error = reinterpret_cast<const char*>(buf);
        }
        return std::nullopt;
    }
    auto owned = std::make_shared<Code>();
    owned->code = code;
    return Regex(std::move(owned));
}

bool Regex::search(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    if (!md) return false;
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                               md.get(), nullptr);
    return rc >= 0;
}

std::optional<RegexMatch> Regex::match(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    if (!md) return std::nullopt;
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                               md.get(), nullptr);
    if (rc < 0) return std::nullopt;
    // This is the pattern's group count plus one for the whole match at index 0, so groups keeps
    // its size even when some groups took no part.
    const std::uint32_t count = pcre2_get_ovector_count(md.get());
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    RegexMatch m;
    m.groups.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A \K inside a lookahead can put the start after the end; the subtraction below would
        // then wrap around.
        if (ov[2 * i] == PCRE2_UNSET || ov[2 * i + 1] < ov[2 * i]) {
            m.groups.emplace_back(std::nullopt);
        } else {
            m.groups.emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
    }
    return m;
}

bool regex_search(std::string_view pattern, std::string_view subject) {
    const auto re = Regex::compile(pattern);
    return re && re->search(subject);
}

}  // namespace velmora::core
