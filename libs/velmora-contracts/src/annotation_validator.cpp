// Checks of a layer-1 annotation document against the input shots it was made from.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "detail.hpp"
#include "velmora/contracts/script_validator.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::contracts {
namespace {

// Presence is enough here: a key with a null value passes, except `dialogue`, which must also be
// an array. The list feeds both the schema errors and the later warning on incomplete shots, so a
// key added here shows up in both.
constexpr std::array<const char*, 6> REQUIRED_SHOT_KEYS = {
    "shot_id", "shot_type", "scene_id", "characters", "dialogue", "visual_description"};
constexpr std::array<const char*, 3> REQUIRED_LINE_KEYS = {"dialogue_id", "speaker", "text"};
// Full coverage divides two equal numbers and gives exactly 1.0, so the comparison needs no
// tolerance. The failure message spells out 100.00% itself and has to change along with this
// value.
constexpr double COVERAGE_MIN = 1.0;
constexpr std::size_t EXAMPLES = 3;

std::string schema_message(std::string_view detail) { return fmt::format("JSON schema 校验失败: {}", detail); }

// std::min keeps the end iterator inside the vector: 2 items with n = 3 give both items.
std::vector<std::string> first(const std::vector<std::string>& items, std::size_t n) {
    return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(n, items.size()))};
}

// std::ranges::set_difference needs both inputs sorted, which std::set guarantees; the result is
// sorted too, so messages keep a stable order. {s1, s2} minus {s2, s3} gives [s1].
std::vector<std::string> sorted_difference(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::vector<std::string> out;
    std::ranges::set_difference(a, b, std::back_inserter(out));
    return out;
}

// ("s1", ["dialogue", "scene_id"])
std::string incomplete_pair(const std::string& shot_id, const std::vector<std::string>& missing_keys) {
    return fmt::format("({}, {})", detail::quoted(shot_id), detail::list_literal(missing_keys));
}

}  // namespace

// Collects the problems of the whole document instead of stopping at the first; an empty result
// means the schema holds. A bad shot or line is skipped with `continue`, so its neighbours are
// still checked.
std::vector<std::string> check_annotation_schema(const Json& document) {
    std::vector<std::string> out;
    if (!document.is_array()) {
        out.push_back(schema_message("$ must be array"));
        return out;
    }
    for (std::size_t i = 0; i < document.size(); ++i) {
        const auto& shot = document[i];
        if (!shot.is_object()) {
            out.push_back(schema_message(fmt::format("$[{}] must be object", i)));
            continue;
        }
        for (const char* key : REQUIRED_SHOT_KEYS)
            if (!shot.contains(key)) out.push_back(schema_message(fmt::format("$[{}].{} is required", i, key)));
        const auto dialogue = shot.find("dialogue");
        // A shot without `dialogue` gets two messages, "is required" from the loop above and "must
        // be array" from here, and schema_errors counts both.
        if (dialogue == shot.end() || !dialogue->is_array()) {
            out.push_back(schema_message(fmt::format("$[{}].dialogue must be array", i)));
            continue;
        }
        for (std::size_t j = 0; j < dialogue->size(); ++j) {
            const auto& line = (*dialogue)[j];
            if (!line.is_object()) {
                out.push_back(schema_message(fmt::format("$[{}].dialogue[{}] must be object", i, j)));
                continue;
            }
            for (const char* key : REQUIRED_LINE_KEYS)
                if (!line.contains(key))
                    out.push_back(schema_message(fmt::format("$[{}].dialogue[{}].{} is required", i, j, key)));
            // Of the line's required keys, this is the one whose value is checked as well as its
            // presence.
            const auto id = line.find("dialogue_id");
            if (id == line.end() || !id->is_string() || core::is_blank(id->get_ref<const std::string&>()))
                out.push_back(schema_message(fmt::format("$[{}].dialogue[{}].dialogue_id must be a non-empty string", i, j)));
        }
    }
    return out;
}

// Schema errors don't end the run: coverage and dialogue are still compared on whatever objects
// the document holds, so one report shows both kinds of finding. Errors decide `ok`; warnings
// don't.
AnnotationValidationReport validate_annotation_output(JsonList input_shots, const Json& document) {
    AnnotationValidationReport r;
    r.errors = check_annotation_schema(document);
    r.stats.schema_errors = r.errors.size();
    if (!r.errors.empty()) r.error_codes.push_back("JSON_SCHEMA_INVALID");

    // Elements that aren't objects were reported by the schema check and are left out here. A
    // document that isn't an array yields no annotations, so the input ids then all count as
    // unannotated.
    std::vector<const Json*> annotations;
    for (const auto& element : json_list(document))
        if (element.is_object()) annotations.push_back(&element);

    // A repeated shot_id counts once, and a shot without a string shot_id takes no part in
    // coverage.
    std::set<std::string> ids_in, ids_out;
    for (const auto& shot : input_shots)
        if (auto id = str_field(shot, "shot_id")) ids_in.insert(std::move(*id));
    for (const auto* shot : annotations)
        if (auto id = str_field(*shot, "shot_id")) ids_out.insert(std::move(*id));
    r.stats.shot_in = ids_in.size();
    r.stats.shot_out = ids_out.size();
    const auto unannotated = sorted_difference(ids_in, ids_out);
    // unannotated is a subset of ids_in, so the unsigned subtraction can't wrap. With 4 input ids
    // and 1 unannotated, coverage is 3/4 = 0.75, reported as 75.00%.
    const auto covered = ids_in.size() - unannotated.size();
    const double coverage = ids_in.empty() ? 1.0 : static_cast<double>(covered) / static_cast<double>(ids_in.size());
    if (!unannotated.empty()) r.errors.push_back(fmt::format("未标注的 shot: {}", detail::list_literal(unannotated)));
    if (const auto extra = sorted_difference(ids_out, ids_in); !extra.empty())
        r.warnings.push_back(fmt::format("输出包含输入里没有的 shot_id: {}", detail::list_literal(extra)));

    // Input shots hold `dialogues`; annotations hold `dialogue`.
    std::vector<std::string> input_lines;
    // Gathered in a list, not a set, because recall counts occurrences: a line spoken twice in the
    // input weighs twice.
    for (const auto& shot : input_shots) {
        if (!shot.is_object()) continue;
        const auto lines = shot.find("dialogues");
        if (lines == shot.end() || !lines->is_array()) continue;
        for (const auto& line : *lines)
            if (line.is_object())
                if (const auto text = line.find("text"); text != line.end() && text->is_string())
                    input_lines.push_back(normalize(text->get_ref<const std::string&>()));
    }
    std::set<std::string> output_lines;
    for (const auto* shot : annotations) {
        const auto lines = shot->find("dialogue");
        if (lines == shot->end() || !lines->is_array()) continue;
        for (const auto& line : *lines) {
            // A line that isn't an object takes its own end(), so the test below treats it like a
            // line with no text. Both go in as an empty string, which an empty input line can
            // match.
            const auto text = line.is_object() ? line.find("text") : line.end();
            output_lines.insert(text != line.end() && text->is_string() ? normalize(text->get_ref<const std::string&>())
                                                                         : std::string());
        }
    }

    std::vector<std::string> missing;
    std::set<std::string> nonempty_input;
    for (const auto& text : input_lines) {
        // Matching ignores shot, order and repetition: two equal input lines are both matched by
        // one output line. An empty input line with no empty counterpart is neither matched nor
        // missing, yet still counts in the divisor of recall.
        if (output_lines.contains(text)) ++r.stats.dialogue_matched;
        else if (!text.empty()) missing.push_back(text);
        if (!text.empty()) nonempty_input.insert(text);
    }
    r.stats.dialogue_in = input_lines.size();
    r.stats.dialogue_missing = missing.size();
    const double recall = input_lines.empty() ? 1.0
                                              : static_cast<double>(r.stats.dialogue_matched) /
                                                    static_cast<double>(input_lines.size());
    if (!missing.empty())
        r.errors.push_back(fmt::format("台词丢失/被改写 ({}/{} 条)，示例: {}", missing.size(), input_lines.size(),
                                       detail::list_literal(first(missing, EXAMPLES))));

    // Drawn from a set, so an invented text counts once however often it occurs.
    std::vector<std::string> invented;
    for (const auto& text : output_lines)
        if (!text.empty() && !nonempty_input.contains(text)) invented.push_back(text);
    r.stats.dialogue_hallucinated = invented.size();
    if (!invented.empty())
        r.warnings.push_back(fmt::format("输出包含输入里没有的台词 ({} 条)，可能是脑补，示例: {}", invented.size(),
                                         detail::list_literal(first(invented, EXAMPLES))));

    // Groups by shot what the schema check reported key by key; a shot without a string shot_id
    // appears as "?".
    std::vector<std::string> incomplete;
    for (const auto* shot : annotations) {
        std::vector<std::string> lacking;
        for (const char* key : REQUIRED_SHOT_KEYS)
            if (!shot->contains(key)) lacking.emplace_back(key);
        if (!lacking.empty()) incomplete.push_back(incomplete_pair(str_field(*shot, "shot_id").value_or("?"), lacking));
    }
    if (!incomplete.empty())
        r.warnings.push_back(fmt::format("字段不完整（{} 个 shot）: 示例 [{}]", incomplete.size(),
                                         detail::join(first(incomplete, EXAMPLES), ", ")));

    if (recall < DIALOGUE_RECALL_MIN)
        r.errors.push_back(fmt::format("台词召回率 {}% 低于阈值 95.00%", detail::percent(recall, 2)));
    if (coverage < COVERAGE_MIN)
        r.errors.push_back(fmt::format("shot 覆盖率 {}% 低于阈值 100.00%", detail::percent(coverage, 2)));
    if (!r.errors.empty() && std::ranges::find(r.error_codes, "VALIDATION_FAILED") == r.error_codes.end())
        r.error_codes.push_back("VALIDATION_FAILED");

    // Has to come after the last push to errors, since later ones would not be reflected in the
    // verdict.
    r.ok = r.errors.empty();
    r.stats.shot_coverage = detail::percent(coverage, 2) + "%";
    r.stats.dialogue_recall = detail::percent(recall, 2) + "%";
    return r;
}

}  // namespace velmora::contracts
