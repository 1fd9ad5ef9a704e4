/*
 * Turns the outcome of a model comparison into JSON records, totals for each model, a verdict and
 * a Markdown report. Each batch becomes a reply record or a failure record; summarize_ab_models
 * joins these with the usage records by model name, recommend_ab_candidate judges that summary,
 * and the renderer prints the finished report. The stages are tied together only by JSON key
 * names. The readers turn a missing key into zero, empty text or null, so a key renamed in one
 * place shows up as wrong figures, not as an error.
 */
#include "velmora/cli/eval/ab_report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/usage.hpp"

namespace velmora::cli {

using core::Json;

namespace {

// Null means that the key is missing or that the value is no object; a key holding JSON null still
// gives a valid pointer. The pointer leads into the object, so it must not outlive it or a change
// to it.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The fallback covers only a missing key: a stored null comes back as null.
Json member_or(const Json& object, std::string_view key, Json fallback) {
    const Json* value = member(object, key);
    return value ? *value : fallback;
}

// Only non-negative integers count; anything else is 0.
std::uint64_t count_at(const Json& object, const Json::json_pointer& pointer) {
    // The path is tested first because at() throws when a part of it is missing. A record without
    // "quality" therefore counts as 0 for /quality/schema_errors.
    if (!object.is_object() || !object.contains(pointer)) return 0;
    const Json& value = object.at(pointer);
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    return 0;
}

std::uint64_t count_of(const Json& object, std::string_view key) {
    // The key becomes a JSON pointer, where '/' and '~' have special meaning, so only plain names
    // such as "pass_batches" may be passed.
    return count_at(object, Json::json_pointer("/" + std::string(key)));
}

std::string text_of(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A missing value and a real zero look the same to the caller; the report prints both as 0.
double number_of(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_number() ? value->get<double>() : 0.0;
}

// A count as the report wrote it: integers as they are, other numbers with their own text.
std::string count_text(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_number()) return "0";
    return value->dump();
}

bool is_placeholder_name(const Json& name) {
    if (!name.is_string()) return false;
    const auto& text = name.get_ref<const std::string&>();
    // size() counts bytes, and each prefix takes six bytes in UTF-8, so the bare prefix counts
    // just like 角色1.
    return text.size() > 5 && (text.starts_with("角色") || text.starts_with("人物"));
}

}  // namespace

// Splits at commas, trims each piece and drops empty ones: "a, ,b," gives a and b. Order and
// duplicates are kept; a repeated name is summed again later and lands on the same summary key.
std::vector<std::string> split_ab_models(std::string_view text) {
    std::vector<std::string> models;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        const std::string_view piece = core::trim_unicode(text.substr(start, end - start));
        if (!piece.empty()) models.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        // After a trailing comma start equals the text size, which substr still accepts; the empty
        // piece is dropped and the loop ends.
        start = comma + 1;
    }
    return models;
}

// Combines two figures from the validation with three counted here. The units differ: empty
// characters are counted by shot, placeholders by name and unknown speakers by dialogue line.
Json ab_batch_quality(const std::vector<Json>& annotations, const contracts::AnnotationValidationReport& validation) {
    std::uint64_t empty_characters = 0, placeholders = 0, unknown = 0;
    for (const auto& annotation : annotations) {
        const Json* characters = member(annotation, "characters");
        // A missing list, a value that is no array and an empty array all count as one empty shot.
        if (!characters || !characters->is_array() || characters->empty()) {
            ++empty_characters;
        } else {
            // Adds names, so a single shot with two placeholder names raises the count by 2.
            placeholders += static_cast<std::uint64_t>(std::count_if(characters->begin(), characters->end(),
                                                                     is_placeholder_name));
        }
        const Json* dialogue = member(annotation, "dialogue");
        if (!dialogue || !dialogue->is_array()) continue;
        for (const auto& line : *dialogue) {
            const Json* speaker = member(line, "speaker");
            // Only the exact marker text counts; a line with no speaker at all is not added here.
            if (speaker && speaker->is_string() && speaker->get_ref<const std::string&>() == "[待确认]") ++unknown;
        }
    }
    return Json{{"dialogue_missing", validation.stats.dialogue_missing},
                {"empty_character_shots", empty_characters},
                {"placeholder_character_names", placeholders},
                {"schema_errors", validation.stats.schema_errors},
                {"unknown_speakers", unknown}};
}

Json ab_validation_value(const contracts::AnnotationValidationReport& validation) {
    return Json{{"errors", validation.errors},
                {"ok", validation.ok},
                {"stats", validation.stats.to_value()},
                {"warnings", validation.warnings}};
}

// Carries no quality or validation part. In the model summary such a record raises
// measured_batches but neither the passes nor the quality counts.
Json ab_failed_record(std::string_view model, std::size_t batch_index, std::string_view error) {
    return Json{{"batch_index", batch_index}, {"error", error}, {"model", model}, {"ok", false}};
}

// "ok" follows the validation alone. "parse_error" is written even without an error, as null, so
// the key is present in each reply record.
Json ab_reply_record(std::string_view model, std::size_t batch_index, const AbReply& reply) {
    return Json{{"annotations", reply.annotations},
                {"batch_index", batch_index},
                {"model", model},
                {"ok", reply.validation.ok},
                {"parse_error", reply.parse_error ? Json(*reply.parse_error) : Json(nullptr)},
                {"quality", ab_batch_quality(reply.annotations, reply.validation)},
                {"raw_response", reply.raw_response},
                {"validation", ab_validation_value(reply.validation)}};
}

// Gives the short form of a record, without annotations and raw response. "batch_file" is set by
// neither record builder here and stays null unless the caller adds it.
Json summarize_ab_batch(const Json& record) {
    Json error = nullptr;
    // "error" wins whenever the key exists; "parse_error" is looked at only without it, which is
    // the case for reply records.
    if (const Json* e = member(record, "error")) {
        error = *e;
    } else if (const Json* p = member(record, "parse_error")) {
        error = *p;
    }
    return Json{{"batch_file", member_or(record, "batch_file", nullptr)},
                {"batch_index", member_or(record, "batch_index", nullptr)},
                {"error", std::move(error)},
                {"model", member_or(record, "model", nullptr)},
                {"ok", member_or(record, "ok", false)},
                {"quality", member_or(record, "quality", nullptr)},
                {"validation", member_or(record, "validation", nullptr)}};
}

Json summarize_ab_models(const std::vector<std::string>& models, const std::vector<UsageRecord>& usage,
                         const std::vector<Json>& records, std::uint64_t total_batches) {
    // The rate is read once, so all models in a summary are converted alike and their costs stay
    // comparable.
    const double rate = runtime::usd_to_cny_rate();
    Json summary = Json::object();
    for (const auto& name : models) {
        std::uint64_t calls = 0, input = 0, cached = 0, output = 0;
        double usd = 0.0;
        for (const auto& record : usage) {
            // Usage is matched by the configured model name in the metadata. A record without that
            // entry is added to no model.
            const auto it = record.metadata.find(std::string(runtime::kMetaConfiguredModel));
            if (it == record.metadata.end() || !it->second.is_string() || it->second.get<std::string>() != name)
                continue;
            calls += record.api_calls;
            input += record.input_tokens;
            cached += record.cached_input_tokens;
            output += record.output_tokens;
            usd += record.cost_usd();
        }
        std::uint64_t measured = 0, passed = 0, unknown = 0, placeholders = 0, empty = 0, schema = 0;
        for (const auto& record : records) {
            const Json* model = member(record, "model");
            if (!model || !model->is_string() || model->get_ref<const std::string&>() != name) continue;
            // Failed batches count as measured too, which is what makes passed fall behind
            // measured.
            ++measured;
            const Json* ok = member(record, "ok");
            if (ok && ok->is_boolean() && ok->get<bool>()) ++passed;
            unknown += count_at(record, "/quality/unknown_speakers"_json_pointer);
            placeholders += count_at(record, "/quality/placeholder_character_names"_json_pointer);
            empty += count_at(record, "/quality/empty_character_shots"_json_pointer);
            schema += count_at(record, "/quality/schema_errors"_json_pointer);
        }
        const double cny = usd * rate;
        // At least 1, so a model without records does not divide by zero.
        const double divisor = static_cast<double>(std::max<std::uint64_t>(measured, 1));
        // The projection scales the cost to all batches: 3 measured batches at ¥0.60 with 10 in
        // total give an average of 0.2 and a projection of ¥2.00. "unpriced" is set when tokens
        // were used but the cost is exactly zero; a model that used no tokens is not flagged.
        summary[name] = Json{{"api_calls", calls},
                             {"avg_batch_cny", core::round_half_away(cny / divisor, 4)},
                             {"cached_input_tokens", cached},
                             {"cost_cny", core::round_half_away(cny, 4)},
                             {"cost_usd", core::round_half_away(usd, 6)},
                             {"empty_character_shots", empty},
                             {"input_tokens", input},
                             {"measured_batches", measured},
                             {"output_tokens", output},
                             {"pass_batches", passed},
                             {"placeholder_character_names", placeholders},
                             {"projected_full_cny",
                              core::round_half_away(cny * (static_cast<double>(total_batches) / divisor), 2)},
                             {"schema_errors", schema},
                             {"unknown_speakers", unknown},
                             {"unpriced", usd == 0.0 && (input > 0 || output > 0)}};
    }
    return summary;
}

// Uses the two keys that the Markdown renderer reads back from the report's "recommendation"
// object.
Json AbRecommendation::to_value() const { return Json{{"decision", decision}, {"reason", reason}}; }

// The checks run from hardest to mildest and the first hit decides: no candidate, no price, failed
// batches. The reason therefore names only one problem even if several apply.
AbRecommendation recommend_ab_candidate(const Json& summary, std::string_view status) {
    if (!summary.is_object()) return {"blocked", "no summary"};
    std::string candidate;
    if (summary.contains(kAbCandidateModel)) {
        candidate = std::string(kAbCandidateModel);
    } else if (summary.size() >= 2) {
        // Without the preset candidate the second key is taken. Keys are sorted by name, so for
        // models given as "z,a" the candidate is z, whatever the order of the input.
        candidate = std::next(summary.begin()).key();
    }
    if (candidate.empty()) return {"blocked", "candidate model did not run"};
    const Json& row = summary.at(candidate);
    // A budget stop before the candidate's first step leaves nothing to judge it by.
    if (status == kAbStatusBudgetStopped && count_of(row, "measured_batches") == 0)
        return {"blocked", "candidate model did not run"};
    const Json* unpriced = member(row, "unpriced");
    if (unpriced && unpriced->is_boolean() && unpriced->get<bool>())
        return {"not_recommended", fmt::format("{} is unpriced locally", candidate)};
    // Every measured batch has to pass: 4 of 5 is already too low.
    if (count_of(row, "pass_batches") < count_of(row, "measured_batches"))
        return {"not_recommended", fmt::format("{} validation pass count too low", candidate)};
    return {"candidate_ok", fmt::format("{} meets native AB gate", candidate)};
}

// Builds the report line by line and joins the lines at the end. Missing header fields appear as
// empty text or 0, while the summary and recommendation sections are left out when their objects
// are absent.
std::string render_ab_report_markdown(const Json& report) {
    std::vector<std::string> lines{"# Layer 1 AB Report", ""};
    lines.push_back(fmt::format("- status: `{}`", text_of(report, "status")));
    lines.push_back(fmt::format("- source: `{}`", text_of(report, "source")));
    lines.push_back(fmt::format("- work_dir: `{}`", text_of(report, "work_dir")));
    lines.push_back(fmt::format("- provider: `{}`", text_of(report, "provider")));
    lines.push_back(
        fmt::format("- batches: `{}` / total `{}`", count_text(report, "batch_count"), count_text(report, "total_batches")));
    lines.push_back(fmt::format("- budget_cny: `¥{}`", core::format_fixed(number_of(report, "budget_cny"), 2)));
    lines.emplace_back();
    if (const Json* summary = member(report, "summary"); summary && summary->is_object()) {
        lines.emplace_back("## Summary");
        lines.emplace_back("| model | pass | cost CNY | projected full CNY | input | output | unpriced |");
        lines.emplace_back("|---|---:|---:|---:|---:|---:|---|");
        for (const auto& [model, row] : summary->items()) {  // sorted by name
            const Json* unpriced = member(row, "unpriced");
            const bool flag = unpriced && unpriced->is_boolean() && unpriced->get<bool>();
            // The pass column joins two counts, for example 4/5. Costs so far show four decimals,
            // the projection two, the same precision the summary was rounded to.
            lines.push_back(fmt::format("| `{}` | {}/{} | ¥{} | ¥{} | {} | {} | {} |", model,
                                        count_text(row, "pass_batches"), count_text(row, "measured_batches"),
                                        core::format_fixed(number_of(row, "cost_cny"), 4),
                                        core::format_fixed(number_of(row, "projected_full_cny"), 2),
                                        count_text(row, "input_tokens"), count_text(row, "output_tokens"),
                                        flag ? "true" : "false"));
        }
        lines.emplace_back();
    }
    if (const Json* recommendation = member(report, "recommendation");
        recommendation && recommendation->is_object()) {
        lines.emplace_back("## Recommendation");
        lines.push_back(fmt::format("- decision: `{}`", text_of(*recommendation, "decision")));
        lines.push_back(fmt::format("- reason: {}", text_of(*recommendation, "reason")));
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The break goes between lines only, so the text ends without a newline after a
        // recommendation. When that section is missing, the empty last line leaves one at the end.
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace velmora::cli
