#pragma once
// Stand-in for the run-bookkeeping library's usage record and tracker, with the same names and
// calls, so the stage usage writer builds before that library is merged. It writes the records,
// token totals, per-layer seconds and throttle figures; prices and costs come with the real one.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/error.hpp"
#include "velmora/core/json.hpp"

namespace velmora::cli {

struct UsageRecord {
    std::string layer;
    std::string model;
    std::uint64_t input_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double audio_seconds = 0.0;
    std::uint64_t api_calls = 1;
    core::Json metadata = core::Json::object();
    double created_at_unix = 0.0;

    // Zero counters, one call, empty metadata, stamped now.
    static UsageRecord create(std::string layer, std::string model);
};

class UsageTracker {
public:
    core::Status record(UsageRecord record);
    // Negative seconds are ignored.
    core::Status add_layer_seconds(const std::string& layer, double seconds);
    // Numeric statistics are kept as "{layer}_throttle_{stat}"; others are skipped.
    core::Status record_throttle_stats(const std::string& layer, const core::Json& stats);
    // Writes the summary with "status" (the given one, else "finished"); a target that is a folder
    // or has no extension gets usage.json inside it.
    core::Result<core::Json> finish(const std::filesystem::path& target, std::optional<std::string> video,
                                    std::optional<std::string> status, std::optional<std::string> error_code);

private:
    std::vector<UsageRecord> records_;
    std::map<std::string, double> layer_seconds_;
    core::Json extra_ = core::Json::object();
    std::string error_code_;
};

}  // namespace velmora::cli
