/*
 * Turns grouped scenes into a JSON payload, wraps that payload in the user message of a script
 * request, and tidies the reply. The payload keeps a fixed choice of scene and shot fields. The
 * message builder reads the finished payload back instead of the original scenes, so it checks
 * member types and falls back where one is missing or wrong. Dialogue goes into the message twice:
 * inside the scenes and as a flat read-only list with ids.
 */
#include "velmora/pipeline/script/payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/settings_env.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_scalar.hpp"
#include "velmora/pipeline/render/render.hpp"
#include "velmora/pipeline/script/plan.hpp"

namespace velmora::pipeline {
using core::Json;

namespace {

constexpr const char* kReadableVar = "PELLIX_READABLE_LAYER";
constexpr const char* kReadableAliasVar = "PELLIX_READABLE_LAYER1";

// Added to the message only when the payload has readable_layer set to true.
constexpr std::string_view kReadableText =
    "Readable Layer 要求：在不新增画面信息、不改台词的前提下，让最终剧本更顺。动作行要更短、更连贯；"
    "同一角色优先使用 scene_states/characters 里的稳定姓名；speaker 为 [待确认] 时必须保留 [待确认]，不要标 VO。"
    "增强画面描述时优先使用 visual_description、scene_atmosphere、character_state；"
    "只能使用可见信息和 emotion 可支持的克制神态动作，不要编造画面外动作。";

// Travels inside the JSON block beside the rows it refers to.
constexpr std::string_view kReadonlyInstruction =
    "READONLY_DIALOGUES 里的 text 是只读原文。最终剧本台词必须逐字复制这些 text，不得改字、改标点、合并或新增。";

std::string text_or_empty(const Json& object, const char* key) { return scalar_member(object, key).value_or(""); }

// Only a missing key or a non-object gives the empty array; a value that is present is copied as
// it is, whatever its type.
Json copy_or_empty_array(const Json& object, const char* key) {
    if (object.is_object()) {
        if (const auto it = object.find(key); it != object.end()) return *it;
    }
    return Json::array();
}

// A non-negative JSON integer; anything else gives the fallback.
std::uint64_t unsigned_or(const Json& value, std::uint64_t fallback) {
    // The JSON library stores signed and unsigned integers differently, so a non-negative number
    // may arrive as either kind and both need a branch.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return fallback;
}

// Entries that scalar_text cannot turn into text are skipped, so the result can be shorter than
// the list.
std::vector<std::string> scalar_texts(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list)
        if (auto text = scalar_text(item)) out.push_back(std::move(*text));
    return out;
}

// Items past the limit are dropped without a marker.
std::string join_first(const std::vector<std::string>& items, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out;
}

// With both lists empty the whole block is left out. The limits of 20 and 30 shorten only this
// text; the full lists are still in the JSON payload that follows it.
std::string speaker_block(const std::vector<std::string>& forbidden, const std::vector<std::string>& allowed) {
    if (forbidden.empty() && allowed.empty()) return {};
    std::string out = "\n";
    out += "**Speaker 硬约束**：\n";
    out += "- 绝对禁止使用的 speaker 名: " + join_first(forbidden, 20) + "\n";
    out += "- 允许使用的 speaker 名: " + join_first(allowed, 30) + "\n";
    out += "- speaker 必须从上述 ALLOWED_SPEAKERS 中选择；不确定说话人时一律使用 \"[待确认]\"，绝不允许自创 speaker 名。\n";
    out += "- 绝不允许把 prompt 指令、调试信息、代码、系统输出写进剧本。\n";
    out += "- 直接输出剧本正文，不要任何前缀解释，不要包裹在 ``` 代码块中。\n";
    return out;
}

}  // namespace

bool readable_layer_enabled() {
    // The alias is consulted only when the main variable has no usable value, so the main one wins
    // if both are set.
    const char* name = core::env_nonblank(kReadableVar) ? kReadableVar : kReadableAliasVar;
    return !core::env_flag_off(name, "1");
}

// Works as an allow-list: a new annotation field does not reach the model until it is added here.
Json shot_payload(const Json& annotation) {
    Json out = {
        {"shot_id", text_or_empty(annotation, "shot_id")},
        {"characters", copy_or_empty_array(annotation, "characters")},
        {"visual_description", text_or_empty(annotation, "visual_description")},
        {"scene_atmosphere", text_or_empty(annotation, "scene_atmosphere")},
        {"character_state", copy_or_empty_array(annotation, "character_state")},
        {"emotion", text_or_empty(annotation, "emotion")},
        {"dialogue", copy_or_empty_array(annotation, "dialogue")},
    };
    // Left out entirely when there is nothing to show, unlike the other fields, which are present
    // even when empty.
    if (auto items = on_screen_text_items(annotation); !items.empty()) out["on_screen_text"] = std::move(items);
    return out;
}

// Scenes without a shots array still give an entry, with an empty list, so the scene count is
// unchanged.
Json scene_payload(const Json& scene) {
    Json shots = Json::array();
    if (const Json& list = json_member(scene, "shots"); list.is_array())
        for (const auto& shot : list) shots.push_back(shot_payload(shot));
    return Json{
        {"scene_id", text_or_empty(scene, "scene_id")},
        {"scene_location", text_or_empty(scene, "scene_location")},
        {"shots", std::move(shots)},
    };
}

// A null scene_states simply leaves that array empty. The other inputs are copied into the result,
// which does not refer back to them.
Json build_script_payload(std::span<const Json> scenes, const std::map<std::string, Json>* scene_states,
                          std::uint32_t episode, std::uint32_t scene_start_index,
                          std::span<const std::string> known_speakers, bool readable_layer) {
    Json forbidden = Json::array();
    for (auto name : contracts::FORBIDDEN_SPEAKERS) forbidden.push_back(std::string(name));
    // The set removes repeats and sorts, so the same speakers in another order give the same
    // payload.
    const std::set<std::string> allowed(known_speakers.begin(), known_speakers.end());

    Json states = Json::array();
    Json projected = Json::array();
    for (const auto& scene : scenes) {
        if (scene_states) {
            // States are matched by scene id and unmatched scenes add nothing, so two scenes may
            // come with one state. Entries of the two arrays must not be paired by position.
            const auto it = scene_states->find(text_or_empty(scene, "scene_id"));
            if (it != scene_states->end()) states.push_back(it->second);
        }
        projected.push_back(scene_payload(scene));
    }
    return Json{
        {"episode", episode},
        {"scene_start_index", scene_start_index},
        {"readable_layer", readable_layer},
        {"FORBIDDEN_SPEAKERS", std::move(forbidden)},
        {"ALLOWED_SPEAKERS", Json(std::vector<std::string>(allowed.begin(), allowed.end()))},
        {"scene_states", std::move(states)},
        {"scenes", std::move(projected)},
    };
}

// Takes the lines in scene, shot and line order, skipping members that are not arrays.
std::vector<Json> collect_readonly_dialogues(const Json& payload) {
    std::vector<Json> rows;
    const Json& scenes = json_member(payload, "scenes");
    if (!scenes.is_array()) return rows;
    for (const auto& scene : scenes) {
        const Json& shots = json_member(scene, "shots");
        if (!shots.is_array()) continue;
        for (const auto& shot : shots) {
            const Json& lines = json_member(shot, "dialogue");
            if (!lines.is_array()) continue;
            const std::string shot_id = text_or_empty(shot, "shot_id");
            // The index is the position within the shot and feeds the default id, so it has to
            // restart for each shot and count every line, including those that have their own id.
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const Json& line = lines[i];
                rows.push_back(Json{
                    {"dialogue_id",
                     scalar_member(line, "dialogue_id").value_or(contracts::default_dialogue_id(shot_id, i))},
                    {"text", text_or_empty(line, "text")},
                });
            }
        }
    }
    return rows;
}

// Expects the layout made by build_script_payload. Its parts follow a fixed order: retry notes,
// the request with its speaker rules and style text, then the JSON block.
std::string build_script_user_message(const Json& payload, const std::optional<std::string>& retry_context) {
    const std::uint64_t episode = unsigned_or(json_member(payload, "episode"), DEFAULT_EPISODE_NUMBER);
    const std::uint64_t start = unsigned_or(json_member(payload, "scene_start_index"), 1);
    const Json& scenes = json_member(payload, "scenes");
    const std::size_t scene_count = scenes.is_array() ? scenes.size() : 0;
    const std::string speakers = speaker_block(scalar_texts(json_member(payload, "FORBIDDEN_SPEAKERS")),
                                               scalar_texts(json_member(payload, "ALLOWED_SPEAKERS")));
    // The type is checked first because get<bool> throws on a value that is not a boolean.
    const Json& readable_flag = json_member(payload, "readable_layer");
    const std::string readable =
        readable_flag.is_boolean() && readable_flag.get<bool>() ? fmt::format("\n{}\n", kReadableText) : "";

    std::string message;
    // Retry notes go in front of the request, separated by a blank line; blank notes are ignored.
    if (retry_context && !core::is_blank(*retry_context)) message = *retry_context + "\n\n";
    // Episode and start number are used twice, the second time as a sample heading: episode 3
    // starting at 5 shows 场3-5.
    message += fmt::format(
        "请为以下 {} 个场景生成投稿模板格式剧本。集数 = {}，本批起始场号 = {}（即第一个场景头是 `场{}-{}`，依次递增）。"
        "**台词原文（dialogue.text）必须一字不改**。{}{}",
        scene_count, episode, start, episode, start, speakers, readable);

    const Json readonly = {
        {"READONLY_DIALOGUES", Json(collect_readonly_dialogues(payload))},
        {"instruction", kReadonlyInstruction},
        {"payload", payload},
    };
    message += "\n```json\n";
    message += core::to_json_pretty(readonly);
    message += "\n```";
    return message;
}

// Removes the fence lines but keeps what stands between them: a reply of "```md", "场1-1 " and
// "```" on three lines becomes "场1-1". Line endings become plain newlines, and outer blank lines
// are cut.
std::string clean_script_chunk(std::string_view reply) {
    std::string out;
    std::size_t pos = 0;
    // pos may equal the size after a final newline; substr then gives an empty line, and the
    // search below ends the loop.
    while (pos <= reply.size()) {
        const std::size_t end = reply.find('\n', pos);
        std::string_view line = reply.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!core::trim_unicode(line).starts_with("```")) {
            out += core::trim_unicode_end(line);
            out += '\n';
        }
        // Must come before the next step, since npos + 1 wraps to zero and the scan would start
        // over.
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return std::string(core::trim_unicode(out));
}

}  // namespace velmora::pipeline
