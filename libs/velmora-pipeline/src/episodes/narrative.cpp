/*
 * Prepares a prompt and a script excerpt for finding episode breaks by story, parses the JSON
 * reply and stores its items in the offsets file. Nothing here sends the prompt: the caller passes
 * the request on, gives the reply to parse_episode_boundary_response and hands the resulting items
 * to narrative_analysis_record. The stored record has neither a boundaries nor an episodes array,
 * so parse_episode_offsets rejects it and a later record may replace it.
 */
#include "velmora/pipeline/episodes/narrative.hpp"

#include <fmt/format.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_fields.hpp"
#include "velmora/pipeline/episodes/markers.hpp"
#include "velmora/pipeline/episodes/offsets.hpp"

namespace velmora::pipeline {
namespace {

using core::Json;
namespace fs = std::filesystem;

constexpr std::string_view kOpeningFence = "```json";
constexpr std::string_view kClosingFence = "```";
// Stands where a file name would in JSON errors, because the reply comes from memory.
constexpr const char* kResponseLabel = "episode_boundary_response.json";

// The JSON text of a reply: a fenced block, the whole reply, or the bracketed stretch in prose.
std::string_view reply_candidate(std::string_view text) {
    // The closing fence is searched for after the opening one, since "```json" itself begins with
    // "```". A fence that is never closed falls through to the attempts below.
    if (const auto open = text.find(kOpeningFence); open != std::string_view::npos) {
        const auto body = open + kOpeningFence.size();
        if (const auto close = text.find(kClosingFence, body); close != std::string_view::npos)
            return core::trim_unicode(text.substr(body, close - body));
    }
    if (core::parse_json(text)) return text;

    const auto npos = std::string_view::npos;
    const auto first_bracket = text.find('['), last_bracket = text.rfind(']');
    const auto first_brace = text.find('{'), last_brace = text.rfind('}');
    const bool brackets = first_bracket != npos && last_bracket != npos;
    const bool braces = first_brace != npos && last_brace != npos;
    const auto span = [&](std::size_t from, std::size_t to) { return text.substr(from, to - from + 1); };
    if (brackets && braces) {
        // Whichever opens first is taken as the outer value. In prose around [{"a": 1}] the
        // bracket comes first and the array is cut out; around {"boundaries": []} the brace comes
        // first and the whole object is kept.
        if (first_bracket < last_bracket && first_bracket < first_brace) return span(first_bracket, last_bracket);
        if (first_brace < last_brace) return span(first_brace, last_brace);
        return text;
    }
    if (brackets) return first_bracket < last_bracket ? span(first_bracket, last_bracket) : text;
    if (braces && first_brace < last_brace) return span(first_brace, last_brace);
    // Nothing could be cut out, so the text goes back unchanged and the caller's parse reports the
    // error.
    return text;
}

}  // namespace

std::string build_narrative_episode_prompt() {
    return "你是一名资深剧本编辑。分析以下剧本的叙事结构，找出合理的分集边界。\n"
           "每个边界应该是一个叙事段落结束（小的情节收束、悬念、场景切换等）。\n" +
           fmt::format("需要分成 **{} 集**。", "合理数量的") +
           "\n\n"
           "返回 JSON 数组，每个元素：\n"
           "{\n"
           "\"scene_id\": \"场号标记\",\n"
           "\"scene_text\": \"该场第一句描述\",\n"
           "\"reason\": \"为什么这里分集\"\n"
           "}";
}

// Fails only when the file parses as valid boundaries. A missing, unreadable or malformed file
// passes, and so does a record written by narrative_analysis_record.
core::Status refuse_usable_offsets(const fs::path& path) {
    if (parse_episode_offsets(path)) return core::fail_message("episode_offsets.json already holds usable boundaries: " + path.string());
    return {};
}

core::Result<NarrativeEpisodeRequest> prepare_narrative_episodes(const fs::path& work_dir,
                                                                 const NarrativeEpisodeOptions& options) {
    auto script_path = resolve_episode_script_path(work_dir, options.script_path);
    if (!script_path) return std::unexpected(script_path.error());
    auto script = core::read_text_file(*script_path);
    if (!script) return std::unexpected(script.error());
    NarrativeEpisodeRequest request;
    request.script_path = *script_path;
    request.output_path = options.output_path.value_or(work_dir / kEpisodeOffsetsFile);
    request.prompt = build_narrative_episode_prompt();
    // A limit of 0 means the default length, not an empty excerpt.
    request.excerpt = core::truncate_chars(*script, options.char_limit == 0 ? kDefaultEpisodeScriptChars : options.char_limit);
    return request;
}

core::Result<std::vector<Json>> parse_episode_boundary_response(std::string_view reply) {
    const std::string_view candidate = reply_candidate(core::trim_unicode(reply));
    auto parsed = core::parse_json(candidate);
    if (!parsed)
        return core::fail(core::VelmoraError::json_error(kResponseLabel, parsed.error().message, parsed.error().line,
                                                         parsed.error().column));
    const Json* items = &*parsed;
    if (!parsed->is_array()) {
        items = nullptr;
        for (const char* key : {"boundaries", "episodes", "offsets"}) {
            // The first key found decides, even if its value has the wrong type: {"boundaries":
            // "x", "episodes": [1]} fails below and does not move on to episodes.
            if ((items = find_member(*parsed, key)) != nullptr) break;
        }
    }
    if (items == nullptr || !items->is_array() || items->empty())
        return core::fail_message("no narrative episode boundaries found");
    // The items are copied as they are; their members are not checked here.
    return std::vector<Json>(items->begin(), items->end());
}

core::Result<fs::path> narrative_analysis_record(const NarrativeEpisodeRequest& request, const std::vector<Json>& items) {
    // Checked right before writing, so usable boundaries are not replaced by a record that holds
    // no timecodes.
    if (auto refused = refuse_usable_offsets(request.output_path); !refused) return std::unexpected(refused.error());
    const Json record{{"strategy", "narrative_analysis"},
                      {"episodes", nullptr},
                      {"script_path", core::utf8_lossy(request.script_path.string())},
                      {"offsets", Json(items)},
                      {"analyzed_at", core::now_unix_seconds()}};
    if (auto written = core::atomic_write_json(request.output_path, record); !written)
        return std::unexpected(written.error());
    return request.output_path;
}

}  // namespace velmora::pipeline
