/*
 * Pins the compact JSON of one whole-episode line: sorted keys, the largest 32-bit index kept
 * unsigned, and no voice_group although it is set.
 */
#include <gtest/gtest.h>

#include "velmora/pipeline/common/whole_episode_line.hpp"

using namespace velmora;
using namespace pipeline;

TEST(WholeEpisodeLineJson, SortedKeysAndNoVoiceGroup) {
    llm::WholeEpisodeLine line;
    line.index = 4294967295u;
    line.text = "你好";
    line.start_s = 1.0;
    line.end_s = 2.25;
    line.voice_group = 3;
    EXPECT_EQ(core::to_json_compact(whole_episode_line_json(line)),
              R"({"end":2.25,"index":4294967295,"start":1.0,"text":"你好"})");
}
