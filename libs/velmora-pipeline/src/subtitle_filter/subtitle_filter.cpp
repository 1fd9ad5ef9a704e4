/*
 * Separates burnt-in dialogue subtitles from other on-screen text in shot_annotations.json.
 * Dialogue lines of each shot are normalized up front, then each on-screen text is compared with
 * the lines of its own shot and of shots numbered close to it. Matches move to subtitle_text and
 * the rest stay in on_screen_text. The file is backed up and rewritten only when the annotations
 * differ from what was read.
 */
#include "velmora/pipeline/subtitle_filter/subtitle_filter.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/text_case.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_scalar.hpp"
#include "velmora/pipeline/common/lcs.hpp"
#include "velmora/pipeline/common/stage_io.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Counted in code points of the shorter text. Without this floor, a two-character sign would match
// any dialogue that happens to contain it.
constexpr std::size_t kMinContainedChars = 4;
// Inclusive: 4 common characters against a longer text of 5 gives 0.8 and matches.
constexpr double kMinCommonRatio = 0.8;
constexpr std::int64_t kNearShotDistance = 3;  // exclusive

// ICU's alphabetic property covers ideographs as well as letters, so Chinese text survives
// normalization while punctuation, spaces and symbols drop out.
bool is_alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Shots 7 and 9 are near, 7 and 10 are not. A shot without a number is near nothing. The
// subtraction is done in 128 bits because the difference of two extreme 64-bit values would
// overflow.
bool is_near(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (!a || !b) return false;
    const auto diff = static_cast<__int128>(*a) - static_cast<__int128>(*b);
    return diff < kNearShotDistance && diff > -kNearShotDistance;
}

struct ShotWindow {
    std::optional<std::int64_t> number;
    std::vector<std::string> normalized_lines;  // blanks dropped
};

ShotWindow window_of(const Json& shot) {
    ShotWindow window;
    if (const Json& id = json_member(shot, "shot_id"); id.is_string()) window.number = shot_number(id.get_ref<const std::string&>());
    if (const Json& lines = json_member(shot, "dialogue"); lines.is_array()) {
        for (const auto& entry : lines) {
            const Json& text = json_member(entry, "text");
            if (!text.is_string()) continue;
            auto normalized = normalize_for_match(text.get_ref<const std::string&>());
            if (!normalized.empty()) window.normalized_lines.push_back(std::move(normalized));
        }
    }
    return window;
}

Json string_array(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const auto& text : texts) out.push_back(text);
    return out;
}

}  // namespace

// Reads the run of ASCII digits at the end: "S01_012" gives 12, "shot_12a" gives nothing. A run
// too large for 64 bits also gives nothing, since from_chars reports it as out of range.
std::optional<std::int64_t> shot_number(std::string_view text) {
    std::size_t start = text.size();
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    if (start == text.size()) return std::nullopt;
    std::int64_t value = 0;
    const auto res = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reduces text to lowercase letters and digits, so width, case, spacing and punctuation cannot
// prevent a match. A text of punctuation alone becomes empty.
std::string normalize_for_match(std::string_view text) {
    std::string out;
    for (char32_t c : core::decode_utf8(text)) {
        // Fullwidth forms sit 0xFEE0 above their ASCII counterparts: U+FF21 becomes 0x41, "A", and
        // is then lowercased.
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        else if (c == 0x3000) c = 0x20;
        // One character at a time, so no context rule (final sigma) applies.
        if (is_alphanumeric(c)) out += core::to_lower_unicode(core::encode_utf8(c));
    }
    return out;
}

// Expects both sides to have gone through normalize_for_match; tests run from cheapest to the LCS.
bool is_subtitle_match(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    const auto ca = core::decode_utf8(a);
    const auto cb = core::decode_utf8(b);
    const std::size_t shorter = std::min(ca.size(), cb.size());
    if (shorter >= kMinContainedChars && (a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos))
        return true;
    const auto common = static_cast<double>(lcs_length(ca, cb));
    // Dividing by the longer length penalizes extra text: 5 common characters score 0.83 against a
    // longer text of 6, but 0.71 against one of 7, which fails.
    return common / static_cast<double>(std::max(ca.size(), cb.size())) >= kMinCommonRatio;
}

std::vector<std::string> text_list_from_value(const Json& value) {
    std::vector<std::string> texts;
    if (value.is_string()) {
        texts.push_back(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (element.is_string()) texts.push_back(element.get_ref<const std::string&>());
    }
    return texts;
}

SubtitleFilterCounts filter_subtitle_dialogues(std::vector<Json>& annotations) {
    std::vector<ShotWindow> windows;
    windows.reserve(annotations.size());
    // Built before the loop and not resized afterwards, because pool holds pointers to the strings
    // inside.
    for (const auto& shot : annotations) windows.push_back(window_of(shot));

    SubtitleFilterCounts totals;
    for (std::size_t i = 0; i < annotations.size(); ++i) {
        Json& shot = annotations[i];
        const auto on_screen = text_list_from_value(json_member(shot, "on_screen_text"));
        if (on_screen.empty()) continue;

        std::vector<const std::string*> pool;
        for (std::size_t j = 0; j < windows.size(); ++j) {
            // The j != i test keeps a shot's own dialogue in the pool even when its id yields no
            // number.
            if (j != i && !is_near(windows[i].number, windows[j].number)) continue;
            for (const auto& line : windows[j].normalized_lines) pool.push_back(&line);
        }

        std::vector<std::string> kept, moved;
        for (const auto& text : on_screen) {
            const auto normalized = normalize_for_match(text);
            // Text that normalizes to nothing has no evidence of being dialogue and stays in
            // on_screen_text.
            const bool repeats_line = !normalized.empty() && std::any_of(pool.begin(), pool.end(), [&](const std::string* line) {
                return is_subtitle_match(normalized, *line);
            });
            (repeats_line ? moved : kept).push_back(text);
        }
        totals.kept += kept.size();
        totals.moved += moved.size();
        if (!shot.is_object()) continue;
        // Moved texts follow the existing subtitles without removing duplicates; a subtitle_text
        // held as one string becomes an array.
        if (!moved.empty()) {
            auto subtitles = text_list_from_value(json_member(shot, "subtitle_text"));
            subtitles.insert(subtitles.end(), moved.begin(), moved.end());
            shot["subtitle_text"] = string_array(subtitles);
        }
        // Written even when nothing moved, so a single string "EXIT" turns into ["EXIT"]. That
        // counts as a change and triggers the rewrite in write_subtitle_filter.
        shot["on_screen_text"] = string_array(kept);
    }
    return totals;
}

std::string subtitle_filter_message(const SubtitleFilterCounts& counts) {
    return fmt::format("[subtitle-filter/native] on_screen_text kept={} moved={} (moved = 画面上的台词字幕)", counts.kept,
                       counts.moved);
}

core::Result<SubtitleFilterOutcome> write_subtitle_filter(const fs::path& work_dir) {
    const fs::path path = work_dir / "shot_annotations.json";
    auto annotations = read_json_list(path);
    if (!annotations) return core::fail(annotations.error());
    // Snapshot for the comparison below, as the filter edits in place. A second run finds nothing
    // more to move and so makes no backup and no write.
    const std::vector<Json> before = *annotations;

    SubtitleFilterOutcome outcome;
    outcome.counts = filter_subtitle_dialogues(*annotations);
    if (*annotations != before) {
        auto backup = backup_before_rewrite(work_dir, path, "subtitle_filter");
        if (!backup) return core::fail(backup.error());
        outcome.backup = std::move(*backup);
        if (auto st = core::atomic_write_json(path, Json(std::move(*annotations))); !st) return core::fail(st.error());
    }
    if (outcome.counts.kept + outcome.counts.moved > 0) core::print_line(subtitle_filter_message(outcome.counts));
    return outcome;
}

}  // namespace velmora::pipeline
