// Thin commands that repeat one speaker or scene step on an existing work directory.
#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/core/console.hpp"
#include "velmora/pipeline/roster_carry/roster_carry.hpp"
#include "velmora/pipeline/scene_state/scene_state.hpp"
#include "velmora/pipeline/speaker_sync/speaker_sync.hpp"

namespace velmora::cli {

Status run_scene_state(WorkDirArgs args) {
    // One call covers both outputs and returns their paths together, so on failure neither line is
    // printed, even if some work was already done.
    auto paths = pipeline::write_scene_state(args.work_dir);
    if (!paths) return core::fail(std::move(paths.error()));
    core::print_line(fmt::format("annotations updated: {}", path_text(paths->annotations)));
    core::print_line(fmt::format("scene state written: {}", path_text(paths->scene_state)));
    return {};
}

// The summary line comes from the report held in the outcome, not from reading the written file
// back; the second line tells the user where that file is.
Status run_roster_carry(WorkDirArgs args) {
    auto outcome = pipeline::apply_roster_carry(args.work_dir);
    if (!outcome) return core::fail(std::move(outcome.error()));
    core::print_line(fmt::format("roster carry: {}", outcome->report.summary_line()));
    core::print_line(fmt::format("report written: {}", path_text(outcome->report_path)));
    return {};
}

// Follows the same pattern as run_roster_carry: work first, then summary and report path, with the
// error passed on unchanged and nothing printed.
Status run_sync_refined_speakers(WorkDirArgs args) {
    auto outcome = pipeline::sync_refined_speakers(args.work_dir);
    if (!outcome) return core::fail(std::move(outcome.error()));
    core::print_line(fmt::format("speaker sync: {}", outcome->report.summary_line()));
    core::print_line(fmt::format("report written: {}", path_text(outcome->report_path)));
    return {};
}

}  // namespace velmora::cli
