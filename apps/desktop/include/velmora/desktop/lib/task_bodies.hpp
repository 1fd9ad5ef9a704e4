#pragma once
// The page's task commands (start, cancel, the task list, one task, its script view) and the sink
// that hands task events to the page.
#include <atomic>
#include <memory>

#include "velmora/desktop/engine/task_event.hpp"
#include "velmora/desktop/jobs/job_driver.hpp"
#include "velmora/desktop/lib/commands.hpp"

namespace velmora::desktop {

// Events go to the page through the application once it is known; before that they are dropped.
class AppTaskSink : public TaskEventSink {
public:
    void attach(DesktopApp* app) { app_.store(app); }
    void emit(const TaskEvent& event) override;

private:
    std::atomic<DesktopApp*> app_{nullptr};
};

void bind_task_bodies(CommandBodies& bodies, const TaskContext& ctx, std::shared_ptr<AppTaskSink> sink);

}  // namespace velmora::desktop
