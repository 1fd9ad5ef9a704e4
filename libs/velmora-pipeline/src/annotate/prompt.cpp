/*
 * Builds the list of text and image parts that the model receives for one batch of shots.
 * build_annotate_batch_content drives the rest: an optional summary of earlier batches, a heading
 * with the time range, a tag and picture per shot, then one JSON block holding characters and
 * shots. The order matters because each tag names the picture that follows it, and the JSON
 * repeats the same shot ids. A keyframe path passes a name check and a location check before its
 * bytes are read. The batch itself is not modified.
 */
#include "velmora/pipeline/annotate/prompt.hpp"

#include <fmt/format.h>

#include "velmora/core/digest.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/pipeline/annotate/records.hpp"
#include "velmora/pipeline/common/json_fields.hpp"

namespace velmora::pipeline {
namespace {

// Rounds to two decimals, so 1.125 becomes 1.13. Only the copy in the prompt is shortened; the
// shot keeps its full precision.
double round_cs(double seconds) { return core::round_half_away(seconds, 2); }

// Shot ids come from documents; one with a separator, ".." or a control character must not
// name a file outside the keyframe folder.
bool is_safe_file_stem(std::string_view stem) {
    // Any ".." is refused, even inside a longer name such as "a..b", which is stricter than
    // checking path components.
    if (stem.find("..") != std::string_view::npos) return false;
    for (const char c : stem) {
        // Where char is signed, the bytes of a non-ASCII UTF-8 name are negative and would fall
        // below 0x20; the cast lets such names pass.
        const auto b = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

// The test compares path text only and does not resolve links, so callers pass canonical paths.
// Equal paths give "." and count as inside, which is why is_keyframe_inside excludes equality
// separately. An empty result means that no relative path exists, for instance between different
// roots.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// A keyframe's bytes go to the model only when the file really lies in the work folder's keyframes
// folder: a link at the image or at the folder may not lead elsewhere. What lies there but is no
// regular file is left to the read, which refuses it by name.
bool is_keyframe_inside(const std::filesystem::path& image, const std::filesystem::path& keyframes_dir) {
    namespace fs = std::filesystem;
    // The error_code overloads turn a missing file or folder into a plain false instead of an
    // exception, and the shot is then reported as having no keyframe.
    std::error_code ec;
    // A bare relative folder such as "keyframes" has an empty parent path, which canonical could
    // not resolve, so the current directory stands in for it.
    const fs::path parent = keyframes_dir.parent_path().empty() ? fs::path(".") : keyframes_dir.parent_path();
    const auto work = fs::canonical(parent, ec);
    if (ec) return false;
    const auto folder = fs::canonical(keyframes_dir, ec);
    // Both paths are already resolved here, so a keyframes folder that is a link out of the work
    // folder fails this test before any image is looked at.
    if (ec || !lies_within(folder, work) || folder == work) return false;
    const auto real = fs::canonical(image, ec);
    // A folder or device where the picture should be is no keyframe either.
    return !ec && lies_within(real, folder) && real != folder && fs::is_regular_file(real, ec);
}

// Gives the bracketed alias suffix for a summary line, or an empty string when there is nothing to
// show. Entries that are not strings are skipped: ["A", 3, "B"] yields （别名：A、B）.
std::string alias_part(const core::Json& character) {
    const core::Json* aliases = find_member(character, "aliases");
    if (!aliases || !aliases->is_array()) return {};
    std::string joined;
    for (const auto& alias : *aliases) {
        if (!alias.is_string()) continue;
        if (!joined.empty()) joined += "、";
        joined += alias.get_ref<const std::string&>();
    }
    return joined.empty() ? std::string() : fmt::format("（别名：{}）", joined);
}

// Composes the summary line by line, then keeps as many whole leading lines as the budget allows.
// Without known characters it still yields the heading and the closing rule.
std::optional<std::string> summary_text(const core::Json& context, std::size_t budget) {
    std::vector<std::string> lines = {"## 前情摘要（由前序 batch 自动生成，仅供参考）", "",
                                      "本 batch 开始前，视频中已经确认以下信息：", ""};
    const core::Json* known = find_member(context, "known_characters");
    if (known && known->is_array() && !known->empty()) {
        lines.emplace_back("### 已知角色");
        for (const auto& character : *known) {
            std::string name = text_field(character, "name");
            if (name.empty()) name = "?";
            lines.push_back(fmt::format("- **{}**{}：{}。{}", name, alias_part(character),
                                        text_field(character, "appearance"), text_field(character, "role")));
        }
        lines.emplace_back();
    }
    lines.emplace_back("---");

    std::string text;
    std::size_t used = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The extra 1 pays for the line break. Lines of 10, 0 and 20 characters cost 11, 1 and 21,
        // so a budget of 32 keeps the first two, since 33 exceeds it. Stopping at the first line
        // that does not fit means later, shorter lines are not pulled forward.
        used += core::char_count(lines[i]) + 1;
        if (used > budget) break;
        if (i > 0) text += '\n';
        text += lines[i];
    }
    // Not even the first line fitted, so the caller adds no summary part at all.
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// Reduces one evidence entry to the fields the prompt shows. Without a visual_id there is nothing
// to refer to, so the entry is dropped. The merge flag comes from the character's policy and is
// repeated in every hint.
std::optional<core::Json> character_visual_evidence(bool body_only_auto_merge, const core::Json& entry) {
    const std::string visual_id = text_field(entry, "visual_id");
    if (core::is_blank(visual_id)) return std::nullopt;
    return core::Json{
        {"body_only_auto_merge", body_only_auto_merge},
        {"decision", text_field(entry, "decision")},
        {"evidence_type", text_field(entry, "evidence_type")},
        {"score", member_or_null(entry, "score")},
        {"visual_id", visual_id},
    };
}

// Copies a chosen set of fields, so whatever else a character record holds stays out of the
// prompt.
core::Json character_prompt_entry(const core::Json& record) {
    const core::Json* aliases = find_member(record, "aliases");
    core::Json entry = {
        {"aliases", aliases ? *aliases : core::Json::array()},
        {"appearance", text_field(record, "appearance")},
        {"character_id", member_or_null(record, "character_id")},
        {"confidence", member_or_null(record, "confidence")},
        {"name", member_or_null(record, "name")},
        {"role", text_field(record, "role")},
    };
    const core::Json* policy = find_member(record, "merge_policy");
    const core::Json* flag = policy ? find_member(*policy, "body_only_auto_merge") : nullptr;
    // Only a real boolean true counts; a missing policy, a number or the string "true" reads as
    // false.
    const bool body_only = flag && flag->is_boolean() && flag->get<bool>();
    const core::Json* evidence = find_member(record, "visual_evidence");
    if (evidence && evidence->is_array()) {
        core::Json hints = core::Json::array();
        for (const auto& item : *evidence)
            if (auto hint = character_visual_evidence(body_only, item)) hints.push_back(std::move(*hint));
        // The key is left out when no evidence survives, rather than sent as an empty list.
        if (!hints.empty()) entry["identity_hints"] = std::move(hints);
    }
    return entry;
}

// Absent records and an empty list both produce an empty list, so known_characters is present in
// the prompt either way.
std::vector<core::Json> character_prompt_entries(const std::optional<std::vector<core::Json>>& records) {
    std::vector<core::Json> entries;
    if (!records) return entries;
    entries.reserve(records->size());
    for (const auto& record : *records) entries.push_back(character_prompt_entry(record));
    return entries;
}

// The position is the zero-based index in the shot's dialogues: the first line of shot "s1"
// becomes d_s1_000. assign_dialogue_ids builds ids by the same scheme, so changing the numbering
// here alone would break the match.
core::Json prompt_dialogue_entry(std::string_view shot_id, std::size_t position, const core::Json& line) {
    return core::Json{
        {"dialogue_id", annotation_dialogue_id(shot_id, position)},
        {"text", text_field(line, "text")},
        {"start", round_cs(number_field(line, "start"))},
        {"end", round_cs(number_field(line, "end"))},
    };
}

// Every element of dialogues produces one entry, whatever its type, because skipping one would
// shift the ids of the lines after it.
core::Json prompt_shot_entry(const core::Json& shot) {
    const std::string id = text_field(shot, "shot_id");
    core::Json lines = core::Json::array();
    if (const core::Json* dialogues = find_member(shot, "dialogues"); dialogues && dialogues->is_array())
        for (std::size_t i = 0; i < dialogues->size(); ++i) lines.push_back(prompt_dialogue_entry(id, i, (*dialogues)[i]));
    return core::Json{
        {"shot_id", id},
        {"start", round_cs(number_field(shot, "start"))},
        {"end", round_cs(number_field(shot, "end"))},
        {"duration", round_cs(number_field(shot, "duration"))},
        {"dialogues", std::move(lines)},
    };
}

// Takes the start of the first shot and the end of the last without searching for extremes, so it
// relies on the shots being in time order. Shots from 12 to 30.5 seconds give "12.0s - 30.5s".
std::string batch_time_range(const AnnotateBatch& batch) {
    if (batch.shots.empty()) return "0.0s - 0.0s";
    return fmt::format("{}s - {}s", core::format_fixed(number_field(batch.shots.front(), "start"), 1),
                       core::format_fixed(number_field(batch.shots.back(), "end"), 1));
}

core::Json text_part(std::string text) { return core::Json{{"type", "text"}, {"text", std::move(text)}}; }

// Embeds the picture in the request itself as a base64 data URL. The media type is fixed to JPEG
// and is not derived from the bytes.
core::Json image_part(std::string_view jpeg_bytes, const std::string& detail) {
    return core::Json{
        {"type", "image_url"},
        {"image_url", {{"url", "data:image/jpeg;base64," + core::base64_encode(jpeg_bytes)}, {"detail", detail}}},
    };
}

core::Result<std::vector<core::Json>> build_annotate_batch_content(const AnnotateBatch& batch,
                                                                   const AnnotateSettings& settings) {
    std::vector<core::Json> parts;
    if (batch.previous_context) {
        if (auto summary = summary_text(*batch.previous_context, settings.previous_context_max_chars))
            parts.push_back(text_part(std::move(*summary)));
    }
    parts.push_back(text_part(fmt::format(
        "以下是视频片段 [{}] 中 {} 个镜头的中间帧截图。按 shot_id 顺序排列，每张图前会标注它对应的 shot_id。",
        batch_time_range(batch), batch.shots.size())));

    for (const auto& shot : batch.shots) {
        const std::string id = text_field(shot, "shot_id");
        // Pieces of a split shot show the keyframe of the shot they were cut from.
        const core::Json* parent = find_member(shot, "_virtual_split_from");
        // Only the file name comes from the parent; the tag and the JSON entry keep the piece's
        // own id, so several pieces may show the same picture under different tags.
        const std::string stem = parent && parent->is_string() ? parent->get<std::string>() : id;
        const auto path = batch.keyframes_dir / (stem + ".jpg");
        // The name check runs first, so a refused name is not looked up on disk. A shot that fails
        // either check gets a text notice and the batch goes on.
        if (!is_safe_file_stem(stem) || !is_keyframe_inside(path, batch.keyframes_dir)) {
            parts.push_back(text_part(fmt::format("[{}] (关键帧缺失)", id)));
            continue;
        }
        auto bytes = core::read_file_bytes(path);
        // A picture that passed the checks but cannot be read fails the whole batch, unlike a
        // missing one.
        if (!bytes) return core::fail(bytes.error());
        parts.push_back(text_part(fmt::format("[{}]", id)));
        parts.push_back(image_part(*bytes, settings.image_detail));
    }

    // Shots without a picture are included too, so the model can still work from their times and
    // lines.
    core::Json shots = core::Json::array();
    for (const auto& shot : batch.shots) shots.push_back(prompt_shot_entry(shot));
    const core::Json data = {
        {"known_characters", character_prompt_entries(batch.characters)},
        {"shots", std::move(shots)},
    };
    parts.push_back(text_part(fmt::format(
        "下面是这些镜头对应的结构化数据（已对齐好台词）。请按 prompt 要求输出 JSON 数组：\n\n```json\n{}\n```",
        core::to_json_pretty(data))));
    return parts;
}

}  // namespace velmora::pipeline
