#pragma once
// The local price table (built-in rows plus user overrides), the cost of one call and the
// provider label the usage documents group by. Costs are US dollars; callers convert to yuan.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::runtime {

// USD per 1M tokens for the token kinds, USD per minute for audio. Absent is not free: an absent
// `cached_input` charges cached tokens at `input`.
struct ModelPrice {
    std::optional<double> input;
    std::optional<double> cached_input;
    std::optional<double> output;
    std::optional<double> audio;
};

// Keyed by the exact model name (byte for byte, case-sensitive, not trimmed).
using PriceTable = std::map<std::string, ModelPrice>;

// Environment variables that add rows or change prices: the override document as JSON text, or
// the path of a file holding it. Both are re-read on every call.
inline constexpr const char* kPriceJsonEnv = "PELLIX_PRICE_USD_JSON";
inline constexpr const char* kPriceFileEnv = "PELLIX_PRICE_USD_FILE";

// The built-in rows merged with the overrides, built anew on every call.
PriceTable price_table();

// Unrounded dollars; an unknown model costs 0.0.
double estimate_cost_usd(std::string_view model, std::uint64_t input_tokens, std::uint64_t cached_input_tokens,
                         std::uint64_t output_tokens, double audio_seconds);

// "OpenAI", "Gemini", "Whisper", ... derived from the model name; "" for a blank name.
std::string provider_display_name(std::string_view model);

}  // namespace velmora::runtime
