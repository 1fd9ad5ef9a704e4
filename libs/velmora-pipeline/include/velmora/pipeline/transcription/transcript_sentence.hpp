#pragma once
// One transcribed sentence on the whole-video timeline: the row of the sentence documents.
#include <string>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"

namespace velmora::pipeline {

struct TranscriptSentence {
    std::string text;
    double start = 0;  // seconds from the start of the video, not of its audio chunk
    double end = 0;

    bool operator==(const TranscriptSentence&) const = default;
};

// {"text", "start", "end"} in that order.
core::OrderedJson sentence_to_json(const TranscriptSentence& sentence);
core::OrderedJson sentences_to_json(const std::vector<TranscriptSentence>& sentences);
// Pretty JSON array through the atomic writer; an empty list is "[]".
core::Status write_sentences(const core::fs::path& path, const std::vector<TranscriptSentence>& sentences);

}  // namespace velmora::pipeline
