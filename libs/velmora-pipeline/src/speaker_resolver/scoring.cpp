/*
 * Guesses the speaker of one dialogue line by adding up weighted clues per candidate. Text
 * markers, self-address words, the annotating model's notes, forms of address, the previous
 * speaker and what the shot shows change the points on a shared ScoreSheet, under canonical names,
 * with a tag saying why. decide then ranks the sheet and turns the best score and its lead into a
 * confidence. Off-screen evidence ends the scoring early, so the clues after it aren't weighed.
 */
#include "velmora/pipeline/speaker_resolver/scoring.hpp"

#include <algorithm>

#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string trimmed_text(const core::Json& object, std::string_view key) {
    return std::string(core::trim_unicode(text_field(object, key)));
}

std::string without_whitespace(std::string_view text) {
    std::u32string kept;
    for (const char32_t c : core::decode_utf8(text))
        if (!core::is_unicode_whitespace(c)) kept.push_back(c);
    return core::encode_utf8(kept);
}

// The UTF-8 character that ends `prefix` (empty for an empty prefix).
std::string_view last_character(std::string_view prefix) {
    if (prefix.empty()) return {};
    // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead byte:
    // for 他说 the start moves from 5 to 3 and the result is 说.
    std::size_t start = prefix.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(prefix[start]) & 0xC0) == 0x80) --start;
    return prefix.substr(start);
}

// The first row whose self-address word occurs in `compact` and is not quoted after a reporting
// verb; the walk ends there even when no candidate fits the row.
const SelfReferenceRole* self_reference_row(std::string_view compact) {
    for (const auto& row : SELF_REFERENCE_ROLES) {
        const auto pos = compact.find(row.self_word);
        if (pos == std::string_view::npos) continue;
        const auto before = last_character(compact.substr(0, pos));
        if (std::find(kReportingVerbs.begin(), kReportingVerbs.end(), before) != kReportingVerbs.end()) continue;
        return &row;
    }
    return nullptr;
}

template <std::size_t N>
std::optional<std::string_view> first_contained(std::string_view text, const std::array<std::string_view, N>& words) {
    // Words are tried in list order, not by their position in the text, so the earlier list entry
    // wins.
    for (const auto word : words)
        if (contains(text, word)) return word;
    return std::nullopt;
}

std::optional<std::string_view> first_contained(std::string_view text, const std::vector<std::string>& words) {
    for (const auto& word : words)
        if (contains(text, word)) return word;
    return std::nullopt;
}

SpeakerScore decide(ScoreSheet sheet) {
    if (sheet.empty()) return {std::string(kPendingSpeaker), 0.0, {std::string(evidence_tag::kNoCandidates)}};
    // Stable, so among equal scores the name scored first stays first.
    std::stable_sort(sheet.begin(), sheet.end(),
                     [](const CandidateScore& a, const CandidateScore& b) { return a.score > b.score; });
    const auto& best = sheet.front();
    const double b = best.score;
    // Gives a sole candidate a lead so large that the lead test below can't fail.
    const double s = sheet.size() > 1 ? sheet[1].score : -999.0;
    SpeakerScore result{best.name, 0.0, best.evidence};
    // From 8 up the lead doesn't matter. Below that, 5.0 against 3.5 leads by 1.5 and gives 0.7,
    // while 5.0 against 4.5 leads by 0.5 and drops to 0.4. Under 1.5 no name is given and the
    // confidence stays 0.0.
    if (b >= 8.0) {
        result.confidence = 0.95;
    } else if (b >= 3.0 && b - s >= 1.0) {
        result.confidence = 0.7;
    } else if (b >= 1.5) {
        result.confidence = 0.4;
    } else {
        result.speaker = std::string(kPendingSpeaker);
        if (result.evidence.empty()) result.evidence.emplace_back(evidence_tag::kInsufficientScore);
    }
    return result;
}

}  // namespace

std::vector<std::string> visible_characters(const core::Json& shot) {
    auto names = string_items(member_ref(shot, "characters"));
    // Placeholders go before the list is counted, so a shot with one named character and one
    // unknown figure still has a single visible character.
    std::erase_if(names, [](const std::string& name) { return is_placeholder_speaker(name); });
    return names;
}

std::vector<std::string> candidate_names(const std::vector<std::string>& visible,
                                         const std::vector<std::string>& scene_characters) {
    std::vector<std::string> names;
    // Visible names go first, which matters later: candidates are scored in this order, and equal
    // scores keep their order of entry on the sheet.
    for (const auto* list : {&visible, &scene_characters})
        for (const auto& name : *list)
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return names;
}

void add_candidate_score(const SpeakerResolver& resolver, std::string_view name, double weight, std::string tag,
                         ScoreSheet& sheet) {
    // Merging under the canonical name lets points given to an alias and to the main name add up
    // in one entry instead of splitting into rivals.
    const std::string canonical = canonical_name(resolver, name);
    auto it = std::find_if(sheet.begin(), sheet.end(), [&](const CandidateScore& c) { return c.name == canonical; });
    if (it == sheet.end()) it = sheet.insert(sheet.end(), CandidateScore{canonical, 0.0, {}});
    it->score += weight;
    it->evidence.push_back(std::move(tag));
}

SpeakerScore score_dialogue_speaker(const core::Json& line, const core::Json& shot, const SpeakerResolver& resolver,
                                    const std::vector<std::string>& scene_characters,
                                    const std::optional<std::string>& last_speaker, const MarkerConfig& markers) {
    namespace tag = evidence_tag;
    const std::string text = trimmed_text(line, "text");
    const std::string compact = without_whitespace(text);
    const std::string model_evidence = trimmed_text(line, "speaker_evidence");
    const std::string visual = trimmed_text(shot, "visual_description");
    const auto visible = visible_characters(shot);
    const auto candidates = candidate_names(visible, scene_characters);
    const auto canonical = [&](std::string_view name) { return canonical_name(resolver, name); };
    const auto concat = [](std::string_view a, std::string_view b) { return std::string(a).append(b); };

    ScoreSheet sheet;
    const auto add = [&](std::string_view name, double weight, std::string evidence) {
        add_candidate_score(resolver, name, weight, std::move(evidence), sheet);
    };

    if (const auto marker = first_contained(text, markers.system_markers))
        add(kSystemVoice, 10.0, concat(tag::kSystemMarker, *marker));
    // A system marker shuts out the narration markers, but not the prefix bonus below. By default
    // a line opening with 忽然 gives the narrator 8 + 3 = 11; with a system word in it as well, the
    // system voice has 10 against 3.
    const bool system_scored =
        std::any_of(sheet.begin(), sheet.end(), [](const CandidateScore& c) { return c.name == kSystemVoice; });
    if (!system_scored)
        if (const auto marker = first_contained(text, markers.narration_markers))
            add(kNarrator, 8.0, concat(tag::kNarrationMarker, *marker));
    for (const auto& prefix : markers.narration_prefixes) {
        if (!text.starts_with(prefix)) continue;
        add(kNarrator, 3.0, std::string(tag::kThirdPersonObjective));
        break;
    }

    if (const auto* row = self_reference_row(compact)) {
        for (const auto& candidate : candidates) {
            const std::string c = canonical(candidate);
            // Visible names have been filtered but scene names haven't, and an alias may map to a
            // placeholder, so the check is made on the canonical name.
            if (c.empty() || is_placeholder_speaker(c)) continue;
            // One matching role is enough: the break keeps a candidate whose name fits two roles
            // from scoring twice.
            for (const auto role : row->roles) {
                if (role.empty() || !contains(c, role)) continue;
                add(c, 5.0, concat(tag::kSelfReference, row->self_word).append("→").append(role));
                break;
            }
        }
    }

    if (!visible.empty() && contains(model_evidence, "single_visible_character"))
        add(visible.front(), 2.5, std::string(tag::kModelSingleVisible));
    if (!visible.empty() && contains(model_evidence, "known_character_match"))
        add(visible.front(), 3.0, std::string(tag::kModelKnownCharacter));
    // The annotating model heard the line off screen: nothing gathered so far outweighs that.
    if (contains(model_evidence, "off_screen_voice"))
        return {std::string(kOffScreenVoice), 0.85, {std::string(tag::kModelOffScreen)}};

    // The one addressed is not the one speaking.
    if (const auto vocative = first_contained(text, kVocativeWords)) {
        for (const auto& candidate : candidates) {
            const std::string c = canonical(candidate);
            // The raw candidate is tested as well, since the word of address may sit in the alias
            // and not in the canonical name.
            if (contains(c, *vocative) || contains(candidate, *vocative))
                add(c, -3.0, concat(tag::kVocativeExcluded, *vocative));
            else
                add(c, 0.5, std::string(tag::kOtherInVocative));
        }
    }
    for (const auto& candidate : candidates) {
        const std::string c = canonical(candidate);
        if (!c.empty() && contains(text, c)) add(c, -2.0, concat(tag::kSelfNameInText, c));
    }
    // Comes on top of the penalty above: with a third-person word present, a name found in the
    // text can lose 2 + 3 = 5. One-character names are left out, as they could easily match inside
    // ordinary words.
    if (first_contained(compact, kThirdPersonWords)) {
        for (const auto& candidate : candidates)
            if (core::char_count(candidate) >= 2 && contains(compact, candidate))
                add(canonical(candidate), -3.0, concat(tag::kThirdPersonExclusion, candidate));
    }

    if (last_speaker && !core::is_blank(*last_speaker)) add(*last_speaker, 2.0, std::string(tag::kSceneContinuity));
    // A single visible character gets 1.5, by itself just enough for 0.4. Named in the visual
    // description too, they reach 2.5, and with scene continuity 4.5, which gives 0.7 if no rival
    // is above 3.5.
    if (visible.size() == 1) add(visible.front(), 1.5, std::string(tag::kSingleVisible));
    for (const auto& name : visible) {
        const std::string c = canonical(name);
        if (!c.empty() && contains(visual, c)) add(c, 1.0, std::string(tag::kNameInVisual));
    }
    return decide(std::move(sheet));
}

}  // namespace velmora::pipeline
