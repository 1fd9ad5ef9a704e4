/*
 * Rewrites character aliases to canonical names in script text, one line at a time. The kind of
 * line decides the method: labels before a colon and cast lists are matched as whole names, while
 * action lines are searched for occurrences inside running text. Each rewrite reports the aliases
 * it replaced through UsedAliases, and the closing note line is built from that set, so it has to
 * come after all lines are done. Lines that need no change are passed through byte for byte.
 */
#include "velmora/pipeline/roster_carry/script_rewrite.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::pipeline {

namespace {

constexpr std::string_view kFullColon = "：";

// A half-open byte range [start, end) of the searched text. The canonical pointer refers into the
// plan, which must outlive the span.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    const std::string* canonical = nullptr;  // null: a protected span
};

void add_occurrences(std::vector<Span>& spans, std::string_view text, std::string_view needle,
                     const std::string* canonical) {
    // An empty needle would match at the same position for ever, as the search advances by the
    // needle's length.
    if (needle.empty()) return;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
        spans.push_back({pos, pos + needle.size(), canonical});
}

// The first "：" or ":" of the text: its offset and byte length.
std::optional<std::pair<std::size_t, std::size_t>> first_colon(std::string_view text) {
    const std::size_t full = text.find(kFullColon);
    const std::size_t ascii = text.find(':');
    if (full == std::string_view::npos && ascii == std::string_view::npos) return std::nullopt;
    // npos is the largest size_t, so this also holds when only the ASCII colon was found.
    if (ascii < full) return std::make_pair(ascii, std::size_t{1});
    return std::make_pair(full, kFullColon.size());
}

// Replaces just the base name in front of the first colon. Indentation, voice suffix, bracketed
// remark and spacing are cut out as separate pieces and put back unchanged. Returns nothing when
// there is no colon, no label, a metadata prefix or no known alias.
std::optional<std::string> rewrite_label(std::string_view line, const AliasPlan& plan, UsedAliases& used) {
    auto colon = first_colon(line);
    if (!colon) return std::nullopt;
    const std::string_view before = line.substr(0, colon->first);
    const std::string_view label = core::trim_unicode(before);
    if (label.empty() || starts_with_metadata_prefix(label)) return std::nullopt;
    // Byte length of the leading whitespace. For "  A ：hi" it is 2 and after_label is one space,
    // so mapping A to Ann gives "  Ann ：hi".
    const std::size_t label_start = before.size() - core::trim_unicode_start(before).size();
    const std::string_view after_label = before.substr(label_start + label.size());

    std::size_t bracket = label.find("（");
    if (bracket == std::string_view::npos) bracket = label.find('(');
    const std::string_view bracket_part = bracket == std::string_view::npos ? std::string_view{} : label.substr(bracket);
    const std::string_view head = label.substr(0, label.size() - bracket_part.size());
    const std::string_view name = core::trim_unicode_end(head);
    // Whitespace between the name and the bracket, kept so that the rebuilt label has the same
    // spacing.
    const std::string_view set_aside = head.substr(name.size());

    const VoiceSplit split = split_voice_suffix(name);
    auto it = plan.alias_to_canonical.find(split.base);
    if (it == plan.alias_to_canonical.end()) return std::nullopt;
    used.insert(split.base);
    std::string out(line.substr(0, label_start));
    out += it->second;
    out += split.suffix;
    out += set_aside;
    out += bracket_part;
    out += after_label;
    out += line.substr(colon->first);
    return out;
}

constexpr std::array<std::string_view, 3> kCastSeparators = {",", "、", "，"};

// The caller must have checked that the trimmed line starts with one of the two 人物 prefixes,
// because anything else is cut as if it had the ASCII one.
std::optional<std::string> rewrite_cast(std::string_view line, const AliasPlan& plan, UsedAliases& used) {
    const std::string_view body = core::trim_unicode_start(line);
    const std::string_view indent = line.substr(0, line.size() - body.size());
    const std::string_view prefix = body.starts_with("人物：") ? "人物：" : "人物:";
    const std::string_view rest = body.substr(prefix.size());
    if (core::is_blank(rest)) return std::nullopt;

    // The earliest separator in the line is used for the whole rewritten list: with B mapped to A,
    // "A、B，C" becomes "A、C". A list without separators falls back to the full-width comma.
    std::size_t first = std::string_view::npos;
    std::string_view separator = "，";
    for (auto sep : kCastSeparators) {
        const std::size_t at = rest.find(sep);
        if (at < first) first = at, separator = sep;
    }
    std::vector<std::string> names;
    std::size_t pos = 0;
    // The bound includes the end of the text, so a trailing separator leads to one last empty
    // piece, which is then dropped.
    while (pos <= rest.size()) {
        std::size_t next = std::string_view::npos, len = 0;
        for (auto sep : kCastSeparators) {
            const std::size_t at = rest.find(sep, pos);
            if (at < next) next = at, len = sep.size();
        }
        const std::string_view piece = core::trim_unicode(rest.substr(pos, next == std::string_view::npos ? rest.npos : next - pos));
        if (!piece.empty()) names.emplace_back(piece);
        if (next == std::string_view::npos) break;
        pos = next + len;
    }
    std::vector<std::string> carried;
    for (const auto& n : names) {
        std::string mapped = carry_roster_name(plan, n, used).value_or(n);
        if (std::find(carried.begin(), carried.end(), mapped) == carried.end()) carried.push_back(std::move(mapped));
    }
    // An unchanged list returns nothing, which preserves the line's own spacing and mixed
    // separators; a rebuilt line normalises both.
    if (carried == names) return std::nullopt;
    return fmt::format("{}{}{}", indent, prefix, fmt::join(carried, separator));
}

}  // namespace

core::OrderedJson RosterCarryChanges::to_json() const {
    core::OrderedJson out = core::OrderedJson::object();
    out["dialogue_lines"] = dialogue_lines;
    out["cast_lines"] = cast_lines;
    out["action_lines"] = action_lines;
    out["unstable_texts"] = unstable_texts;
    out["note_appended"] = note_appended;
    return out;
}

// Finds kept names and aliases, lets the longest match win where they overlap, and replaces the
// aliases that remain. With "Annabel" kept and "Anna" mapped to "Anne", "Annabel met Anna" becomes
// "Annabel met Anne". Returns nothing if no alias is left to replace.
std::optional<std::string> replace_alias_occurrences(std::string_view text, const AliasPlan& plan,
                                                     std::set<std::string>& replaced) {
    std::vector<Span> spans;
    for (const auto& name : plan.kept_names) add_occurrences(spans, text, name, nullptr);
    // A one-character alias inside running text is as likely part of another word (明 in 明天)
    // as the person; only labels and cast lines, where it is the whole name, carry it.
    for (const auto& [alias, canonical] : plan.alias_to_canonical)
        if (core::char_count(alias) > 1) add_occurrences(spans, text, alias, &canonical);
    // Longer spans come first, in bytes, then earlier ones. At equal range a protected span
    // precedes an alias, so a name that is both stays as it is.
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        const std::size_t la = a.end - a.start, lb = b.end - b.start;
        if (la != lb) return la > lb;
        if (a.start != b.start) return a.start < b.start;
        return a.canonical == nullptr && b.canonical != nullptr;
    });
    std::vector<Span> accepted;
    for (const auto& s : spans) {
        const bool overlaps = std::any_of(accepted.begin(), accepted.end(),
                                          [&](const Span& a) { return s.start < a.end && a.start < s.end; });
        if (!overlaps) accepted.push_back(s);
    }
    // Protected spans may go only now, since until here they had to block the aliases overlapping
    // them.
    std::erase_if(accepted, [](const Span& s) { return s.canonical == nullptr; });
    if (accepted.empty()) return std::nullopt;
    // The copy loop below moves left to right and needs the spans in text order again.
    std::sort(accepted.begin(), accepted.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::string out;
    std::size_t copied = 0;
    for (const auto& s : accepted) {
        replaced.emplace(text.substr(s.start, s.end - s.start));
        out.append(text.substr(copied, s.start - copied));
        out += *s.canonical;
        copied = s.end;
    }
    out.append(text.substr(copied));
    return out;
}

// Accepts a rewrite only if a second pass finds nothing more to replace. With "Li" mapped to "Li
// Na" and the latter not a kept name, "Li runs" becomes "Li Na runs", which contains "Li" again,
// so the result is Unstable and carries no text.
FreeTextOutcome carry_roster_into_free_text(std::string_view text, const AliasPlan& plan, UsedAliases& used) {
    std::set<std::string> first_set;
    auto first = replace_alias_occurrences(text, plan, first_set);
    if (!first) return {};
    std::set<std::string> second_set;
    if (replace_alias_occurrences(*first, plan, second_set)) return {FreeTextOutcome::Kind::Unstable, {}};
    // Recorded only after the second pass, so an abandoned rewrite does not put its aliases into
    // the note line.
    used.insert(first_set.begin(), first_set.end());
    return {FreeTextOutcome::Kind::Changed, std::move(*first)};
}

ScriptRewrite rewrite_script_names(std::string_view text, const AliasPlan& plan, UsedAliases& used) {
    // With nothing to map the text is returned as it stands, including an earlier note line.
    if (plan.alias_to_canonical.empty()) return {std::string(text), {}};
    RosterCarryChanges changes;
    std::vector<std::string> out_lines;
    std::size_t pos = 0;
    while (true) {
        const std::size_t lf = text.find('\n', pos);
        std::string_view raw = text.substr(pos, lf == std::string_view::npos ? text.npos : lf - pos);
        // The carriage return is set aside so that it cannot end up in a name, and is added back
        // to a rewritten line. Mixed line endings therefore survive.
        const bool cr = raw.ends_with('\r');
        const std::string_view line = cr ? raw.substr(0, raw.size() - 1) : raw;

        std::optional<std::string> rewritten;
        if (line.starts_with(kRosterNotePrefix)) {
            // An earlier note line: the callers append a fresh one.
        } else {
            // On-screen text is tested before the other kinds and stays verbatim, even if it
            // contains an alias.
            if (contracts::is_on_screen_text_line(line)) {
            } else if (line.starts_with("△")) {
                FreeTextOutcome outcome = carry_roster_into_free_text(line, plan, used);
                if (outcome.kind == FreeTextOutcome::Kind::Changed) {
                    rewritten = std::move(outcome.text);
                    ++changes.action_lines;
                } else if (outcome.kind == FreeTextOutcome::Kind::Unstable) {
                    ++changes.unstable_texts;
                }
            } else {
                const std::string_view body = core::trim_unicode_start(line);
                if (body.starts_with("人物：") || body.starts_with("人物:")) {
                    if ((rewritten = rewrite_cast(line, plan, used))) ++changes.cast_lines;
                } else if ((rewritten = rewrite_label(line, plan, used))) {
                    ++changes.dialogue_lines;
                }
            }
            if (rewritten)
                out_lines.push_back(cr ? *rewritten + "\r" : *rewritten);
            else
                out_lines.emplace_back(raw);
        }
        // Text ending in a newline yields a last empty piece, so joining with "\n" restores that
        // final newline.
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return {fmt::format("{}", fmt::join(out_lines, "\n")), changes};
}

// Lists a group with all its aliases as soon as one of them was used, in plan order. Aliases A and
// B of C give "A、B → C". Without any used group there is no note.
std::optional<std::string> build_roster_note_line(const AliasPlan& plan, const UsedAliases& used) {
    std::vector<std::string> items;
    for (const auto& g : plan.groups) {
        if (std::none_of(g.aliases.begin(), g.aliases.end(), [&](const std::string& a) { return used.contains(a); }))
            continue;
        items.push_back(fmt::format("{} → {}", fmt::join(g.aliases, "、"), g.canonical));
    }
    if (items.empty()) return std::nullopt;
    return fmt::format("{}{}）", kRosterNotePrefix, fmt::join(items, "；"));
}

ScriptRewrite append_note_line(std::string text, RosterCarryChanges changes, const std::optional<std::string>& note) {
    if (!note) return {std::move(text), changes};
    // The note must start on its own line, so a text without a final newline gets one first.
    if (text.empty() || text.back() != '\n') text += '\n';
    text += *note;
    text += '\n';
    changes.note_appended = true;
    return {std::move(text), changes};
}

// Runs the whole script rewrite with its own set of used aliases, for callers that have only the
// text and a plan.
ScriptRewrite carry_roster_into_script_text(std::string_view text, const AliasPlan& plan) {
    UsedAliases used;
    ScriptRewrite rewrite = rewrite_script_names(text, plan, used);
    const RosterCarryChanges& c = rewrite.changes;
    // Unstable texts do not count as a change. If no line was rewritten, the input is returned
    // instead of the rewritten text, so an earlier note line that was dropped on the way stays in
    // place.
    if (c.dialogue_lines + c.cast_lines + c.action_lines > 0)
        return append_note_line(std::move(rewrite.text), rewrite.changes, build_roster_note_line(plan, used));
    return {std::string(text), rewrite.changes};
}

}  // namespace velmora::pipeline
