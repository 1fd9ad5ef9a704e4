/*
 * Connects the task commands to the task functions and sends task events to the page. Each bound
 * body turns a result into JSON or a rejection. AppTaskSink holds the application that events go
 * to, and the start and cancel bodies attach it before doing anything else, so events from their
 * work have a receiver.
 */
#include "velmora/desktop/lib/task_bodies.hpp"

#include <utility>

#include "velmora/desktop/tasks/script_view.hpp"
#include "velmora/desktop/tasks/task_list.hpp"

namespace velmora::desktop {

void AppTaskSink::emit(const TaskEvent& event) {
    // The pointer is loaded once, so the test and the call use the same value; an event emitted
    // before attach is dropped.
    if (DesktopApp* app = app_.load()) app->emit_event(kTaskEventChannel, task_event_json(event));
}

void bind_task_bodies(CommandBodies& bodies, const TaskContext& ctx, std::shared_ptr<AppTaskSink> sink) {
    bodies.bind(Command::start_processing, [ctx, sink](DesktopApp& app, const CommandArgs& a) -> CommandResult {
        sink->attach(&app);
        if (!a.request) return std::unexpected(std::string("invalid args `request` for command `start_processing`"));
        if (auto r = start_processing(ctx, *a.request); !r) return std::unexpected(std::move(r.error()));
        return core::OrderedJson(nullptr);
    });
    bodies.bind(Command::cancel_processing, [ctx, sink](DesktopApp& app, const CommandArgs&) -> CommandResult {
        sink->attach(&app);
        if (auto r = cancel_processing(ctx); !r) return std::unexpected(std::move(r.error()));
        return core::OrderedJson(nullptr);
    });
    const auto state = ctx.state;
    bodies.bind(Command::list_user_tasks, [state](DesktopApp&, const CommandArgs&) -> CommandResult {
        return to_json(list_user_tasks(state->current_task()));
    });
    bodies.bind(Command::get_user_task, [state](DesktopApp&, const CommandArgs& a) -> CommandResult {
        // A missing task id becomes an empty string, here and in the script view below, rather
        // than a rejection.
        return to_json(get_user_task(a.task_id.value_or(""), state->current_task()));
    });
    bodies.bind(Command::get_task_script_view, [state](DesktopApp&, const CommandArgs& a) -> CommandResult {
        return to_json(get_task_script_view(a.task_id.value_or(""), state->current_task()));
    });
}

}  // namespace velmora::desktop
