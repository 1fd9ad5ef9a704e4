#pragma once
// The delivered script ("拉片" Markdown) as the speaker refinement sees it: finding it in a
// folder, and its lines, dialogue lines, unresolved speakers, scene headings and appendix of
// unmatched dialogue. Line indexes are 0-based over the lines split at LF (a CR before the LF
// dropped, no empty line after a final LF).
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"

namespace velmora::pipeline {

inline constexpr std::string_view kUnresolvedPlaceholder = "[待确认]";

struct RefineDialogueLine {
    std::string speaker;  // the label without its trailing (mood), trimmed
    std::string mood;     // inside the label's trailing full-width parentheses, trimmed
    std::string text;     // after the colon, trimmed
    std::string line;     // the whole line, trimmed
    std::vector<std::string> context_before;  // unresolved lines only: up to 5 dialogue lines before
    std::vector<std::string> context_after;   // unresolved lines only: up to 5 speaker lines after
    std::size_t line_idx = 0;
    bool is_unresolved = false;

    bool operator==(const RefineDialogueLine&) const = default;
};

struct SceneHeading {
    std::string text;  // trimmed
    std::size_t line_idx = 0;

    bool operator==(const SceneHeading&) const = default;
};

struct RefineScript {
    std::vector<std::string> lines;  // untrimmed
    std::vector<RefineDialogueLine> dialogue_lines;
    std::vector<RefineDialogueLine> unresolved;  // copies, with their context
    std::vector<SceneHeading> scene_headings;
    std::map<std::string, std::string> appendix;  // shot id → dialogue text
};

// The explicit path when given (not checked). Otherwise the folder's "*.md" entries in name
// order: the first whose name holds "拉片" or "剧本" and neither "变更记录" nor "校对", else the
// first at all; "script markdown not found in {}" when there is none.
core::Result<std::filesystem::path> find_script_markdown(const std::filesystem::path& folder,
                                                         const std::optional<std::filesystem::path>& explicit_path);

// Reads the file as UTF-8 (an I/O error naming it otherwise) and parses it.
core::Result<RefineScript> load_refine_script(const std::filesystem::path& path);
RefineScript parse_refine_script(std::string_view text);

// The script's lines: split at LF, a CR before the LF dropped, no empty line after a final LF.
std::vector<std::string> split_script_lines(std::string_view text);

// Trimmed, empty or one of "系统", "[未知]", "待确认", "[待确认]", "[未识别]". "【待确认】" is a name.
bool is_unresolved_speaker(std::string_view name);
// Trimmed, begins with "【字幕" or is one of "场", "旁白说明", "人物", "时间", "地点", "场景", "情绪".
bool is_non_speaker_label(std::string_view label);
// The name trimmed, "[待确认]" when nothing is left.
std::string speaker_or_placeholder(std::string_view name);

}  // namespace velmora::pipeline
