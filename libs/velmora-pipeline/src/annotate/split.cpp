/*
 * Cuts shots that are too long or hold too many lines into virtual pieces, and gives annotated
 * lines their ids. Rows within both limits pass through unchanged; the others are divided by line
 * count if they have lines and by equal time if not. Each piece keeps the row's other fields and
 * records the shot it came from, which the prompt code uses to find the keyframe. Output follows
 * the order of the rows.
 */
#include "velmora/pipeline/annotate/split.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velmora/media/shot.hpp"
#include "velmora/pipeline/annotate/records.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {
namespace {

using media::round_ms;

// Piece numbers start at 1, so piece 2 of "s1" becomes s1_v002. The duration is rounded on its
// own, not computed from the rounded start and end.
core::Json make_piece(const core::Json& base, const std::string& id, std::size_t number, double start, double end,
                      double duration, core::Json lines) {
    core::Json piece = base;
    piece["shot_id"] = fmt::format("{}_v{:03}", id, number);
    piece["start"] = round_ms(start);
    piece["end"] = round_ms(end);
    piece["duration"] = round_ms(duration);
    piece["dialogues"] = std::move(lines);
    piece["_virtual_split_from"] = id;
    return piece;
}

// Adding 1 to the floor keeps pieces shorter than the limit while the cap is not reached: 24 s at
// 10 s gives 3 pieces, and 20 s also gives 3.
std::size_t time_piece_count(double duration, double max_duration_s) {
    const double q = duration / max_duration_s;
    // A zero limit makes the quotient infinite or NaN, which must not reach the integer
    // conversion; two pieces is the fallback.
    if (!std::isfinite(q) || q < 0) return 2;
    const double n = std::max(std::floor(q) + 1.0, 2.0);
    // The cap is compared as a double, so a huge quotient is not cast out of range.
    return n >= static_cast<double>(kMaxVirtualPieces) ? kMaxVirtualPieces : static_cast<std::size_t>(n);
}

}  // namespace

std::vector<core::Json> split_long_shots(const std::vector<core::Json>& rows, double max_duration_s,
                                         std::size_t max_dialogues) {
    // Static, because lines is a reference and needs an object that outlives the expression
    // choosing it.
    static const core::Json kNoLines = core::Json::array();
    std::vector<core::Json> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        const double duration = number_field(row, "duration");
        const core::Json* member = find_member(row, "dialogues");
        const core::Json& lines = member && member->is_array() ? *member : kNoLines;
        // Written so that a NaN duration or limit compares false and sends the row on to be split.
        if (max_duration_s >= duration && lines.size() <= max_dialogues) {
            out.push_back(row);
            continue;
        }
        const std::string id = text_field(row, "shot_id");
        // Copy the row once without its lines; each piece then gets its own run.
        core::Json base = row.is_object() ? row : core::Json::object();
        base.erase("dialogues");

        if (!lines.empty()) {
            const std::size_t n = lines.size();
            // A run of 0 would leave the loop below stuck on the first line.
            std::size_t run = max_dialogues == 0 ? 1 : max_dialogues;
            // Both divisions round up. Ten lines in runs of 4 make 3 pieces; with a cap of 2 the
            // run would grow to 5. Lines are regrouped, not dropped.
            if ((n + run - 1) / run > kMaxVirtualPieces) run = (n + kMaxVirtualPieces - 1) / kMaxVirtualPieces;
            std::size_t number = 1;
            for (std::size_t first = 0; first < n; first += run, ++number) {
                const std::size_t last = std::min(first + run, n) - 1;
                // A piece spans from its first line's start to its last line's end; a time missing
                // on either falls back to the row's own.
                const double start = optional_number_field(lines[first], "start").value_or(number_field(row, "start"));
                const double end = optional_number_field(lines[last], "end").value_or(number_field(row, "end"));
                core::Json piece_lines(core::Json::value_t::array);
                for (std::size_t i = first; i <= last; ++i) piece_lines.push_back(lines[i]);
                out.push_back(make_piece(base, id, number, start, end, end - start, std::move(piece_lines)));
            }
            continue;
        }

        const std::size_t count = time_piece_count(duration, max_duration_s);
        const double piece = duration / static_cast<double>(count);
        const double origin = number_field(row, "start");
        for (std::size_t k = 0; k < count; ++k) {
            // Each boundary is computed from k rather than summed up, so neighbours share the same
            // value and no error builds up. From 5 s, 24 s in 3 pieces gives 5–13, 13–21 and
            // 21–29.
            const double start = static_cast<double>(k) * piece + origin;
            const double end = static_cast<double>(k + 1) * piece + origin;
            out.push_back(make_piece(base, id, k + 1, start, end, piece, core::Json::array()));
        }
    }
    return out;
}

// Sets every line's id from its shot id and index and returns how many were changed, so a second
// run returns 0. Shots without an id are skipped.
std::size_t assign_dialogue_ids(std::vector<core::Json>& annotations) {
    std::size_t written = 0;
    for (auto& annotation : annotations) {
        const std::string shot_id = text_field(annotation, "shot_id");
        if (shot_id.empty()) continue;
        const auto dialogue = annotation.find("dialogue");
        if (dialogue == annotation.end() || !dialogue->is_array()) continue;
        for (std::size_t i = 0; i < dialogue->size(); ++i) {
            core::Json& line = (*dialogue)[i];
            // Elements that are not objects get no id but still use up their index.
            if (!line.is_object()) continue;
            const std::string id = annotation_dialogue_id(shot_id, i);
            const auto current = line.find("dialogue_id");
            if (current != line.end() && current->is_string() && current->get_ref<const std::string&>() == id)
                continue;
            line["dialogue_id"] = id;
            ++written;
        }
    }
    return written;
}

}  // namespace velmora::pipeline
