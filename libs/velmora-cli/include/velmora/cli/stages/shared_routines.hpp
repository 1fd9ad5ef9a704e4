#pragma once
// Small rules that several commands share: flattening report buckets, per-model usage rows,
// per-model row groups, and file-name-safe components.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::cli {

// a + b, or the largest value where the sum would wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// Characters / 3 rounded up: the rough token count of a text sent to a model.
std::uint64_t ceil_thirds(std::string_view text);

// The object elements of each value's "results" array, in order; a value without a "results"
// array gives nothing, and elements of other kinds are skipped.
std::vector<core::Json> results_objects(std::span<const core::Json> values);

struct UsageTally {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t requests = 0;
};
// One {"input_tokens", "output_tokens", "requests"} object per model, in name order.
std::vector<core::Json> usage_tally_rows(const std::map<std::string, UsageTally>& tally);

// The rows whose "model" is a string equal to `model`, in order.
std::vector<core::Json> filter_by_model(std::span<const core::Json> rows, std::string_view model);

// Every character other than an ASCII letter, digit, "-", "." or "_" becomes one "_";
// an empty result, "." and ".." become "_" so the name never leaves its folder.
std::string sanitize_file_component(std::string_view text);

}  // namespace velmora::cli
