// The desktop's task side without a window, for the restart tests:
// `task-host <own program> <commands file> <events file>` resumes a pending job at start (and
// replies {"reply": "resumed", "task": <whether a task was taken up>}), then
// follows the commands file ("start <request json>", "cancel", "exit", one per line, appended by
// the test) and appends every task event to the events file as one JSON line, and each command's
// reply ({"reply": "started" | "cancelled" | "refused" | "exited"}, a refusal with its "error").
// With TASK_HOST_HOLD_AFTER_ENGINE_START=<file> in its environment, a launch that has started its
// engine writes the engine's pid to <file> and holds, before the engine is noted in the pending
// record, until <file>.go exists (two minutes at most): the test kills it there, or lets it go on.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "velmora/core/json.hpp"
#include "velmora/desktop/jobs/job_driver.hpp"

using namespace velmora;
using namespace velmora::desktop;

namespace {

class FileSink : public TaskEventSink {
public:
    explicit FileSink(std::string path) : path_(std::move(path)) {}
    void emit(const TaskEvent& event) override { write(core::to_json_compact(task_event_json(event))); }
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::ofstream out(path_, std::ios::app);
        out << line << '\n';
    }

private:
    std::mutex mutex_;
    std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    auto sink = std::make_shared<FileSink>(argv[3]);
    JobSettings settings = default_job_settings();
    settings.own_program = argv[1];
    settings.timings.exit_poll = std::chrono::milliseconds(20);
    settings.timings.queue_poll = std::chrono::milliseconds(50);
    settings.timings.heartbeat_wake = std::chrono::milliseconds(50);
    settings.timings.history_lock_wait = std::chrono::milliseconds(200);
    if (const char* hold = std::getenv("TASK_HOST_HOLD_AFTER_ENGINE_START"); hold && *hold) {
        settings.engine_started_probe = [file = std::string(hold)](const StartedEngine& engine) {
            {
                std::ofstream tmp(file + ".tmp");
                tmp << engine.pid;
            }
            std::filesystem::rename(file + ".tmp", file);
            for (int i = 0; i < 6000 && !std::filesystem::exists(file + ".go"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
    }
    const TaskContext ctx{sink, std::make_shared<ProcessState>(), std::make_shared<JobState>(settings)};
    resume_pending_job(ctx);
    // Whether the start took up a task (the test knows then that the resume has decided).
    sink->write(core::to_json_compact(core::Json{{"reply", "resumed"}, {"task", ctx.state->current_task().has_value()}}));

    std::size_t done = 0;
    for (;;) {
        std::ifstream in(argv[2]);
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line)) {
            if (n++ < done) continue;
            ++done;
            if (line.starts_with("start ")) {
                auto request = read_start_request_text(line.substr(6));
                auto started = request ? start_processing(ctx, *request)
                                       : std::expected<void, std::string>(std::unexpected(request.error()));
                const core::Json reply = started ? core::Json{{"reply", "started"}}
                                                 : core::Json{{"reply", "refused"}, {"error", started.error()}};
                sink->write(core::to_json_compact(reply));
            } else if (line == "cancel") {
                auto cancelled = cancel_processing(ctx);
                const core::Json reply = cancelled ? core::Json{{"reply", "cancelled"}}
                                                   : core::Json{{"reply", "refused"}, {"error", cancelled.error()}};
                sink->write(core::to_json_compact(reply));
            } else if (line == "exit") {
                (void)end_engine_on_exit(*ctx.state);
                sink->write(R"({"reply":"exited"})");
                std::fflush(nullptr);
                _exit(0);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
