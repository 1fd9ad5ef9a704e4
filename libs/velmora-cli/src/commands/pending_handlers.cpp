// Handlers whose work lands with later changes: each fails with a message naming its command.
// Replace a line here by the real handler when it arrives.
#include "velmora/cli/commands/handlers.hpp"

#include <string>

namespace velmora::cli {
namespace {

// Puts the command word in front of a fixed text, so "process" gives "process: not available in
// this build yet". The view is copied into a std::string first because the concatenation needs an
// owning string.
Status not_available(std::string_view command) {
    return core::fail_message(std::string(command) + ": not available in this build yet");
}

}  // namespace

// The parameter is unnamed because its content is not read: the command fails the same way for all
// arguments. The type still has to match the declaration, or this would define a separate
// overload.
Status run_process(ProcessArgs) { return not_available("process"); }
Status run_generate(GenerateArgs) { return not_available("generate"); }
// The word passed is the one the user sees and need not follow the function name:
// run_script_native reports "script".
Status run_script_native(ScriptNativeArgs) { return not_available("script"); }
Status run_refine_native(RefineNativeArgs) { return not_available("refine"); }
Status run_refine_native_apply(RefineNativeApplyArgs) { return not_available("refine-native-apply"); }
Status run_roster_carry(WorkDirArgs) { return not_available("roster-carry"); }
Status run_sync_refined_speakers(WorkDirArgs) { return not_available("sync-refined-speakers"); }
Status run_name_characters(NameCharactersArgs) { return not_available("name-characters"); }
Status run_identity_fusion_cmd(IdentityFusionArgs) { return not_available("identity-fusion"); }
Status run_scene_state(WorkDirArgs) { return not_available("scene-state"); }
Status run_backfill_speakers(BackfillNativeArgs) { return not_available("backfill-speakers"); }
Status run_restore_speakers(RestoreSpeakersArgs) { return not_available("restore-speakers"); }
Status run_refine_unresolved(RefineUnresolvedArgs) { return not_available("refine-unresolved"); }
Status run_apply_unresolved_review(ApplyUnresolvedReviewArgs) { return not_available("apply-unresolved-review"); }
Status run_apply_character_map(ApplyCharacterMapArgs) { return not_available("apply-character-map"); }

}  // namespace velmora::cli
