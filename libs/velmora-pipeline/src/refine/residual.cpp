/*
 * Finds the script lines whose speaker is still a placeholder, packs them for review, and writes
 * reviewed speakers back in their place. Occurrence ids are derived from the order of the
 * placeholders, so apply_review_mappings scans the script again and needs the same text the review
 * was made from. apply_unresolved_review runs the whole path on disk: it reads the script, stores
 * the result as a new candidate file, and then writes a report.
 */
#include "velmora/pipeline/refine/residual.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <map>

#include "patterns.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/refine/script_markdown.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using core::Json;
using namespace refine_detail;

namespace {

constexpr std::size_t kExcerptChars = 50;
// Candidates named in one second get "_01" … "_99" and beyond; this many tries at most.
constexpr unsigned kMaxCandidateSuffix = 10000;

// Groups: 1 indent, 2 label, 3 separator, 4 text.
const core::Regex& placeholder_regex() {
    // Group 4 may be empty, so a placeholder label with nothing after its colon still counts and
    // takes an occurrence id.
    static const core::Regex re = compile_fixed("^(\\s*)(\\[待确认\\]|【待确认】)([：:])(.*)$");
    return re;
}
const core::Regex& residual_heading_regex() {
    // Wider than scene_heading_regex: it runs on untrimmed lines, so it allows an indent, and it
    // accepts a full-width hyphen as well.
    static const core::Regex re = compile_fixed("^\\s*场\\d+[-－]\\d+");
    return re;
}

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode(text)); }

// A speaker that would break the line in two or end its label early is never written.
bool writable_speaker(std::string_view speaker) {
    return speaker.find_first_of("\r\n:") == std::string_view::npos && speaker.find("：") == std::string_view::npos;
}

// Accepts the mappings either directly or under a "mappings" member, as an object keyed by
// occurrence id or as an array. In an object, an entry's own occurrence_id takes precedence over
// its key; in an array, an entry without one is dropped. When an id repeats, the entry visited
// last wins.
std::map<std::string, Json> mapping_index(const Json& review_map) {
    const Json* mappings = &review_map;
    if (review_map.is_object()) {
        if (const auto it = review_map.find("mappings"); it != review_map.end()) mappings = &*it;
    }
    std::map<std::string, Json> index;
    if (mappings->is_object()) {
        for (const auto& [key, mapping] : mappings->items()) {
            if (!mapping.is_object()) continue;
            const auto own = mapping.find("occurrence_id");
            const bool has_own = own != mapping.end() && own->is_string();
            index.insert_or_assign(has_own ? own->get<std::string>() : key, mapping);
        }
    } else if (mappings->is_array()) {
        for (const auto& mapping : *mappings) {
            if (!mapping.is_object()) continue;
            const auto own = mapping.find("occurrence_id");
            if (own != mapping.end() && own->is_string()) index.insert_or_assign(own->get<std::string>(), mapping);
        }
    }
    return index;
}

std::uint64_t unix_seconds_now() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(core::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

std::string line_excerpt(std::string_view text) {
    const std::string_view t = core::trim_unicode(text);
    // Lengths are in characters, so a multi-byte character is not cut in half. A shortened excerpt
    // is 50 characters plus the ellipsis.
    if (core::char_count(t) <= kExcerptChars) return std::string(t);
    return core::truncate_chars(t, kExcerptChars) + "…";
}

std::vector<PlaceholderLine> find_placeholder_lines(std::string_view script_text) {
    std::vector<PlaceholderLine> found;
    std::string heading;
    const auto lines = split_script_lines(script_text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // The heading is carried forward to the placeholders below it and stays empty for those
        // before the first heading.
        if (residual_heading_regex().search(line)) heading = trimmed(line);
        const auto m = placeholder_regex().match(line);
        if (!m) continue;
        found.push_back(PlaceholderLine{fmt::format("u_{:04}", found.size() + 1), heading, trimmed(m->group(4)), line,
                                        i + 1});
    }
    return found;
}

// The character map and backfill report are embedded as plain strings and not parsed, so malformed
// JSON in them does not fail here.
std::string build_residual_payload(std::string_view script_text, const std::vector<PlaceholderLine>& lines,
                                   std::string_view character_map_json, std::string_view backfill_report_json) {
    Json unresolved = Json::array();
    for (const auto& p : lines)
        unresolved.push_back(Json{{"line_no", p.line_no},
                                  {"occurrence_id", p.occurrence_id},
                                  {"scene_heading", p.scene_heading},
                                  {"text", p.text}});
    const Json payload = {
        {"backfill_report_json", std::string(backfill_report_json)},
        {"character_map_json", std::string(character_map_json)},
        {"script_text", std::string(script_text)},
        {"unresolved", std::move(unresolved)},
    };
    return core::to_json_pretty(payload);
}

// Replaces the placeholder label where a mapping qualifies and leaves the line as it is where none
// does. A text mismatch instead fails the whole call, and no partly edited script is returned.
core::Result<std::string> apply_review_mappings(std::string_view script_text, const Json& review_map,
                                                double min_confidence) {
    const auto index = mapping_index(review_map);
    const auto placeholders = find_placeholder_lines(script_text);
    std::vector<std::string> lines = split_script_lines(script_text);

    for (const auto& p : placeholders) {
        const auto found = index.find(p.occurrence_id);
        if (found == index.end()) continue;
        const Json& mapping = found->second;
        if (const auto text = mapping.find("text"); text != mapping.end() && text->is_string()) {
            const std::string seen = trimmed(text->get_ref<const std::string&>());
            // Ids depend on position alone, so a differing text shows that the mapping belongs to
            // another line. A mapping without a text member is not compared.
            if (seen != p.text)
                return core::fail_message(fmt::format("{} text mismatch: source={}, mapping={}", p.occurrence_id,
                                                      core::quoted_literal(p.text), core::quoted_literal(seen)));
        }
        const auto conf = mapping.find("confidence");
        // A missing or non-numeric confidence counts as 0.0, so with a positive threshold such a
        // mapping is not applied.
        const double confidence = conf != mapping.end() && conf->is_number() ? conf->get<double>() : 0.0;
        const auto name = mapping.find("speaker");
        const std::string speaker =
            speaker_or_placeholder(name != mapping.end() && name->is_string() ? name->get<std::string>() : "");
        // The negated comparison also rejects NaN, which a plain less-than test would let through.
        // 【待确认】 is tested separately because is_unresolved_speaker does not list it.
        if (!(confidence >= min_confidence) || is_unresolved_speaker(speaker) || speaker == "【待确认】" ||
            !writable_speaker(speaker))
            continue;
        if (p.line_no == 0 || p.line_no > lines.size()) continue;
        std::string& line = lines[p.line_no - 1];
        const auto m = placeholder_regex().match(line);
        if (!m) continue;
        const std::string_view sep = m->groups.size() > 3 && m->groups[3] ? *m->groups[3] : std::string_view("：");
        // Keeps the indent and the original colon, and trims the text: "  [待确认]: 走吧" with speaker
        // 甲 becomes "  甲:走吧". The line count does not change, so the line numbers of later
        // placeholders stay valid.
        line = fmt::format("{}{}{}{}", m->group(1), speaker, sep, core::trim_unicode(m->group(4)));
    }

    std::string result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) result += '\n';
        result += lines[i];
    }
    // Joining puts newlines between lines only, so the final one is restored if the source had it.
    if (script_text.ends_with('\n')) result += '\n';

    if (auto st = check_placeholder_texts_kept(placeholders, result); !st) return core::fail(st.error());
    return result;
}

// Looks for each text as a substring anywhere in the result, without regard to position or count.
// Empty texts are passed over because there is nothing to find.
core::Status check_placeholder_texts_kept(const std::vector<PlaceholderLine>& lines, std::string_view result) {
    for (const auto& p : lines) {
        if (!p.text.empty() && result.find(p.text) == std::string_view::npos)
            return core::fail_message(
                fmt::format("dialogue text was modified or lost: {}", core::quoted_literal(p.text)));
    }
    return {};
}

// Nothing is written until the mappings have been applied successfully. The candidate is stored
// before the report, so if the report fails, the caller gets an error while the candidate stays on
// disk.
core::Result<fs::path> apply_unresolved_review(const fs::path& work_dir, const fs::path& script_path,
                                               const Json& review_map, double min_confidence) {
    auto script = core::read_text_file(script_path);
    if (!script) return core::fail(script.error());
    auto refined = apply_review_mappings(*script, review_map, min_confidence);
    if (!refined) return core::fail(refined.error());

    std::string stem = script_path.stem().string();
    // The stem and extension become part of the candidate name, which the report stores as a JSON
    // string and which must therefore be valid UTF-8.
    if (stem.empty() || !core::is_valid_utf8(stem)) stem = "script";
    std::string ext = script_path.extension().string();
    if (ext.empty() || !core::is_valid_utf8(ext)) ext = ".md";
    const std::string base = fmt::format("{}_{}_speaker-refined", unix_seconds_now(), stem);

    const fs::path folder = work_dir / kScriptCandidatesDir;
    // Attempt 0 has no suffix and later ones count up: 1700000000_ep1_speaker-refined.md, then
    // 1700000000_ep1_speaker-refined_01.md. The extra attempt passed below accounts for the plain
    // name.
    const auto name_at = [&](unsigned n) {
        return folder / (n == 0 ? base + ext : fmt::format("{}_{:02}{}", base, n, ext));
    };
    auto written = core::atomic_write_new(name_at, kMaxCandidateSuffix + 1, *refined);
    if (!written) return core::fail(written.error());
    const fs::path candidate = *written;
    // Taken from the path actually written, since the suffix in use is known only after the write.
    const std::string name = candidate.filename().string();

    const std::size_t before = find_placeholder_lines(*script).size();
    const std::size_t after = find_placeholder_lines(*refined).size();
    std::string source_name = script_path.filename().string();
    if (!core::is_valid_utf8(source_name)) source_name.clear();
    // Counts come from scanning both texts again. The guarded subtraction keeps the unsigned
    // replaced_count from wrapping, and a non-finite threshold is stored as null because JSON has
    // no NaN or infinity.
    const Json report = {
        {"schema_version", "1.0"},
        {"source_script", source_name},
        {"candidate", (fs::path(kScriptCandidatesDir) / name).string()},
        {"unresolved_before", before},
        {"unresolved_after", after},
        {"replaced_count", before > after ? before - after : 0},
        {"min_confidence", std::isfinite(min_confidence) ? Json(min_confidence) : Json(nullptr)},
    };
    const fs::path report_path = work_dir / "structured_data" / kUnresolvedReviewReportFile;
    if (auto st = core::atomic_write(report_path, core::to_json_pretty(report)); !st) return core::fail(st.error());
    return candidate;
}

}  // namespace velmora::pipeline
