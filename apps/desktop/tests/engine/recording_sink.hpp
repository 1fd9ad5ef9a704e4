/*
 * Keeps each emitted event in order and lets a test block until the final one or a given number
 * has arrived. Emitting threads and the waiting test share the list under one mutex, and emit
 * wakes the waiters. The methods that read the list lock that mutex themselves, so a caller
 * already holding it must not call them.
 */
#pragma once
// A task event sink that records every event and waits (bounded) for the task's end.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <variant>
#include <vector>

#include "velmora/desktop/engine/task_event.hpp"

namespace velmora::desktop {

// Collects events; waits (bounded) for the run's final one.
struct RecordingSink : TaskEventSink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<TaskEvent> events;

    void emit(const TaskEvent& e) override {
        std::lock_guard lock(mutex);
        events.push_back(e);
        cv.notify_all();
    }
    static bool is_final(const TaskEvent& e) {
        return std::holds_alternative<TaskCompleted>(e) || std::holds_alternative<TaskFailed>(e) ||
               std::holds_alternative<TaskCancelled>(e);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    bool has_final() {
        std::lock_guard lock(mutex);
        return !events.empty() && is_final(events.back());
    }
    std::vector<TaskEvent> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    // After 90 s this returns whatever has arrived, possibly without a final event.
    std::vector<TaskEvent> wait_final() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(90), [&] { return !events.empty() && is_final(events.back()); });
        return events;
    }
    // False means that 60 s passed with fewer than n events.
    bool wait_count(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= n; });
    }
};

}  // namespace velmora::desktop
