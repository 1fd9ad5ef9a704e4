/*
 * Estimates the cost of a model call in US dollars and picks a display name for the model's
 * provider. Each estimate builds a fresh price table: the built-in rows go in first, then
 * overrides from the environment are merged over them one kind of price at a time. The name lookup
 * is separate and uses no prices, only substrings of the model name.
 */
#include "velmora/runtime/price.hpp"

#include <algorithm>

#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/text_case.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::runtime {
namespace {

using core::Json;

struct BuiltinRow {
    const char* model;
    ModelPrice price;
};

// The figures stand in the order input, cached input, output, audio. Token prices are dollars per
// million tokens and audio is dollars per minute, as the divisions in estimate_cost_usd require;
// an empty slot means that kind adds nothing to the cost.
const BuiltinRow kBuiltin[] = {
    {"gpt-4o", {2.5, 1.25, 10.0, {}}},
    {"gpt-4o-mini", {0.15, 0.075, 0.6, {}}},
    {"gpt-5", {1.25, 0.125, 10.0, {}}},
    {"gpt-5-mini", {0.25, 0.025, 2.0, {}}},
    {"gpt-5.4", {2.5, 0.25, 15.0, {}}},
    {"gpt-5.4-mini", {0.75, 0.075, 4.5, {}}},
    {"gpt-5.5", {5.0, 0.5, 30.0, {}}},
    {"gemini-2.5-flash", {0.3, 0.03, 2.5, {}}},
    {"gemini-2.5-flash-lite", {0.1, 0.01, 0.4, {}}},
    {"gemini-3-flash-preview", {0.5, 0.05, 3.0, {}}},
    {"gemini-3.1-flash-lite", {0.25, 0.025, 1.5, {}}},
    {"gemini-3.1-flash-lite-preview", {0.25, 0.025, 1.5, {}}},
    {"gemini-2.0-flash", {0.1, 0.025, 0.4, {}}},
    {"gemini-1.5-flash", {0.075, 0.01875, 0.3, {}}},
    {"whisper-1", {{}, {}, {}, 0.006}},
    {"gpt-4o-transcribe", {{}, {}, {}, 0.006}},
    {"gpt-4o-mini-transcribe", {{}, {}, {}, 0.003}},
};

// A trimmed, non-empty variable value.
std::optional<std::string> trimmed_env(const char* name) {
    const auto value = core::env_text(name);
    if (!value) return std::nullopt;
    const auto trimmed = core::trim_unicode(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The inline document wins when it parses; otherwise the file, when it reads and parses.
std::optional<Json> override_document() {
    // Text that doesn't parse falls through to the file. Text that parses but isn't an object,
    // such as [], still wins here: apply_overrides then ignores it and the file is not read.
    if (const auto text = trimmed_env(kPriceJsonEnv))
        if (auto doc = core::parse_json(*text)) return std::move(*doc);
    if (const auto path = trimmed_env(kPriceFileEnv)) {
        const auto text = core::read_text_file(*path);
        if (!text) return std::nullopt;
        if (auto doc = core::parse_json(*text)) return std::move(*doc);
    }
    return std::nullopt;
}

// A JSON number, or a string that is a float in full.
std::optional<double> given_price(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return core::parse_f64_strict(it->get_ref<const std::string&>());
    // Null, booleans and nested values count as not given, so the price already in the table
    // stays.
    return std::nullopt;
}

void apply_overrides(PriceTable& table, const Json& doc) {
    if (!doc.is_object()) return;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it->is_object()) continue;
        const ModelPrice given{given_price(*it, "input"), given_price(*it, "cached_input"),
                               given_price(*it, "output"), given_price(*it, "audio")};
        // Leaving before the table is indexed matters, because indexing would create an empty row
        // for an entry that has no usable price.
        if (!given.input && !given.cached_input && !given.output && !given.audio) continue;
        // Merging per kind: an override can change or add a price, never remove a built-in one.
        ModelPrice& row = table[it.key()];
        // For example, {"gpt-4o": {"output": 12}} changes the output price to 12 and keeps input
        // at 2.5 and cached input at 1.25.
        if (given.input) row.input = given.input;
        if (given.cached_input) row.cached_input = given.cached_input;
        if (given.output) row.output = given.output;
        if (given.audio) row.audio = given.audio;
    }
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

PriceTable price_table() {
    PriceTable table;
    for (const auto& row : kBuiltin) table.emplace(row.model, row.price);
    if (const auto doc = override_document()) apply_overrides(table, *doc);
    return table;
}

double estimate_cost_usd(std::string_view model, std::uint64_t input_tokens, std::uint64_t cached_input_tokens,
                         std::uint64_t output_tokens, double audio_seconds) {
    const PriceTable table = price_table();
    const auto it = table.find(std::string(model));
    // The name is looked up as given, without trimming or lower-casing. A result of 0.0 can
    // therefore mean an unknown model as well as a call that cost nothing.
    if (it == table.end()) return 0.0;
    const ModelPrice& p = it->second;

    // Cached tokens are a part of the input tokens, not an addition to them. The cap keeps the
    // unsigned subtraction below from wrapping when more cached than input tokens are reported.
    const std::uint64_t cached = std::min(input_tokens, cached_input_tokens);
    const double cached_m = static_cast<double>(cached) / 1'000'000.0;
    const double uncached_m = static_cast<double>(input_tokens - cached) / 1'000'000.0;

    double cost = 0.0;
    if (p.input) {
        // With gpt-4o, 1,000,000 input tokens of which 400,000 are cached cost 0.6 * 2.5 + 0.4 *
        // 1.25 = 2.0. Without a cached price those tokens are charged at the full input price,
        // giving 2.5.
        cost += uncached_m * *p.input + cached_m * p.cached_input.value_or(*p.input);
    } else if (p.cached_input) {
        cost += cached_m * *p.cached_input;
    }
    if (p.output) cost += static_cast<double>(output_tokens) / 1'000'000.0 * *p.output;
    // NaN seconds count as none, like negative ones.
    if (p.audio) cost += (audio_seconds > 0.0 ? audio_seconds : 0.0) / 60.0 * *p.audio;
    return cost;
}

std::string provider_display_name(std::string_view model) {
    const std::string name = core::to_lower_unicode(core::trim_unicode(model));
    if (name.empty()) return {};
    if (contains(name, "gemini")) return "Gemini";
    // The first match wins, so this test must stay ahead of the later ones.
    if (name.starts_with("gpt") || contains(name, "openai") || contains(name, "transcribe")) return "OpenAI";
    if (contains(name, "whisper")) return "Whisper";
    if (contains(name, "claude")) return "Claude";
    if (contains(name, "deepseek")) return "DeepSeek";
    if (contains(name, "qwen")) return "Qwen";
    if (contains(name, "llama")) return "Llama";

    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    // An unknown name is cut at its first dash or underscore: "mistral_large" gives "Mistral". A
    // name that starts with a separator has an empty head and becomes "LLM".
    const std::string_view head = core::trim_unicode(std::string_view(dashed).substr(0, dashed.find('-')));
    if (head.empty()) return "LLM";
    return core::upper_first_unicode(head);
}

}  // namespace velmora::runtime
