#include "velmora/desktop/jobs/start_request.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <system_error>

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

constexpr std::array<std::string_view, 5> kKeys = {"videoPath", "outputRoot", "expectedHoldCredits", "durationSeconds",
                                                   "charactersJson"};

std::unexpected<std::string> refuse(std::string_view why) {
    return std::unexpected("invalid args `request` for command `start_processing`: " + std::string(why));
}

// The five values in table order (null where absent) into a request.
std::expected<StartRequest, std::string> from_values(const std::array<const Json*, 5>& v) {
    StartRequest r;
    if (!v[0]->is_string()) return refuse("videoPath must be a string");
    if (!v[1]->is_string()) return refuse("outputRoot must be a string");
    const Json& hold = *v[2];
    if (hold.is_number_integer() && !hold.is_number_unsigned())
        r.expected_hold_credits = hold.get<std::int64_t>();
    else if (hold.is_number_unsigned() &&
             hold.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        r.expected_hold_credits = static_cast<std::int64_t>(hold.get<std::uint64_t>());
    else
        return refuse("expectedHoldCredits must be a signed 64-bit integer");
    if (!v[3]->is_number()) return refuse("durationSeconds must be a number");
    if (!v[4]->is_null() && !v[4]->is_string()) return refuse("charactersJson must be a string or null");
    r.video_path = v[0]->get<std::string>();
    r.output_root = v[1]->get<std::string>();
    r.duration_seconds = v[3]->get<double>();
    if (v[4]->is_string()) r.characters_json = v[4]->get<std::string>();
    return r;
}

bool valid_task_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace

std::expected<StartRequest, std::string> read_start_request(std::string_view json_text) {
    auto parsed = core::parse_json(json_text, {.reject_duplicate_keys = true});
    if (!parsed) return refuse(parsed.error().message);
    static const Json null_value;
    std::array<const Json*, 5> values{&null_value, &null_value, &null_value, &null_value, &null_value};
    const Json& doc = *parsed;
    if (doc.is_object()) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            const auto it = doc.find(std::string(kKeys[i]));
            if (it != doc.end()) {
                values[i] = &*it;
            } else if (i < 4) {
                return refuse("missing required key " + std::string(kKeys[i]));
            }
        }
    } else if (doc.is_array()) {
        if (doc.size() < 4 || doc.size() > 5) return refuse("expected an array of 4 or 5 values");
        for (std::size_t i = 0; i < doc.size(); ++i) values[i] = &doc[i];
    } else {
        return refuse("expected an object or an array");
    }
    return from_values(values);
}

std::expected<std::optional<Json>, std::string> check_start_request(const StartRequest& request) {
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
    if (trimmed.empty()) return std::unexpected(std::string(kRosterEmpty));
    auto parsed = core::parse_json(trimmed);
    if (!parsed) return std::unexpected("人物表不合格：不是合法的 JSON（" + parsed.error().message + "）");
    return contracts::parse_user_characters(*parsed);
}

std::expected<std::filesystem::path, std::string> save_task_roster(const std::filesystem::path& data_dir,
                                                                   std::string_view task_id, const Json& roster) {
    namespace fs = std::filesystem;
    if (!valid_task_id(task_id)) return std::unexpected(std::string(kBadTaskId));
    const fs::path dir = data_dir / "roster";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return std::unexpected(std::string(kRosterDirFailed));
    const fs::path file = dir / (std::string(task_id) + ".characters.json");
    if (!core::atomic_write_json(file, roster, true)) return std::unexpected(std::string(kRosterSaveFailed));
    return file;
}

std::expected<ReservedStart, std::string> reserve_start(ProcessState& state, const StartRequest& request,
                                                        const std::filesystem::path& data_dir) {
    auto roster = check_start_request(request);
    if (!roster) return std::unexpected(roster.error());
    auto task = begin_task_session(request.video_path);
    if (!task) return std::unexpected(task.error());
    if (auto reserved = state.reserve(*task); !reserved) return std::unexpected(reserved.error());
    ReservedStart start{*task, std::nullopt};
    if (*roster) {
        auto saved = save_task_roster(data_dir, task->task_id, **roster);
        if (!saved) {
            state.release(task->task_id);
            return std::unexpected(saved.error());
        }
        start.roster_path = *saved;
    }
    return start;
}

}  // namespace velmora::desktop
