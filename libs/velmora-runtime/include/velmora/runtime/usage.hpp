#pragma once
// Usage of LLM calls: one record per call, the tracker a stage feeds them into, and the usage
// summary document the tracker writes ("usage.<stage>-native.json", "usage.json").
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::runtime {

namespace fs = std::filesystem;

inline constexpr const char* kUsdToCnyEnv = "PELLIX_USD_TO_CNY";
inline constexpr double kDefaultUsdToCny = 7.2;

// PELLIX_USD_TO_CNY parsed whole (no trimming, no range check); 7.2 otherwise.
double usd_to_cny_rate();

// Metadata keys the stages write and the summary reads.
inline constexpr const char* kMetaProvider = "provider";
inline constexpr const char* kMetaConfiguredModel = "configured_model";
inline constexpr const char* kMetaActualModel = "actual_model";
inline constexpr const char* kMetaDowngradedFrom = "downgraded_from";
inline constexpr const char* kMetaRateLimitHits = "rate_limit_hits";

// The usage of one model call.
struct UsageRecord {
    std::string layer;  // "layer_1", "layer_2_script", "layer_3_refine", ...
    std::string model;  // the model actually used; the name priced
    std::uint64_t input_tokens = 0;  // cached ones included
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double audio_seconds = 0.0;
    std::uint64_t api_calls = 1;
    std::map<std::string, core::Json> metadata;
    double created_at_unix = 0.0;

    UsageRecord() = default;
    // Zero counters, one call, no metadata, created now.
    UsageRecord(std::string layer, std::string model);

    // Dollars at the current price table, unrounded.
    double cost_usd() const;
};

using LayerSeconds = std::map<std::string, double>;
using ExtraNumbers = std::map<std::string, core::Json>;

// The pricing object of usage documents: the provider labels of the price table and the unit.
core::Json usage_pricing_object();

// The summary document (keys in byte order) without "status"/"error_code". Cannot fail.
core::Json build_usage_summary(std::span<const UsageRecord> records, const LayerSeconds& layer_seconds,
                               const ExtraNumbers& extra, std::optional<double> start_time,
                               const std::optional<std::string>& video, double usd_to_cny);

// Accumulates one stage's (or run's) usage; owned by one thread.
struct UsageTracker {
    std::optional<double> start_time;      // Unix seconds; gives the document's elapsed_seconds
    std::vector<UsageRecord> records;      // in the order recorded
    std::string status = "idle";
    std::string error_code;
    std::optional<fs::path> live_path;     // rewritten after every change when set
    std::optional<std::string> video;
    LayerSeconds layer_seconds;
    ExtraNumbers extra;
    double usd_to_cny = usd_to_cny_rate();

    core::Status record(UsageRecord record);
    // Negative seconds are ignored.
    core::Status add_layer_seconds(std::string_view layer, double seconds);
    // Stores each numeric statistic as "<layer>_throttle_<name>"; other values are skipped.
    core::Status record_throttle_stats(std::string_view layer, const std::map<std::string, core::Json>& stats);
    core::Status save_live() const;
    // A folder (existing, or a name without extension) gets "usage.json" inside it. Returns the
    // document written.
    core::Result<core::Json> finish(const fs::path& target, const std::optional<std::string>& video = std::nullopt,
                                    const std::optional<std::string>& status = std::nullopt,
                                    const std::optional<std::string>& error_code = std::nullopt);

private:
    core::Json document(const std::optional<std::string>& video) const;
};

}  // namespace velmora::runtime
