/*
 * Places episode marker lines in a script, each above the scene heading whose start time lies
 * nearest to an episode boundary. build_episode_boundaries runs the whole path: it finds the
 * script, parses the offsets file, snaps the boundaries, then writes the script back along with a
 * JSON report. Snapping pairs the headings in the script with the scenes from the shot data purely
 * by order, so both must list the scenes in the same sequence. Old markers are stripped first,
 * which lets a second run replace the markers of the first.
 */
#include "velmora/pipeline/episodes/markers.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/regex.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/analysis/analysis.hpp"
#include "velmora/pipeline/common/json_fields.hpp"
#include "velmora/pipeline/common/stage_io.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
namespace fs = std::filesystem;

constexpr std::string_view kScriptSuffix = "+拉片.md";
constexpr std::string_view kOutputSuffix = "_output";

// Both numbers are needed: "场3-12" matches and "场3" does not. The pattern is static, so it is
// compiled on the first call and reused afterwards.
const core::Regex& heading_pattern() {
    static const core::Regex re = *core::Regex::compile(R"(^\s*场\d+-\d+\b.*$)");
    return re;
}

// Accepts bars of any length and loose spacing, which covers what episode_marker_line writes.
// Change the two together, or old markers will no longer be found and removed.
const core::Regex& marker_pattern() {
    static const core::Regex re = *core::Regex::compile(R"(^\s*═+\s*第\s*\d+\s*集\s*═+\s*$)");
    return re;
}

// Lines end at "\n"; a "\r" right before it goes too; no empty line after a final "\n".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        auto end = text.find('\n', from);
        if (end == std::string_view::npos) {
            // A last line without a newline is kept as it stands, including a trailing "\r".
            lines.emplace_back(text.substr(from));
            break;
        }
        std::string_view line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        from = end + 1;
    }
    return lines;
}

// Marker lines go, and with each at most one blank line before and one after it.
std::vector<std::string> remove_old_markers(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    bool after_marker = false;
    for (const auto& line : lines) {
        if (is_episode_marker(line)) {
            // Looks at the last kept line only. With a, blank, marker, marker, blank, b the first
            // marker takes the blank before it, the second finds a and removes nothing, and the
            // result is a, b.
            if (!kept.empty() && core::is_blank(kept.back())) kept.pop_back();
            after_marker = true;
            continue;
        }
        if (!(after_marker && core::is_blank(line))) kept.push_back(line);
        // The first line that is not a marker clears the flag, so a second blank line after a
        // marker survives.
        after_marker = false;
    }
    return kept;
}

// The start of every scene in order, as the annotations group into scenes.
core::Result<std::vector<double>> scene_starts(const fs::path& work_dir) {
    auto annotations = read_json_list(work_dir / "shot_annotations.json");
    if (!annotations) return std::unexpected(annotations.error());
    auto shots = read_json_list(work_dir / "structured_data" / "shots.json");
    if (!shots) return std::unexpected(shots.error());
    ShotMap by_id;
    for (const auto& shot : *shots) {
        const Json* id = find_member(shot, "id");
        // When two shots share an id, the later one wins.
        if (id != nullptr && id->is_string()) by_id.insert_or_assign(id->get<std::string>(), shot);
    }
    std::vector<double> starts;
    for (const auto& scene : group_by_scene(*annotations, by_id)) starts.push_back(number_field(scene, "start"));
    return starts;
}

// The stem of the default script name: the folder name without "_output"; "output" without a usable name.
std::string default_script_stem(const fs::path& work_dir) {
    fs::path dir = work_dir.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();  // "work/" names "work"
    const std::string name = dir.filename().string();
    if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) return "output";
    if (name.size() >= kOutputSuffix.size() && name.ends_with(kOutputSuffix))
        return name.substr(0, name.size() - kOutputSuffix.size());
    return name;
}

std::string lossy_path_text(const fs::path& path) { return core::utf8_lossy(path.string()); }

std::string canonical_text(const fs::path& path) {
    std::error_code ec;
    // Fails for a path that cannot be resolved; the report then shows the path as it was given.
    const auto canonical = fs::canonical(path, ec);
    return lossy_path_text(ec ? path : canonical);
}

}  // namespace

std::string episode_marker_line(std::uint32_t episode) {
    std::string bar;
    // The bar character takes several bytes in UTF-8, so it is appended as a string; a fill
    // constructor takes a single char.
    for (int i = 0; i < 16; ++i) bar += "═";
    return fmt::format("{} 第 {} 集 {}", bar, episode, bar);
}

bool is_scene_heading(std::string_view line) { return heading_pattern().search(core::trim_unicode(line)); }
bool is_episode_marker(std::string_view line) { return marker_pattern().search(core::trim_unicode(line)); }

core::Result<fs::path> resolve_episode_script_path(const fs::path& work_dir, const std::optional<fs::path>& script) {
    // A path given by the caller is returned unchecked, so a missing file shows up only when it is
    // read.
    if (script) return *script;
    const fs::path candidate = work_dir / (default_script_stem(work_dir) + std::string(kScriptSuffix));
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;

    // Without a file of the default name, the newest file in this folder with the script suffix is
    // taken. Subfolders are not entered.
    fs::directory_iterator it(work_dir, ec);
    if (ec) return core::fail(core::VelmoraError::from_error_code(work_dir, ec));
    struct Found {
        fs::path path;
        std::optional<fs::file_time_type> modified;
    };
    std::vector<Found> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name) || !name.ends_with(kScriptSuffix)) continue;
        // A file whose time cannot be read stays in the list, just without a time.
        std::error_code time_ec;
        const auto modified = fs::last_write_time(it->path(), time_ec);
        found.push_back({it->path(), time_ec ? std::nullopt : std::optional(modified)});
    }
    if (found.empty()) return core::fail_message("script markdown not found in " + work_dir.string());
    // An empty optional compares less than a filled one, so files without a time sort first and
    // lose to those that have one. The newest file ends up last; on equal times the one listed
    // later wins.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified < b.modified; });
    return found.back().path;
}

core::Result<SnappedScript> snap_boundaries_to_scenes(std::string_view script, const fs::path& work_dir,
                                                      const std::vector<EpisodeBoundary>& boundaries) {
    const auto lines = remove_old_markers(split_lines(script));
    auto starts = scene_starts(work_dir);
    if (!starts) return std::unexpected(starts.error());

    std::vector<SceneAnchor> anchors;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_scene_heading(lines[i])) continue;
        const std::size_t position = anchors.size();
        // The nth heading gets the nth scene start, whatever numbers the heading itself shows. A
        // heading beyond the end of the list gets 0.0.
        anchors.push_back({std::string(core::trim_unicode(lines[i])),
                           position < starts->size() ? (*starts)[position] : 0.0, i});
    }
    // Past this check anchors[0] exists, which the search below relies on.
    if (anchors.empty()) return core::fail_message("script contains no scene headings");

    SnappedScript out;
    std::map<std::size_t, std::vector<const EpisodeBoundary*>> at_line;
    for (const auto& boundary : boundaries) {
        std::size_t best = 0;
        double best_distance = std::abs(anchors[0].start - boundary.timecode);
        for (std::size_t i = 1; i < anchors.size(); ++i) {
            const double distance = std::abs(anchors[i].start - boundary.timecode);
            // Strictly less, so a tie goes to the earlier heading. With starts 0, 10 and 20, a
            // boundary at 15 is 5 away from both 10 and 20 and lands on 10, with a snap_delta_s of
            // -5.
            if (distance < best_distance) {
                best = i;
                best_distance = distance;
            }
        }
        const SceneAnchor& anchor = anchors[best];
        // Several boundaries may share one heading. The pointers refer into the caller's vector,
        // which is not changed here.
        at_line[anchor.line].push_back(&boundary);
        out.placed.push_back(Json{{"episode", boundary.episode},
                                  {"timecode", boundary.timecode},
                                  {"source", boundary.source},
                                  {"snapped_scene_heading", anchor.heading},
                                  {"snap_delta_s", core::round_half_away(anchor.start - boundary.timecode, 3)}});
    }

    std::vector<std::string> rebuilt;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto it = at_line.find(i); it != at_line.end()) {
            auto& marked = it->second;
            // Markers that share a heading appear by episode number, while the placed list keeps
            // the order of the boundaries.
            std::stable_sort(marked.begin(), marked.end(),
                             [](const EpisodeBoundary* a, const EpisodeBoundary* b) { return a->episode < b->episode; });
            // A blank line goes in only if the line before is not already empty; a marker at the
            // very top also gets one above it.
            if (rebuilt.empty() || !rebuilt.back().empty()) rebuilt.emplace_back();
            for (const auto* boundary : marked) rebuilt.push_back(episode_marker_line(boundary->episode));
            rebuilt.emplace_back();
        }
        rebuilt.push_back(lines[i]);
    }
    std::string text;
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
        if (i > 0) text += '\n';
        text += rebuilt[i];
    }
    // Trailing blank lines collapse to one final newline. Joining with "\n" above also turns
    // "\r\n" line ends into "\n".
    out.text = std::string(core::trim_unicode_end(text)) + "\n";
    return out;
}

core::Result<fs::path> build_episode_boundaries(const fs::path& work_dir, const EpisodeMarkerOptions& options) {
    const fs::path offsets_path = options.offsets_path.value_or(work_dir / kEpisodeOffsetsFile);
    auto script_path = resolve_episode_script_path(work_dir, options.script_path);
    if (!script_path) return std::unexpected(script_path.error());
    auto boundaries = parse_episode_offsets(offsets_path);
    if (!boundaries) return std::unexpected(boundaries.error());
    auto script = core::read_text_file(*script_path);
    if (!script) return std::unexpected(script.error());
    auto snapped = snap_boundaries_to_scenes(*script, work_dir, *boundaries);
    if (!snapped) return std::unexpected(snapped.error());
    // The offsets, the script and the scene data have all been read and matched by now, so a
    // failure in one of them leaves the script untouched. A dry run skips only this write; the
    // report below is still produced.
    if (!options.dry_run) {
        if (auto written = core::atomic_write(*script_path, snapped->text); !written)
            return std::unexpected(written.error());
    }
    Json placed = Json::array();
    for (auto& boundary : snapped->placed) placed.push_back(std::move(boundary));
    const Json report{{"schema_version", "1.0"},
                      {"source", "episode_offsets"},
                      {"offsets_path", canonical_text(offsets_path)},
                      {"script_path", canonical_text(*script_path)},
                      {"dry_run", options.dry_run},
                      {"boundary_count", placed.size()},
                      {"boundaries", placed}};
    const fs::path report_path = work_dir / "structured_data" / "episode_boundaries.json";
    if (auto written = core::atomic_write_json(report_path, report); !written) return std::unexpected(written.error());
    return report_path;
}

}  // namespace velmora::pipeline
