#pragma once
// Names from outside (run ids, shot ids, names in documents) that become one folder or file name.
#include <string_view>

#include "velmora/core/error.hpp"

namespace velmora::core {

// Refuses an empty name, "." and "..", and a name holding "/", "\" or a control character, so
// the name can't lead out of the folder it is joined to. The error names `what` and the value.
Status check_path_component(std::string_view name, std::string_view what);

}  // namespace velmora::core
