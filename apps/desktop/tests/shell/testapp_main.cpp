// VelmoraApp's shell with scripted stand-in bodies, for the display tests. VELMORA_TESTAPP_DIR
// names a folder for its markers:
//   cancel_processing writes "entered", then blocks until "release" exists;
//   estimate_credits sends a task event from its worker thread;
//   the exit hook writes "exit-hook".
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell.hpp"
#include "velmora/core/env.hpp"
#include "velmora/desktop/lib/small_commands.hpp"

using namespace velmora::desktop;
namespace fs = std::filesystem;

int main(int, char** argv) {
    fs::path dir = velmora::core::env_raw("VELMORA_TESTAPP_DIR").value_or("/nonexistent");
    auto context = shell::build_context_on_big_stack(builtin_asset_table());
    CommandBodies bodies = builtin_command_bodies(context->settings);
    bodies.bind(Command::cancel_processing, [dir](DesktopApp&, const CommandArgs&) -> CommandResult {
        std::ofstream(dir / "entered") << "1";
        for (int i = 0; i < 1200 && !fs::exists(dir / "release"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return velmora::core::OrderedJson(nullptr);
    });
    bodies.bind(Command::estimate_credits, [](DesktopApp& app, const CommandArgs& a) -> CommandResult {
        velmora::core::OrderedJson event;
        event["type"] = "progress";
        event["stage"] = "准备素材";
        event["percent"] = 2;
        event["message"] = *a.video_path;
        app.emit_event("velmora://task", event);
        return velmora::core::OrderedJson(nullptr);
    });
    shell::ShellHooks hooks;
    hooks.on_exit = [dir] { std::ofstream(dir / "exit-hook") << "1"; };
    return shell::run_window(argv[0], *context, std::move(bodies), std::move(hooks));
}
