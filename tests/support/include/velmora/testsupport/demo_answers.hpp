#pragma once
// The stand-in's demo answers: model replies built from what the request carries (its transcript
// lines, its shots, the characters the user named), so a demo run reads like a small real one.
// The stand-in cannot hear voices, so the speakers take turns over the spoken lines in order; the
// lines keep their words and order, and nothing the request does not hold is added (no on-screen
// text, no lines of its own). Tasks without a demo answer get the offline fake provider's.
#include <string>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/llm/client.hpp"

namespace velmora::testsupport {

// The names that take turns: those of the request's known characters, then stand-in names until
// there are two.
std::vector<std::string> demo_speakers(const core::Json& known_characters);

llm::ChatResponse demo_chat_response(const llm::ChatCall& call);

// The reply of POST /api/gateway/whole-episode-speakers for its request body ({"speakers": [...]}).
core::Json demo_whole_episode_speakers(const core::Json& body);

}  // namespace velmora::testsupport
