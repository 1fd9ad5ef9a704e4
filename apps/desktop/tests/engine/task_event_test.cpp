/*
 * Pins the exact JSON text of task events, then the way one reaches its sink. Emitting strips
 * secrets from a failure's diagnostic before the sink sees it, and the caller must not notice a
 * sink that throws or is null.
 */
#include "velmora/desktop/engine/task_event.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "velmora/core/json.hpp"

namespace velmora::desktop {
namespace {

TEST(TaskEventJson, EachVariantByteExact) {
    // TaskFailed comes twice because an absent optional leaves its key out, while one holding an
    // empty string is still written: errorCode "" stays in the second text.
    struct Case {
        TaskEvent event;
        const char* json;
    } cases[] = {
        {TaskQueued{"job-1", 0, 0}, R"({"type":"queued","jobId":"job-1","queuePosition":0,"estimatedWaitSeconds":0})"},
        {TaskQueueConfirming{"job-1"}, R"({"type":"queueConfirming","jobId":"job-1"})"},
        {TaskProgress{"理解画面", 44, "正在理解镜头与人物"},
         R"({"type":"progress","stage":"理解画面","percent":44,"message":"正在理解镜头与人物"})"},
        {TaskCompleted{"/o/ep1_output", {"ep1+分镜表.csv", "ep1+拉片.md"}},
         R"({"type":"completed","outputDir":"/o/ep1_output","files":["ep1+分镜表.csv","ep1+拉片.md"]})"},
        {TaskFailed{"m", "d", {}, {}, {}}, R"({"type":"failed","message":"m","diagnostic":"d"})"},
        {TaskFailed{"m", "", std::string(""), std::string("process"), std::string("c")},
         R"({"type":"failed","message":"m","diagnostic":"","errorCode":"","failureStage":"process","creditMessage":"c"})"},
        {TaskCancelled{}, R"({"type":"cancelled"})"},
    };
    // Text is compared, not parsed values, so the order of the keys counts too.
    for (const auto& c : cases) EXPECT_EQ(core::to_json_compact(task_event_json(c.event)), c.json);
}

// Throws before it stores, so a failed emit leaves events as they were.
struct Recorder : TaskEventSink {
    std::vector<TaskEvent> events;
    bool fail = false;
    void emit(const TaskEvent& e) override {
        if (fail) throw std::runtime_error("window gone");
        events.push_back(e);
    }
};

TEST(EmitTaskEvent, RedactsDiagnosticsAndDropsFailures) {
    Recorder sink;
    // Two shapes of secret, a NAME=value line and a bare key inside a sentence, so a filter for
    // one shape does not pass.
    emit_task_event(&sink, TaskFailed{"m", "VELMORA_USER_TOKEN=tok-secret-123\nkey sk-proj-abcdefghijklmnopqrstuvwxyz0123", {}, {}, {}});
    ASSERT_EQ(sink.events.size(), 1u);
    const auto& diag = std::get<TaskFailed>(sink.events[0]).diagnostic;
    EXPECT_EQ(diag.find("tok-secret-123"), std::string::npos) << diag;
    EXPECT_EQ(diag.find("sk-proj-abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << diag;
    sink.fail = true;
    emit_task_event(&sink, TaskCancelled{});  // no throw
    emit_task_event(nullptr, TaskCancelled{});
}

}  // namespace
}  // namespace velmora::desktop
