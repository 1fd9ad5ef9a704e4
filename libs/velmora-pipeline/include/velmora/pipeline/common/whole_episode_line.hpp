#pragma once
// The row of `lines.json` that whole-episode identification writes for each subtitle line.
#include "velmora/core/json.hpp"
#include "velmora/llm/gateway.hpp"

namespace velmora::pipeline {

// {"end", "index", "start", "text"}: a generic object, so its keys come out sorted. Start and
// end are the line's seconds; the caller passes finite values.
core::Json whole_episode_line_json(const llm::WholeEpisodeLine& line);

}  // namespace velmora::pipeline
