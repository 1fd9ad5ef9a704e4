#pragma once
// The desktop's single engine slot, shared by the page commands and the task threads.
// This holds only what the shell and its command table need; the task slot's transitions
// (reserve, attach, cancel) arrive with the engine runner.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::desktop {

struct ActiveTask {
    std::string task_id;
    std::string input_filename;
    std::string stage;
    std::uint8_t percent = 0;
};

class ProcessState {
public:
    std::optional<ActiveTask> current_task() const {
        std::lock_guard lock(mutex_);
        return task_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<ActiveTask> task_;
};

}  // namespace velmora::desktop
