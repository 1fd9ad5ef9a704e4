/*
 * Defines the shot id format and the millisecond rounding, and converts shots to JSON and back.
 * Writing builds one array and hands it to an atomic file write. Reading parses the file, checks
 * it again for repeated keys, and only then converts the elements. The converters report plain
 * text without a path; read_shots adds the path, so errors that reach its caller name the file.
 */
#include "velmora/media/shot.hpp"

#include <cmath>

#include <fmt/format.h>

namespace velmora::media {

// Four digits is a minimum width: 7 becomes shot_0007 and 12345 becomes shot_12345, so ids sort as
// text in number order only up to 9999.
std::string shot_id(std::size_t number) { return fmt::format("shot_{:04}", number); }

// std::round takes halves away from zero: 0.0625 becomes 62.5, then 63, then 0.063.
double round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

core::OrderedJson shot_to_json(const Shot& shot) {
    core::OrderedJson j;
    j["id"] = shot.id;
    j["start"] = shot.start;
    j["end"] = shot.end;
    j["duration"] = shot.duration;
    return j;
}

core::OrderedJson shots_to_json(const std::vector<Shot>& shots) {
    auto arr = core::OrderedJson::array();
    for (const auto& s : shots) arr.push_back(shot_to_json(s));
    return arr;
}

namespace {
// Integers are accepted and converted. Null is refused, so a time that was not finite when written
// does not read back as a number.
std::expected<double, std::string> number_field(const core::Json& v, const char* name) {
    if (!v.is_number()) return std::unexpected(fmt::format("invalid type: {}, expected f64 for `{}`", core::json_type_name(v), name));
    return v.get<double>();
}
}  // namespace

// Accepts an object with named fields, or an array holding id, start, end and duration in that
// order. Extra keys in an object are ignored, but extra array elements are an error.
std::expected<Shot, std::string> shot_from_json(const core::Json& v) {
    Shot shot;
    if (v.is_array()) {
        // Both length checks must precede the indexing below, which does no bounds check of its
        // own on a const array.
        if (v.size() < 4) return std::unexpected(fmt::format("invalid length {}, expected struct Shot with 4 elements", v.size()));
        if (v.size() > 4) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        if (!v[0].is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string for `id`", core::json_type_name(v[0])));
        shot.id = v[0].get<std::string>();
        const char* names[] = {"start", "end", "duration"};
        double* slots[] = {&shot.start, &shot.end, &shot.duration};
        for (int i = 0; i < 3; ++i) {
            auto n = number_field(v[i + 1], names[i]);
            if (!n) return std::unexpected(n.error());
            *slots[i] = *n;
        }
        return shot;
    }
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct Shot", core::json_type_name(v)));
    // Indexing a const object requires the key to exist, so presence is settled for all four
    // fields first. When several are missing, the first in this order is reported.
    for (const char* name : {"id", "start", "end", "duration"})
        if (!v.contains(name)) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!v["id"].is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string for `id`", core::json_type_name(v["id"])));
    shot.id = v["id"].get<std::string>();
    for (auto [name, slot] : {std::pair{"start", &shot.start}, {"end", &shot.end}, {"duration", &shot.duration}}) {
        auto n = number_field(v[name], name);
        if (!n) return std::unexpected(n.error());
        *slot = *n;
    }
    return shot;
}

std::expected<std::vector<Shot>, std::string> shots_from_json(const core::Json& v) {
    if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", core::json_type_name(v)));
    std::vector<Shot> out;
    // The first bad element ends the read and no partial list is returned. An empty array is valid
    // and gives an empty list.
    for (const auto& el : v) {
        auto s = shot_from_json(el);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

core::Status write_shots(const core::fs::path& path, const std::vector<Shot>& shots) {
    return core::atomic_write_json(path, shots_to_json(shots));
}

core::Result<std::vector<Shot>> read_shots(const core::fs::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return std::unexpected(doc.error());
    // A repeated field must be named; the duplicate-rejecting pass reports "duplicate field `x`".
    auto text = core::read_text_file(path);
    if (text) {
        // The document parsed above no longer shows that a key was repeated, so the shape check
        // alone could not notice it.
        auto strict = core::parse_json(*text, {.reject_duplicate_keys = true});
        if (!strict) return std::unexpected(core::VelmoraError::json_error(path, strict.error().message));
    }
    auto shots = shots_from_json(*doc);
    if (!shots) return std::unexpected(core::json_shape_error(path, shots.error()));
    return std::move(*shots);
}

}  // namespace velmora::media
