// Handlers whose work lands with later changes: each fails with a message naming its command.
// Replace a line here by the real handler when it arrives.
#include "velmora/cli/commands/handlers.hpp"

#include <string>

namespace velmora::cli {
namespace {

Status not_available(std::string_view command) {
    return core::fail_message(std::string(command) + ": not available in this build yet");
}

}  // namespace

Status run_process(ProcessArgs) { return not_available("process"); }
Status run_name_characters(NameCharactersArgs) { return not_available("name-characters"); }
Status run_identity_fusion_cmd(IdentityFusionArgs) { return not_available("identity-fusion"); }
Status run_backfill_speakers(BackfillNativeArgs) { return not_available("backfill-speakers"); }
Status run_ab_test_layer1(AbTestLayer1Args) { return not_available("ab-test-layer1"); }
Status run_validate_annotations(ValidateAnnotationsArgs) { return not_available("validate-annotations"); }
Status run_validate_script(ValidateScriptArgs) { return not_available("validate-script"); }
Status run_apply_character_map(ApplyCharacterMapArgs) { return not_available("apply-character-map"); }

}  // namespace velmora::cli
