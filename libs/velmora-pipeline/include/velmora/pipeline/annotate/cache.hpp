#pragma once
// The layer-1 answer cache key and the request size estimate. The key is the SHA-256 of the
// compact JSON of everything that shapes a batch request (prompt, model, provider, endpoint,
// image detail, characters, shots with their lines, previous-context source), so a stored answer
// is reused only for the very same request. Keyframe images are not part of it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/pipeline/annotate/prompt.hpp"

namespace velmora::pipeline {

// `start`, `end` and `text` of a line, copied as they stand (null when missing).
core::Json cache_dialogue_entry(const core::Json& line);
// The shot's keyed values as they stand, so 12 and 12.0 key differently; lines that are not
// objects are left out.
core::Json cache_shot_entry(const core::Json& shot);

// 64 lower-case hex digits.
std::string annotate_cache_key(std::string_view system_prompt, const AnnotateBatch& batch,
                               const AnnotateSettings& settings);

// Characters of the prompt and the text parts / 2, plus 1000 tokens per image with the gemini
// provider (100 otherwise), plus 1000; never below 1000.
std::uint64_t estimate_request_tokens(std::string_view system_prompt, const std::vector<core::Json>& parts,
                                      std::string_view provider);

}  // namespace velmora::pipeline
