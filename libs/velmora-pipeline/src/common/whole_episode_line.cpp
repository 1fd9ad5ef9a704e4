/*
 * Converts one timed line of text into a JSON object, writing start_s and end_s as start and end.
 */
#include "velmora/pipeline/common/whole_episode_line.hpp"

namespace velmora::pipeline {

core::Json whole_episode_line_json(const llm::WholeEpisodeLine& line) {
    return core::Json{{"index", line.index}, {"start", line.start_s}, {"end", line.end_s}, {"text", line.text}};
}

}  // namespace velmora::pipeline
