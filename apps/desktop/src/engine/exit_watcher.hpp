#pragma once
// The exit watcher's inputs, handed over by spawn_engine.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velmora/desktop/engine/run_end.hpp"
#include "velmora/desktop/engine/runner.hpp"

namespace velmora::desktop {

struct WatchedRun {
    std::shared_ptr<TaskEventSink> sink;
    std::shared_ptr<ProcessState> state;
    std::filesystem::path video;
    std::filesystem::path output_root;
    double started_at = 0.0;
    std::shared_ptr<EngineLog> log;
    ReaderThread out_reader;
    ReaderThread err_reader;
    FinalizeCallback finalize;
    std::optional<std::string> hold_id;
    std::optional<std::string> job_id;
    EngineTimings timings;
    GatewaySettings gateway;
    std::filesystem::path history;
};

// Thread body: waits for the engine's end, frees the slot, finalizes, reports. Never throws.
void engine_exit_watcher(WatchedRun run) noexcept;

}  // namespace velmora::desktop
