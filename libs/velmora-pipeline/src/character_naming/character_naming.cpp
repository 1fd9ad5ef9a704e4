/*
 * Turns the newest probe directory of a work directory into batched model requests that merge
 * visual candidates into characters, then writes the resulting table. build_character_naming_plan
 * comes first and does the reading: it picks the directory, loads candidates and transcript, and
 * prepares message parts with images. Replies are parsed, and tables from several batches can be
 * combined through a merge message, before finalize_character_naming adds the source details and
 * saves. A plan without candidates has no batches but a ready table, saved by
 * write_characters_for_empty_plan. The plan carries paths and settings between these calls.
 */
#include "velmora/pipeline/character_naming/character_naming.hpp"

#include <algorithm>
#include <system_error>

#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/character_naming/probe_documents.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {

namespace fs = std::filesystem;
using core::Json;
using core::VelmoraError;

namespace {

constexpr std::string_view kRequestTemplate =
    "下面是视觉角色候选 JSON 和全片台词摘要。随后每个 visual_character_id 会附 1-3 张代表图。请合并同一人物并输出 "
    "characters.json：\n\n```json\n{}\n```";
constexpr std::string_view kLabelTemplate = "[{}] 代表图";
constexpr std::string_view kMergeTemplate =
    "下面是多个视觉批次分别生成的角色表。请合并同一人物，保持 visual_character_ids "
    "完整去重，重新输出同一 JSON 格式。不确定是否同一人时不要强行合并。\n\n```json\n{}\n```";
constexpr std::string_view kResponseLabel = "character_naming_response.json";

// The template with its one "{}" replaced by `value`.
std::string fill(std::string_view tpl, std::string_view value) {
    // The template must contain "{}". Only the template is searched, so braces inside the value,
    // such as those of an empty JSON object, are left alone.
    const auto at = tpl.find("{}");
    std::string out(tpl.substr(0, at));
    out += value;
    out += tpl.substr(at + 2);
    return out;
}

Json text_part(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json jpeg_part(std::string_view bytes) {
    return Json{{"type", "image_url"},
                {"image_url", {{"url", "data:image/jpeg;base64," + core::base64_encode(bytes)}, {"detail", "low"}}}};
}

std::string pretty_or_braces(const Json& value) {
    try {
        return core::to_json_pretty(value);
    } catch (...) {
        return "{}";
    }
}

std::string path_text(const fs::path& path) { return core::utf8_lossy(path.string()); }

// Whether `path` (canonical) lies inside `root` (canonical).
bool is_within(const fs::path& root, const fs::path& path) {
    // Compares whole path components, so /a/work2/x is not inside /a/work although the text begins
    // alike. The root itself counts as inside.
    auto [root_end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

// A crop that may be uploaded: a regular file that, links resolved, lies in the work directory.
// Probe documents come from another program, so an absolute or ".." path must not reach, say, .env.
bool is_sendable_crop(const fs::path& work_dir, const fs::path& crop) {
    std::error_code ec;
    // canonical fails for a missing file and resolves links, so the check below sees where the
    // file really lies, not how its path was spelled.
    const auto real = fs::canonical(crop, ec);
    if (ec || !fs::is_regular_file(real, ec) || ec) return false;
    return is_within(work_dir, real);
}

std::optional<fs::file_time_type> modified_time(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

bool is_character_probe_dir(const fs::path& path) {
    const std::string name = path.filename().string();
    if (!core::is_valid_utf8(name) || name.size() <= 14 || !name.starts_with(kProbeDirPrefix)) return false;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    return probe_path_exists(path / std::string(kFaceProbeFile));
}

// "{:07.2}": two decimals, zero-padded after the sign to seven characters.
std::string padded_seconds(double seconds) {
    // 3.5 becomes "3.50" and then "0003.50"; -3.5 becomes "-003.50", since the zeros go in behind
    // the sign. Longer text such as "12345.68" is left as it is.
    std::string text = core::format_fixed(seconds, 2);
    const std::size_t sign = (!text.empty() && text.front() == '-') ? 1 : 0;
    if (text.size() < 7) text.insert(sign, 7 - text.size(), '0');
    return text;
}

// Byte length of the Unicode white-space character at `pos`, or 0.
std::size_t whitespace_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The lead byte gives the length: the ideographic space U+3000 starts with 0xE3, so three
    // bytes are decoded. A sequence cut off by the end of the text yields 0.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (pos + len > text.size()) return 0;
    const auto decoded = core::decode_utf8(text.substr(pos, len));
    return decoded.size() == 1 && core::is_unicode_whitespace(decoded[0]) ? len : 0;
}

std::size_t skip_whitespace(std::string_view text, std::size_t pos) {
    while (std::size_t len = whitespace_at(text, pos)) pos += len;
    return pos;
}

// The first group of the first match of "(?s)```(?:json)?\s*(\{.*\})\s*```": from the "{" after an
// opening fence to the last "}" that only white space separates from a later fence.
std::optional<std::string_view> fenced_object(std::string_view text) {
    // Searching on from fence + 1 lets a run of four backticks work: the try at the first one
    // meets a backtick where "{" is needed, and the try at the second succeeds.
    for (std::size_t fence = text.find("```"); fence != std::string_view::npos; fence = text.find("```", fence + 1)) {
        std::size_t pos = fence + 3;
        if (text.substr(pos, 4) == "json") pos += 4;
        pos = skip_whitespace(text, pos);
        if (pos >= text.size() || text[pos] != '{') continue;
        // Tries closing braces from the right, so nested objects stay whole and a brace in the
        // prose after the fence is stepped over.
        for (std::size_t close = text.rfind('}'); close != std::string_view::npos && close > pos;
             close = text.rfind('}', close - 1)) {
            if (text.substr(skip_whitespace(text, close + 1), 3) == "```") return text.substr(pos, close + 1 - pos);
        }
    }
    return std::nullopt;
}

}  // namespace

// Success with an empty optional means no entry qualified, as opposed to the error for a directory
// that cannot be opened. An error while advancing ends the scan and keeps the best entry so far.
core::Result<std::optional<fs::path>> find_latest_probe_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(dir, ec));
    std::optional<fs::path> best;
    std::optional<fs::file_time_type> best_time;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (!is_character_probe_dir(path)) continue;
        const auto time = modified_time(path);
        // Unreadable times count as oldest; among equal times the later listed wins.
        if (!best || time >= best_time) {
            best = path;
            best_time = time;
        }
    }
    return best;
}

// Makes one line per sentence that has text, such as "0003.50s Hello", and cuts the joined result
// by characters, not bytes. A missing sentences file gives an empty excerpt; one that cannot be
// parsed or is not an array is an error.
core::Result<std::string> build_transcript_excerpt(const fs::path& work_dir, std::size_t chars) {
    const auto path = work_dir / "structured_data" / "sentences.json";
    if (!probe_path_exists(path)) return std::string();
    auto doc = core::read_json_checked(path);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return core::fail(core::json_shape_error(path, "expected an array of sentences"));
    std::string joined;
    bool first = true;
    for (const auto& sentence : *doc) {
        const std::string raw = text_field(sentence, "text");
        const auto text = core::trim_unicode(raw);
        if (text.empty()) continue;
        if (!first) joined += '\n';
        first = false;
        joined += padded_seconds(number_field(sentence, "start"));
        joined += "s ";
        joined += text;
    }
    return core::truncate_chars(joined, chars);
}

// Missing ids and counts become null and missing clusters an empty array, so a summary always has
// the same four members. Frames are limited to the first eight.
Json summarize_visual_candidate(const Json& row) {
    Json summary = Json::object();
    summary["visual_character_id"] = member_or_null(row, "visual_character_id");
    summary["count"] = member_or_null(row, "count");
    const Json* clusters = find_member(row, "source_cluster_ids");
    summary["source_cluster_ids"] = clusters ? *clusters : Json::array();
    Json frames = Json::array();
    if (const Json* given = find_member(row, "sample_frames"); given && given->is_array())
        for (std::size_t i = 0; i < given->size() && i < 8; ++i) frames.push_back((*given)[i]);
    summary["sample_frames"] = std::move(frames);
    return summary;
}

// Puts the JSON summary of the candidates first, then for each candidate a label followed by its
// images. The order matters because only the label in front ties an image to its
// visual_character_id. A candidate without usable crops still gets its label.
core::Result<std::vector<Json>> build_character_naming_request(const fs::path& work_dir, const fs::path& probe_dir,
                                                               const std::vector<Json>& rows, std::string_view excerpt,
                                                               unsigned images_per_candidate) {
    Json candidates = Json::array();
    for (const auto& row : rows) candidates.push_back(summarize_visual_candidate(row));
    const Json summary{{"visual_candidates", std::move(candidates)}, {"transcript_excerpt", std::string(excerpt)}};
    std::vector<Json> parts{text_part(fill(kRequestTemplate, pretty_or_braces(summary)))};

    std::error_code ec;
    // Resolved because is_within compares components: a work directory reached through a link
    // would otherwise not match the resolved crop paths.
    auto root = fs::canonical(work_dir, ec);
    if (ec) root = work_dir;
    for (const auto& row : rows) {
        parts.push_back(text_part(fill(kLabelTemplate, text_field(row, "visual_character_id"))));
        const Json* crops = find_member(row, "sample_crops");
        if (!crops || !crops->is_array()) continue;
        unsigned slots = images_per_candidate;
        for (const auto& crop : *crops) {
            if (slots == 0) break;
            if (!crop.is_string()) continue;
            // The slot is spent before the file is checked: with three slots and a missing first
            // crop, at most two images are added. Entries that are not strings cost nothing.
            --slots;
            const fs::path path = probe_dir / crop.get_ref<const std::string&>();
            if (!probe_path_exists(path) || !is_sendable_crop(root, path)) continue;
            auto bytes = core::read_file_bytes(path);
            if (!bytes) return std::unexpected(bytes.error());
            parts.push_back(jpeg_part(*bytes));
        }
    }
    return parts;
}

// Tries three slices in turn: the object inside a code fence, the span from the first "{" to the
// last "}", and the whole trimmed reply. A parse error gives line and column within the chosen
// slice, not the full reply, under a fixed label in place of a file name.
core::Result<Json> parse_character_naming_response(std::string_view reply) {
    const std::string_view trimmed = core::trim_unicode(reply);
    std::string_view json_text = trimmed;
    if (auto fenced = fenced_object(trimmed)) {
        json_text = *fenced;
    } else if (const auto open = trimmed.find('{'); open != std::string_view::npos) {
        const auto close = trimmed.rfind('}');
        if (close != std::string_view::npos && close > open) json_text = trimmed.substr(open, close + 1 - open);
    }
    auto parsed = core::parse_json(json_text);
    if (!parsed)
        return core::fail(VelmoraError::json_error(std::string(kResponseLabel), parsed.error().message,
                                                   parsed.error().line, parsed.error().column));
    return std::move(*parsed);
}

std::vector<Json> build_character_merge_message(const std::vector<Json>& tables) {
    const Json merge{{"partials", Json(tables)}};
    return {text_part(fill(kMergeTemplate, pretty_or_braces(merge)))};
}

// Records which files and settings produced the table. The five members set here overwrite those
// in an existing source object, and its other members stay. A table or source that is not an
// object is first replaced by an empty one, so the members can be assigned.
Json attach_naming_source(Json table, const fs::path& probe_dir, const fs::path& characters_visual,
                          const NamingSettings& settings) {
    if (!table.is_object()) table = Json::object();
    if (!table.contains("source") || !table["source"].is_object()) table["source"] = Json::object();
    Json& source = table["source"];
    source["probe_dir"] = path_text(probe_dir);
    source["characters_visual"] = path_text(characters_visual);
    source["max_candidates"] = settings.max_candidates;
    source["images_per_candidate"] = settings.images_per_candidate;
    source["candidate_batch_size"] = settings.candidate_batch_size;
    return table;
}

// An empty optional means there is no probe directory; this is decided before the batch size is
// checked, so a zero size is then not reported.
core::Result<std::optional<CharacterNamingPlan>> build_character_naming_plan(const fs::path& work_dir,
                                                                             const NamingSettings& settings) {
    std::error_code ec;
    const auto root = fs::canonical(work_dir, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(work_dir, ec));
    auto found = find_latest_probe_dir(root);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<CharacterNamingPlan>();
    // The batch loop below advances by this value, so with zero it would never end.
    if (settings.candidate_batch_size == 0) return core::fail_message("candidate_batch_size must be > 0");
    const auto probe_dir = fs::canonical(**found, ec);
    if (ec) return core::fail(VelmoraError::from_error_code(**found, ec));

    CharacterNamingPlan plan;
    plan.work_dir = root;
    plan.probe_dir = probe_dir;
    plan.characters_visual = probe_dir / std::string(kFaceProbeFile);
    if (!probe_path_exists(plan.characters_visual))
        return core::fail_message("characters_visual.json not found: " + path_text(plan.characters_visual));
    plan.output = settings.output.value_or(probe_dir / "characters.json");
    plan.settings = settings;

    auto doc = core::read_json_checked(plan.characters_visual);
    if (!doc) return std::unexpected(doc.error());
    std::vector<Json> rows;
    if (const Json* listed = find_member(*doc, "characters"); listed && listed->is_array())
        for (std::size_t i = 0; i < listed->size() && i < settings.max_candidates; ++i) rows.push_back((*listed)[i]);

    // Reached when the file lists no characters and also when max_candidates is 0. The transcript
    // is not read in that case.
    if (rows.empty()) {
        plan.prepared_table = attach_naming_source(
            Json{{"characters", Json::array()}, {"unassigned_visual_character_ids", Json::array()}}, plan.probe_dir,
            plan.characters_visual, settings);
        return std::optional<CharacterNamingPlan>(std::move(plan));
    }
    auto excerpt = build_transcript_excerpt(root, settings.transcript_chars);
    if (!excerpt) return std::unexpected(excerpt.error());
    const std::size_t size = settings.candidate_batch_size;
    // With 25 candidates and a size of 10 the batches hold 10, 10 and 5 rows and are numbered 1 to
    // 3. Each carries the same excerpt.
    for (std::size_t start = 0; start < rows.size(); start += size) {
        const std::vector<Json> run(rows.begin() + start, rows.begin() + std::min(rows.size(), start + size));
        auto content = build_character_naming_request(root, probe_dir, run, *excerpt, settings.images_per_candidate);
        if (!content) return std::unexpected(content.error());
        plan.batches.push_back(NamingBatch{static_cast<unsigned>(plan.batches.size() + 1), std::move(*content)});
    }
    return std::optional<CharacterNamingPlan>(std::move(plan));
}

core::Result<fs::path> finalize_character_naming(const CharacterNamingPlan& plan, Json table) {
    const Json final_table =
        attach_naming_source(std::move(table), plan.probe_dir, plan.characters_visual, plan.settings);
    if (auto written = core::atomic_write_json(plan.output, final_table, true); !written)
        return std::unexpected(written.error());
    return plan.output;
}

// A filled prepared_table marks the empty plan. A plan with batches is refused, so its output file
// is not touched here.
core::Result<fs::path> write_characters_for_empty_plan(const CharacterNamingPlan& plan) {
    if (!plan.prepared_table) return core::fail_message("character naming plan is not empty");
    if (auto written = core::atomic_write_json(plan.output, *plan.prepared_table, true); !written)
        return std::unexpected(written.error());
    return plan.output;
}

}  // namespace velmora::pipeline
