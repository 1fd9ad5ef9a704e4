#include "velmora/cli/usage_tracker.hpp"

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"

namespace velmora::cli {

UsageRecord UsageRecord::create(std::string layer, std::string model) {
    UsageRecord r;
    r.layer = std::move(layer);
    r.model = std::move(model);
    r.created_at_unix = core::now_unix_seconds();
    return r;
}

core::Status UsageTracker::record(UsageRecord record) {
    records_.push_back(std::move(record));
    return {};
}

core::Status UsageTracker::add_layer_seconds(const std::string& layer, double seconds) {
    if (seconds < 0) return {};
    layer_seconds_[layer] += seconds;
    return {};
}

core::Status UsageTracker::record_throttle_stats(const std::string& layer, const core::Json& stats) {
    if (!stats.is_object()) return {};
    for (const auto& [stat, value] : stats.items())
        if (value.is_number()) extra_[layer + "_throttle_" + stat] = value;
    return {};
}

core::Result<core::Json> UsageTracker::finish(const std::filesystem::path& target, std::optional<std::string> video,
                                              std::optional<std::string> status,
                                              std::optional<std::string> error_code) {
    std::filesystem::path file = target;
    std::error_code ec;
    if (std::filesystem::is_directory(target, ec) || !target.has_extension()) {
        std::filesystem::create_directories(target, ec);
        if (ec) return core::fail(core::VelmoraError::from_error_code(target, ec));
        file = target / "usage.json";
    }
    if (error_code && !error_code->empty()) error_code_ = *error_code;

    core::Json doc = core::Json::object();
    doc["video"] = video ? core::Json(*video) : core::Json(nullptr);
    doc["timestamp"] = core::now_rfc3339_local();
    doc["elapsed_seconds"] = nullptr;
    core::Json total = {{"input_tokens", 0}, {"cached_input_tokens", 0}, {"output_tokens", 0}, {"api_calls", 0}};
    core::Json records = core::Json::array();
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const auto& r = records_[i];
        core::Json& layer = doc[r.layer];
        for (const char* key : {"input_tokens", "cached_input_tokens", "output_tokens", "api_calls"}) {
            if (!layer.contains(key)) layer[key] = 0;
        }
        layer["input_tokens"] = layer["input_tokens"].get<std::uint64_t>() + r.input_tokens;
        layer["cached_input_tokens"] = layer["cached_input_tokens"].get<std::uint64_t>() + r.cached_input_tokens;
        layer["output_tokens"] = layer["output_tokens"].get<std::uint64_t>() + r.output_tokens;
        layer["api_calls"] = layer["api_calls"].get<std::uint64_t>() + r.api_calls;
        total["input_tokens"] = total["input_tokens"].get<std::uint64_t>() + r.input_tokens;
        total["cached_input_tokens"] = total["cached_input_tokens"].get<std::uint64_t>() + r.cached_input_tokens;
        total["output_tokens"] = total["output_tokens"].get<std::uint64_t>() + r.output_tokens;
        total["api_calls"] = total["api_calls"].get<std::uint64_t>() + r.api_calls;
        core::Json rec = {{"index", i + 1},
                          {"created_at_unix", core::round_half_away(r.created_at_unix, 3)},
                          {"layer", r.layer},
                          {"model", r.model},
                          {"input_tokens", r.input_tokens},
                          {"cached_input_tokens", r.cached_input_tokens},
                          {"output_tokens", r.output_tokens},
                          {"audio_seconds", core::round_half_away(r.audio_seconds, 3)},
                          {"api_calls", r.api_calls}};
        if (!r.metadata.empty()) rec["metadata"] = r.metadata;
        records.push_back(std::move(rec));
    }
    for (const auto& [layer, seconds] : layer_seconds_)
        doc[layer]["elapsed_seconds"] = core::round_half_away(seconds, 1);
    for (const auto& [key, value] : extra_.items()) {
        const auto cut = key.find("_throttle_");
        doc[key.substr(0, cut)]["events"][key] = value;
    }
    doc["total"] = std::move(total);
    doc["records"] = std::move(records);
    doc["status"] = status.value_or("finished");
    if (!error_code_.empty()) doc["error_code"] = error_code_;

    if (auto ok = core::atomic_write_json(file, doc, true); !ok) return core::fail(ok.error());
    return doc;
}

}  // namespace velmora::cli
