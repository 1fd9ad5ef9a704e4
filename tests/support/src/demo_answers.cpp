/*
 * Builds readable answers for two chat tasks and for whole-episode speaker requests out of the
 * request's own contents, keeping nothing between calls. demo_chat_response takes the fake
 * provider's answer and replaces its content by task: annotate_shots turns payload shots into
 * annotated shots, and screenplay turns annotated scenes into script text. These paths draw names
 * from demo_speakers, whose result holds at least two, so an index modulo its size is always
 * defined. A turn counter local to one call walks through those names, so the same request gets
 * the same speakers. Missing or mistyped fields read as null and fall to defaults.
 */
#include "velmora/testsupport/demo_answers.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "velmora/core/unicode.hpp"
#include "velmora/llm/fake_provider.hpp"

namespace velmora::testsupport {

using core::Json;

namespace {

// Stand-in names for a request that names fewer than two characters.
constexpr const char* kStandInNames[] = {"林晓", "周航"};

// Returns a reference to a shared null when v is no object or lacks the key, so lookups can be
// nested and a type check also covers absence. The reference points into v, so v must outlive it.
const Json& member(const Json& v, const char* key) {
    static const Json null_value;
    if (!v.is_object()) return null_value;
    const auto it = v.find(key);
    return it == v.end() ? null_value : *it;
}

// Accepts both integer kinds, since a Json made from a signed C++ integer does not count as
// unsigned even when it is positive. Negatives, fractions and other types give the fallback.
std::size_t count_or(const Json& v, std::size_t fallback) {
    if (v.is_number_unsigned()) return v.get<std::size_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::size_t>(v.get<std::int64_t>());
    return fallback;
}

std::string text_of(const Json& v) { return v.is_string() ? std::string(core::trim_unicode(v.get<std::string>())) : std::string(); }

// Placeholder speakers the pipeline writes for a line nobody has named yet.
bool is_named(const std::string& speaker) {
    return !speaker.empty() && speaker != "[待确认]" && speaker != "待确认" && speaker != "[未知]" &&
           speaker != "[未识别]" && speaker != "角色A";
}

// One shot's answer: the request's lines with the speakers taking turns, the speakers as its cast.
Json annotated_shot(const Json& shot, const std::vector<std::string>& speakers, std::size_t& turn) {
    Json dialogue = Json::array();
    std::vector<std::string> cast;
    if (const Json& lines = member(shot, "dialogues"); lines.is_array()) {
        for (const auto& line : lines) {
            // turn belongs to the caller and runs on across shots. With two speakers, three lines
            // take names 0, 1, 0 and the next shot's first line takes name 1.
            const std::string& speaker = speakers[turn++ % speakers.size()];
            if (std::find(cast.begin(), cast.end(), speaker) == cast.end()) cast.push_back(speaker);
            dialogue.push_back(Json{{"dialogue_id", text_of(member(line, "dialogue_id"))},
                                    {"speaker", speaker},
                                    {"text", member(line, "text").is_string() ? member(line, "text") : Json("")},
                                    {"start", member(line, "start")},
                                    {"end", member(line, "end")}});
        }
    }
    // A shot without lines still shows someone: the speaker who is next in turn, without using up
    // that turn.
    if (cast.empty()) cast.push_back(speakers[turn % speakers.size()]);
    const std::string doing = dialogue.empty() ? "在画面中。" : "在画面中交谈。";
    std::string who;
    Json states = Json::array();
    for (const auto& name : cast) {
        if (!who.empty()) who += "和";
        who += name;
        states.push_back(Json{{"name", name}, {"state", "平静"}});
    }
    return Json{{"shot_id", text_of(member(shot, "shot_id"))},
                {"shot_type", "中景"},
                {"camera_movement", "固定"},
                {"scene_id", "S01"},
                {"scene_location", "室内"},
                {"characters", Json(cast)},
                {"dialogue", std::move(dialogue)},
                {"visual_description", who + doing},
                {"on_screen_text", Json::array()},
                {"scene_atmosphere", "平稳"},
                {"character_state", std::move(states)},
                {"emotion", "平静"},
                {"narrative_function", "推进"}};
}

std::string annotate_shots(const Json& payload) {
    const std::vector<std::string> speakers = demo_speakers(member(payload, "known_characters"));
    std::size_t turn = 0;
    Json out = Json::array();
    if (const Json& shots = member(payload, "shots"); shots.is_array())
        for (const auto& shot : shots) out.push_back(annotated_shot(shot, speakers, turn));
    return core::to_json_pretty(out);
}

// The screenplay of one chunk: per scene its heading, one action line, then its lines in order with
// the speakers the annotations gave them; the words are those of the read-only dialogue list.
std::string screenplay(const Json& request) {
    const Json& payload = member(request, "payload");
    // Text by dialogue id; when an id repeats, the later row wins.
    std::map<std::string, std::string> readonly_text;
    if (const Json& rows = member(request, "READONLY_DIALOGUES"); rows.is_array())
        for (const auto& row : rows) readonly_text[text_of(member(row, "dialogue_id"))] = text_of(member(row, "text"));
    const std::size_t episode = count_or(member(payload, "episode"), 1);
    std::size_t scene_no = count_or(member(payload, "scene_start_index"), 1);
    const std::vector<std::string> fallback = demo_speakers(Json());
    std::size_t turn = 0;

    std::vector<std::string> lines;
    if (const Json& scenes = member(payload, "scenes"); scenes.is_array()) {
        for (const auto& scene : scenes) {
            const std::string place = text_of(member(scene, "scene_location"));
            // The scene number moves on for each scene, also for one without shots: episode 2 with
            // start index 5 gives the headings 场2-5, 场2-6.
            lines.push_back(fmt::format("场{}-{} {} 日", episode, scene_no++, place.empty() ? "室内" : place));
            const Json& shots = member(scene, "shots");
            if (!shots.is_array()) continue;
            for (const auto& shot : shots) {
                if (const std::string seen = text_of(member(shot, "visual_description")); !seen.empty())
                    lines.push_back("△" + seen);
                const Json& dialogue = member(shot, "dialogue");
                if (!dialogue.is_array()) continue;
                for (const auto& line : dialogue) {
                    const std::string id = text_of(member(line, "dialogue_id"));
                    const auto known = readonly_text.find(id);
                    // A read-only row wins over the annotation's text even when it is empty, and
                    // the line is then left out.
                    const std::string text = known != readonly_text.end() ? known->second : text_of(member(line, "text"));
                    if (text.empty()) continue;
                    std::string speaker = text_of(member(line, "speaker"));
                    if (!is_named(speaker)) speaker = fallback[turn % fallback.size()];
                    // Each spoken line moves the turn, named or not, so a fallback name depends on
                    // the line's place: an unnamed third line takes fallback[0].
                    ++turn;
                    lines.push_back(fmt::format("{}：{}", speaker, text));
                }
            }
        }
    }
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out.push_back('\n');
        out += line;
    }
    return out;
}

}  // namespace

std::vector<std::string> demo_speakers(const Json& known_characters) {
    std::vector<std::string> names;
    if (known_characters.is_array())
        for (const auto& c : known_characters)
            if (const std::string name = text_of(member(c, "name")); is_named(name) &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    for (const char* stand_in : kStandInNames)
        if (names.size() < 2 && std::find(names.begin(), names.end(), stand_in) == names.end()) names.push_back(stand_in);
    return names;
}

llm::ChatResponse demo_chat_response(const llm::ChatCall& call) {
    llm::ChatResponse r = llm::fake_chat_response(call);
    const Json payload = llm::fake_payload(call).value_or(Json());
    const std::string task = call.task.value_or("");
    if (task == "annotate-shot") r.content = annotate_shots(payload);
    else if (task == "generate-script-ost") r.content = screenplay(payload);
    else return r;
    // The usage follows the replaced content: 10 characters count as 2 completion tokens, and
    // fewer than 4 still count as 1.
    r.usage.completion_tokens = std::max<std::uint64_t>(core::char_count(r.content) / 4, 1);
    r.usage.total_tokens = r.usage.prompt_tokens + r.usage.completion_tokens;
    return r;
}

Json demo_whole_episode_speakers(const Json& body) {
    const std::vector<std::string> speakers = demo_speakers(Json());
    Json rows = Json::array();
    std::size_t turn = 0;
    if (const Json& lines = member(body, "lines"); lines.is_array()) {
        for (const auto& line : lines) {
            // Lines sharing a voice group share a speaker: with two names, group 3 gives name 1. A
            // line without a usable group uses the number of lines before it instead.
            const std::size_t who = count_or(member(line, "voice_group"), turn);
            ++turn;
            rows.push_back(Json{{"index", member(line, "index")}, {"speaker", speakers[who % speakers.size()]}, {"uncertain", false}});
        }
    }
    return Json{{"speakers", std::move(rows)}};
}

}  // namespace velmora::testsupport
