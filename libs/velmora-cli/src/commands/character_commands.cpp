// name-characters and identity-fusion: the character table from the visual probe, and the
// identity decisions over it.
#include <fmt/format.h>

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/cli/program/command_helpers.hpp"
#include "velmora/cli/stages/character_naming.hpp"
#include "velmora/core/console.hpp"
#include "velmora/pipeline/identity_fusion/identity_fusion.hpp"

namespace velmora::cli {

// An absent visual probe is a normal outcome, not an error: the stage then returns an empty inner
// value, and the command succeeds with a message. The inner value must be tested before the double
// dereference below.
Status run_name_characters(NameCharactersArgs args) {
    auto table = run_character_naming(args);
    if (!table) return core::fail(std::move(table.error()));
    if (!*table) {
        core::print_line("character naming skipped: no visual probe");
        return {};
    }
    core::print_line(fmt::format("character table written: {}", path_text(**table)));
    return {};
}

// The apply flag goes to the fusion step and also picks the verb in the message; the path printed
// is the report's in both cases.
Status run_identity_fusion_cmd(IdentityFusionArgs args) {
    auto report = pipeline::run_identity_fusion(args.work_dir, pipeline::IdentityFusionOptions{args.out_path, args.apply});
    if (!report) return core::fail(std::move(report.error()));
    core::print_line(fmt::format("identity fusion report {}: {}", args.apply ? "applied" : "written", path_text(*report)));
    return {};
}

}  // namespace velmora::cli
