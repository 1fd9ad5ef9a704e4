/*
 * Turns a work folder's shot annotations, shot list and probe metadata into one JSON object of
 * pacing statistics, and wraps such an object in a Chinese prompt for a rhythm report. Loading
 * indexes the shots by id first, because scene grouping and the statistics both look up times and
 * durations through that index. Scenes are rebuilt here from runs of consecutive annotations, so
 * annotation order matters. Only the number of scenes goes into the statistics, not the scenes
 * themselves.
 */
#include "velmora/pipeline/analysis/analysis.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "velmora/config/paths.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/pipeline/common/stage_io.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The pointer refers into `shots`, so the map must outlive it and stay unmodified while it is
// used. Null covers both an annotation without a shot id and an id that is not in the list.
const Json* shot_for(const Json& annotation, const ShotMap& shots) {
    const auto id = scalar_member(annotation, "shot_id");
    if (!id) return nullptr;
    const auto it = shots.find(*id);
    return it == shots.end() ? nullptr : &it->second;
}

// A member copied as it is, or the number 0 when the shot or the key is missing.
Json shot_time(const Json* shot, const char* key) {
    if (shot == nullptr || !shot->is_object()) return 0;
    const auto it = shot->find(key);
    return it == shot->end() ? Json(0) : *it;
}

// Check this before indexing a const shot with []: on a const JSON object a missing key is
// undefined behaviour, not a null result.
bool has_member(const Json* shot, const char* key) { return shot != nullptr && shot->is_object() && shot->contains(key); }

// A duration that counts: a number, or a string that reads as one.
std::optional<double> duration_of(const Json* shot) {
    if (!has_member(shot, "duration")) return std::nullopt;
    const Json& value = (*shot)["duration"];
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return core::parse_f64_strict(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Upper bounds are exclusive: 2.0 falls in "2-5s" and 30.0 in "30s+". The labels must match the
// keys preset in compute_analysis_stats, or an extra bucket would appear.
const char* duration_bucket(double d) {
    if (d < 2) return "0-2s";
    if (d < 5) return "2-5s";
    if (d < 10) return "5-10s";
    if (d < 30) return "10-30s";
    return "30s+";  // also not-a-number
}

// Entries without text or a shot id are skipped before they count towards the limit, so the limit
// applies to output entries, not to annotations read. An annotation whose shot is unknown still
// appears, timed at zero.
Json timed_sequence(std::span<const Json> annotations, const ShotMap& shots, const char* field, const char* entry_key) {
    Json out = Json::array();
    for (const auto& annotation : annotations) {
        if (out.size() >= kAnalysisSequenceLimit) break;
        const auto text = scalar_member(annotation, field);
        if (!text || text->empty() || !scalar_member(annotation, "shot_id")) continue;
        const Json* shot = shot_for(annotation, shots);
        const double start = has_member(shot, "start") ? seconds_from_value((*shot)["start"]) : 0.0;
        out.push_back(Json{{entry_key, *text}, {"timecode", config::format_hms(start)}});
    }
    return out;
}

}  // namespace

// Each shot is copied into the map. With duplicate ids the later shot wins, and shots without an
// id are left out.
ShotMap index_shots_by_id(std::span<const Json> shots) {
    ShotMap map;
    for (const auto& shot : shots) {
        if (auto id = scalar_member(shot, "id")) map.insert_or_assign(std::move(*id), shot);
    }
    return map;
}

// A value that is neither number nor string, or that reads as infinite or NaN, becomes 0, which
// later makes the scene rate 0 rather than a division by zero.
double metadata_duration(const Json& probe) {
    const Json& duration = json_member(json_member(probe, "format"), "duration");
    if (!duration.is_number() && !duration.is_string()) return 0.0;
    const double seconds = seconds_from_value(duration);
    return std::isfinite(seconds) ? seconds : 0.0;
}

// Opens a new scene whenever the scene id, the location or the batch differs from the preceding
// annotation. A scene that returns after another one is therefore counted again: ids A, A, B, A in
// one location and batch give S01 to S03 plus S04 only if a further change follows.
std::vector<Json> group_by_scene(std::span<const Json> annotations, const ShotMap& shots) {
    std::vector<Json> scenes;
    std::string open_scene_id, open_location;
    std::optional<std::int64_t> last_batch;
    for (const auto& annotation : annotations) {
        std::string scene_id = scalar_member(annotation, "scene_id").value_or("");
        std::string location = scalar_member(annotation, "scene_location").value_or("");
        const Json* shot = shot_for(annotation, shots);
        bool batch_changed = false;
        if (const auto batch = integer_i64(json_member(annotation, "_batch_index"))) {
            // An annotation without a batch index neither opens a scene nor clears the remembered
            // batch, so the next indexed one is compared with the last index seen.
            batch_changed = last_batch && *last_batch != *batch;
            last_batch = batch;
        }
        // The empty check is needed because a first annotation with blank id and location would
        // equal the initial open values, and scenes.back() would then have no element.
        if (scenes.empty() || scene_id != open_scene_id || location != open_location || batch_changed) {
            scenes.push_back(Json{{"scene_id", fmt::format("S{:02}", scenes.size() + 1)},
                                  {"scene_location", location},
                                  {"start", shot_time(shot, "start")},
                                  {"end", shot_time(shot, "end")},
                                  {"shots", Json::array()}});
            open_scene_id = std::move(scene_id);
            open_location = std::move(location);
        }
        Json& scene = scenes.back();
        scene["shots"].push_back(annotation);
        // The end follows the latest shot that has one, in annotation order, not the largest end.
        // A shot lacking it leaves the earlier value standing.
        if (has_member(shot, "end")) scene["end"] = (*shot)["end"];
    }
    return scenes;
}

// Counts go by annotation, not by shot: two annotations of one shot add its duration twice, and
// shots nobody annotated are ignored. Shot types are counted even when the shot id is missing,
// under "?" when there is no type.
Json compute_analysis_stats(std::span<const Json> annotations, const ShotMap& shots, double video_duration_s,
                            std::size_t scene_count) {
    std::vector<double> durations;
    Json types = Json::object();
    for (const auto& annotation : annotations) {
        if (scalar_member(annotation, "shot_id")) {
            if (const auto d = duration_of(shot_for(annotation, shots))) durations.push_back(*d);
        }
        const std::string type = scalar_member(annotation, "shot_type").value_or("?");
        types[type] = types.value(type, 0) + 1;
    }

    Json buckets = Json{{"0-2s", 0}, {"2-5s", 0}, {"5-10s", 0}, {"10-30s", 0}, {"30s+", 0}};
    double sum = 0;
    for (double d : durations) {
        sum += d;
        auto& count = buckets[duration_bucket(d)];
        count = count.get<std::uint64_t>() + 1;
    }
    // Only usable durations enter the divisor. Durations 1.5, 4 and 30 give 35.5 / 3 = 11.83 and
    // one count each in "0-2s", "2-5s" and "30s+".
    const double average = durations.empty() ? 0.0 : core::round_half_away(sum / static_cast<double>(durations.size()), 2);
    const double minutes = video_duration_s > 0 ? video_duration_s / 60.0 : 0.0;
    // Uses the unrounded minutes: 12 scenes in 90 s are 12 / 1.5 = 8 per minute.
    const double rate = minutes > 0 ? core::round_half_away(static_cast<double>(scene_count) / minutes, 2) : 0.0;

    return Json{
        {"avg_shot_duration_s", average},
        {"duration_min", core::round_half_away(minutes, 1)},
        {"emotion_curve", timed_sequence(annotations, shots, "emotion", "emotion")},
        {"narrative_function_sequence", timed_sequence(annotations, shots, "narrative_function", "function")},
        {"scene_change_rate_per_min", rate},
        {"scene_count", scene_count},
        {"shot_count", annotations.size()},
        {"shot_duration_distribution", std::move(buckets)},
        {"shot_type_distribution", std::move(types)},
    };
}

// All three files must load. The first failure, in the order annotations, shots, metadata, is
// returned and nothing is computed.
core::Result<Json> load_analysis_stats(const fs::path& work_dir) {
    auto annotations = read_json_list(work_dir / "shot_annotations.json");
    if (!annotations) return core::fail(annotations.error());
    auto shot_list = read_json_list(work_dir / "structured_data" / "shots.json");
    if (!shot_list) return core::fail(shot_list.error());
    auto metadata = core::read_json_checked(work_dir / "structured_data" / "metadata.json");
    if (!metadata) return core::fail(metadata.error());

    const ShotMap shots = index_shots_by_id(*shot_list);
    const auto scenes = group_by_scene(*annotations, shots);
    return compute_analysis_stats(*annotations, shots, metadata_duration(*metadata), scenes.size());
}

std::string build_analysis_user_message(const Json& stats) {
    std::string body;
    try {
        body = core::to_json_pretty(stats);
    } catch (const std::exception&) {
        // If serialising throws, the message is still built, around an empty object.
        body = "{}";
    }
    return fmt::format("以下是该作品的结构化统计数据，请按 prompt 要求输出叙事节奏分析报告：\n\n```json\n{}\n```", body);
}

}  // namespace velmora::pipeline
