#pragma once
// Reading one timed text segment (text, start, end) out of a JSON object.
#include <optional>

#include "velmora/core/json.hpp"
#include "velmora/pipeline/transcription/transcript_sentence.hpp"

namespace velmora::pipeline {

using TimedText = TranscriptSentence;

// Nothing unless `text` is a string that is not blank; the text comes back trimmed. `start` and
// `end` are taken only from JSON numbers (a numeric string reads as 0.0), missing ones read 0.0.
std::optional<TimedText> timed_text_from_value(const core::Json& value);

}  // namespace velmora::pipeline
