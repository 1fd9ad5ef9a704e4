#pragma once
// The page's start request, the checks that run before anything is reserved, and the task's
// character table (the roster) saved for the engine's --characters.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/desktop/engine/process_state.hpp"

namespace velmora::desktop {

struct StartRequest {
    std::string video_path;
    std::string output_root;
    std::int64_t expected_hold_credits = 0;
    double duration_seconds = 0.0;
    std::optional<std::string> characters_json;
};

// An object with the four required keys (and `charactersJson`: a string, null or absent), or an
// array of four or five values in that order. The error is the reason an argument error shows.
std::expected<StartRequest, std::string> read_start_request(const core::Json& value);
// The same from the request's text, where a repeated key is refused too; the error is the whole
// argument error of start_processing.
std::expected<StartRequest, std::string> read_start_request_text(std::string_view json_text);

// Duration, hold credits, then the roster; the normalised roster document when one was given.
std::expected<std::optional<core::Json>, std::string> check_start_request(const StartRequest& request);

std::expected<core::Json, std::string> validate_roster_json(std::string_view text);
// <data dir>/roster/<task id>.characters.json, pretty and atomic; the file's path.
std::expected<std::filesystem::path, std::string> save_task_roster(const std::filesystem::path& data_dir,
                                                                   std::string_view task_id, const core::Json& roster);

struct ReservedStart {
    ActiveTask task;
    std::optional<std::filesystem::path> roster_path;
};

// What the task keeps while it holds the slot (the pending record's hold), taken once the task is
// made and before the slot is reserved; its error refuses the start with nothing reserved.
using TaskKeep = std::function<std::expected<std::shared_ptr<void>, std::string>()>;

// The start up to the reservation: checks, the new task, what it keeps, the slot, then the roster
// file (the reservation is released when it can't be saved).
std::expected<ReservedStart, std::string> reserve_start(ProcessState& state, const StartRequest& request,
                                                        const std::filesystem::path& data_dir,
                                                        const TaskKeep& keep = {});

}  // namespace velmora::desktop
