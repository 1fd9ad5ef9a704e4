/*
 * Turns finished model calls into usage records and writes one stage's records to a sidecar file.
 * Callers build a record per call with llm_usage_record, then pass the whole batch to
 * write_stage_usage, which feeds a fresh tracker and finishes it last. Failures are returned, and
 * warn_usage_write_failed lets a stage report one and carry on.
 */
#include "velmora/cli/program/stage_usage.hpp"

#include <cerrno>

#include "velmora/core/console.hpp"

namespace velmora::cli {

UsageRecord llm_usage_record(std::string_view layer, std::string_view provider, std::string_view configured_model,
                             const ChatCallFacts& call) {
    UsageRecord record(std::string(layer), call.model);
    record.input_tokens = call.prompt_tokens;
    record.output_tokens = call.completion_tokens;
    record.metadata[runtime::kMetaProvider] = std::string(provider);
    record.metadata[runtime::kMetaConfiguredModel] = std::string(configured_model);
    record.metadata[runtime::kMetaActualModel] = call.reply_model;
    // This key and the next are written only when there is something to report, so an absent key
    // means no downgrade or no rate limit hits.
    if (call.downgraded_from) record.metadata[runtime::kMetaDowngradedFrom] = *call.downgraded_from;
    if (call.rate_limit_hits != 0) record.metadata[runtime::kMetaRateLimitHits] = call.rate_limit_hits;
    return record;
}

core::Result<std::optional<std::filesystem::path>> write_stage_usage(
    const std::filesystem::path& work_dir, std::string_view file_name, std::vector<UsageRecord> records,
    const std::optional<ThrottleStats>& throttle_stats, std::string_view layer, double elapsed_seconds) {
    // An empty batch succeeds with no path and writes no file, even if throttle figures were
    // supplied.
    if (records.empty()) return std::optional<std::filesystem::path>();
    runtime::UsageTracker tracker;
    for (auto& r : records)
        if (auto ok = tracker.record(std::move(r)); !ok) return core::fail(ok.error());
    const std::string layer_name(layer);
    if (throttle_stats)
        if (auto ok = tracker.record_throttle_stats(layer_name, *throttle_stats); !ok) return core::fail(ok.error());
    // Seconds are added once for the whole layer, not per record.
    if (auto ok = tracker.add_layer_seconds(layer_name, elapsed_seconds); !ok) return core::fail(ok.error());
    const auto path = work_dir / file_name;
    // finish() takes a folder as the place of its usage.json; a sidecar is a file of its own.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return core::fail(core::VelmoraError::from_errno(path, EISDIR));
    if (auto ok = tracker.finish(path, std::nullopt, std::string("finished"), std::nullopt); !ok)
        return core::fail(ok.error());
    return std::optional<std::filesystem::path>(path);
}

void warn_usage_write_failed(const StageUsage& stage, const core::VelmoraError& error) {
    core::eprint_line(std::string(stage.tag) + " warning: usage write failed: " + error.display());
}

}  // namespace velmora::cli
