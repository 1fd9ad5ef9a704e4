// Commands over dialogue_resolved.json's speakers: the layer-1.6 backfill on its own, applying a
// character map, and restoring a backup.
#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/stages/backfill.hpp"
#include "velmora/core/console.hpp"
#include "velmora/pipeline/character_map/character_map.hpp"

namespace velmora::cli {

// The backfill's success value is dropped and nothing is printed here; only its error is passed
// on.
Status run_backfill_speakers(BackfillNativeArgs args) {
    auto result = run_layer1_6_backfill(args);
    if (!result) return core::fail(std::move(result.error()));
    return {};
}

// The report has two layers: the outer one holds an error, the inner one is empty when no file was
// written. Both must be tested before the path is read with the double dereference.
Status run_apply_character_map(ApplyCharacterMapArgs args) {
    pipeline::ApplyCharacterMapOptions options;
    options.character_map = args.character_map;
    options.dry_run = args.dry_run;
    // The command line flag is negative and the option positive, so a run without the flag keeps a
    // backup.
    options.backup = !args.no_backup;
    auto report = pipeline::apply_character_map(args.work_dir, options);
    if (!report) return core::fail(std::move(report.error()));
    if (!*report) {
        core::print_line("dry-run: character map validated; no files written");
        return {};
    }
    core::print_line(fmt::format("character map applied: {}", path_text(**report)));
    core::print_line(fmt::format("dialogue_resolved updated: {}", path_text(args.work_dir / "dialogue_resolved.json")));
    return {};
}

// The call returns the path it restored from, which is printed so that the user sees which backup
// was used.
Status run_restore_speakers(RestoreSpeakersArgs args) {
    auto source = pipeline::restore_dialogue_resolved(args.work_dir, args.backup);
    if (!source) return core::fail(std::move(source.error()));
    core::print_line(fmt::format("dialogue_resolved restored from: {}", path_text(*source)));
    return {};
}

}  // namespace velmora::cli
