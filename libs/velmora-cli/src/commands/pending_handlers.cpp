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

Status run_ab_test_layer1(AbTestLayer1Args) { return not_available("ab-test-layer1"); }
Status run_validate_annotations(ValidateAnnotationsArgs) { return not_available("validate-annotations"); }
Status run_validate_script(ValidateScriptArgs) { return not_available("validate-script"); }

}  // namespace velmora::cli
