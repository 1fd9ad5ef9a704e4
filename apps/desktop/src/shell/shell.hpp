#pragma once
// The GTK half of VelmoraApp: the window, the app:// scheme, the page transport and the framework
// commands the page uses. Everything below runs its GTK and WebKit calls on the window thread.
#include <functional>
#include <string>

#include "velmora/desktop/lib/assets.hpp"
#include "velmora/desktop/lib/commands.hpp"
#include "velmora/desktop/lib/settings.hpp"

namespace velmora::desktop::shell {

// What the window needs, built once before it opens (on the context thread).
struct BuiltinContext {
    DesktopSettings settings;
    const AssetTable* assets = nullptr;
    std::string start_uri;     // app://app/, or the development server
    std::string page_origin;   // the only origin the window loads and the transport serves
    bool automation = false;   // WebDriver may attach (development builds, VELMORA_DESKTOP_AUTOMATION=1)
};

std::expected<BuiltinContext, std::string> generate_context(const AssetTable& assets);

struct ShellHooks {
    // Called once after the window "main" exists; the application handle is valid until exit.
    std::function<void(DesktopApp&)> setup;
    // Called once when the window has closed, just before the process ends.
    std::function<void()> on_exit;
};

// argv0 only: GTK and GApplication must not see the program's other arguments.
// Returns the exit code: 0 when the window closed, 101 when the application could not run.
int run_window(const char* argv0, const BuiltinContext& context, CommandBodies bodies, ShellHooks hooks);

// Runs `build` on a thread with an 8 MiB stack and waits for it; the two 101 failures.
std::expected<BuiltinContext, std::string> build_context_on_big_stack(const AssetTable& assets);

}  // namespace velmora::desktop::shell
