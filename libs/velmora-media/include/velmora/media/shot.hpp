#pragma once
// One shot of the video: the join key of every later document.
#include <string>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"

namespace velmora::media {

struct Shot {
    std::string id;  // "shot_0001", counted from 1 in time order
    double start = 0;
    double end = 0;
    double duration = 0;

    bool operator==(const Shot&) const = default;
};

// "shot_" + number padded to four digits (five or more written in full).
std::string shot_id(std::size_t number);
// x*1000 to the nearest integer (halves away from zero) / 1000.
double round_ms(double seconds);

core::OrderedJson shot_to_json(const Shot& shot);
core::OrderedJson shots_to_json(const std::vector<Shot>& shots);
// Object (keys in any order, others ignored, each of the four exactly once) or a 4-element array.
std::expected<Shot, std::string> shot_from_json(const core::Json& value);
std::expected<std::vector<Shot>, std::string> shots_from_json(const core::Json& value);

core::Status write_shots(const core::fs::path& path, const std::vector<Shot>& shots);
// Duplicate keys are refused, so a repeated field is named in the error.
core::Result<std::vector<Shot>> read_shots(const core::fs::path& path);

}  // namespace velmora::media
