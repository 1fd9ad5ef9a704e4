#include "velmora/llm/fake_provider.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "velmora/core/env.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::llm {
namespace {

using core::Json;

constexpr std::string_view kOpenFence = "```json";
constexpr std::string_view kCloseFence = "```";

std::optional<Json> fenced_json_in(std::string_view text) {
    const auto open = text.find(kOpenFence);
    if (open == std::string_view::npos) return std::nullopt;
    const auto start = open + kOpenFence.size();
    const auto close = text.find(kCloseFence, start);
    if (close == std::string_view::npos) return std::nullopt;
    auto parsed = core::parse_json(core::trim_unicode(text.substr(start, close - start)));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

const Json& member(const Json& v, const char* key) {
    static const Json null_value;
    if (!v.is_object()) return null_value;
    const auto it = v.find(key);
    return it == v.end() ? null_value : *it;
}

std::string string_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::optional<std::uint64_t> non_negative_int(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

Json fake_dialogue(const Json& d) {
    return Json{{"dialogue_id", string_or_empty(member(d, "dialogue_id"))},
                {"speaker", "角色A"},
                {"text", string_or_empty(member(d, "text"))},
                {"start", member(d, "start")},
                {"end", member(d, "end")}};
}

Json fake_annotation(const Json& shot) {
    Json dialogue = Json::array();
    Json on_screen = Json::array();
    if (const Json& ds = member(shot, "dialogues"); ds.is_array()) {
        for (const auto& d : ds) {
            Json entry = fake_dialogue(d);
            const auto& text = entry["text"].get_ref<const std::string&>();
            if (!text.empty()) on_screen.push_back(text);
            dialogue.push_back(std::move(entry));
        }
    }
    on_screen.push_back("慕小姐");
    return Json{{"shot_id", string_or_empty(member(shot, "shot_id"))},
                {"shot_type", "中景"},
                {"camera_movement", "固定"},
                {"scene_id", "S01"},
                {"scene_location", "测试场景"},
                {"characters", Json::array({"角色A"})},
                {"dialogue", std::move(dialogue)},
                {"visual_description", "角色A在测试场景中。"},
                {"on_screen_text", std::move(on_screen)},
                {"scene_atmosphere", "平稳"},
                {"character_state", Json::array({Json{{"name", "角色A"}, {"state", "平静"}}})},
                {"emotion", "平静"},
                {"narrative_function", "铺垫"}};
}

std::string annotate_shot(const Json& payload) {
    Json out = Json::array();
    if (const Json& shots = member(payload, "shots"); shots.is_array()) {
        for (const auto& shot : shots) out.push_back(fake_annotation(shot));
    }
    return core::to_json_pretty(out);
}

std::string name_characters(const Json& payload) {
    Json characters = Json::array();
    if (const Json& candidates = member(payload, "visual_candidates"); candidates.is_array()) {
        std::size_t n = 0;
        for (const auto& candidate : candidates) {
            ++n;
            const std::string id = string_or_empty(member(candidate, "visual_character_id"));
            characters.push_back(Json{{"character_id", fmt::format("CH{:02}", n)},
                                      {"name", id.empty() ? fmt::format("视觉角色{}", n) : "视觉角色" + id},
                                      {"visual_character_ids", id.empty() ? Json::array() : Json::array({id})},
                                      {"aliases", Json::array()},
                                      {"appearance", "视觉候选角色"},
                                      {"role", "待定"},
                                      {"confidence", 0.8}});
        }
    }
    return core::to_json_pretty(
        Json{{"characters", std::move(characters)}, {"unassigned_visual_character_ids", Json::array()}});
}

// Lines to drop from the end of the script: a whole number above 0, "+" allowed; huge means all.
std::size_t omit_tail() {
    const auto raw = core::env_text("PELLIX_FAKE_SCRIPT_OMIT_TAIL");
    if (!raw) return 0;
    std::string_view v = core::trim_unicode(*raw);
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    std::uint64_t n = 0;
    const auto res = std::from_chars(v.data(), v.data() + v.size(), n);
    if (res.ec == std::errc::result_out_of_range) return SIZE_MAX;
    return static_cast<std::size_t>(n);
}

std::string screenplay(const Json& payload) {
    const Json& inner = member(payload, "payload");
    const auto episode = non_negative_int(member(inner, "episode")).value_or(1);
    const auto scene = non_negative_int(member(inner, "scene_start_index")).value_or(1);
    std::vector<std::string> lines = {fmt::format("场{}-{} 测试场景 日", episode, scene), "△角色A在测试场景中。"};
    if (const Json& scenes = member(inner, "scenes"); scenes.is_array()) {
        for (const auto& sc : scenes) {
            const Json& shots = member(sc, "shots");
            if (!shots.is_array()) continue;
            for (const auto& shot : shots) {
                const Json& texts = member(shot, "on_screen_text");
                if (!texts.is_array()) continue;
                for (const auto& t : texts)
                    if (t.is_string()) lines.push_back(fmt::format("【字幕：{}】", t.get<std::string>()));
            }
        }
    }
    std::vector<std::string> dialogue;
    if (const Json& ds = member(payload, "READONLY_DIALOGUES"); ds.is_array()) {
        for (const auto& d : ds) {
            const std::string text = string_or_empty(member(d, "text"));
            if (!text.empty()) dialogue.push_back(fmt::format("角色A：{}", text));
        }
    }
    dialogue.resize(dialogue.size() - std::min(omit_tail(), dialogue.size()));
    lines.insert(lines.end(), dialogue.begin(), dialogue.end());
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

std::string answer_for(const std::optional<std::string>& task, const Json& payload) {
    const std::string t = task.value_or("");
    if (!task) return "{}";
    if (t == "annotate-shot") return annotate_shot(payload);
    if (t == "name-characters") return name_characters(payload);
    if (t == "generate-analysis") return "# 叙事节奏分析\n\nFake provider smoke analysis.";
    if (t == "episode-boundaries")
        return core::to_json_pretty(Json{{"boundaries", Json::array({Json{{"reason", "fake narrative boundary"},
                                                                          {"scene_id", "场1-2"},
                                                                          {"scene_text", "乙出现在门口"}}})}});
    if (t == "generate-script-ost") return screenplay(payload);
    if (t == "resolve-character-aggregate") return "[]";
    return "{}";
}

}  // namespace

std::optional<Json> find_fenced_json(const Json& value) {
    if (value.is_string()) return fenced_json_in(value.get_ref<const std::string&>());
    if (value.is_array() || value.is_object()) {
        for (const auto& element : value) {  // objects iterate in sorted key order
            if (auto found = find_fenced_json(element)) return found;
        }
    }
    return std::nullopt;
}

std::optional<Json> fake_payload(const ChatCall& call) {
    const auto last_user = std::find_if(call.messages.rbegin(), call.messages.rend(),
                                        [](const ChatMessage& m) { return m.role == "user"; });
    if (last_user == call.messages.rend()) return std::nullopt;
    return find_fenced_json(last_user->content);
}

ChatResponse fake_chat_response(const ChatCall& call) {
    const Json payload = fake_payload(call).value_or(Json());
    ChatResponse r;
    r.content = answer_for(call.task, payload);
    r.model = call.model;
    const std::size_t content_len = core::char_count(r.content);
    r.raw = Json{{"provider", "fake"}, {"task", call.task ? Json(*call.task) : Json()}, {"content_len", content_len}};
    std::uint64_t prompt = 0;
    for (const auto& m : call.messages) prompt += core::char_count(core::to_json_compact(m.content)) / 4;
    r.usage.prompt_tokens = std::max<std::uint64_t>(prompt, 1);
    r.usage.completion_tokens = std::max<std::uint64_t>(content_len / 4, 1);
    r.usage.total_tokens = r.usage.prompt_tokens + r.usage.completion_tokens;
    return r;
}

}  // namespace velmora::llm
