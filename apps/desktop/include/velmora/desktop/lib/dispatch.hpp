#pragma once
// invoke_handler: one page call in, one reply out. Worker rows run on a small pool; the reply
// callback may therefore run on any thread (the shell marshals it to the window thread).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/desktop/lib/commands.hpp"

namespace velmora::desktop {

struct CommandReply {
    bool ok = true;
    core::OrderedJson value;  // when ok
    std::string error;        // when not ok: the rejection text, unchanged
};

// The envelope the page receives: {"id","ok":true,"value"} or {"id","ok":false,"error"}.
std::string reply_envelope(const core::Json& id, const CommandReply& reply);

// Framework commands the page may call; any other "plugin:" name is refused before a handler.
bool framework_command_allowed(std::string_view name);

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();  // finishes the queued work, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    void post(std::function<void()> work);

private:
    void loop();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class Dispatcher {
public:
    using Done = std::function<void(CommandReply)>;
    Dispatcher(DesktopApp& app, CommandBodies bodies, std::size_t workers = 4);

    // "Command {} not found" for a name outside the table; argument errors before any body runs.
    void invoke(std::string_view name, const core::Json& args, Done done);

private:
    CommandReply run_body(const CommandRow& row, const CommandArgs& args);
    DesktopApp& app_;
    CommandBodies bodies_;
    WorkerPool pool_;
};

}  // namespace velmora::desktop
