/*
 * Parses speaker edits from a JSON reply, merges the edits of several passes, and applies them to
 * a script held as lines, producing new text and a change log. Merging keeps one entry per key.
 * Application runs in a fixed order: label corrections, insertions, appendix cleanup, then
 * cast-line cleanup. Line numbers in the edits are zero-based and refer to the script as first
 * split, so the steps that shift lines come after the one that looks lines up. The write function
 * wraps this with one file read and two writes.
 */
#include "velmora/pipeline/refine/edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "patterns.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/refine/residual.hpp"
#include "velmora/pipeline/refine/script_markdown.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using core::Json;
using namespace refine_detail;

namespace {

constexpr std::string_view kFullColon = "：";

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }
bool has_colon(std::string_view text) {
    return text.find(':') != std::string_view::npos || text.find(kFullColon) != std::string_view::npos;
}

// A speaker or mood that would break a line in two, or a speaker whose colon would end the label
// early, is never written into the script.
bool correction_is_writable(const Correction& c) {
    if (has_line_break(c.corrected_speaker) || has_colon(c.corrected_speaker)) return false;
    return !c.corrected_mood || !has_line_break(*c.corrected_mood);
}
bool insertion_is_writable(const Insertion& i) { return !has_line_break(i.speaker) && !has_line_break(i.text); }

std::string_view trimmed(std::string_view text) { return core::trim_unicode(text); }

// Lenient keep_as_system element: a non-negative integer, or a string of decimal digits with an
// optional "+" (trimmed) below 2^64.
std::optional<std::uint64_t> lenient_line_index(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
        return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = trimmed(value.get_ref<const std::string&>());
    // std::from_chars takes no leading plus, so it is stripped here. "+12" gives 12, while "+",
    // "-1" and "++1" are turned away by the test below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t n = 0;
    // Digits alone can still exceed 64 bits: "18446744073709551616" makes from_chars report an
    // out-of-range error, and the element gives no index.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), n);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

// A missing key means an empty list, but a key that is present with a non-array value, null
// included, is an error. The elements are copied out of reply because convert consumes its
// argument. The key is put in front of the error so the caller can pass it on unchanged.
template <class R>
core::Result<std::vector<R>> read_list(const Json& reply, const char* key,
                                       RecordResult<std::vector<R>> (*convert)(std::vector<Json>)) {
    const auto it = reply.find(key);
    if (it == reply.end()) return std::vector<R>();
    RecordResult<std::vector<R>> list =
        it->is_array() ? convert(std::vector<Json>(it->begin(), it->end()))
                       : std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe_json_value(*it)));
    if (!list) return core::fail_message(fmt::format("invalid {} JSON: {}", key, list.error()));
    return std::move(*list);
}

// Identity of an insertion when passes are merged. Without a shot id, line, speaker and text must
// all agree for two insertions to count as the same one.
std::string insertion_key(const Insertion& i) {
    if (!core::is_blank(i.shot_id)) return i.shot_id;
    return fmt::format("line:{}:{}:{}", i.insert_after_line, i.speaker, i.text);
}

// insert_after_line + 1 as the log writes it, without wrapping at 2^64.
std::string one_based(std::uint64_t line) {
    if (line == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
    return fmt::format("{:04}", line + 1);
}

// A clock set before 1970 gives 0, since a negative count cast to unsigned would become a huge
// number.
std::uint64_t unix_seconds_now() {
    const auto since = core::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Newlines go between lines only, so the text ends in one only if the last element is empty.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The corrected line, or nothing when the line has no colon-separated label.
std::optional<std::string> corrected_line(std::string_view line, const Correction& c) {
    // The match runs on the trimmed line, so indentation is not carried into the result, and the
    // separator is written as a full-width colon.
    const auto m = speaker_line_regex().match(trimmed(line));
    if (!m) return std::nullopt;
    const std::string_view text = trimmed(m->group(2));
    // A non-empty mood in the correction wins, then a mood already in the label, then none. An
    // empty corrected_mood acts like an absent one, so a correction can replace a mood but not
    // remove it.
    if (c.corrected_mood && !c.corrected_mood->empty())
        return fmt::format("{}（{}）：{}", c.corrected_speaker, *c.corrected_mood, text);
    if (const auto mood = name_and_mood_regex().match(trimmed(m->group(1))))
        return fmt::format("{}（{}）：{}", c.corrected_speaker, trimmed(mood->group(2)), text);
    return fmt::format("{}：{}", c.corrected_speaker, text);
}

// Removes the placed items from the unmatched-dialogue appendix, and the whole section (with a
// blank line before it) once nothing else is left in it.
void clean_appendix(std::vector<std::string>& lines, const std::set<std::string>& placed_shots) {
    // Lines are moved into kept one by one, and t views the current line, so all matching on t has
    // to happen before the move.
    std::vector<std::string> kept;
    bool in_appendix = false;
    std::size_t heading_pos = 0;
    std::size_t remaining = 0;
    for (auto& line : lines) {
        const std::string_view t = trimmed(line);
        if (appendix_heading_regex().search(t)) {
            // Only the first heading sets the cut position. From there to the end of the script
            // every line counts as appendix, as in_appendix is not reset.
            if (!in_appendix) heading_pos = kept.size();
            in_appendix = true;
            kept.push_back(std::move(line));
            continue;
        }
        if (in_appendix) {
            const auto m = appendix_item_regex().match(t);
            if (m && placed_shots.contains(std::string(m->group(1)))) continue;
            // Blank lines do not keep the section alive; any other line that was not removed does,
            // including text that is no item.
            if (!t.empty()) ++remaining;
        }
        kept.push_back(std::move(line));
    }
    if (in_appendix && remaining == 0) {
        // Drops everything from the heading on. With the heading at kept[12] and a blank line at
        // kept[11], 11 lines remain.
        std::size_t cut = heading_pos;
        if (cut > 0 && core::is_blank(kept[cut - 1])) --cut;
        kept.resize(cut);
    }
    lines = std::move(kept);
}

// Rewrites cast lines without placeholder names and with one separator style. "人物：甲、[未知],乙"
// becomes "人物：甲，乙". If no name is left, the bare prefix stays.
void clean_cast_lines(std::vector<std::string>& lines) {
    static constexpr std::array<std::string_view, 4> kDropped = {"[未知]", "待确认", "[待确认]", "[未识别]"};
    constexpr std::string_view kCastPrefix = "人物：";
    for (auto& line : lines) {
        const std::string_view t = core::trim_unicode(line);
        if (!t.starts_with(kCastPrefix)) continue;
        const std::string_view rest = t.substr(kCastPrefix.size());
        std::vector<std::string> names;
        std::size_t pos = 0;
        // The bound includes rest.size() so that a trailing separator leads to one last empty
        // piece, which is skipped, and the loop then ends through the break.
        while (pos <= rest.size()) {
            std::size_t next = std::string_view::npos;
            std::size_t sep_len = 0;
            for (std::string_view sep : {std::string_view("，"), std::string_view(","), std::string_view("、")}) {
                // Finds the nearest of the three separators. npos is the largest value, so a
                // separator that does not occur never wins. The length is stored with it because
                // the full-width ones take three bytes in UTF-8 and the ASCII comma takes one.
                const auto at = rest.find(sep, pos);
                if (at < next) {
                    next = at;
                    sep_len = sep.size();
                }
            }
            const std::string_view piece = trimmed(rest.substr(pos, next == std::string_view::npos ? next : next - pos));
            if (!piece.empty() && std::find(kDropped.begin(), kDropped.end(), piece) == kDropped.end())
                names.emplace_back(piece);
            if (next == std::string_view::npos) break;
            pos = next + sep_len;
        }
        // The difference in size before and after trimming the start is the length of the leading
        // whitespace, which is put back unchanged. Trailing whitespace is lost.
        std::string indent(std::string_view(line).substr(0, line.size() - core::trim_unicode_start(line).size()));
        std::string joined;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) joined += "，";
            joined += names[i];
        }
        line = indent + std::string(kCastPrefix) + joined;
    }
}

}  // namespace

// Turns a free-text label into a number that can be compared. Case and surrounding whitespace are
// ignored, and an unknown or empty label ranks 0, below "low".
int confidence_rank(std::string_view label) {
    std::string lower(trimmed(label));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "high") return 3;
    if (lower == "medium" || lower == "mid") return 2;
    if (lower == "low") return 1;
    return 0;
}

// The three record lists are strict: one malformed entry fails the whole parse, and the first bad
// list in reading order is reported. A bare array is taken as corrections alone, and a reply that
// is neither array nor object gives empty edits, not an error.
core::Result<RefineEdits> parse_refine_edits(const Json& reply) {
    RefineEdits edits;
    if (reply.is_array()) {
        auto corrections = corrections_from_value(std::vector<Json>(reply.begin(), reply.end()));
        if (!corrections) return core::fail_message(fmt::format("invalid corrections JSON: {}", corrections.error()));
        edits.corrections = std::move(*corrections);
        return edits;
    }
    if (!reply.is_object()) return edits;
    auto corrections = read_list<Correction>(reply, "corrections", corrections_from_value);
    if (!corrections) return core::fail(corrections.error());
    auto insertions = read_list<Insertion>(reply, "insertions", insertions_from_value);
    if (!insertions) return core::fail(insertions.error());
    auto suspected = read_list<SuspectedError>(reply, "suspected_errors", suspected_errors_from_value);
    if (!suspected) return core::fail(suspected.error());
    edits.corrections = std::move(*corrections);
    edits.insertions = std::move(*insertions);
    edits.suspected_errors = std::move(*suspected);
    // Lenient, unlike the lists above: a value that is not an array is ignored, and unusable
    // elements are skipped one at a time.
    if (const auto it = reply.find("keep_as_system"); it != reply.end() && it->is_array()) {
        for (const auto& element : *it)
            if (auto idx = lenient_line_index(element)) edits.keep_as_system.push_back(*idx);
    }
    return edits;
}

// Combines passes so that the result depends on their order only where entries compete for a key.
// Output follows key order, not pass order: corrections by line, insertions by the bytes of their
// key.
RefineEdits merge_segment_edits(const std::vector<RefineEdits>& passes) {
    std::map<std::uint64_t, Correction> corrections;
    std::map<std::string, Insertion> insertions;
    std::map<std::pair<std::uint64_t, std::string>, SuspectedError> suspected;
    std::set<std::uint64_t> keep;
    for (const auto& pass : passes) {
        for (const auto& c : pass.corrections) {
            auto [it, inserted] = corrections.try_emplace(c.line_idx, c);
            // The comparison is strict, so the earlier pass wins a tie. With "low", "high" and
            // "high" for one line, the second replaces the first (3 > 1) and the third is dropped
            // (3 > 3 is false).
            if (!inserted && confidence_rank(c.confidence) > confidence_rank(it->second.confidence)) it->second = c;
        }
        // Insertions and suspected errors are not ranked; the first one seen for a key stays. Two
        // suspicions about one line both survive if they name different speakers.
        for (const auto& i : pass.insertions) insertions.try_emplace(insertion_key(i), i);
        for (const auto& s : pass.suspected_errors) suspected.try_emplace({s.line_idx, s.corrected_speaker}, s);
        keep.insert(pass.keep_as_system.begin(), pass.keep_as_system.end());
    }
    RefineEdits merged;
    for (auto& [_, c] : corrections) merged.corrections.push_back(std::move(c));
    for (auto& [_, i] : insertions) merged.insertions.push_back(std::move(i));
    for (auto& [_, s] : suspected) merged.suspected_errors.push_back(std::move(s));
    merged.keep_as_system.assign(keep.begin(), keep.end());
    return merged;
}

// Works on its own copy of the lines and has no error result: entries that cannot be applied are
// passed over.
RefinedScript apply_refine_edits(std::string_view script_text, const RefineEdits& edits) {
    std::vector<std::string> lines = split_script_lines(script_text);
    std::map<std::uint64_t, const Correction*> by_line;
    // The map points into edits, which outlives it. If a line has several corrections, the last
    // one is used, whatever its confidence.
    for (const auto& c : edits.corrections) by_line.insert_or_assign(c.line_idx, &c);
    const std::set<std::uint64_t> keep(edits.keep_as_system.begin(), edits.keep_as_system.end());

    // These counts are the sizes of the lists handed in, not the number of edits that end up
    // applied.
    std::vector<std::string> log = {
        "# 剧本 Speaker 精校变更记录",
        "",
        fmt::format("处理时间：{}", unix_seconds_now()),
        fmt::format("校正条目：{}", edits.corrections.size()),
        fmt::format("保留为系统：{}", edits.keep_as_system.size()),
        fmt::format("附录归位：{}", edits.insertions.size()),
        fmt::format("疑似标错：{}", edits.suspected_errors.size()),
        "",
    };

    for (std::size_t idx = 0; idx < lines.size(); ++idx) {
        // A kept line takes precedence over a correction for the same index. Its text stays as it
        // is and only the log mentions it.
        if (keep.contains(idx)) {
            log.push_back(fmt::format("- L{:04} `系统` → **保留为系统**（真实系统广播/界面提示）", idx));
            continue;
        }
        const auto found = by_line.find(idx);
        if (found == by_line.end() || !correction_is_writable(*found->second)) continue;
        const Correction& c = *found->second;
        auto replaced = corrected_line(lines[idx], c);
        if (!replaced) continue;
        // Logged before the assignment below, since the excerpt has to show the old line.
        log.push_back(fmt::format("- L{:04} `{}` → **{}** [{}] {}", idx, line_excerpt(lines[idx]), c.corrected_speaker,
                                  c.confidence, c.evidence));
        lines[idx] = std::move(*replaced);
    }

    std::set<std::string> placed_shots;
    if (!edits.insertions.empty()) {
        log.emplace_back("");
        log.emplace_back("## 附录归位");
        std::vector<const Insertion*> order;
        for (const auto& i : edits.insertions) order.push_back(&i);
        std::stable_sort(order.begin(), order.end(), [](const Insertion* a, const Insertion* b) {
            return a->insert_after_line > b->insert_after_line;
        });
        for (const Insertion* ins : order) {
            // A skipped insertion is not recorded in placed_shots either, so this entry does not
            // cause its appendix item to be removed.
            if (!insertion_is_writable(*ins)) continue;
            const std::string speaker = speaker_or_placeholder(ins->speaker);
            std::string line = fmt::format("{}：{}", speaker, ins->text);
            // An index past the end appends instead of failing. The bound check comes first, so
            // the cast to a signed offset stays within the vector.
            if (ins->insert_after_line < lines.size())
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(ins->insert_after_line) + 1, std::move(line));
            else
                lines.push_back(std::move(line));
            log.push_back(fmt::format("- [{}] → L{} **{}**：{} | {}", ins->shot_id, one_based(ins->insert_after_line),
                                      speaker, line_excerpt(ins->text), ins->evidence));
            // Trimmed because clean_appendix looks up the captured id by exact match. An insertion
            // without an id has no appendix item to remove.
            if (const auto shot = trimmed(ins->shot_id); !shot.empty()) placed_shots.emplace(shot);
        }
    }
    // Has to follow the insertions, as it removes lines. With nothing placed, the appendix is left
    // alone, even an empty one.
    if (!placed_shots.empty()) clean_appendix(lines, placed_shots);

    // Suspected errors go to the log only; the script text is not changed for them.
    if (!edits.suspected_errors.empty()) {
        log.emplace_back("");
        log.emplace_back("## ⚠️ 疑似标注错误（未自动修改，需人工确认）");
        for (const auto& s : edits.suspected_errors)
            log.push_back(fmt::format("- L{}: `{}` → 应改为 `{}` | {}", s.line_idx, s.original_speaker,
                                      s.corrected_speaker, s.evidence));
    }

    clean_cast_lines(lines);
    return RefinedScript{join_lines(lines), join_lines(log)};
}

// Without output_path the input script is overwritten. The script is written before the log, so
// when the log write fails the caller gets an error although the refined script is already in
// place.
core::Result<RefinedScriptPaths> write_refined_script(const fs::path& script_path, const RefineEdits& edits,
                                                      const std::optional<fs::path>& output_path) {
    auto text = core::read_text_file(script_path);
    if (!text) return core::fail(text.error());
    const RefinedScript refined = apply_refine_edits(*text, edits);

    const fs::path out = output_path.value_or(script_path);
    if (auto st = core::atomic_write(out, refined.text); !st) return core::fail(st.error());

    std::string stem = out.stem().string();
    // The stem becomes part of the log's file name, and a fixed name replaces one that is empty or
    // not valid UTF-8. For "scene.md" the log is "scene_精校变更记录.md" in the same folder.
    if (stem.empty() || !core::is_valid_utf8(stem)) stem = "script";
    const fs::path folder = out.parent_path().empty() ? fs::path(".") : out.parent_path();
    const fs::path log_path = folder / (stem + "_精校变更记录.md");
    if (auto st = core::atomic_write(log_path, refined.change_log); !st) return core::fail(st.error());
    return RefinedScriptPaths{out, log_path};
}

}  // namespace velmora::pipeline
