#pragma once
// The layer-2 bundle: the breakdown CSV, then the script, or the whole job handed to the retained
// Python worker. `run_generate` (handlers.hpp) is what `process` runs as its layer 2.
#include <string>
#include <vector>

#include "velmora/cli/program/args.hpp"

namespace velmora::cli {

// "generate", the work directory (absolute), then the skip switches that are set.
std::vector<std::string> generate_legacy_worker_args(const GenerateArgs& args);

}  // namespace velmora::cli
