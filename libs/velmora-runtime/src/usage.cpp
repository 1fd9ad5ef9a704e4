/*
 * Turns individual API usage records into a cost and token document, and keeps that document on
 * disk as work proceeds. UsageTracker collects records, layer seconds and extra numbers; each
 * successful addition rebuilds the whole document through build_usage_summary and rewrites the
 * live copy, if a live path is set. finish settles the status and error code, then writes the
 * stage's own file. The summary shows the same records by layer, in total, by provider and one by
 * one. Layer blocks overlap, so the total is summed from the records and not from the layers.
 */
#include "velmora/runtime/usage.hpp"

#include <set>

#include "velmora/core/clock.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/text_case.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/price.hpp"

namespace velmora::runtime {
namespace {

using core::Json;
using core::round_half_away;

constexpr const char* kNote = "估算值,与 OpenAI Dashboard 实际值可能差异; 优先使用 records[] 复算";
constexpr const char* kPricingNote =
    "records[] 是可复算原始用量; cost_* 是按当前本地价格表估算,最终财务对账以 OpenAI Dashboard 和用户提供价格表为准";
constexpr const char* kPricingUnit = "USD per 1M tokens; audio is USD per minute";
// Also the order in which layers are built. A record whose layer matches none of these still
// counts in the total, by_provider and records.
constexpr const char* kLayerNames[] = {"layer_0",        "layer_1",          "layer_2",
                                       "layer_2_script", "layer_2_analysis", "layer_2_csv"};

// A metadata value as text: strings as they are, null as "", anything else as compact JSON.
std::string value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return core::to_json_compact(value);
}

// Floats, negatives and non-numbers count as 0, so an odd metadata value cannot distort the sum.
std::uint64_t as_unsigned_or_zero(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return 0;
}

bool layer_matches(std::string_view layer_name, std::string_view record_layer) {
    // A "layer_2_script" record counts both in its own block and in layer_2, which acts as the
    // parent of its parts. Adding up the layer blocks would therefore count it twice.
    if (layer_name == "layer_2") return record_layer == "layer_2" || record_layer.starts_with("layer_2_");
    return record_layer == layer_name;
}

// An explicit provider in the metadata wins, trimmed and lowercased so that " OpenAI " and
// "openai" share one group. A blank or null one falls through to the model name's prefix, where
// everything but "gemini-" counts as openai.
std::string provider_key(const UsageRecord& r) {
    if (const auto it = r.metadata.find(kMetaProvider); it != r.metadata.end()) {
        const std::string key = core::to_lower_unicode(core::trim_unicode(value_text(it->second)));
        if (!key.empty()) return key;
    }
    return r.model.starts_with("gemini-") ? "gemini" : "openai";
}

// Sums over a group of records, each with its cost already worked out.
struct Sums {
    std::uint64_t api_calls = 0, input = 0, cached = 0, output = 0;
    std::uint64_t downgraded = 0, rate_limit_hits = 0;
    // audio_minutes_each and cost_cny_each convert every record before adding, for the by_provider
    // figures. The plain sums are converted once by the reader. The two ways can differ in the
    // last floating-point bits, and so after rounding.
    double audio_seconds = 0.0, audio_minutes_each = 0.0;
    double cost = 0.0, cost_cny_each = 0.0;

    // cost_usd is passed in so that all groupings of a record use the same figure instead of
    // pricing it again.
    void add(const UsageRecord& r, double cost_usd, double rate) {
        api_calls += r.api_calls;
        input += r.input_tokens;
        cached += r.cached_input_tokens;
        output += r.output_tokens;
        audio_seconds += r.audio_seconds;
        audio_minutes_each += r.audio_seconds / 60.0;
        cost += cost_usd;
        cost_cny_each += cost_usd * rate;
        // Counts records and not calls: a downgraded record with five api_calls adds 1. The key's
        // presence is enough, whatever its value.
        if (r.metadata.contains(kMetaDowngradedFrom)) ++downgraded;
        if (const auto it = r.metadata.find(kMetaRateLimitHits); it != r.metadata.end())
            rate_limit_hits += as_unsigned_or_zero(it->second);
    }
    void put_downgrade(Json& obj) const {
        // Leaves the key out when there is nothing to tell. build_run_record reads the missing
        // counters as 0.
        if (downgraded == 0 && rate_limit_hits == 0) return;
        obj["downgrade"] = Json{{"model_downgraded_calls", downgraded}, {"rate_limit_hits", rate_limit_hits}};
    }
};

// The most frequent model; on a tie the one that reached the top count first.
std::string most_frequent_model(const std::vector<const UsageRecord*>& records) {
    std::map<std::string, std::size_t> counts;
    std::string best;
    std::size_t best_count = 0;
    for (const auto* r : records) {
        const std::size_t n = ++counts[r->model];
        // The strict comparison settles ties. For models A, B, B, A the winner is B, which reached
        // 2 first. Records are counted, not their api_calls.
        if (n > best_count) best_count = n, best = r->model;
    }
    return best;
}

// Takes the cost already computed by the caller. Single records keep six decimals in dollars,
// finer than the four used for sums, because one call may cost very little.
Json record_object(const UsageRecord& r, std::size_t index, double cost, double rate) {
    Json obj = Json::object();
    obj["index"] = index;
    obj["created_at_unix"] = round_half_away(r.created_at_unix, 3);
    obj["layer"] = r.layer;
    obj["model"] = provider_display_name(r.model);
    obj["input_tokens"] = r.input_tokens;
    obj["cached_input_tokens"] = r.cached_input_tokens;
    obj["output_tokens"] = r.output_tokens;
    obj["audio_seconds"] = round_half_away(r.audio_seconds, 3);
    obj["api_calls"] = r.api_calls;
    obj["cost_usd"] = round_half_away(cost, 6);
    obj["cost_cny"] = round_half_away(rate * cost, 4);
    if (!r.metadata.empty()) {
        Json meta = Json::object();
        for (const auto& [key, value] : r.metadata) {
            // Only the comparison uses the lowercased key; the output keeps the original spelling.
            // Non-string values under such a key are turned into text first.
            const std::string lower = core::to_lower_unicode(key);
            const bool names_model = lower.find("model") != std::string::npos ||
                                     lower.find("provider") != std::string::npos || lower == "fallback_from" ||
                                     lower == "downgraded_from";
            // Documents name providers, never the models themselves.
            meta[key] = names_model ? Json(provider_display_name(value_text(value))) : value;
        }
        obj["metadata"] = std::move(meta);
    }
    return obj;
}

}  // namespace

double usd_to_cny_rate() { return core::env_f64_or(kUsdToCnyEnv, kDefaultUsdToCny); }

// The timestamp is taken at construction, not when the record reaches UsageTracker::record.
UsageRecord::UsageRecord(std::string layer_, std::string model_)
    : layer(std::move(layer_)), model(std::move(model_)), created_at_unix(core::now_unix_seconds()) {}

double UsageRecord::cost_usd() const {
    return estimate_cost_usd(model, input_tokens, cached_input_tokens, output_tokens, audio_seconds);
}

Json usage_pricing_object() {
    // A set, because several models in the price table can share one display name. Each name is
    // listed once, in sorted order.
    std::set<std::string> families;
    for (const auto& [model, price] : price_table()) families.insert(provider_display_name(model));
    Json list = Json::array();
    for (const auto& label : families) list.push_back(label);
    return Json{{"model_families", std::move(list)}, {"unit", kPricingUnit}};
}

Json build_usage_summary(std::span<const UsageRecord> records, const LayerSeconds& layer_seconds,
                         const ExtraNumbers& extra, std::optional<double> start_time,
                         const std::optional<std::string>& video, double rate) {
    // Each cost once: the price file could change between two reads of it.
    std::vector<double> costs;
    // costs[i] belongs to records[i], and every loop below relies on that pairing.
    costs.reserve(records.size());
    for (const auto& r : records) costs.push_back(r.cost_usd());

    Json doc = Json::object();
    doc["video"] = video ? Json(*video) : Json(nullptr);
    doc["timestamp"] = core::now_rfc3339_local();
    // Without a start time the elapsed time is null, which keeps "unknown" distinct from 0.
    doc["elapsed_seconds"] = start_time ? Json(round_half_away(core::now_unix_seconds() - *start_time, 1)) : Json(nullptr);
    doc["usd_to_cny_rate"] = rate;
    doc["note"] = kNote;
    doc["pricing_note"] = kPricingNote;
    doc["pricing"] = usage_pricing_object();

    for (const char* name : kLayerNames) {
        std::vector<const UsageRecord*> mine;
        Sums sums;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (!layer_matches(name, records[i].layer)) continue;
            mine.push_back(&records[i]);
            sums.add(records[i], costs[i], rate);
        }
        Json layer = Json::object();
        if (!mine.empty()) {
            layer["model"] = provider_display_name(most_frequent_model(mine));
            layer["api_calls"] = sums.api_calls;
            layer["cost_usd"] = round_half_away(sums.cost, 4);
            // Converts the unrounded sum. With 0.00486 dollars at a rate of 7.2 this gives
            // 0.034992, so 0.03; starting from the rounded 0.0049 would give 0.03528, so 0.04.
            layer["cost_cny"] = round_half_away(sums.cost * rate, 2);
            // Layers without input or output tokens, such as purely audio ones, carry no token
            // fields at all.
            if (sums.input != 0 || sums.output != 0) {
                layer["input_tokens"] = sums.input;
                if (sums.cached != 0) layer["cached_input_tokens"] = sums.cached;
                layer["output_tokens"] = sums.output;
            }
            if (sums.audio_seconds > 0) layer["audio_minutes"] = round_half_away(sums.audio_seconds / 60.0, 2);
            sums.put_downgrade(layer);
        }
        // Time is independent of records, so a layer that made no API calls can still report how
        // long it took.
        const auto seconds = layer_seconds.find(name);
        if (seconds != layer_seconds.end()) layer["elapsed_seconds"] = round_half_away(seconds->second, 1);

        // A prefix test: layer_2 also gathers the events of layer_2_script and its siblings.
        const std::string prefix = std::string(name) + "_";
        Json events = Json::object();
        // extra is sorted by key, so all keys with the prefix sit together starting at
        // lower_bound. Under layer_1, "layer_1_total_dialogues" becomes the event
        // "total_dialogues", the name build_run_record looks up.
        for (auto it = extra.lower_bound(prefix); it != extra.end() && it->first.starts_with(prefix); ++it)
            events[it->first.substr(prefix.size())] = it->second;
        if (!events.empty()) layer["events"] = std::move(events);

        // A layer with no records, time or events is left out instead of appearing as an empty
        // object.
        if (!mine.empty() || seconds != layer_seconds.end() || layer.contains("events")) doc[name] = std::move(layer);
    }

    Sums all;
    std::map<std::string, Sums> providers;
    for (std::size_t i = 0; i < records.size(); ++i) {
        all.add(records[i], costs[i], rate);
        // The map creates a zeroed Sums the first time a provider appears.
        providers[provider_key(records[i])].add(records[i], costs[i], rate);
    }
    Json total{{"cost_usd", round_half_away(all.cost, 4)},
               {"cost_cny", round_half_away(all.cost * rate, 2)},
               {"input_tokens", all.input},
               {"cached_input_tokens", all.cached},
               {"output_tokens", all.output},
               {"audio_minutes", round_half_away(all.audio_seconds / 60.0, 2)},
               {"api_calls", all.api_calls}};
    all.put_downgrade(total);
    doc["total"] = std::move(total);

    if (!records.empty()) {
        Json by_provider = Json::object();
        for (const auto& [key, s] : providers) {
            // Per record then summed, unlike the totals, which convert the summed dollars once.
            Json p{{"cost_usd", round_half_away(s.cost, 4)},
                   {"cost_cny", round_half_away(s.cost_cny_each, 2)},
                   {"api_calls", s.api_calls},
                   {"input_tokens", s.input},
                   {"output_tokens", s.output}};
            if (s.cached != 0) p["cached_input_tokens"] = s.cached;
            if (s.audio_minutes_each > 0) p["audio_minutes"] = round_half_away(s.audio_minutes_each, 2);
            by_provider[key] = std::move(p);
        }
        doc["by_provider"] = std::move(by_provider);
    }

    Json list = Json::array();
    // Indexes start at 1 and follow the order in which the records were added.
    for (std::size_t i = 0; i < records.size(); ++i) list.push_back(record_object(records[i], i + 1, costs[i], rate));
    doc["records"] = std::move(list);
    return doc;
}

// Uses the tracker's own rate, so its documents do not depend on a fresh read of the environment.
// The video is a parameter because finish may name a different one than the live copy did.
Json UsageTracker::document(const std::optional<std::string>& for_video) const {
    return build_usage_summary(records, layer_seconds, extra, start_time, for_video, usd_to_cny);
}

core::Status UsageTracker::record(UsageRecord r) {
    // Appended before the save, so a failed write still leaves the usage in memory. Calling again
    // after an error would count the same record twice.
    records.push_back(std::move(r));
    return save_live();
}

core::Status UsageTracker::add_layer_seconds(std::string_view layer, double seconds) {
    if (seconds < 0) return {};
    // Repeated calls add up: 12.5 and then 3 give 15.5. A negative duration is ignored above
    // without touching the live file.
    layer_seconds[std::string(layer)] += seconds;
    return save_live();
}

// Stats become extra numbers, and from there layer events: "waits" for layer_1 is stored as
// "layer_1_throttle_waits" and shown as the event "throttle_waits". Values are assigned and not
// added, so a later call replaces the earlier figure. Non-numbers are skipped.
core::Status UsageTracker::record_throttle_stats(std::string_view layer, const std::map<std::string, Json>& stats) {
    for (const auto& [name, value] : stats)
        if (value.is_number()) extra[std::string(layer) + "_throttle_" + name] = value;
    return save_live();
}

// Does nothing, successfully, when no live path is set. Otherwise the cost of a save grows with
// the number of records, since the whole document is rebuilt.
core::Status UsageTracker::save_live() const {
    if (!live_path) return {};
    Json doc = document(video);
    // The stored status stays "idle"; only the written copy says "running".
    doc["status"] = status == "idle" ? std::string("running") : status;
    if (!error_code.empty()) doc["error_code"] = error_code;
    return core::atomic_write_json(*live_path, doc);
}

core::Result<Json> UsageTracker::finish(const fs::path& target, const std::optional<std::string>& for_video,
                                        const std::optional<std::string>& final_status,
                                        const std::optional<std::string>& final_error_code) {
    fs::path file = target;
    std::error_code ec;
    // A target counts as a folder if it already is one or has no extension, so "out/stage" is
    // created and yields out/stage/usage.json. "out/stage.json" is used as the file itself, and
    // its parent is not created here.
    if (fs::is_directory(target, ec) || !target.has_extension()) {
        fs::create_directories(target, ec);
        if (ec) return core::fail(core::VelmoraError::from_error_code(target, ec));
        file = target / "usage.json";
    }
    // An explicit status wins. Without one, an earlier "failed" is preserved and every other
    // status becomes "finished".
    const std::string chosen = final_status ? *final_status : (status == "failed" ? "failed" : "finished");
    // A missing or empty code leaves one recorded earlier in place.
    if (final_error_code && !final_error_code->empty()) error_code = *final_error_code;
    // Set before the write, so the tracker keeps its final status even if writing the file fails.
    status = chosen;

    Json doc = document(for_video);
    doc["status"] = chosen;
    if (!error_code.empty()) doc["error_code"] = error_code;
    if (auto written = core::atomic_write_json(file, doc); !written) return std::unexpected(written.error());
    // The live copy is a convenience; the stage's own file above is what counts.
    if (live_path) (void)core::atomic_write_json(*live_path, doc);
    return doc;
}

}  // namespace velmora::runtime
