#pragma once
// PCRE2 patterns with Unicode semantics (`\s \d \w \b` are Unicode-aware); never std::regex.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

// The groups of one match, as views into the subject: group 0 is the whole match, a group that
// took no part in it is nothing.
struct RegexMatch {
    std::vector<std::optional<std::string_view>> groups;

    // The group's text, or the empty text when it did not take part (or does not exist).
    std::string_view group(std::size_t n) const {
        return n < groups.size() && groups[n] ? *groups[n] : std::string_view();
    }
};

class Regex {
public:
    // Nothing when the pattern does not compile; `error` (when given) receives PCRE2's reason.
    static std::optional<Regex> compile(std::string_view pattern, std::string* error = nullptr);

    // True when the pattern matches anywhere in `subject`. Invalid UTF-8 in the subject never
    // matches, but the valid parts around it still can.
    bool search(std::string_view subject) const;
    // The first match in `subject` with its groups; the views live as long as the subject.
    std::optional<RegexMatch> match(std::string_view subject) const;

private:
    struct Code;
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

// Compiles and searches once; a pattern that fails to compile matches nothing.
bool regex_search(std::string_view pattern, std::string_view subject);

}  // namespace velmora::core
