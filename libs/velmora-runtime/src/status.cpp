/*
 * Reports which output files of a work directory exist, how large they are, and how many entries
 * its folders hold. collect_output_status works out each expected path, with script_path and
 * newest_candidate supplying the two that depend on the directory's name or contents, and passes
 * it to artifact_status, which probes the disk. Nothing here returns an error: a path that cannot
 * be examined still gets its row, with the state left at its default.
 */
#include "velmora/runtime/status.hpp"

#include <sys/stat.h>

#include <optional>

#include "velmora/core/unicode.hpp"
#include "velmora/runtime/run_record.hpp"

namespace velmora::runtime {

namespace {

constexpr std::string_view kOutputSuffix = "_output";

fs::path script_path(const fs::path& work_dir) {
    // For "demo_output" the stem becomes "demo" and the script is looked for at
    // demo_output/demo+拉片.md. A directory without the suffix keeps its whole name, and one with no
    // usable name leaves just "+拉片.md".
    std::string stem = last_component_text(work_dir);
    if (stem.size() >= kOutputSuffix.size() && stem.ends_with(kOutputSuffix)) stem.resize(stem.size() - kOutputSuffix.size());
    return work_dir / (stem + "+拉片.md");
}

// The newest regular file of script_candidates (ties: listed last; unreadable times count as
// oldest), else the folder itself.
fs::path newest_candidate(const fs::path& work_dir) {
    const auto folder = work_dir / "script_candidates";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return folder;
    std::optional<fs::path> best;
    std::optional<fs::file_time_type> best_time;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Kept apart from ec, so trouble with one entry skips or demotes that entry without ending
        // the walk.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        const auto t = it->last_write_time(entry_ec);
        if (!entry_ec) {
            // With times 5, 9, 9 the second 9 wins, because an equal time replaces the earlier
            // pick.
            if (!best_time || t >= *best_time) best = it->path(), best_time = t;
        } else if (!best_time) {
            // Reached only while no readable time has been seen, so the first entry with one
            // displaces this pick.
            best = it->path();
        }
    }
    return best.value_or(folder);
}

}  // namespace

std::string script_label(const fs::path& path) {
    const auto name = path.filename();
    return name.empty() ? "script" : core::utf8_lossy(name.native());
}

// Kind, size and count all come from the disk at the time of the call, and the path is moved into
// the row, hence the use of row.path afterwards.
ArtifactStatus artifact_status(std::string layer, std::string label, fs::path path) {
    ArtifactStatus row{std::move(layer), std::move(label), std::move(path), {}};
    struct stat st {};
    if (::stat(row.path.c_str(), &st) != 0) return row;
    // Whatever is not a directory is reported as a file, and links are judged by their target
    // since stat follows them.
    if (!S_ISDIR(st.st_mode)) {
        row.state = {ArtifactKind::File, static_cast<std::uint64_t>(st.st_size), false, 0};
        return row;
    }
    row.state.kind = ArtifactKind::Folder;
    std::error_code ec;
    fs::directory_iterator it(row.path, ec);
    if (ec) return row;
    // Set only once the folder has been opened. It separates an empty folder, listed with count 0,
    // from one that could not be read.
    row.state.listed = true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Counts direct entries of every type, subfolders included, without descending into them.
        ++row.state.count;
    }
    return row;
}

// Rows are appended in layer order, and absent artifacts keep their place, so the row count is the
// same for every directory.
OutputStatus collect_output_status(const fs::path& work_dir) {
    const auto data = work_dir / "structured_data";
    const auto script = script_path(work_dir);
    OutputStatus out{work_dir, {}};
    out.rows.push_back(artifact_status("Layer 0", "metadata", data / "metadata.json"));
    out.rows.push_back(artifact_status("Layer 0", "sentences", data / "sentences.json"));
    out.rows.push_back(artifact_status("Layer 0", "shots", data / "shots.json"));
    out.rows.push_back(artifact_status("Layer 0", "aligned", data / "aligned_data.json"));
    out.rows.push_back(artifact_status("Layer 0", "keyframes/", data / "keyframes"));
    out.rows.push_back(artifact_status("Layer 1", "annotations", work_dir / "shot_annotations.json"));
    out.rows.push_back(artifact_status("Layer 2", script_label(script), script));
    // With no candidate this row describes the script_candidates folder itself, or its absence.
    out.rows.push_back(artifact_status("Layer 2", "script candidate", newest_candidate(work_dir)));
    out.rows.push_back(artifact_status("Layer 2", "script validation", work_dir / "_script_validation_report.json"));
    out.rows.push_back(artifact_status("Layer 2", "analysis", work_dir / "analysis.md"));
    out.rows.push_back(artifact_status("Layer 2", "breakdown", work_dir / "breakdown.csv"));
    return out;
}

}  // namespace velmora::runtime
