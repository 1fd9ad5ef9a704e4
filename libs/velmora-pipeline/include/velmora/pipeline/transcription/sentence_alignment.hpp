#pragma once
// Gives every shot the transcript sentences that start inside it. Sentences are read as JSON
// objects, so any sentence document with `text`, `start`, `end` (and `speaker_id`) will do.
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/media/shot.hpp"

namespace velmora::pipeline {

struct AlignedSentence {
    std::string text;
    double start = 0;
    double end = 0;
    std::optional<core::Json> speaker_id;  // present only when the sentence has the member (null kept)
};

struct AlignedShot {
    std::string shot_id;
    double start = 0;
    double end = 0;
    double duration = 0;
    std::vector<AlignedSentence> dialogues;
};

// `text` when a string; "" when missing or null; the compact JSON text of any other value.
std::string text_of(const core::Json& sentence);
// A JSON number, or a string parsed exactly as written (no trimming); nothing when unreadable.
std::optional<double> sentence_number(const core::Json& sentence, const char* key);

// One row per shot, in shot order. A cursor persists from shot to shot: sentences ending at or
// before a shot's start are passed over for good; a sentence belongs to the shot whose
// [start, end) holds its start.
std::vector<AlignedShot> align_sentences_to_shots(const std::vector<media::Shot>& shots,
                                                  const std::vector<core::Json>& sentences);

// Objects with sorted keys (`dialogues`, `duration`, `end`, `shot_id`, `start`).
core::Json aligned_shot_to_json(const AlignedShot& shot);
core::Json aligned_shots_to_json(const std::vector<AlignedShot>& shots);

}  // namespace velmora::pipeline
