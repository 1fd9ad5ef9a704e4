#pragma once
// Tells burned-in subtitles from other on-screen text: an `on_screen_text` that repeats a
// dialogue line of its shot or of a shot fewer than three numbers away moves to `subtitle_text`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

struct SubtitleFilterCounts {
    std::uint64_t kept = 0;
    std::uint64_t moved = 0;

    bool operator==(const SubtitleFilterCounts&) const = default;
};

// Rewrites `on_screen_text` (and `subtitle_text` where something moved) of every shot that has
// on-screen text; `dialogue` is only read, so shot order does not change the result.
SubtitleFilterCounts filter_subtitle_dialogues(std::vector<core::Json>& annotations);

// Both texts already normalized: equal, one inside the other (both at least 4 characters), or a
// longest common subsequence of at least 0.8 of the longer one.
bool is_subtitle_match(std::string_view a, std::string_view b);
// The run of ASCII digits ending the text (shot_0012 gives 12); nothing without one or on overflow.
std::optional<std::int64_t> shot_number(std::string_view text);
// Fullwidth forms folded to ASCII, only letters and numbers kept, lower-cased: "ＡＢＣ，你好！" → "abc你好".
std::string normalize_for_match(std::string_view text);
// A string as one text (empty kept), an array's string elements, anything else nothing.
std::vector<std::string> text_list_from_value(const core::Json& value);

// "[subtitle-filter/native] on_screen_text kept={} moved={} (moved = 画面上的台词字幕)"
std::string subtitle_filter_message(const SubtitleFilterCounts& counts);

struct SubtitleFilterOutcome {
    SubtitleFilterCounts counts;
    std::optional<std::filesystem::path> backup;  // set when the file was rewritten
};

// Filters shot_annotations.json of the work directory. The file is backed up and rewritten only
// when a shot changed; the stage line is printed when any on-screen text was looked at.
core::Result<SubtitleFilterOutcome> write_subtitle_filter(const std::filesystem::path& work_dir);

}  // namespace velmora::pipeline
