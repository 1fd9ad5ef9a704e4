/*
 * Writes transcript sentences to a path as one JSON array, giving each sentence the keys text,
 * start and end in that order and leaving the file itself to the atomic writer; no sentences give
 * an empty array.
 */
#include "velmora/pipeline/transcription/transcript_sentence.hpp"

namespace velmora::pipeline {

core::OrderedJson sentence_to_json(const TranscriptSentence& sentence) {
    core::OrderedJson j;
    j["text"] = sentence.text;
    j["start"] = sentence.start;
    j["end"] = sentence.end;
    return j;
}

core::OrderedJson sentences_to_json(const std::vector<TranscriptSentence>& sentences) {
    auto arr = core::OrderedJson::array();
    for (const auto& s : sentences) arr.push_back(sentence_to_json(s));
    return arr;
}

core::Status write_sentences(const core::fs::path& path, const std::vector<TranscriptSentence>& sentences) {
    return core::atomic_write_json(path, sentences_to_json(sentences));
}

}  // namespace velmora::pipeline
