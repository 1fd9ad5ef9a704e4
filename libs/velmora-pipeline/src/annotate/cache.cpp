/*
 * Computes the cache key of an annotation batch and estimates how many tokens a request will take.
 * The key is a SHA-256 over a compact JSON document of the prompt, the model settings, the
 * characters and a reduced copy of each shot. A change in any of these gives a different key,
 * while shot fields left out of the copy have no influence on it.
 */
#include "velmora/pipeline/annotate/cache.hpp"

#include "velmora/core/digest.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {
namespace {

// Ignores surrounding white space and ASCII case but needs the whole name: " Gemini " matches,
// "gemini-pro" does not.
bool is_gemini(std::string_view provider) {
    const auto name = core::trim_unicode(provider);
    constexpr std::string_view kGemini = "gemini";
    if (name.size() != kGemini.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != kGemini[i]) return false;
    }
    return true;
}

}  // namespace

core::Json cache_dialogue_entry(const core::Json& line) {
    return core::Json{
        {"end", member_or_null(line, "end")},
        {"start", member_or_null(line, "start")},
        {"text", member_or_null(line, "text")},
    };
}

// Only these fields count towards the key, so a new shot field that affects the answer has to be
// added here, or stale answers would be reused. Dialogue elements that are not objects are
// dropped.
core::Json cache_shot_entry(const core::Json& shot) {
    core::Json lines = core::Json::array();
    if (const core::Json* dialogues = find_member(shot, "dialogues"); dialogues && dialogues->is_array())
        for (const auto& line : *dialogues)
            if (line.is_object()) lines.push_back(cache_dialogue_entry(line));
    return core::Json{
        {"dialogues", std::move(lines)},
        {"duration", member_or_null(shot, "duration")},
        {"end", member_or_null(shot, "end")},
        {"shot_id", member_or_null(shot, "shot_id")},
        {"start", member_or_null(shot, "start")},
        {"virtual_split_from", member_or_null(shot, "_virtual_split_from")},
    };
}

std::string annotate_cache_key(std::string_view system_prompt, const AnnotateBatch& batch,
                               const AnnotateSettings& settings) {
    core::Json shots = core::Json::array();
    for (const auto& shot : batch.shots) shots.push_back(cache_shot_entry(shot));
    core::Json doc = {
        {"base_url", settings.base_url},
        {"batch", std::move(shots)},
        {"characters", character_prompt_entries(batch.characters)},
        {"image_detail", settings.image_detail},
        {"model", settings.model},
        {"prompt", std::string(system_prompt)},
        {"provider", settings.provider},
    };
    // The context counts only through its source batches, not its content. The key is added only
    // when a context exists, so a context without sources, stored as "", still hashes differently
    // from no context.
    if (batch.previous_context) {
        const core::Json* meta = find_member(*batch.previous_context, "_meta");
        const core::Json* sources = meta ? find_member(*meta, "source_batches") : nullptr;
        doc["context_source"] = sources ? *sources : core::Json("");
    }
    return core::sha256_hex(core::to_json_compact(doc));
}

// Charges half a token per character, a flat price per image and 1000 on top. With 3000 characters
// and 4 images that is 1500 + 4000 + 1000 = 6500 for Gemini and 1500 + 400 + 1000 = 2900
// otherwise. Parts of other types add nothing.
std::uint64_t estimate_request_tokens(std::string_view system_prompt, const std::vector<core::Json>& parts,
                                      std::string_view provider) {
    std::uint64_t chars = core::char_count(system_prompt);
    std::uint64_t images = 0;
    for (const auto& part : parts) {
        const core::Json* type = find_member(part, "type");
        if (!type || !type->is_string()) continue;
        if (*type == "text") {
            const core::Json* text = find_member(part, "text");
            if (text && text->is_string()) chars += core::char_count(text->get_ref<const std::string&>());
        } else if (*type == "image_url") {
            ++images;
        }
    }
    const std::uint64_t per_image = is_gemini(provider) ? 1000 : 100;
    return std::max<std::uint64_t>(chars / 2 + images * per_image + 1000, 1000);
}

}  // namespace velmora::pipeline
