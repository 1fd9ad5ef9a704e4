/*
 * Locates the script markdown in a folder and parses it, in one pass from top to bottom, into
 * scene headings, dialogue lines, unresolved lines and appendix items. Every line_idx is a
 * zero-based index into the script's lines. The speaker and label rules here are also what
 * decides, when reviewed names are written back, whether a name counts as resolved.
 */
#include "velmora/pipeline/refine/script_markdown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "patterns.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using namespace refine_detail;

namespace {

// An unresolved line gets up to five dialogue lines of context on each side. The lookahead stops
// the forward search after 30 script lines, even if fewer were found.
constexpr std::size_t kContextLines = 5;
constexpr std::size_t kContextLookahead = 30;

bool has_md_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // The match is case-sensitive, and a file named just ".md" has no extension by this rule.
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "md") == 0;
}

bool is_script_name(const fs::path& path) {
    std::string name = path.filename().string();
    // A name that is not valid UTF-8 is treated as empty and so does not match.
    if (!core::is_valid_utf8(name)) name.clear();
    const auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
    return (has("拉片") || has("剧本")) && !has("变更记录") && !has("校对");
}

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode(text)); }

}  // namespace

core::Result<fs::path> find_script_markdown(const fs::path& folder, const std::optional<fs::path>& explicit_path) {
    // An explicit path is returned as given, without checking that it exists.
    if (explicit_path) return *explicit_path;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(folder, ec));
    std::vector<fs::path> candidates;
    // An entry that cannot be read ends the listing there; what was listed still counts.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (has_md_extension(it->path())) candidates.push_back(it->path());
    // Directory order is unspecified, so sorting makes the choice repeatable: the first file with
    // a script name, or else the first .md file.
    std::sort(candidates.begin(), candidates.end());
    if (candidates.empty()) return core::fail_message(fmt::format("script markdown not found in {}", folder.string()));
    const auto named = std::find_if(candidates.begin(), candidates.end(), is_script_name);
    return named != candidates.end() ? *named : candidates.front();
}

std::vector<std::string> split_script_lines(std::string_view text) {
    const auto views = contracts::script_lines(text);
    return std::vector<std::string>(views.begin(), views.end());
}

bool is_unresolved_speaker(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kUnresolved = {"系统", "[未知]", "待确认", "[待确认]", "[未识别]"};
    const auto t = core::trim_unicode(name);
    return t.empty() || std::find(kUnresolved.begin(), kUnresolved.end(), t) != kUnresolved.end();
}

bool is_non_speaker_label(std::string_view label) {
    static constexpr std::array<std::string_view, 7> kLabels = {"场", "旁白说明", "人物", "时间", "地点", "场景", "情绪"};
    const auto t = core::trim_unicode(label);
    // 【字幕 is matched as a prefix, but the other labels must match in full, so 场1 passes here and
    // the parser rejects it with its own prefix test.
    return t.starts_with("【字幕") || std::find(kLabels.begin(), kLabels.end(), t) != kLabels.end();
}

std::string speaker_or_placeholder(std::string_view name) {
    const auto t = core::trim_unicode(name);
    return t.empty() ? std::string(kUnresolvedPlaceholder) : std::string(t);
}

core::Result<RefineScript> load_refine_script(const fs::path& path) {
    auto text = core::read_text_file(path);
    if (!text) return core::fail(text.error());
    return parse_refine_script(*text);
}

RefineScript parse_refine_script(std::string_view text) {
    RefineScript script;
    script.lines = split_script_lines(text);
    bool in_appendix = false;
    for (std::size_t idx = 0; idx < script.lines.size(); ++idx) {
        const std::string_view line = core::trim_unicode(script.lines[idx]);
        // Once the appendix heading is seen, everything to the end of the text is appendix: other
        // lines are ignored, and a repeated shot identifier keeps its last text.
        if (appendix_heading_regex().search(line)) in_appendix = true;
        if (in_appendix) {
            if (const auto m = appendix_item_regex().match(line))
                script.appendix.insert_or_assign(std::string(m->group(1)), std::string(m->group(2)));
            continue;
        }
        // Tested before the speaker pattern, because a heading such as 场1-2 夜：内 contains a colon
        // and would match that too.
        if (scene_heading_regex().search(line)) {
            script.scene_headings.push_back(SceneHeading{std::string(line), idx});
            continue;
        }
        if (line.starts_with("△")) continue;
        const auto m = speaker_line_regex().match(line);
        if (!m) continue;
        const std::string label = trimmed(m->group(1));
        if (is_non_speaker_label(label) || label.starts_with("场")) continue;

        RefineDialogueLine d;
        d.text = trimmed(m->group(2));
        // The label 甲（怒） gives speaker 甲 and mood 怒. The speaker must be split off first, since
        // the unresolved test compares the bare name.
        if (const auto mood = name_and_mood_regex().match(label)) {
            d.speaker = trimmed(mood->group(1));
            d.mood = trimmed(mood->group(2));
        } else {
            d.speaker = label;
        }
        d.line = std::string(line);
        d.line_idx = idx;
        d.is_unresolved = is_unresolved_speaker(d.speaker);
        if (d.is_unresolved) {
            const std::size_t first = script.dialogue_lines.size() > kContextLines
                                          ? script.dialogue_lines.size() - kContextLines
                                          : 0;
            for (std::size_t i = first; i < script.dialogue_lines.size(); ++i)
                d.context_before.push_back(script.dialogue_lines[i].line);
            // Later lines are not parsed yet, so the raw lines are matched again here. From index
            // 10 the search covers 11 to 40.
            const std::size_t last = std::min(script.lines.size(), idx + 1 + kContextLookahead);
            for (std::size_t j = idx + 1; j < last && d.context_after.size() < kContextLines; ++j) {
                const std::string_view next = core::trim_unicode(script.lines[j]);
                const auto nm = speaker_line_regex().match(next);
                if (nm && !is_non_speaker_label(nm->group(1))) d.context_after.emplace_back(next);
            }
            // Stores a copy, which has to happen before the move below empties d. The dialogue
            // list therefore holds unresolved lines too.
            script.unresolved.push_back(d);
        }
        script.dialogue_lines.push_back(std::move(d));
    }
    return script;
}

}  // namespace velmora::pipeline
