// Checks of a script (or one generated chunk) against its source dialogue.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "detail.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::contracts {
namespace {

// Bounds the list of invented lines. The reported count is the size of that list, so 250 invented
// lines are reported as 100; the verdict is the same, as one is enough to fail.
constexpr std::size_t HALLUCINATED_CAP = 100;
// Up to two characters in a row outside the allowed ranges are tolerated; the third marks the
// line.
constexpr std::size_t GARBLED_RUN_MIN = 3;

// Both ends of a range are inclusive.
bool in_allowed_range(char32_t c) {
    return std::ranges::any_of(GARBLED_ALLOWED_RANGES, [c](const auto& r) { return c >= r.first && c <= r.last; });
}

// Looks for U+FFFD in the whole line first, so a line with both defects is reported as
// replacement_char. Otherwise it counts consecutive characters outside the allowed ranges, and an
// allowed one resets the count: two outside, one allowed, two outside runs 1, 2, 0, 1, 2 and
// passes.
std::optional<std::string> garbage_reason(std::string_view line) {
    const auto chars = core::decode_utf8(line);
    if (std::ranges::find(chars, U'\uFFFD') != chars.end()) return "replacement_char";
    std::size_t run = 0;
    for (char32_t c : chars) {
        run = in_allowed_range(c) ? 0 : run + 1;
        if (run >= GARBLED_RUN_MIN) return "garbled_run";
    }
    return std::nullopt;
}

// One finding for every line, trimmed, that the predicate picks.
template <class F>
std::vector<LineFinding> scan_lines(std::string_view script_text, F&& reason_of) {
    std::vector<LineFinding> out;
    const auto lines = script_lines(script_text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The predicate gets the untrimmed line and trims for itself if it needs to. Line numbers
        // in findings start at 1, and the text is copied, so a finding doesn't depend on the
        // script buffer.
        if (auto reason = reason_of(lines[i]))
            out.push_back({i + 1, std::string(core::trim_unicode(lines[i])), std::move(*reason)});
    }
    return out;
}

// Forbidden and unknown speakers share one list; this tells them apart, because the first kind
// fails a script and the second doesn't.
std::size_t count_reason(const std::vector<SpeakerFinding>& findings, std::string_view reason) {
    return static_cast<std::size_t>(std::ranges::count(findings, reason, &SpeakerFinding::reason));
}

}  // namespace

std::vector<LineFinding> detect_garbage_lines(std::string_view script_text) {
    return scan_lines(script_text, garbage_reason);
}

// Reports the fence lines themselves, not the lines between them. validate_dialogues adds these to
// the garbage lines, so a fence line that is also garbled counts twice there.
std::vector<LineFinding> detect_code_fence_lines(std::string_view script_text) {
    return scan_lines(script_text, [](std::string_view line) -> std::optional<std::string> {
        if (core::trim_unicode(line).starts_with("```")) return "code_fence";
        return std::nullopt;
    });
}

std::vector<LineFinding> detect_meta_leak_lines(std::string_view script_text) {
    return scan_lines(script_text, [](std::string_view line) -> std::optional<std::string> {
        if (detail::starts_with_any(core::trim_unicode(line), META_PREFIXES)) return "meta_comment";
        return std::nullopt;
    });
}

// Reports at most one finding per line. A null known_speakers turns off both the "unknown" check
// and the exception for locked names, leaving the plain test against the forbidden list.
std::vector<SpeakerFinding> detect_forbidden_speakers(std::string_view script_text,
                                                      const SpeakerSet* known_speakers) {
    std::vector<SpeakerFinding> out;
    const auto lines = script_lines(script_text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto speaker = extract_speaker_from_line(lines[i]);
        // Metadata lines also have a colon and would parse as speech. The test is on the start of
        // the speaker, so a name that begins with a metadata prefix is skipped too.
        if (!speaker || metadata_prefix_of(*speaker)) continue;
        auto finding = [&](const char* reason) {
            out.push_back({i + 1, std::string(core::trim_unicode(lines[i])), *speaker, reason});
        };
        if (is_forbidden_speaker(*speaker)) {
            // A locked character name such as "系统（说明）" is the character, not the program token.
            if (known_speakers) {
                // extract_speaker_from_line has cut the bracket off, so the raw label is needed to
                // find the full name in the set. A bare forbidden token stays forbidden even if
                // the caller's set contains it, because the label itself must not be on the
                // forbidden list.
                const auto label = raw_speaker_label(lines[i]);
                if (label && !is_forbidden_speaker(*label) && known_speakers->contains(*label)) continue;
            }
            finding("forbidden");
            continue;
        }
        // The placeholder "[待确认]" passes without being in the set.
        if (known_speakers && *speaker != "[待确认]" && !known_speakers->contains(*speaker)) finding("unknown");
    }
    return out;
}

// Compares the two sides as sets of normalised texts, so order, speaker and repetition don't
// matter: a source line that occurs twice is matched by one script line. Missing lines keep their
// source order and ids.
ScriptValidationReport validate_dialogues(std::span<const SourceDialogue> source, std::string_view script_text,
                                          const SpeakerSet* known_speakers, std::optional<double> recall_min) {
    const double min = recall_min.value_or(DIALOGUE_RECALL_MIN);
    ScriptValidationReport r;

    const auto script_dialogues = extract_script_dialogues(script_text);
    std::unordered_set<std::string> script_set;
    for (const auto& d : script_dialogues) script_set.insert(normalize(d));
    std::unordered_set<std::string> source_set;
    for (const auto& s : source) source_set.insert(normalize(s.text));

    for (const auto& s : source) {
        if (script_set.contains(normalize(s.text))) ++r.matched_count;
        else r.missing_dialogues.push_back(s);
    }
    // Walks the list, not the set, so an invented line that is repeated is listed each time, up to
    // the cap.
    for (const auto& d : script_dialogues) {
        if (r.hallucinated_dialogues.size() == HALLUCINATED_CAP) break;
        if (!source_set.contains(normalize(d))) r.hallucinated_dialogues.push_back(d);
    }
    r.garbage_lines = detect_garbage_lines(script_text);
    for (auto& f : detect_code_fence_lines(script_text)) r.garbage_lines.push_back(std::move(f));
    r.forbidden_speaker_lines = detect_forbidden_speakers(script_text, known_speakers);
    r.meta_leak_lines = detect_meta_leak_lines(script_text);

    r.source_total = source.size();
    // An empty source counts as full recall, but any spoken line in the script is then invented
    // and fails the check.
    r.recall = source.empty() ? 1.0 : static_cast<double>(r.matched_count) / static_cast<double>(source.size());
    r.missing_count = r.missing_dialogues.size();
    r.hallucinated_count = r.hallucinated_dialogues.size();
    r.garbage_count = r.garbage_lines.size();
    // Can be smaller than forbidden_speaker_lines, which also holds the "unknown" findings.
    r.forbidden_speaker_count = count_reason(r.forbidden_speaker_lines, "forbidden");
    r.meta_leak_count = r.meta_leak_lines.size();
    const bool recall_ok = r.recall >= min;
    // A single missing line fails the script whatever recall_min says. With 19 of 20 matched and a
    // minimum of 0.9, recall_ok is true but missing_count is 1, so a lower minimum softens the
    // summary and not the verdict.
    r.ok = recall_ok && r.missing_count == 0 && r.hallucinated_count == 0 && r.garbage_count == 0 &&
           r.forbidden_speaker_count == 0 && r.meta_leak_count == 0;

    std::vector<std::string> parts;
    if (recall_ok) parts.push_back(fmt::format("台词召回优秀: {}%", detail::percent(r.recall, 2)));
    else parts.push_back(fmt::format("台词召回不足: {}% < 阈值 {}%", detail::percent(r.recall, 2), detail::percent(min, 0)));
    if (r.missing_count) parts.push_back(fmt::format("源台词缺失: {} 条", r.missing_count));
    if (r.hallucinated_count) parts.push_back(fmt::format("疑似新增台词: {} 条，建议抽检", r.hallucinated_count));
    if (r.garbage_count) parts.push_back(fmt::format("垃圾行: {} 条", r.garbage_count));
    if (r.forbidden_speaker_count) parts.push_back(fmt::format("禁止speaker: {} 行", r.forbidden_speaker_count));
    if (r.meta_leak_count) parts.push_back(fmt::format("元数据泄漏: {} 行", r.meta_leak_count));
    r.summary = fmt::format("{}: {}", r.ok ? "校验通过" : "校验失败", detail::join(parts, "; "));
    return r;
}

// The known speakers come from the same annotations as the source lines, so the "unknown" check is
// on for this entry point.
ScriptValidationReport validate_annotations_script(JsonList annotations, std::string_view script_text,
                                                   std::optional<double> recall_min) {
    const auto source = extract_source_dialogues(annotations);
    const auto known = extract_known_speakers(annotations);
    return validate_dialogues(source, script_text, &known, recall_min);
}

// Runs validate_dialogues on one chunk and adds messages for it. The speaker set is the caller's:
// names in the chunk's own annotations aren't added to it.
ChunkValidationReport validate_chunk(std::string_view chunk_text, JsonList chunk_annotations,
                                     const SpeakerSet* known_speakers, std::size_t chunk_index,
                                     std::optional<double> recall_min) {
    const double min = recall_min.value_or(DIALOGUE_RECALL_MIN);
    const auto source = extract_source_dialogues(chunk_annotations);
    auto r = validate_dialogues(source, chunk_text, known_speakers, min);
    // Has to be counted before the findings are moved out of r below.
    const std::size_t unknown = count_reason(r.forbidden_speaker_lines, "unknown");
    const bool recall_ok = r.recall >= min;

    ChunkValidationReport c;
    c.chunk_index = chunk_index;
    c.ok = r.ok;
    c.recall = r.recall;
    c.source_total = r.source_total;
    c.matched_count = r.matched_count;
    c.missing_count = r.missing_count;
    c.hallucinated_count = r.hallucinated_count;
    c.garbage_count = r.garbage_count;
    c.forbidden_speaker_count = r.forbidden_speaker_count;
    c.meta_leak_count = r.meta_leak_count;
    // From here the lists belong to c, and the code below must read them there and not from r.
    c.missing_dialogues = std::move(r.missing_dialogues);
    c.hallucinated_dialogues = std::move(r.hallucinated_dialogues);
    c.garbage_lines = std::move(r.garbage_lines);
    c.forbidden_speaker_lines = std::move(r.forbidden_speaker_lines);
    c.meta_leak_lines = std::move(r.meta_leak_lines);

    if (!recall_ok && c.source_total > 0)
        c.errors.push_back(fmt::format("台词召回率 {}% 低于阈值 {}%", detail::percent(c.recall, 2), detail::percent(min, 2)));
    if (c.missing_count) c.errors.push_back(fmt::format("源台词缺失: {} 条", c.missing_count));
    if (c.hallucinated_count) c.errors.push_back(fmt::format("疑似新增/篡改台词: {} 条", c.hallucinated_count));
    if (c.garbage_count) c.errors.push_back(fmt::format("垃圾行: {} 条", c.garbage_count));
    if (c.forbidden_speaker_count) {
        std::vector<std::string> names;
        // Names each forbidden speaker once, in order of first appearance, and passes over the
        // "unknown" findings in the same list.
        for (const auto& f : c.forbidden_speaker_lines)
            if (f.reason == "forbidden" && std::ranges::find(names, f.speaker) == names.end()) names.push_back(f.speaker);
        c.errors.push_back(fmt::format("禁止 speaker: {}", detail::set_literal(names)));
    }
    if (c.meta_leak_count) c.errors.push_back(fmt::format("元数据泄漏: {} 行", c.meta_leak_count));
    // This is a warning placed among the errors: `ok` can be true while errors isn't empty, so
    // callers should read `ok` for the verdict.
    if (unknown) c.errors.push_back(fmt::format("未知 speaker: {} 行（警告）", unknown));

    std::vector<std::string> parts;
    // Rounded to whole percent, so 249 of 250 matched shows as 100%; the missing count further on
    // reveals the gap.
    if (recall_ok) parts.push_back(fmt::format("recall={}%", detail::percent(c.recall, 0)));
    else parts.push_back(fmt::format("recall={}%<{}%", detail::percent(c.recall, 0), detail::percent(min, 0)));
    if (c.hallucinated_count) parts.push_back(fmt::format("疑似新增={}", c.hallucinated_count));
    if (c.missing_count) parts.push_back(fmt::format("缺失={}", c.missing_count));
    if (c.garbage_count) parts.push_back(fmt::format("垃圾行={}", c.garbage_count));
    if (c.forbidden_speaker_count) parts.push_back(fmt::format("禁止speaker={}", c.forbidden_speaker_count));
    if (unknown) parts.push_back(fmt::format("未知speaker={}(warn)", unknown));
    if (c.meta_leak_count) parts.push_back(fmt::format("元数据泄漏={}", c.meta_leak_count));
    c.summary = detail::join(parts, "; ");
    return c;
}

}  // namespace velmora::contracts
