/*
 * Evens out speaker names with the help of voice groups. converge_names first lets a strong
 * majority rename the other named lines of its group, then gives a line that is alone in its group
 * the leading name of a clearly nearest larger group. converge_voice_group_names wraps this in
 * file work: it reads the resolved rows, applies the new names, and copies them into the applied
 * record where there is one. Lines, embeddings and rows are matched by position throughout.
 */
#include <algorithm>
#include <cmath>
#include <compare>
#include <fmt/format.h>
#include <limits>
#include <unordered_map>

#include "velmora/core/io.hpp"
#include "velmora/pipeline/annotate/speaker_labels.hpp"
#include "velmora/pipeline/speaker_resolver/resolved_dialogue.hpp"
#include "velmora/pipeline/whole_episode/whole_episode.hpp"

namespace velmora::pipeline {
namespace fs = std::filesystem;
using core::Json;

namespace {

// Applies to the first pass only; a line alone in its group can take a name from a group with
// fewer winning lines.
constexpr std::size_t kMinWinnerLines = 5;
constexpr double kMaxVoiceDistance = 0.41;
constexpr double kMinMargin = 0.2;

using Unit = std::optional<std::vector<double>>;
using Groups = std::map<std::uint32_t, std::vector<std::size_t>>;

// Scales the embedding to length 1, so that 1 minus a dot product is the cosine distance later on.
// Missing, empty, all-zero or non-finite input gives nullopt, and the line then takes no part in
// voice comparison.
Unit unit_embedding(const std::optional<std::vector<float>>& embedding) {
    if (!embedding || embedding->empty()) return std::nullopt;
    double sum = 0.0;
    bool any_nonzero = false;
    for (float v : *embedding) {
        if (!std::isfinite(v)) return std::nullopt;
        if (v != 0.0f) any_nonzero = true;
        // Squared as double: a float near 3e38 has a square near 9e76, which a float can't hold.
        sum += static_cast<double>(v) * v;
    }
    if (!any_nonzero || sum == 0.0 || !std::isfinite(sum)) return std::nullopt;
    const double length = std::sqrt(sum);
    std::vector<double> out;
    out.reserve(embedding->size());
    for (float v : *embedding) out.push_back(v / length);
    return out;
}

// Positions stay in ascending order within a group, and lines without a voice group are left out.
Groups lines_by_voice_group(const std::vector<ConvergenceLine>& lines) {
    Groups groups;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].voice_group) groups[*lines[i].voice_group].push_back(i);
    }
    return groups;
}

std::vector<std::size_t> named_positions(const std::vector<std::size_t>& positions, const std::vector<std::string>& names) {
    std::vector<std::size_t> out;
    for (auto p : positions) {
        if (!is_placeholder_or_not_a_line(names[p])) out.push_back(p);
    }
    return out;
}

struct Majority {
    std::string name;
    std::size_t winner_lines = 0;
    std::size_t named_lines = 0;
};

// Picks the name with the most lines. Ties go to the longer total speaking time, then to the
// smaller line index. Returns nullopt when no line in the group has a usable name.
std::optional<Majority> group_majority_name(const std::vector<std::size_t>& positions,
                                            const std::vector<ConvergenceLine>& lines,
                                            const std::vector<std::string>& names) {
    struct Tally {
        std::size_t count = 0;
        double duration = 0.0;
        std::uint32_t first_index = std::numeric_limits<std::uint32_t>::max();
    };
    const auto named = named_positions(positions, names);
    if (named.empty()) return std::nullopt;
    std::map<std::string, Tally> tallies;
    for (auto p : named) {
        auto& tally = tallies[names[p]];
        ++tally.count;
        const auto& line = lines[p];
        // A line with missing or reversed times still counts as a vote; it only adds no speaking
        // time to the tie-break.
        if (std::isfinite(line.start) && std::isfinite(line.end) && line.end > line.start)
            tally.duration += line.end - line.start;
        tally.first_index = std::min(tally.first_index, line.index);
    }
    const std::pair<const std::string, Tally>* best = nullptr;
    for (const auto& entry : tallies) {
        if (!best) {
            best = &entry;
            continue;
        }
        const auto& a = entry.second;
        const auto& b = best->second;
        if (a.count != b.count ? a.count > b.count
                               : (a.duration != b.duration ? a.duration > b.duration : a.first_index < b.first_index))
            best = &entry;
    }
    return Majority{best->first, best->second.count, named.size()};
}

// Averages unit vectors, so each line weighs the same however large its raw embedding was. Groups
// left out of the result can't be chosen as the nearest group.
std::map<std::uint32_t, std::vector<double>> voice_group_centroids(const Groups& groups, const std::vector<Unit>& units) {
    std::map<std::uint32_t, std::vector<double>> out;
    for (const auto& [group, positions] : groups) {
        std::vector<const std::vector<double>*> members;
        for (auto p : positions) {
            if (units[p]) members.push_back(&*units[p]);
        }
        // A centroid takes at least two usable embeddings, so a line alone in its group never
        // becomes a target for another.
        if (members.size() < 2) continue;
        const auto size = members.front()->size();
        if (std::ranges::any_of(members, [&](auto* m) { return m->size() != size; })) continue;
        std::vector<double> mean(size, 0.0);
        for (auto* m : members) {
            for (std::size_t k = 0; k < size; ++k) mean[k] += (*m)[k];
        }
        double sum = 0.0;
        for (auto& v : mean) {
            v /= static_cast<double>(members.size());
            sum += v * v;
        }
        // Opposite vectors can cancel out: (1, 0) and (-1, 0) average to zero, which has no
        // direction to scale.
        if (sum == 0.0 || !std::isfinite(sum)) continue;
        // The mean of unit vectors is usually shorter than 1, so it is scaled again to keep 1 -
        // dot a cosine distance.
        const double length = std::sqrt(sum);
        for (auto& v : mean) v /= length;
        out.emplace(group, std::move(mean));
    }
    return out;
}

// The nearest other group and its distance, when it is clearly nearer than the next one.
std::optional<std::uint32_t> nearest_voice_group(std::uint32_t own, const std::vector<double>& unit,
                                                 const std::map<std::uint32_t, std::vector<double>>& centroids) {
    std::vector<std::pair<double, std::uint32_t>> distances;
    for (const auto& [group, centroid] : centroids) {
        if (group == own || centroid.size() != unit.size()) continue;
        double dot = 0.0;
        for (std::size_t k = 0; k < unit.size(); ++k) dot += unit[k] * centroid[k];
        const double distance = 1.0 - dot;
        // Non-finite distances are dropped here so that they can't upset the sort or the margin.
        if (std::isfinite(distance)) distances.emplace_back(distance, group);
    }
    if (distances.empty()) return std::nullopt;
    // strong_order gives doubles a total order, and the group number settles equal distances, so
    // the same input gives the same order.
    std::ranges::sort(distances, [](const auto& a, const auto& b) {
        if (auto order = std::strong_order(a.first, b.first); order != 0) return order < 0;
        return a.second < b.second;
    });
    // With a single candidate there is no runner-up to confuse it with, and the distance limit
    // alone decides.
    const double margin = distances.size() > 1 ? distances[1].first - distances[0].first
                                                : std::numeric_limits<double>::infinity();
    // Distances 0.30 and 0.55 pass with a margin of 0.25. With 0.30 and 0.45 the margin is only
    // 0.15 and the line keeps its name.
    if (distances[0].first > kMaxVoiceDistance || margin < kMinMargin) return std::nullopt;
    return distances[0].second;
}

}  // namespace

// Returns one name per line in input order. Without any voice group or any usable embedding the
// names come back unchanged, and that skips the majority pass too, although it reads no embeddings
// itself.
std::vector<std::string> converge_names(const std::vector<ConvergenceLine>& lines, const LineEmbeddings& embeddings) {
    std::vector<std::string> names;
    for (const auto& line : lines) names.push_back(line.name);
    if (std::ranges::none_of(lines, [](const auto& l) { return l.voice_group.has_value(); })) return names;
    std::vector<Unit> units(lines.size());
    // embeddings may be shorter than lines; the lines beyond its end simply have no unit vector.
    for (std::size_t i = 0; i < lines.size() && i < embeddings.size(); ++i) units[i] = unit_embedding(embeddings[i]);
    if (std::ranges::none_of(units, [](const auto& u) { return u.has_value(); })) return names;

    for (const auto& [group, positions] : lines_by_voice_group(lines)) {
        const auto majority = group_majority_name(positions, lines, names);
        // The winner needs at least 5 lines and two thirds of the named ones, tested in whole
        // numbers. Of 10 named lines, 7 suffice (21 >= 20) and 6 do not (18 < 20). A unanimous
        // group has nothing to rename.
        if (!majority || majority->winner_lines < kMinWinnerLines || majority->winner_lines == majority->named_lines ||
            3 * majority->winner_lines < 2 * majority->named_lines)
            continue;
        // Only lines that already carry a name are overwritten; placeholders and not-a-line tags
        // stay as they are.
        for (auto p : named_positions(positions, names)) names[p] = majority->name;
    }

    // The second pass works on the names the first one left, so a lone line takes a name that the
    // majority vote has already settled.
    const auto groups = lines_by_voice_group(lines);
    const auto centroids = voice_group_centroids(groups, units);
    std::vector<std::pair<std::size_t, std::string>> changes;
    for (const auto& [group, positions] : groups) {
        if (positions.size() != 1) continue;
        const auto p = positions.front();
        // A lone line without a real name is not given one here; this pass only corrects existing
        // names.
        if (is_placeholder_or_not_a_line(names[p]) || !units[p]) continue;
        const auto nearest = nearest_voice_group(group, *units[p], centroids);
        if (!nearest) continue;
        // Can be empty even for a near group, when none of its lines has a usable name.
        const auto majority = group_majority_name(groups.at(*nearest), lines, names);
        if (majority && majority->name != names[p]) changes.emplace_back(p, majority->name);
    }
    for (auto& [p, name] : changes) names[p] = std::move(name);
    return names;
}

// Returns the number of rows renamed, or an error text. Without voice groups it returns 0 before
// it touches any file.
std::expected<std::uint64_t, std::string> converge_voice_group_names(const fs::path& work_dir,
                                                                     const std::vector<llm::WholeEpisodeLine>& lines,
                                                                     const LineEmbeddings& embeddings) {
    if (std::ranges::none_of(lines, [](const auto& l) { return l.voice_group.has_value(); })) return 0;
    const auto rows_path = work_dir / kDialogueResolvedFile;
    auto rows = read_resolved_rows(rows_path);
    if (!rows) return std::unexpected(rows.error().display());
    // Row i is taken to be line i with no check of ids, so differing counts must stop the work
    // before names land on the wrong rows.
    if (rows->size() != lines.size())
        return std::unexpected(fmt::format("台词 {} 句，认人结果 {} 句，对不上", lines.size(), rows->size()));

    std::vector<ConvergenceLine> input;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& row = (*rows)[i];
        ConvergenceLine line;
        // A row without a text name still adds an entry to input, which keeps the positions
        // aligned with rows and embeddings.
        if (row.is_object()) {
            auto it = row.find("speaker_resolved");
            if (it != row.end() && it->is_string()) line.name = it->get<std::string>();
        }
        line.voice_group = lines[i].voice_group;
        line.start = lines[i].start_s;
        line.end = lines[i].end_s;
        line.index = lines[i].index;
        input.push_back(std::move(line));
    }
    const auto names = converge_names(input, embeddings);
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < names.size() && i < rows->size(); ++i) {
        auto& row = (*rows)[i];
        if (!row.is_object()) continue;
        if (input[i].name == names[i]) continue;
        row["speaker_resolved"] = names[i];
        ++changed;
    }
    // When no name changed, neither the rows file nor the applied record is rewritten.
    if (changed == 0) return 0;
    if (auto written = write_resolved_rows(rows_path, *rows); !written) return std::unexpected(written.error().display());

    const auto applied_path = work_dir / kWholeEpisodeAppliedFile;
    std::error_code ec;
    // The applied record is optional, and without it the rename is already complete. The
    // error_code form doesn't throw, so a failed lookup is treated like an absent file.
    if (!fs::exists(applied_path, ec)) return changed;
    auto doc = core::read_json_checked_ordered(applied_path);
    if (!doc) return std::unexpected(doc.error().display());
    if (doc->is_object()) {
        auto locked = doc->find("locked");
        if (locked != doc->end() && locked->is_array()) {
            // Built from all rows, not just the renamed ones, so each locked entry with a known id
            // ends up with the name now in the rows file. If an id occurs twice, the later row
            // wins.
            std::unordered_map<std::string, std::string> by_id;
            for (const auto& row : *rows) {
                if (!row.is_object()) continue;
                auto id = row.find("dialogue_id");
                auto name = row.find("speaker_resolved");
                if (id != row.end() && id->is_string() && name != row.end() && name->is_string())
                    by_id[id->get<std::string>()] = name->get<std::string>();
            }
            // Only the names of existing entries are updated. None are added or removed, and an
            // entry whose id has no named row keeps its old name.
            for (auto& entry : *locked) {
                if (!entry.is_object()) continue;
                auto id = entry.find("dialogue_id");
                if (id == entry.end() || !id->is_string()) continue;
                if (auto hit = by_id.find(id->get<std::string>()); hit != by_id.end()) entry["speaker_resolved"] = hit->second;
            }
        }
    }
    if (auto written = core::atomic_write_json(applied_path, *doc); !written)
        return std::unexpected(written.error().display());
    return changed;
}

}  // namespace velmora::pipeline
