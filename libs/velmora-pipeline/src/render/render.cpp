/*
 * Builds the shot breakdown table as CSV text and writes it to the work directory.
 * write_breakdown_csv loads the annotations, overlays resolved speakers on them in memory, loads
 * the shots and asks mark_asr_uncertain_spans for doubtful shot ids; render_breakdown_csv then
 * turns each annotation into one row, with times taken from the shot of the same id. The speaker
 * overlay has to come before rendering, because the dialogue cell reads the speaker field it
 * replaces. The annotation file itself is not changed.
 */
#include "velmora/pipeline/render/render.hpp"

#include <fmt/format.h>

#include "velmora/config/paths.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/render/asr_notes.hpp"
#include "velmora/pipeline/common/dialogue_index.hpp"
#include "velmora/pipeline/common/stage_io.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The order must match the cells built in render_breakdown_csv, since headers and values are
// paired by position alone. The last header belongs to the optional hint column and has to stay
// last, because breakdown_headers cuts the list before it.
constexpr std::array<std::string_view, 16> kHeaders = {
    "镜头号", "起始时间", "结束时间", "时长(s)", "景别",     "运镜", "场景ID", "场景地点",
    "角色",   "台词",     "画面描述", "画面文字", "情绪", "宏情绪", "叙事功能", "听写提示"};
// The UTF-8 byte order mark lets spreadsheet programs recognise the encoding, without which the
// Chinese text may be shown garbled.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kCrLf = "\r\n";

std::string text_or_empty(const Json& object, const char* key) { return scalar_member(object, key).value_or(""); }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string characters_cell(const Json& annotation) {
    std::vector<std::string> names;
    if (const Json& list = json_member(annotation, "characters"); list.is_array()) {
        for (const auto& element : list)
            if (auto name = scalar_text(element)) names.push_back(std::move(*name));
    }
    return join(names, "/");
}

// Entries that are not objects are skipped and a missing speaker becomes "?". Two lines come out
// as "Driver: Stop | ?: Why".
std::string dialogue_cell(const Json& annotation) {
    std::vector<std::string> items;
    if (const Json& lines = json_member(annotation, "dialogue"); lines.is_array()) {
        for (const auto& line : lines) {
            if (!line.is_object()) continue;
            items.push_back(fmt::format("{}: {}", scalar_member(line, "speaker").value_or("?"), text_or_empty(line, "text")));
        }
    }
    return join(items, " | ");
}

// A shot that was not found is shown as time zero, so the cell holds a formatted time in that case
// too.
std::string time_cell(const Json* shot, const char* key) {
    return config::format_hms(shot != nullptr ? seconds_from_value(json_member(*shot, key)) : 0.0);
}

// Each cell is escaped before the separators go in, so a comma inside a value cannot be mistaken
// for a column break.
std::string csv_line(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line.push_back(',');
        line += escape_csv_field(cells[i]);
    }
    return line;
}

}  // namespace

std::vector<std::string_view> breakdown_headers(bool with_asr_hints) {
    // The literals must agree with the size of kHeaders: 16 takes the whole list, 15 leaves out
    // the hint column.
    return {kHeaders.begin(), kHeaders.begin() + (with_asr_hints ? 16 : 15)};
}

// Quotes a field only if it holds a comma, quote or line break, and doubles inner quotes: say "hi"
// becomes "say ""hi""". Working byte by byte is fine for UTF-8, because these ASCII characters
// never occur inside a multi-byte sequence.
std::string escape_csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Takes either a single string or an array of scalars. Items are trimmed and blank ones dropped,
// so the joined cell has no empty pieces; other value types give an empty list.
std::vector<std::string> on_screen_text_items(const Json& annotation) {
    std::vector<std::string> items;
    const auto add = [&](const std::string& text) {
        if (auto trimmed = core::trim_unicode(text); !trimmed.empty()) items.emplace_back(trimmed);
    };
    const Json& value = json_member(annotation, "on_screen_text");
    if (value.is_string()) {
        add(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (auto text = scalar_text(element)) add(*text);
    }
    return items;
}

// Changes the annotations in place. A missing resolved file leaves them as they are and counts as
// success, so the table can be rendered with the original speakers.
core::Status load_resolved_speakers(const fs::path& work_dir, std::vector<Json>& annotations) {
    const fs::path path = work_dir / kDialogueResolvedFile;
    if (!fs::exists(path)) return {};
    auto rows = read_json_list(path);
    if (!rows) return core::fail(rows.error());
    const auto index = dialogue_id_index(*rows);

    for (auto& annotation : annotations) {
        const std::string shot_id = text_or_empty(annotation, "shot_id");
        if (!annotation.is_object()) continue;
        const auto lines = annotation.find("dialogue");
        if (lines == annotation.end() || !lines->is_array()) continue;
        for (std::size_t i = 0; i < lines->size(); ++i) {
            Json& line = (*lines)[i];
            if (!line.is_object()) continue;
            // A line without its own id gets one from the shot id and its position in the array:
            // the third line of shot s01 looks up d_s01_002. Skipped entries still take up a
            // position, so the index must stay the array index.
            const std::string id = scalar_member(line, "dialogue_id").value_or(fmt::format("d_{}_{:03}", shot_id, i));
            const auto found = index.find(id);
            if (found == index.end()) continue;
            const Json& record = found->second;
            // A record without a scalar speaker_resolved leaves the line's speaker alone; the
            // confidence is copied independently of that.
            if (auto speaker = scalar_member(record, "speaker_resolved")) line["speaker"] = std::move(*speaker);
            if (record.is_object() && record.contains("confidence")) line["_speaker_confidence"] = record["confidence"];
        }
    }
    return {};
}

core::Result<std::string> render_breakdown_csv(const std::vector<Json>& annotations, const ShotMap& shots,
                                               const std::set<std::string>& uncertain_shot_ids) {
    // One flag controls both the header and the extra cell, which keeps the column counts equal.
    // With no doubtful shots the column is left out altogether.
    const bool hints = !uncertain_shot_ids.empty();
    std::string out(kBom);
    {
        const auto headers = breakdown_headers(hints);
        out += csv_line(std::vector<std::string>(headers.begin(), headers.end()));
    }
    for (const auto& annotation : annotations) {
        const auto shot_id = scalar_member(annotation, "shot_id");
        // One annotation without a scalar shot_id fails the whole table instead of dropping a row.
        if (!shot_id) return core::fail_message("annotation missing shot_id");
        const auto found = shots.find(*shot_id);
        // An annotation whose shot is unknown still gets a row, with zero times and an empty
        // duration.
        const Json* shot = found == shots.end() ? nullptr : &found->second;

        std::vector<std::string> cells = {
            *shot_id,
            time_cell(shot, "start"),
            time_cell(shot, "end"),
            shot != nullptr ? text_or_empty(*shot, "duration") : std::string(),
            text_or_empty(annotation, "shot_type"),
            text_or_empty(annotation, "camera_movement"),
            text_or_empty(annotation, "scene_id"),
            text_or_empty(annotation, "scene_location"),
            characters_cell(annotation),
            dialogue_cell(annotation),
            text_or_empty(annotation, "visual_description"),
            join(on_screen_text_items(annotation), "|"),
            text_or_empty(annotation, "emotion"),
            text_or_empty(annotation, "macro_emotion"),
            text_or_empty(annotation, "narrative_function"),
        };
        // Shots that are not doubtful get an empty cell, so that rows keep the width of the
        // header.
        if (hints) cells.emplace_back(uncertain_shot_ids.contains(*shot_id) ? kAsrHintText : "");
        // The line break comes before each row because the header was added without one; the break
        // after the loop ends the last line.
        out += kCrLf;
        out += csv_line(cells);
    }
    out += kCrLf;
    return out;
}

// Every input is loaded and the full text rendered before the write, so an error up to that point
// leaves an existing table untouched.
core::Result<fs::path> write_breakdown_csv(const fs::path& work_dir) {
    auto annotations = read_json_list(work_dir / "shot_annotations.json");
    if (!annotations) return core::fail(annotations.error());
    if (auto st = load_resolved_speakers(work_dir, *annotations); !st) return core::fail(st.error());
    auto shot_list = read_json_list(work_dir / "structured_data" / "shots.json");
    if (!shot_list) return core::fail(shot_list.error());
    auto uncertainty = mark_asr_uncertain_spans(work_dir);
    if (!uncertainty) return core::fail(uncertainty.error());
    auto text = render_breakdown_csv(*annotations, index_shots_by_id(*shot_list), uncertainty->shot_ids);
    if (!text) return core::fail(text.error());

    const fs::path path = work_dir / kBreakdownCsvFile;
    if (auto st = core::atomic_write(path, *text); !st) return core::fail(st.error());
    return path;
}

}  // namespace velmora::pipeline
