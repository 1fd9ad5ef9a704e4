#pragma once
// The `request` argument of start_processing as the page sends it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmora/core/json.hpp"

namespace velmora::desktop {

struct StartRequest {
    std::string video_path;
    std::string output_root;
    std::int64_t expected_hold_credits = 0;
    double duration_seconds = 0;
    std::optional<std::string> characters_json;
};

// An object with the four required keys (and `charactersJson`: a string, null or absent), or an
// array of four or five values in that order. The error is the reason an argument error shows.
std::expected<StartRequest, std::string> read_start_request(const core::Json& value);

}  // namespace velmora::desktop
