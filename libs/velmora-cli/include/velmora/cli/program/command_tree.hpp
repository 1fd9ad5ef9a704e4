#pragma once
// The engine's command tree ("velmora-cli" 0.4.26, 71 subcommands) and the conversion of a parsed
// command line into a `CliCommand`.
#include <expected>
#include <span>
#include <string>

#include "velmora/cli/program/args.hpp"
#include "velmora/cli/program/command_line.hpp"

namespace velmora::cli {

inline constexpr std::string_view kCliName = "velmora-cli";
inline constexpr std::string_view kCliVersion = "0.4.26";
inline constexpr std::string_view kCliAbout = "Velmora migration CLI";

// The whole tree: every subcommand with its record's arguments, in table order.
const CliTree& cli_tree();

// The record of the parsed subcommand, or the usage error's message ("the following required
// argument was not provided: <id>", "a subcommand is required but one was not provided", ...).
std::expected<CliCommand, std::string> command_from_matches(const Matches& matches);

// Parse and convert: the command, or what to print and the exit status (help, version, usage error).
std::expected<CliCommand, CliExit> parse_cli_args(std::span<const std::string> argv);

}  // namespace velmora::cli
