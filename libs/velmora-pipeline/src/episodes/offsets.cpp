/*
 * Reads, checks and creates the offsets file that says where each episode after the first begins.
 * parse_episode_offsets accepts either explicit boundaries or a list of episode lengths, turns
 * both into the same boundary list and passes it through validate_episode_boundaries, which sorts
 * it and enforces its rules. write_equal_duration_boundaries produces such a file by cutting the
 * source duration into equal shares. Times are in seconds throughout, and computed ones are
 * rounded to milliseconds.
 */
#include "velmora/pipeline/episodes/offsets.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>

#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_fields.hpp"
#include "velmora/pipeline/common/stage_io.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
namespace fs = std::filesystem;

double round_ms(double seconds) { return core::round_half_away(seconds, 3); }

// A non-negative JSON integer, taken modulo 2^32.
std::optional<std::uint32_t> episode_number(const Json* value) {
    // A value such as 3.0 is stored as a float, so it gives nullopt just as -3 or "3" does.
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

// The IEEE total order: -NaN < -inf < … < -0 < +0 < … < +inf < +NaN.
std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    // The signed shift yields 0 for a clear sign bit and all ones for a set one; the unsigned
    // shift then clears the top bit of that mask. The XOR leaves positive values alone and flips
    // all but the sign bit of negative ones, so a larger magnitude sorts lower. Thus +0 becomes 0
    // and -0 becomes -1.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

core::Result<std::vector<EpisodeBoundary>> boundaries_form(const Json& items, const std::string& source) {
    std::vector<EpisodeBoundary> out;
    for (const auto& item : items) {
        auto timecode = parse_time_value(find_member(item, "timecode"));
        if (!timecode) return std::unexpected(timecode.error());
        // A missing or unusable episode number becomes 0, which validate_episode_boundaries
        // refuses as below 2.
        out.push_back({source, *timecode, episode_number(find_member(item, "episode")).value_or(0)});
    }
    return out;
}

core::Result<double> episode_length(const Json& item) {
    // A duration takes precedence, so start and end are not even read when it is present.
    if (const Json* duration = find_member(item, "duration")) return parse_time_value(duration);
    const Json* start = find_member(item, "start");
    const Json* end = find_member(item, "end");
    if (start == nullptr || end == nullptr) return core::fail_message("each episode must contain duration or start/end");
    auto end_s = parse_time_value(end);
    if (!end_s) return end_s;
    auto start_s = parse_time_value(start);
    if (!start_s) return start_s;
    return *end_s - *start_s;
}

// Lengths of every episode but the last, summed into the start of the next one.
core::Result<std::vector<EpisodeBoundary>> episodes_form(const Json& items, const std::string& source) {
    if (items.size() < 2) return core::fail_message("episode_offsets.json must contain at least 2 episodes");
    std::vector<EpisodeBoundary> out;
    double sum = 0.0;
    // Stops before the last item, whose length is neither needed nor checked. Lengths of 600 and
    // 620.5 followed by a third episode give boundaries at 600 for episode 2 and 1220.5 for
    // episode 3.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        auto length = episode_length(items[i]);
        if (!length) return std::unexpected(length.error());
        // Written as a negated comparison so that NaN is refused too.
        if (!(*length > 0.0)) return core::fail_message("episode duration must be positive");
        sum += *length;
        // Without its own number the next episode is numbered by position: at i = 0 the boundary
        // opens episode 2.
        const auto episode = episode_number(find_member(items[i + 1], "episode"))
                                 .value_or(static_cast<std::uint32_t>(i + 2));
        // Only the stored value is rounded. The running sum keeps full precision, so rounding
        // errors do not add up over many episodes.
        out.push_back({source, round_ms(sum), episode});
    }
    return out;
}

}  // namespace

// Accepts a JSON number of seconds, a string of seconds such as "90.5", or a string with exactly
// three parts: "1:02:03.5" gives 3600 + 120 + 3.5 = 3723.5. A two-part "12:30" is refused because
// it could be read in two ways. The parts have no upper limit, so "0:90:0" is 5400.
core::Result<double> parse_time_value(const Json* value) {
    if (value != nullptr && value->is_number()) return value->get<double>();
    if (value == nullptr || !value->is_string()) return core::fail_message("invalid time value");
    const std::string_view text = core::trim_unicode(value->get_ref<const std::string&>());
    if (text.empty()) return core::fail_message("empty timecode");
    const auto invalid = [&] { return core::fail_message("invalid timecode: " + std::string(text)); };
    if (text.find(':') == std::string_view::npos) {
        const auto seconds = core::parse_f64_strict(text);
        if (!seconds) return invalid();
        return *seconds;
    }
    std::vector<double> parts;
    std::size_t from = 0;
    while (true) {
        const auto colon = text.find(':', from);
        // For the last part colon is npos; the resulting huge length is cut by substr to what
        // remains of the text.
        const auto part = core::parse_f64_strict(text.substr(from, colon - from));
        if (!part) return invalid();
        parts.push_back(*part);
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    if (parts.size() != 3) return invalid();
    return parts[0] * 3600.0 + parts[1] * 60.0 + parts[2];
}

core::Result<std::vector<EpisodeBoundary>> validate_episode_boundaries(std::vector<EpisodeBoundary> boundaries) {
    if (boundaries.empty()) return core::fail_message("no episode boundaries found");
    // A plain less-than on doubles gives no valid ordering once a NaN is present, which the sort
    // requires. The total order does, and the loop below then refuses the NaN.
    std::stable_sort(boundaries.begin(), boundaries.end(), [](const EpisodeBoundary& a, const EpisodeBoundary& b) {
        return total_order_key(a.timecode) < total_order_key(b.timecode);
    });
    // Starts below zero so that a first boundary at exactly 0 passes the strict comparison.
    double previous = -1.0;
    for (const auto& boundary : boundaries) {
        if (boundary.episode < 2) return core::fail_message("boundary episode must start from 2");
        if (!(boundary.timecode > previous)) return core::fail_message("boundary timecodes must be strictly increasing");
        previous = boundary.timecode;
    }
    return boundaries;
}

core::Result<std::vector<EpisodeBoundary>> parse_episode_offsets(const fs::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return core::fail_message("episode_offsets.json must be a JSON object");
    const Json* source_value = find_member(*doc, "source");
    const std::string source =
        source_value != nullptr && source_value->is_string() ? source_value->get<std::string>() : "episode_offsets";

    core::Result<std::vector<EpisodeBoundary>> boundaries;
    // An array under boundaries wins over episodes even when it is empty; validation then fails
    // and episodes is not tried.
    if (const Json* items = find_member(*doc, "boundaries"); items != nullptr && items->is_array()) {
        boundaries = boundaries_form(*items, source);
    } else if (const Json* episodes = find_member(*doc, "episodes"); episodes != nullptr && episodes->is_array()) {
        boundaries = episodes_form(*episodes, source);
    } else {
        return core::fail_message("episode_offsets.json must contain boundaries or episodes");
    }
    if (!boundaries) return boundaries;
    return validate_episode_boundaries(std::move(*boundaries));
}

bool is_narrative_analysis_file(const fs::path& path) {
    auto doc = core::read_json_checked(path);
    // A file that cannot be read or parsed counts as not being a narrative record, and the error
    // is dropped.
    if (!doc) return false;
    const Json* strategy = find_member(*doc, "strategy");
    return strategy != nullptr && strategy->is_string() && strategy->get_ref<const std::string&>() == "narrative_analysis";
}

core::Result<double> load_source_duration(const fs::path& work_dir) {
    const fs::path shots_path = work_dir / "structured_data" / "shots.json";
    auto shots = read_json_list(shots_path);
    if (!shots) return std::unexpected(shots.error());
    std::optional<double> longest;
    for (const auto& shot : *shots) {
        // Takes the largest end over all shots, so the list need not be in time order.
        if (const auto end = optional_number_field(shot, "end")) longest = longest ? std::max(*longest, *end) : *end;
    }
    if (longest) return round_ms(*longest);

    // Reached only when shots.json was read but no shot gave an end. An unreadable shots.json has
    // already returned its error above.
    const fs::path metadata_path = work_dir / "structured_data" / "metadata.json";
    auto metadata = core::read_json_checked(metadata_path);
    if (!metadata) return std::unexpected(metadata.error());
    const Json* duration = find_member(*metadata, "duration");
    // The second key is tried only when the first is absent, not when it holds something other
    // than a number.
    if (duration == nullptr) duration = find_member(*metadata, "duration_s");
    if (duration == nullptr || !duration->is_number())
        return core::fail_message("source duration not found in " + shots_path.string() + " or " +
                                  metadata_path.string());
    return round_ms(duration->get<double>());
}

Json equal_duration_segments(std::uint32_t count, double duration) {
    Json out = Json::array();
    // The test against 0 ends the loop when count is the largest 32-bit value: k would wrap to 0
    // and k <= count could never turn false. A count of 0 or 1 gives an empty array.
    for (std::uint32_t k = 2; k <= count && k != 0; ++k) {
        const double share = static_cast<double>(k - 1) / static_cast<double>(count);
        out.push_back(Json{{"episode", k},
                           {"timecode", std::round(share * duration * 1000.0) / 1000.0},
                           {"confidence", 0.5},
                           {"reason", "equal_duration_native_auto"}});
    }
    return out;
}

core::Result<fs::path> write_equal_duration_boundaries(const fs::path& work_dir, const EqualSplitOptions& options) {
    if (options.episode_count < 2) return core::fail_message("episode count must be at least 2");
    auto duration = load_source_duration(work_dir);
    if (!duration) return std::unexpected(duration.error());
    if (!(*duration > 0.0)) return core::fail_message("source duration must be positive");
    const Json doc{{"schema_version", "1.0"},
                   {"source", "native_equal_duration_auto"},
                   {"strategy", "equal_duration"},
                   {"episodes", options.episode_count},
                   {"duration", round_ms(*duration)},
                   {"boundaries", equal_duration_segments(options.episode_count, *duration)}};
    const fs::path output = options.output.value_or(work_dir / kEpisodeOffsetsFile);
    if (auto written = core::atomic_write_json(output, doc); !written) return std::unexpected(written.error());
    return output;
}

}  // namespace velmora::pipeline
