/*
 * Runs page commands and turns their outcome into replies. Dispatcher::invoke finds the row,
 * converts the arguments and has run_body call the command, either at once on the caller's thread
 * or through WorkerPool. Rejections and exceptions alike become a CommandReply with ok false. The
 * done callback runs on a pool thread for worker commands; for inline commands, and for calls
 * refused before they run, it runs on the caller's thread.
 */
#include "velmora/desktop/lib/dispatch.hpp"

#include <exception>

#include <fmt/format.h>

namespace velmora::desktop {

std::string reply_envelope(const core::Json& id, const CommandReply& reply) {
    core::OrderedJson out;
    out["id"] = id;
    out["ok"] = reply.ok;
    if (reply.ok) out["value"] = reply.value;
    else out["error"] = reply.error;
    return core::to_json_compact(out);
}

bool framework_command_allowed(std::string_view name) {
    static constexpr std::string_view kAllowed[] = {
        "plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
        "plugin:notification|is_permission_granted", "plugin:notification|notify"};
    for (std::string_view a : kAllowed)
        if (a == name) return true;
    return false;
}

WorkerPool::WorkerPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so a worker between its test and its wait cannot miss the wake-up.
        // The joins below then wait for running and queued work to finish.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void WorkerPool::loop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The queue is empty here only when stopping_ is set, so work queued before shutdown
            // is still run.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called without the lock, so other threads can post and take work meanwhile. An exception
        // leaving here would end the process, so posted work has to catch its own.
        work();
    }
}

Dispatcher::Dispatcher(DesktopApp& app, CommandBodies bodies, std::size_t workers)
    : app_(app), bodies_(std::move(bodies)), pool_(workers) {}

CommandReply Dispatcher::run_body(const CommandRow& row, const CommandArgs& args) {
    try {
        CommandResult r = bodies_.body(row.id)(app_, args);
        if (!r) return CommandReply{false, {}, r.error()};
        // The page only ever sees JSON text; a value the writer refuses rejects the call.
        try {
            (void)core::to_json_compact(*r);
        } catch (const std::exception& e) {
            return CommandReply{false, {}, e.what()};
        }
        return CommandReply{true, std::move(*r), {}};
    } catch (const std::exception& e) {
        return CommandReply{false, {}, fmt::format("command {} failed: {}", row.name, e.what())};
    } catch (...) {
        return CommandReply{false, {}, fmt::format("command {} failed", row.name)};
    }
}

void Dispatcher::invoke(std::string_view name, const core::Json& args, Done done) {
    const CommandRow* row = find_command(name);
    if (!row) {
        done(CommandReply{false, {}, fmt::format("Command {} not found", name)});
        return;
    }
    auto converted = convert_args(*row, args);
    if (!converted) {
        done(CommandReply{false, {}, converted.error()});
        return;
    }
    if (row->run_on == RunOn::inline_call) {
        done(run_body(*row, *converted));
        return;
    }
    // Arguments and callback move into the closure because invoke returns without waiting for it;
    // row points into the static table. The captured this is a plain pointer, so the Dispatcher
    // must outlive the queued work.
    pool_.post([this, row, a = std::move(*converted), done = std::move(done)]() mutable {
        CommandReply r = run_body(*row, a);
        try {
            done(std::move(r));
        } catch (...) {
        }
    });
}

}  // namespace velmora::desktop
