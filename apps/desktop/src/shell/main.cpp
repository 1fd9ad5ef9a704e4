// VelmoraApp: answers --version and --smoke before any GTK call, else opens the window.
#include <cstdio>
#include <cstring>

#include "shell.hpp"
#include "velmora/desktop/engine/engine_available.hpp"
#include "velmora/desktop/engine/process_state.hpp"
#include "velmora/desktop/jobs/job_driver.hpp"
#include "velmora/desktop/jobs/job_state.hpp"
#include "velmora/desktop/lib/account_bodies.hpp"
#include "velmora/desktop/lib/small_commands.hpp"
#include "velmora/desktop/lib/task_bodies.hpp"

namespace {

using namespace velmora::desktop;

int smoke() {
    auto own = own_program_path();
    auto found = own ? ensure_engine_available(*own) : std::expected<void, std::string>(std::unexpected(own.error()));
    if (!found) {
        std::fprintf(stderr, "Velmora desktop smoke: failed: %s\n", found.error().c_str());
        return 1;
    }
    std::printf("Velmora desktop smoke: ok\n");
    return 0;
}

// The bodies that have landed are plugged in here, one line each; the rest answer
// "{command} is not available yet".
CommandBodies bind_bodies(const DesktopSettings& settings, const TaskContext& tasks,
                          const std::shared_ptr<AppTaskSink>& sink) {
    CommandBodies bodies = builtin_command_bodies(settings);
    bind_account_bodies(bodies, GatewaySettings{});
    bind_task_bodies(bodies, tasks, sink);
    return bodies;
}

int run(const char* argv0) {
    auto context = shell::build_context_on_big_stack(builtin_asset_table());
    // Created once; the page commands and the task threads share them until the process ends.
    auto sink = std::make_shared<AppTaskSink>();
    const TaskContext tasks{sink, std::make_shared<ProcessState>(), std::make_shared<JobState>()};
    shell::ShellHooks hooks;
    hooks.setup = [tasks, sink](DesktopApp& app) {
        sink->attach(&app);
        resume_pending_job(tasks);
    };
    // The record stays, so the next start resumes the job; the engine must not outlive us.
    hooks.on_exit = [tasks] { (void)end_engine_on_exit(*tasks.state); };
    return shell::run_window(argv0, *context, bind_bodies(context->settings, tasks, sink), std::move(hooks));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("%s\n", kVersionText);
            return 0;
        }
    }
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) return smoke();
    return run(argc > 0 ? argv[0] : "VelmoraApp");
}
