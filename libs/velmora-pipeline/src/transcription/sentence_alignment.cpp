#include "velmora/pipeline/transcription/sentence_alignment.hpp"

#include <cmath>
#include <utility>

#include "velmora/core/number.hpp"

namespace velmora::pipeline {

std::string text_of(const core::Json& sentence) {
    if (!sentence.is_object()) return {};
    const auto it = sentence.find("text");
    if (it == sentence.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return core::to_json_compact(*it);
}

std::optional<double> sentence_number(const core::Json& sentence, const char* key) {
    if (!sentence.is_object()) return std::nullopt;
    const auto it = sentence.find(key);
    if (it == sentence.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return core::parse_f64_strict(it->get_ref<const std::string&>());
    return std::nullopt;
}

namespace {

// Readable and finite, else nothing.
std::optional<double> finite_number(const core::Json& sentence, const char* key) {
    const auto v = sentence_number(sentence, key);
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

AlignedSentence aligned_sentence(const core::Json& sentence, double start, std::optional<double> end) {
    AlignedSentence out{text_of(sentence), start, end.value_or(0.0), std::nullopt};
    if (const auto it = sentence.find("speaker_id"); it != sentence.end()) out.speaker_id = *it;
    return out;
}

}  // namespace

std::vector<AlignedShot> align_sentences_to_shots(const std::vector<media::Shot>& shots,
                                                  const std::vector<core::Json>& sentences) {
    // Times are read once: the cursor walk visits most sentences twice.
    const std::size_t n = sentences.size();
    std::vector<std::optional<double>> starts(n), ends(n);
    for (std::size_t i = 0; i < n; ++i) {
        starts[i] = finite_number(sentences[i], "start");
        ends[i] = finite_number(sentences[i], "end");
    }

    // With shots in start order and none ending before it starts, a sentence that starts before
    // one shot starts before every later one: it is passed over for good. Walking only the
    // sentences still in play keeps the cost linear when a sentence without an end (or with an
    // end far ahead) holds the cursor back. Other shot lists take the plain walk.
    bool shots_in_order = true;
    for (std::size_t k = 0; k < shots.size() && shots_in_order; ++k) {
        const auto& shot = shots[k];
        if (!(shot.end >= shot.start) || (k > 0 && !(shot.start >= shots[k - 1].start))) shots_in_order = false;
    }
    // next[i]: the first sentence at or after i still in play (n when none).
    std::vector<std::size_t> next(n + 1);
    for (std::size_t i = 0; i <= n; ++i) next[i] = i;
    const auto in_play = [&](std::size_t i) {
        std::size_t root = i;
        while (next[root] != root) root = next[root];
        while (next[i] != root) i = std::exchange(next[i], root);
        return root;
    };

    std::vector<AlignedShot> rows;
    rows.reserve(shots.size());
    std::size_t cursor = 0;
    for (const auto& shot : shots) {
        while (cursor < n && ends[cursor] && *ends[cursor] <= shot.start) ++cursor;
        AlignedShot row{shot.id, shot.start, shot.end, shot.duration, {}};
        for (std::size_t j = shots_in_order ? in_play(cursor) : cursor; j < n;
             j = shots_in_order ? in_play(j + 1) : j + 1) {
            if (!starts[j] || *starts[j] >= shot.end) break;
            if (*starts[j] < shot.start) {
                if (shots_in_order) next[j] = j + 1;
                continue;
            }
            row.dialogues.push_back(aligned_sentence(sentences[j], *starts[j], ends[j]));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

core::Json aligned_shot_to_json(const AlignedShot& shot) {
    auto dialogues = core::Json::array();
    for (const auto& d : shot.dialogues) {
        core::Json line{{"text", d.text}, {"start", d.start}, {"end", d.end}};
        if (d.speaker_id) line["speaker_id"] = *d.speaker_id;
        dialogues.push_back(std::move(line));
    }
    return core::Json{{"shot_id", shot.shot_id}, {"start", shot.start}, {"end", shot.end},
                      {"duration", shot.duration}, {"dialogues", std::move(dialogues)}};
}

core::Json aligned_shots_to_json(const std::vector<AlignedShot>& shots) {
    auto arr = core::Json::array();
    for (const auto& s : shots) arr.push_back(aligned_shot_to_json(s));
    return arr;
}

}  // namespace velmora::pipeline
