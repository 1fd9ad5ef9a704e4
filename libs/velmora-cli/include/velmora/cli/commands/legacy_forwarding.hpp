#pragma once
// Subcommands whose work a retained Python worker does: the argument lists handed to it.
#include <string>
#include <string_view>
#include <vector>

#include "velmora/cli/program/args.hpp"
#include "velmora/core/error.hpp"

namespace velmora::cli {

inline constexpr std::string_view kProcessLegacyCharactersRefusal =
    "--characters 只有原生流水线支持，process-legacy 会把它丢掉；二选一";

// The name first, then the forwarded words unchanged.
std::vector<std::string> forward_worker_args(std::string_view name, const ForwardArgs& args);
// "process", the video, then the set switches and values in a fixed order (not the command line's).
std::vector<std::string> process_legacy_worker_args(const ProcessArgs& args);

}  // namespace velmora::cli
