#pragma once
// PCRE2 patterns with Unicode semantics (`\s \d \w \b` are Unicode-aware); never std::regex.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

class Regex {
public:
    // Nothing when the pattern does not compile; `error` (when given) receives PCRE2's reason.
    static std::optional<Regex> compile(std::string_view pattern, std::string* error = nullptr);

    // True when the pattern matches anywhere in `subject`. Invalid UTF-8 in the subject never
    // matches, but the valid parts around it still can.
    bool search(std::string_view subject) const;

private:
    struct Code;
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

// Compiles and searches once; a pattern that fails to compile matches nothing.
bool regex_search(std::string_view pattern, std::string_view subject);

}  // namespace velmora::core
