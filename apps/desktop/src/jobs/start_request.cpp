/*
 * Turns the page's start request into a reserved task. JSON is first read into typed fields, then
 * the values and the optional roster are checked, and only then is a session begun and reserved in
 * the process state. The roster is saved last, because its file name needs the task id, and a
 * failed save releases the reservation.
 */
#include "velmora/desktop/jobs/start_request.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "velmora/contracts/user_characters.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::desktop {
namespace {

using core::Json;

constexpr std::string_view kBadDuration = "视频时长无效，请重新选择视频";
constexpr std::string_view kBadHold = "积分确认金额无效，请重新估算";
constexpr std::string_view kRosterEmpty = "人物表不合格：内容为空";
constexpr std::string_view kBadTaskId = "任务编号异常，无法保存人物表";
constexpr std::string_view kRosterDirFailed = "无法创建人物表目录，请重试";
constexpr std::string_view kRosterSaveFailed = "无法保存人物表，请重试";

// Used for text that can't be read as a request; the value checks in check_start_request() return
// their messages without this prefix.
std::unexpected<std::string> refuse(std::string_view why) {
    return std::unexpected("invalid args `request` for command `start_processing`: " + std::string(why));
}

// The position is the array form's order and the case number in take(). The first four are
// required, so an optional field belongs after them.
constexpr std::array<std::string_view, 5> kFields = {"videoPath", "outputRoot", "expectedHoldCredits",
                                                     "durationSeconds", "charactersJson"};

std::string type_error(std::string_view field, const Json& v, std::string_view wanted) {
    return fmt::format("invalid type for `{}`: {}, expected {}", field, core::json_type_name(v), wanted);
}

// Reads one value into the field chosen by its index in kFields. Both request forms go through
// here and so share the same type rules.
std::expected<void, std::string> take(std::size_t index, const Json& v, StartRequest& out) {
    std::string_view field = kFields[index];
    switch (index) {
        case 0:
        case 1:
            if (!v.is_string()) return std::unexpected(type_error(field, v, "a string"));
            (index == 0 ? out.video_path : out.output_root) = v.get<std::string>();
            return {};
        case 2:
            // An unsigned value above the signed 64-bit maximum would wrap to a negative amount,
            // so 9223372036854775808 is refused while 9223372036854775807 passes. A fraction such
            // as 5.0 is no integer and is refused too.
            if (v.is_number_integer() && !(v.is_number_unsigned() &&
                                           v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
                out.expected_hold_credits = v.get<std::int64_t>();
                return {};
            }
            return std::unexpected(type_error(field, v, "i64"));
        case 3:
            // Whole numbers are accepted as well, so 12 is read as 12.0.
            if (!v.is_number()) return std::unexpected(type_error(field, v, "f64"));
            out.duration_seconds = v.get<double>();
            return {};
        default:
            // Null means the same as leaving the field out: no roster.
            if (v.is_null()) return {};
            if (!v.is_string()) return std::unexpected(type_error(field, v, "a string or null"));
            out.characters_json = v.get<std::string>();
            return {};
    }
}

}  // namespace

std::expected<StartRequest, std::string> read_start_request(const Json& value) {
    StartRequest out;
    if (value.is_array()) {
        if (value.size() < 4 || value.size() > 5)
            return std::unexpected(fmt::format("invalid length {}, expected 4 or 5 values", value.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto r = take(i, value[i], out); !r) return std::unexpected(r.error());
        return out;
    }
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct StartRequest", core::json_type_name(value)));
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        // Lookup goes by the known names, so extra keys in the object are ignored.
        auto it = value.find(std::string(kFields[i]));
        if (it == value.end()) {
            if (i < 4) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
            continue;
        }
        if (auto r = take(i, *it, out); !r) return std::unexpected(r.error());
    }
    return out;
}

// Repeated keys are refused here, while the text is parsed, since read_start_request() gets a
// value in which they can no longer be seen.
std::expected<StartRequest, std::string> read_start_request_text(std::string_view json_text) {
    auto parsed = core::parse_json(json_text, {.reject_duplicate_keys = true});
    if (!parsed) return refuse(parsed.error().message);
    auto request = read_start_request(*parsed);
    if (!request) return refuse(request.error());
    return request;
}

// The result has two layers: an error for a bad request, and on success an optional that is empty
// when no roster was sent.
std::expected<std::optional<Json>, std::string> check_start_request(const StartRequest& request) {
    // The finite test is needed for NaN, which is not <= 0 and would pass the second comparison.
    if (!std::isfinite(request.duration_seconds) || request.duration_seconds <= 0)
        return std::unexpected(std::string(kBadDuration));
    if (request.expected_hold_credits < 1) return std::unexpected(std::string(kBadHold));
    if (!request.characters_json) return std::optional<Json>{};
    auto roster = validate_roster_json(*request.characters_json);
    if (!roster) return std::unexpected(roster.error());
    return std::optional<Json>(std::move(*roster));
}

std::expected<Json, std::string> validate_roster_json(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode(text);
    // Blank text gets its own message instead of a JSON syntax error.
    if (trimmed.empty()) return std::unexpected(std::string(kRosterEmpty));
    auto parsed = core::parse_json(trimmed);
    if (!parsed) return std::unexpected("人物表不合格：不是合法的 JSON（" + parsed.error().message + "）");
    return contracts::parse_user_characters(*parsed);
}

std::expected<std::filesystem::path, std::string> save_task_roster(const std::filesystem::path& data_dir,
                                                                   std::string_view task_id, const Json& roster) {
    namespace fs = std::filesystem;
    // The id becomes part of a file name, so it is checked before any path is built from it.
    if (!is_folder_safe_id(task_id)) return std::unexpected(std::string(kBadTaskId));
    const fs::path dir = data_dir / "roster";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return std::unexpected(std::string(kRosterDirFailed));
    const fs::path file = dir / (std::string(task_id) + ".characters.json");
    if (!core::atomic_write_json(file, roster, true)) return std::unexpected(std::string(kRosterSaveFailed));
    return file;
}

// The order matters: steps that can fail without leaving a reservation come first, and each later
// failure must undo what was taken before it.
std::expected<ReservedStart, std::string> reserve_start(ProcessState& state, const StartRequest& request,
                                                        const std::filesystem::path& data_dir, const TaskKeep& keep) {
    auto roster = check_start_request(request);
    if (!roster) return std::unexpected(roster.error());
    auto task = begin_task_session(request.video_path);
    if (!task) return std::unexpected(task.error());
    std::shared_ptr<void> kept;
    // `keep` is optional. What it returns is held in `kept`, so it stays alive until it is handed
    // to the state with the reservation.
    if (keep) {
        auto taken = keep();
        if (!taken) return std::unexpected(taken.error());
        kept = std::move(*taken);
    }
    if (auto reserved = state.reserve(*task, std::move(kept)); !reserved) return std::unexpected(reserved.error());
    ReservedStart start{*task, std::nullopt};
    if (*roster) {
        auto saved = save_task_roster(data_dir, task->task_id, **roster);
        if (!saved) {
            // The reservation already stands at this point, and without the release a failed
            // roster save would leave a task reserved that never starts.
            state.release(task->task_id);
            return std::unexpected(saved.error());
        }
        start.roster_path = *saved;
    }
    return start;
}

}  // namespace velmora::desktop
