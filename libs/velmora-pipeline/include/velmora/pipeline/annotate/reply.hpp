#pragma once
// Reading the layer-1 model reply: a JSON array of shot annotations, possibly fenced, wrapped in
// prose or carrying trailing commas.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

// The elements of the first JSON value of the text when it is an array, retried once without
// trailing commas. When the text is not JSON the slot gets "annotate response JSON invalid: ..."
// with the first reading's error; a success leaves the slot alone.
std::optional<std::vector<core::Json>> parse_annotate_array(std::string_view text, std::string& message_slot);

// The fenced body when it starts with "[", else the first balanced "[...]" span from the left
// that reads as an array. Elements are passed on unchecked. Fails with "failed to find JSON
// array in annotate response" or the message of the last candidate tried.
core::Result<std::vector<core::Json>> parse_annotate_response(std::string_view reply);

}  // namespace velmora::pipeline
