#pragma once
// The engine's road: parse, the gateway-only gate, one handler, and the exit status.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "velmora/cli/program/args.hpp"
#include "velmora/core/build_config.hpp"
#include "velmora/core/error.hpp"

namespace velmora::cli {

// The message of every refusal of the gateway-only release.
inline constexpr std::string_view GATEWAY_ONLY_REJECTION =
    "Gateway-only 发行版不允许使用本机 Provider/Legacy Python 路径";

// Whether the gateway-only release refuses this command: the legacy and local-provider
// subcommands whatever their arguments, `process`/`process-native` with --legacy-layer0 and
// `usage` with --account.
bool gateway_only_refuses(const CliCommand& command);

// 2 for a message containing "pipeline locked", the carried status of a failed command, else 1.
int exit_code_for_error(const core::VelmoraError& error);

// An I/O failure of a handler's own file, with the path it concerns.
core::VelmoraError cli_io_error(std::error_code error, const std::filesystem::path& path);

// Moves the record into its handler and returns the handler's outcome.
core::Status dispatch_command(CliCommand command);

struct CliOptions {
    core::BuildConfig build = core::default_build_config();
    // Replaceable so tests can watch what reaches the handlers.
    std::function<core::Status(CliCommand)> dispatch = dispatch_command;
};

// The whole run for one argument vector (argv[0] names the program); prints help, usage errors
// and "error: {}" itself and returns the exit status.
int run_cli(std::span<const std::string> argv, const CliOptions& options = {});

// The program entry: the interrupt watcher first, then run_cli on the process arguments.
int engine_main(int argc, char** argv);

}  // namespace velmora::cli
