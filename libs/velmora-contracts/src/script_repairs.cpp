// Feedback for a failed chunk and the repairs the script command may apply to it.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "detail.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::contracts {
namespace {

// These limits cap how much of a report is quoted in a retry prompt: of 8 forbidden speaker lines,
// the first 5 are shown.
constexpr std::size_t FEEDBACK_SPEAKER_LINES = 5;
constexpr std::size_t FEEDBACK_GARBAGE_LINES = 5;
constexpr std::size_t FEEDBACK_META_LINES = 3;
constexpr std::size_t FEEDBACK_TEXTS = 3;
constexpr std::size_t FEEDBACK_TEXT_CHARS = 30;
constexpr std::size_t FEEDBACK_GARBAGE_CHARS = 40;
// The summary line in `build_failure_marker` spells out 500 in its text, so change both together.
constexpr std::size_t FAILED_ATTEMPT_CHARS = 500;

std::string join_lines(const std::vector<std::string>& lines) { return detail::join(lines, "\n"); }

// Keeps at most the first FEEDBACK_TEXTS entries and shortens each: five texts in, three out.
std::vector<std::string> cut_texts(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts.size() && i < FEEDBACK_TEXTS; ++i)
        out.push_back(core::truncate_chars(texts[i], FEEDBACK_TEXT_CHARS));
    return out;
}

// Only the reason "forbidden" gets the wording about a banned speaker; any other value is
// described as a name outside the known characters.
std::string speaker_feedback(const SpeakerFinding& f) {
    if (f.reason == "forbidden")
        return fmt::format("  第{}行: speaker \"{}\" 是禁止使用的。speaker 必须来自输入数据中的角色名，不确定时只能用 \"[待确认]\"。",
                           f.line_number, f.speaker);
    return fmt::format("  第{}行: speaker \"{}\" 不在已知角色列表中。请使用输入数据中出现的角色名或 \"[待确认]\"。",
                       f.line_number, f.speaker);
}

// `reason` is optional, and an empty one compares unequal to "code_fence", so a finding without a
// reason gets the garbled-character message.
std::string garbage_feedback(const LineFinding& f) {
    if (f.reason == "code_fence")
        return fmt::format("  第{}行: 使用了 ``` 代码块围栏。请直接输出剧本正文，不要包裹在代码块中。", f.line_number);
    return fmt::format("  第{}行: 包含乱码/异常字符 '{}'。请确保输出为纯简体中文文本。", f.line_number,
                       core::truncate_chars(f.text, FEEDBACK_GARBAGE_CHARS));
}

// Byte offset just past the first "：" or ":" of the line.
std::size_t after_first_colon(std::string_view line) {
    // A colon that is not found gives npos, the largest value, so the comparison picks whichever
    // colon comes first. In "甲：好:啊" the wide one is at byte 3 and the ASCII one at 9, so the
    // result is 3 + 3 = 6, as "：" takes three bytes in UTF-8. The line must contain one of the two
    // colons.
    const auto wide = line.find("：");
    const auto ascii = line.find(':');
    return ascii < wide ? ascii + 1 : wide + std::string_view("：").size();
}

// `target` must already be normalized, since only the line's dialogue is normalized here. Blank
// lines, lines starting with "△", lines that do not split into speaker and dialogue, and lines
// whose speaker part is a metadata prefix can never be restored.
bool restorable_line_matches(std::string_view line, const std::string& target) {
    const auto body = core::trim_unicode(line);
    if (body.empty() || body.starts_with("△")) return false;
    const auto split = split_dialogue_line(line);
    if (!split || metadata_prefix_of(core::trim_unicode(split->speaker))) return false;
    return normalize(split->dialogue) == target;
}

}  // namespace

// Builds the prompt from the report alone. The error messages are listed in full, while the quoted
// lines and texts are capped. A section appears only when its list has entries, so a report with
// empty lists yields just the heading and the closing request.
std::string format_retry_context(const ChunkValidationReport& report) {
    std::vector<std::string> lines = {"⚠ 上一轮校验发现问题，请重新生成本段剧本：", ""};
    for (const auto& e : report.errors) lines.push_back("- " + e);
    if (!report.forbidden_speaker_lines.empty()) {
        lines.insert(lines.end(), {"", "具体违规行："});
        for (std::size_t i = 0; i < report.forbidden_speaker_lines.size() && i < FEEDBACK_SPEAKER_LINES; ++i)
            lines.push_back(speaker_feedback(report.forbidden_speaker_lines[i]));
    }
    if (!report.garbage_lines.empty()) {
        lines.emplace_back();
        for (std::size_t i = 0; i < report.garbage_lines.size() && i < FEEDBACK_GARBAGE_LINES; ++i)
            lines.push_back(garbage_feedback(report.garbage_lines[i]));
    }
    if (!report.meta_leak_lines.empty()) {
        lines.emplace_back();
        for (std::size_t i = 0; i < report.meta_leak_lines.size() && i < FEEDBACK_META_LINES; ++i)
            lines.push_back(fmt::format("  第{}行: 包含解释性/元数据文本。请直接输出剧本正文，不要加前缀说明。",
                                        report.meta_leak_lines[i].line_number));
    }
    if (!report.missing_dialogues.empty()) {
        // Missing dialogues are records, so their texts are collected first; the hallucinated ones
        // are already strings and go straight to `cut_texts`.
        std::vector<std::string> texts;
        for (const auto& m : report.missing_dialogues) texts.push_back(m.text);
        lines.emplace_back();
        lines.push_back("以下台词在输出中缺失，请确保逐字复制: " + detail::list_literal(cut_texts(texts)));
    }
    if (!report.hallucinated_dialogues.empty()) {
        lines.emplace_back();
        lines.push_back("以下输出台词不在只读原文中，必须删除或改回原文: " +
                        detail::list_literal(cut_texts(report.hallucinated_dialogues)));
    }
    lines.insert(lines.end(), {"", "请修正以上问题后重新生成。"});
    return join_lines(lines);
}

// All or nothing: the k-th missing dialogue is paired with the k-th hallucinated one, and nullopt
// comes back unless every pair finds exactly one line. Equal, non-zero counts are required because
// otherwise there is no one-to-one pairing. The caller's text is never modified.
std::optional<TamperRestoreOutcome> restore_tampered_dialogues(std::string_view chunk_text,
                                                               const ChunkValidationReport& report) {
    if (report.missing_count == 0 || report.missing_count != report.hallucinated_count) return std::nullopt;
    // A count that disagrees with its list leaves nothing certain to pair.
    if (report.missing_dialogues.size() != report.missing_count ||
        report.hallucinated_dialogues.size() != report.hallucinated_count)
        return std::nullopt;

    // Lines are kept exactly, a CR included, so untouched lines come back byte for byte.
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
        const auto end = chunk_text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(chunk_text.substr(start));
            break;
        }
        lines.emplace_back(chunk_text.substr(start, end - start));
        start = end + 1;
    }
    // Text ending in LF leaves an empty last element: "a\n" splits into "a" and "". Dropping it
    // and adding the LF back after the join gives the same ending without an extra line.
    const bool final_lf = chunk_text.ends_with('\n');
    if (final_lf) lines.pop_back();

    TamperRestoreOutcome outcome;
    for (std::size_t k = 0; k < report.missing_count; ++k) {
        const auto& missing = report.missing_dialogues[k];
        const auto& altered = report.hallucinated_dialogues[k];
        const auto target = normalize(altered);
        std::optional<std::size_t> hit;
        // The scan goes on after a hit to prove the line unique, since a second match would make
        // the choice a guess. It runs over the working copy, so replacements made for earlier
        // pairs are visible.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!restorable_line_matches(lines[i], target)) continue;
            if (hit) return std::nullopt;
            hit = i;
        }
        if (!hit) return std::nullopt;
        auto& line = lines[*hit];
        const auto replacement = core::is_blank(missing.raw_text) ? missing.text : missing.raw_text;
        // The speaker and the colon stay as the chunk has them; everything after the colon is
        // replaced.
        line = line.substr(0, after_first_colon(line)) + replacement;
        // Line numbers in the record count from 1. `before_text` is the altered text from the
        // report, not a slice of the line.
        outcome.records.push_back({*hit + 1, missing.shot_id, missing.dialogue_id, altered, replacement});
    }
    outcome.text = join_lines(lines);
    if (final_lf) outcome.text += '\n';
    return outcome;
}

// Appends what is missing under a heading for a person to place, and leaves the existing text as
// it is. With nothing missing the chunk comes back unchanged.
std::string patch_append_missing(std::string_view chunk_text, JsonList chunk_annotations) {
    const auto source = extract_source_dialogues(chunk_annotations);
    std::map<std::string, std::string> speaker_of;
    for (const auto& element : chunk_annotations) {
        const auto shot_id = str_field(element, "shot_id").value_or("");
        // `find` is called only on an object; for anything else `end()` stands in, so one test
        // skips both odd elements and those without dialogue.
        const auto dialogue = element.is_object() ? element.find("dialogue") : element.end();
        if (dialogue == element.end() || !dialogue->is_array()) continue;
        for (std::size_t index = 0; index < dialogue->size(); ++index) {
            const auto& entry = (*dialogue)[index];
            auto id = str_field(entry, "dialogue_id").value_or(default_dialogue_id(shot_id, index));
            // If two entries share an id, the later speaker wins.
            speaker_of[std::move(id)] = str_field(entry, "speaker").value_or("");
        }
    }

    // Containment anywhere in the text, not a line match: a line inside a longer one counts.
    const auto comparison = normalize(chunk_text);
    // The map orders shots by id as text, so "s10" comes before "s2"; within a shot the source
    // order is kept. The pointers refer into `source`, which must not change while they are used.
    std::map<std::string, std::vector<const SourceDialogue*>> missing_by_shot;
    // An empty text is found at position 0 and is therefore never listed as missing.
    for (const auto& s : source)
        if (comparison.find(s.text) == std::string::npos) missing_by_shot[s.shot_id].push_back(&s);
    if (missing_by_shot.empty()) return std::string(chunk_text);

    // The leading empty string makes the joined block start with a newline, so the heading does
    // not run on from the chunk's last line.
    std::vector<std::string> block = {"", "## ⚠ 自动补录台词（缺失台词已按 shot 分组追加；需人工归位）", ""};
    for (const auto& [shot_id, lines] : missing_by_shot) {
        block.push_back(fmt::format("<!-- {} -->", shot_id));
        for (const auto* s : lines) {
            const auto it = speaker_of.find(s->dialogue_id);
            // Only the voice-over speaker is carried over; a line with any other or unknown
            // speaker is marked for confirmation.
            const bool off_screen = it != speaker_of.end() && it->second == "画外音";
            block.push_back(fmt::format("{}：{}", off_screen ? "画外音" : "[待确认]", s->text));
        }
        block.emplace_back();
    }
    return std::string(chunk_text) + join_lines(block);
}

// `report` may be null, which simply leaves out the error line. The heading counts from 1, so
// index 0 is shown as 场段 1. Source dialogues and the failed attempt are also included only when
// there are any.
std::string build_failure_marker(std::size_t chunk_index, std::string_view chunk_text, JsonList chunk_annotations,
                                 const ChunkValidationReport* report) {
    std::vector<std::string> lines = {"", fmt::format("## ⚠ 场段 {} 自动生成失败，请手动补全", chunk_index + 1), ""};
    if (report && !report->errors.empty()) {
        lines.push_back("校验错误: " + detail::join(report->errors, "; "));
        lines.emplace_back();
    }
    if (const auto source = extract_source_dialogues(chunk_annotations); !source.empty()) {
        lines.push_back("原始标注台词：");
        for (const auto& s : source) lines.push_back(fmt::format("- [{}] {}", s.shot_id, s.text));
        lines.emplace_back();
    }
    if (!core::is_blank(chunk_text)) {
        lines.insert(lines.end(), {"<details>", "<summary>LLM 生成尝试（前 500 字）</summary>", "", "```",
                                   core::truncate_chars(chunk_text, FAILED_ATTEMPT_CHARS), "```", "</details>"});
    }
    return join_lines(lines);
}

}  // namespace velmora::contracts
