#pragma once
// The run's usage.json merged from the stages' usage sidecars (and any usage.json an older tool
// left), and the short totals the `usage` command shows for a work folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::runtime {

namespace fs = std::filesystem;

inline constexpr const char* kUsageFileName = "usage.json";
inline constexpr const char* kUsageLiveFileName = "usage.live.json";
inline constexpr const char* kUsageMergeSource = "native-sidecar-merge";
// A label for the sum of several sidecars; no such file exists.
inline constexpr const char* kSidecarSumLabel = "usage.native-sidecars";

// The six stage sidecars in merge order, whether or not they exist.
std::vector<fs::path> native_usage_sidecar_paths(const fs::path& work_dir);

// Adds the numbers of `source` (except "model" and "events") into `target`: two non-negative
// integers give an integer; anything else a float rounded to 6 decimals. Non-numbers are not
// carried.
void add_usage_numbers(core::Json& target, const core::Json& source);
// add_usage_numbers, plus the events' numbers, plus the first model named.
void merge_usage_layer(core::Json& target, const core::Json& source);

// Writes <work_dir>/usage.json and returns its path; nothing when there was nothing to merge.
// Re-running over the same folder gives the same sums. A sidecar or usage.json that cannot be
// read is an error and nothing is written.
core::Result<std::optional<fs::path>> merge_native_usage(const fs::path& work_dir,
                                                         const std::optional<std::string>& video,
                                                         std::string_view status);

struct UsageTotals {
    fs::path path;  // the file read, or <work_dir>/usage.native-sidecars for a sum
    double cost_usd = 0.0;
    double cost_cny = 0.0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

core::Result<UsageTotals> read_usage_totals(const fs::path& path);
// Nothing when no sidecar exists; one file as read; several summed.
core::Result<std::optional<UsageTotals>> sidecar_usage_totals(const fs::path& work_dir);
// usage.live.json, else usage.json, else the sidecars; a present file that cannot be read is an
// error, never skipped.
core::Result<std::optional<UsageTotals>> load_usage_summary(const fs::path& work_dir);

}  // namespace velmora::runtime
