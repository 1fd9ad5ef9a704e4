// Rule-based speaker inference for lines that layer 1 left without a speaker.
#include <algorithm>
#include <utility>

#include "velmora/core/regex.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_scalar.hpp"
#include "velmora/pipeline/scene_state/scene_state.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;

// A bare 他 or 她 does not match; one of the listed endings must follow, as in 他们 or 她自己. The
// pattern is compiled once, on the first call.
const core::Regex& third_person_pattern() {
    static const core::Regex pattern = *core::Regex::compile("[他她](?:家|的|们|自己|本人|一个人|那边|那里|这人|这个人)");
    return pattern;
}

// Whole text: 角色 or 人物 and decimal digits only.
const core::Regex& generic_name_pattern() {
    // The \z anchor ties the digits to the very end of the text: 角色12 matches, while 角色甲 and 角色12号
    // do not.
    static const core::Regex pattern = *core::Regex::compile(R"(^(?:角色|人物)\d+\z)");
    return pattern;
}

// Compared with the whole trimmed name, so a longer name that merely contains 角色 is not rejected
// by this list.
constexpr std::array<std::string_view, 7> kUnusableNames = {"未知", "角色", "人物", "[未知]",
                                                            "待确认", "[待确认]", "未知人物"};
// Speech verbs that turn a following self word into quoted speech; a single character before the
// word is compared with them.
constexpr std::u32string_view kReportedSpeech = U"说道曰称";

// Weights added up per visible name in infer_scene_speakers. For two names, the last speaker who
// also appears in the visual description gets 2.5 + 1.5 = 4.0 against 0.0 and leads by 4.0.
constexpr double kThirdPersonPenalty = -3.0;
constexpr double kOnlyNameBonus = 3.0;
constexpr double kLastSpeakerBonus = 2.5;
constexpr double kVisualMentionBonus = 1.5;
constexpr double kAddressedPenalty = -2.5;
constexpr double kNotAddressedBonus = 0.5;
// Must stay above zero, since a tie at the top is turned into "no answer" by this margin.
constexpr double kRequiredMargin = 1.0;
// Stands in for the runner-up when only one name is scored, so the margin test passes and
// min_score alone decides.
constexpr double kNoSecondScore = -999.0;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_group_name(std::string_view name) {
    return std::any_of(GROUP_NAME_PREFIXES.begin(), GROUP_NAME_PREFIXES.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Adds the group test to is_usable_speaker_name, because a crowd label may be a valid label but
// cannot be inferred as one person.
bool is_candidate_name(std::string_view name) { return !is_group_name(name) && is_usable_speaker_name(name); }

// Names and titles are searched as substrings, so a space inside the line would otherwise hide a
// match.
std::string without_whitespace(std::string_view text) {
    std::u32string kept;
    for (char32_t c : core::decode_utf8(text))
        if (!core::is_unicode_whitespace(c)) kept.push_back(c);
    return core::encode_utf8(kept);
}

// Titles longest first; equal lengths keep table order.
const std::vector<std::string_view>& vocative_order() {
    // A longer title must be tried before a shorter one it contains, or the shorter one would win.
    // The stable sort keeps equal lengths in table order, which makes the result repeatable.
    static const std::vector<std::string_view> order = [] {
        std::vector<std::string_view> titles(ADDRESS_TITLES.begin(), ADDRESS_TITLES.end());
        std::stable_sort(titles.begin(), titles.end(), [](std::string_view a, std::string_view b) {
            return core::char_count(a) > core::char_count(b);
        });
        return titles;
    }();
    return order;
}

// The scalar value just before byte offset `pos` of valid UTF-8 text.
char32_t char_before(std::string_view text, std::size_t pos) {
    // Needs pos > 0, since pos - 1 would wrap at zero. UTF-8 continuation bytes have the form
    // 10xxxxxx and are stepped over: in 他说朕, pos 6 starts at byte 5 and moves back to 3, the first
    // byte of 说.
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto decoded = core::decode_utf8(text.substr(start, pos - start));
    return decoded.empty() ? U'\0' : decoded.front();
}

// Tries the role rows in table order and answers only when exactly one candidate name contains a
// role of the row. With no match or several, the next row gets its chance.
std::optional<std::string> self_reference_speaker(std::string_view compact, const std::vector<std::string>& candidates) {
    for (const auto& row : SELF_REFERENCE_ROLES) {
        const auto pos = compact.find(row.self_word);
        if (pos == std::string_view::npos) continue;
        // "他说朕…" reports someone else's words.
        if (pos > 0 && kReportedSpeech.find(char_before(compact, pos)) != std::u32string_view::npos) continue;
        // Pointers into candidates, which is not modified while they are in use.
        std::vector<const std::string*> found;
        for (const auto& name : candidates) {
            // The candidates also include characters seen earlier in the scene, which arrive here
            // unfiltered.
            if (!is_candidate_name(name)) continue;
            const bool has_role = std::any_of(row.roles.begin(), row.roles.end(), [&](std::string_view role) {
                // An empty role would be found in every name, so it has to be excluded.
                return !role.empty() && contains(name, role);
            });
            if (has_role) found.push_back(&name);
        }
        if (found.size() == 1) return *found.front();
    }
    return std::nullopt;
}

// Names of three or more characters also match by their last two, so 李明轩 is found through 明轩. A
// one-character name is never counted, as it would match too easily inside other words.
bool mentioned_in_third_person(std::string_view compact, const std::string& name) {
    const auto chars = core::decode_utf8(name);
    if (chars.size() >= 2 && contains(compact, name)) return true;
    return chars.size() >= 3 && contains(compact, core::encode_utf8(chars.substr(chars.size() - 2)));
}

std::optional<std::string_view> vocative_of(std::string_view compact) {
    for (auto title : vocative_order())
        if (contains(compact, title)) return title;
    return std::nullopt;
}

// Uses the aliases stored for the scene and computes them only for a name the scene does not hold.
// The title may be a full alias or just a part of the name.
bool is_addressed(const std::string& name, std::string_view vocative, const SceneState& scene) {
    const auto found = scene.aliases.find(name);
    const auto aliases = found != scene.aliases.end() ? found->second : name_aliases(name);
    return std::find(aliases.begin(), aliases.end(), vocative) != aliases.end() || contains(name, vocative);
}

}  // namespace

// Strings come back without JSON quotes, null becomes empty text, and other values become compact
// JSON, so the number 12 gives "12".
std::string text_of_value(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get_ref<const std::string&>();
    return core::to_json_compact(value);
}

// Keeps the order of first appearance and drops blanks and repeats; a value that is not an array
// gives an empty list.
std::vector<std::string> character_names(const Json& value) {
    std::vector<std::string> names;
    if (!value.is_array()) return names;
    for (const auto& element : value) {
        // The string is built in the same statement, while the temporary passed to trim_unicode
        // still exists.
        std::string name(core::trim_unicode(text_of_value(element)));
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(std::move(name));
    }
    return names;
}

// The name itself comes first, followed by the titles it contains in table order. A name that
// equals a title is listed once.
std::vector<std::string> name_aliases(std::string_view name) {
    std::vector<std::string> aliases{std::string(name)};
    for (auto title : ADDRESS_TITLES) {
        if (contains(name, title) && std::find(aliases.begin(), aliases.end(), title) == aliases.end())
            aliases.emplace_back(title);
    }
    return aliases;
}

bool is_usable_speaker_name(std::string_view text) {
    const auto trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return false;
    if (std::find(kUnusableNames.begin(), kUnusableNames.end(), trimmed) != kUnusableNames.end()) return false;
    return !generic_name_pattern().search(trimmed);
}

// Returns no value whenever the evidence is thin or ambiguous, leaving the line for the caller to
// skip. A self-reference match is returned at once and is not held to min_score; otherwise only
// names visible in the shot are scored.
std::optional<std::string> infer_scene_speakers(const Json& shot, const Json& entry, const SceneState& scene,
                                                double min_score) {
    std::vector<std::string> visible;
    for (auto& name : character_names(json_member(shot, "characters")))
        if (is_candidate_name(name)) visible.push_back(std::move(name));
    if (visible.empty()) return std::nullopt;

    const std::string compact = without_whitespace(text_of_value(json_member(entry, "text")));
    const std::string visual = text_of_value(json_member(shot, "visual_description"));

    // Someone off screen can still be recognised by a self word, so characters from earlier shots
    // of the scene join here, after the visible ones.
    std::vector<std::string> candidates = visible;
    for (const auto& name : scene.characters_seen)
        if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) candidates.push_back(name);
    if (auto speaker = self_reference_speaker(compact, candidates)) return speaker;

    std::vector<std::pair<std::string, double>> scores;
    for (const auto& name : visible) scores.emplace_back(name, 0.0);
    // The scores are all 0.0 at this point, so this sorts by name; the stable sort further down
    // keeps that order among equal scores.
    std::sort(scores.begin(), scores.end());

    // The penalty needs both a third-person phrase and the name in the line; a name alone may just
    // be someone being called.
    if (third_person_pattern().search(compact)) {
        for (auto& [name, score] : scores)
            if (mentioned_in_third_person(compact, name)) score += kThirdPersonPenalty;
    }
    const auto vocative = vocative_of(compact);
    const bool single = scores.size() == 1;
    // Addressing the only person on screen means someone off screen is talking.
    if (vocative && single) return std::nullopt;
    if (!vocative && single) scores.front().second += kOnlyNameBonus;
    // Worked case: A spoke last and the line holds a title for B. A gets 2.5 + 0.5 = 3.0 and B
    // gets -2.5, so A leads by 5.5. If the title fits A instead, A ends at 0.0 and B at 0.5, and
    // the lead of 0.5 is too small for an answer.
    for (auto& [name, score] : scores) {
        if (scene.last_speaker && *scene.last_speaker == name) score += kLastSpeakerBonus;
        if (contains(visual, name)) score += kVisualMentionBonus;
        if (vocative) {
            if (is_addressed(name, *vocative, scene)) score += kAddressedPenalty;
            else if (scores.size() >= 2) score += kNotAddressedBonus;
        }
    }

    std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const auto& [best_name, best] = scores.front();
    const double second = scores.size() > 1 ? scores[1].second : kNoSecondScore;
    // The winner has to reach the threshold and also be clearly ahead of the second name.
    if (best >= min_score && best - second >= kRequiredMargin) return best_name;
    return std::nullopt;
}

}  // namespace velmora::pipeline
