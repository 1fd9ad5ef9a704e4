// Call sites of the speaker stages that Layer 1 and the breakdown table lean on. The roster
// carry-over backup and the automatic speaker resolution belong to the speaker-sync and
// whole-episode stages; these two functions are where their entry points are wired in.
#include <fmt/format.h>

#include "velmora/cli/commands/analysis_commands.hpp"
#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/stages/speaker_stage_links.hpp"
#include "velmora/core/console.hpp"

namespace velmora::cli {

core::Result<std::filesystem::path> backup_character_table(const std::filesystem::path& work_dir,
                                                           const std::filesystem::path& table) {
    (void)work_dir;
    // Without the roster carry-over backup the existing table is never overwritten.
    return core::fail_message(fmt::format(
        "existing character table kept: roster carry-over backup is not in this build: {}", table.string()));
}

void auto_run_speaker_resolver(const std::filesystem::path& work_dir) {
    std::error_code ec;
    if (std::filesystem::exists(work_dir / "dialogue_resolved.json", ec)) return;
    if (auto ok = run_speaker_resolve(WorkDirArgs{work_dir}); !ok)
        core::eprint_line(fmt::format("[layer2] warning: speaker resolver auto-run failed: {}", ok.error().display()));
}

}  // namespace velmora::cli
