/*
 * Combines the usage documents written by separate stages into one usage.json, and reads back
 * short totals from whatever documents exist. merge_native_usage collects the earlier usage.json
 * and the sidecars as sources, adds up their totals, layers and providers, joins their records and
 * replaces usage.json. It can be run repeatedly: its own output is recognised by the source field,
 * and the document it first absorbed is carried along under pre_merge_usage. load_usage_summary
 * serves readers, trying the live file, then usage.json, then the sidecars.
 */
#include "velmora/runtime/usage_merge.hpp"

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/usage.hpp"

namespace velmora::runtime {
namespace {

using core::Json;

// The order matters to the merge: records are joined in this order, and the first source that
// names a layer's model decides it.
constexpr const char* kSidecarNames[] = {
    "usage.annotate-native.json", "usage.backfill-native.json", "usage.analysis-native.json",
    "usage.script-native.json",   "usage.refine-native.json",   "usage.refine-unresolved-native.json",
};
constexpr const char* kMergeNote = "Merged from native layer usage sidecars and any pre-existing non-native usage.json";

// Returns nothing instead of 0 for floats and negatives, so add_usage_numbers can send those down
// its floating-point path.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

double as_double_or_zero(const Json* v) { return v && v->is_number() ? v->get<double>() : 0.0; }

// The label is what the native_sidecars list shows for this document.
struct Source {
    std::string label;
    Json doc;
};

// Only a definite "not there" counts as absent; any other doubt is left to the read to report.
bool present(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    // Absence can show up as a file type or as an error code, so both are examined.
    if (!ec) return st.type() != fs::file_type::not_found;
    return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
}

}  // namespace

// Lists every possible sidecar without checking which exist; callers do that themselves.
std::vector<fs::path> native_usage_sidecar_paths(const fs::path& work_dir) {
    std::vector<fs::path> paths;
    for (const char* name : kSidecarNames) paths.push_back(work_dir / name);
    return paths;
}

// Adds every numeric field of source into target, creating fields that target lacks. Text and
// nested objects are not copied, and events are left to merge_usage_layer.
void add_usage_numbers(Json& target, const Json& source) {
    if (!target.is_object() || !source.is_object()) return;
    for (auto it = source.begin(); it != source.end(); ++it) {
        if (it.key() == "model" || it.key() == "events" || !it->is_number()) continue;
        const auto current = target.find(it.key());
        const Json* have = current == target.end() ? nullptr : &*current;
        const auto add = non_negative_integer(*it);
        // A missing field starts as integer 0, so the first source's count stays an integer. A
        // field that exists but is no non-negative integer gives no base and takes the float path,
        // where a non-number counts as 0.
        const auto base = have ? non_negative_integer(*have) : std::optional<std::uint64_t>(0);
        // Token counts and call counts stay integers; an overflowing sum falls back to a float.
        if (add && base && *add <= UINT64_MAX - *base) {
            target[it.key()] = *add + *base;
            continue;
        }
        // Rounding to six decimals keeps binary noise from repeated additions out of the file: 0.1
        // plus 0.2 is stored as 0.3.
        target[it.key()] = core::round_half_away(it->get<double>() + as_double_or_zero(have), 6);
    }
}

// Both arguments must be objects; merge_native_usage sees to that before calling.
void merge_usage_layer(Json& target, const Json& source) {
    add_usage_numbers(target, source);
    if (const auto events = source.find("events"); events != source.end() && events->is_object()) {
        // Indexing creates a null when the key is missing, which the next line turns into an
        // object to add into.
        Json& mine = target["events"];
        if (mine.is_null()) mine = Json::object();
        if (mine.is_object()) add_usage_numbers(mine, *events);
    }
    // The first source with a model wins and later ones are ignored, so the outcome depends on
    // source order.
    if (!target.contains("model"))
        if (const auto model = source.find("model"); model != source.end()) target["model"] = *model;
}

core::Result<std::optional<fs::path>> merge_native_usage(const fs::path& work_dir,
                                                         const std::optional<std::string>& video,
                                                         std::string_view status) {
    std::vector<Source> sources;
    std::optional<Json> pre_merge;

    const fs::path usage_path = work_dir / kUsageFileName;
    auto earlier = core::read_json_optional(usage_path);
    // An existing file that cannot be read stops the merge before anything is written, so it is
    // not overwritten.
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier) {
        Json& doc = **earlier;
        const auto source = doc.is_object() ? doc.find("source") : doc.end();
        // The source field marks a document made by an earlier merge. Anything else, even a
        // non-object, is treated as a foreign document to be absorbed.
        const bool ours = doc.is_object() && source != doc.end() && source->is_string() && *source == kUsageMergeSource;
        if (ours) {
            // Our own earlier figures are dropped so the sidecars are not counted twice; only the
            // legacy document it carried is counted again, once.
            if (const auto kept = doc.find("pre_merge_usage"); kept != doc.end()) {
                // Example: a foreign total of 5 and a sidecar of 2 merge to 7. On the next run the
                // 7 is ignored, the carried 5 and the sidecar's 2 are added again, and the result
                // is still 7.
                sources.push_back({kUsageFileName, *kept});
                pre_merge = *kept;
            }
        } else {
            sources.push_back({kUsageFileName, doc});
            // Copied before any merging, so the foreign document is preserved exactly as it was
            // found.
            pre_merge = doc;
        }
    }

    for (const auto& path : native_usage_sidecar_paths(work_dir)) {
        auto sidecar = core::read_json_optional(path);
        // One unreadable sidecar fails the whole merge, as leaving it out would understate the
        // totals. An absent one is merely skipped.
        if (!sidecar) return std::unexpected(sidecar.error());
        if (!*sidecar) continue;
        const auto name = path.filename().native();
        sources.push_back({core::is_valid_utf8(name) ? name : std::string("usage-sidecar"), std::move(**sidecar)});
    }
    // With nothing to merge, no file is written and the caller gets an empty optional.
    if (sources.empty()) return std::optional<fs::path>();

    Json out = Json::object();
    out["video"] = video ? Json(*video) : Json(nullptr);
    out["timestamp"] = core::now_rfc3339_local();
    out["status"] = std::string(status);
    out["source"] = kUsageMergeSource;
    out["usd_to_cny_rate"] = usd_to_cny_rate();
    out["note"] = kMergeNote;

    Json total = Json::object();
    Json by_provider = Json::object();
    Json records = Json::array();
    Json sidecars = Json::array();
    for (const auto& [label, doc] : sources) {
        // A non-object source adds no figures, though a foreign one is still carried under
        // pre_merge_usage.
        if (!doc.is_object()) continue;
        if (const auto t = doc.find("total"); t != doc.end() && t->is_object()) {
            add_usage_numbers(total, *t);
            const auto st = doc.find("status");
            // Keeps each source's own total beside the sum, so the merged figures can be traced
            // back. A source without a total object is not listed.
            sidecars.push_back(Json{{"file", label}, {"status", st == doc.end() ? Json(nullptr) : *st}, {"total", *t}});
        }
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            // Any object under a "layer_" key is merged, so the layers need not be known here.
            if (!it.key().starts_with("layer_") || !it->is_object()) continue;
            Json& layer = out[it.key()];
            if (layer.is_null()) layer = Json::object();
            merge_usage_layer(layer, *it);
        }
        if (const auto bp = doc.find("by_provider"); bp != doc.end() && bp->is_object()) {
            for (auto it = bp->begin(); it != bp->end(); ++it) {
                if (!it->is_object()) continue;
                Json& entry = by_provider[it.key()];
                if (entry.is_null()) entry = Json::object();
                add_usage_numbers(entry, *it);
            }
        }
        // Records keep their source order; their old indexes would repeat between sources, so they
        // are numbered afresh afterwards.
        if (const auto rs = doc.find("records"); rs != doc.end() && rs->is_array())
            for (const auto& r : *rs) records.push_back(r);
    }
    // Every element uses up its number, objects or not.
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].is_object()) records[i]["index"] = i + 1;

    out["total"] = std::move(total);
    if (!by_provider.empty()) out["by_provider"] = std::move(by_provider);
    out["records"] = std::move(records);
    out["native_sidecars"] = std::move(sidecars);
    // Needed by the next merge, which drops its own figures and would otherwise lose the foreign
    // usage.
    if (pre_merge) out["pre_merge_usage"] = std::move(*pre_merge);
    out["pricing"] = usage_pricing_object();

    if (auto written = core::atomic_write_json(usage_path, out); !written) return std::unexpected(written.error());
    return std::optional<fs::path>(usage_path);
}

// An unreadable file is an error, but a document without a total object gives zeros, with the path
// still filled in.
core::Result<UsageTotals> read_usage_totals(const fs::path& path) {
    auto doc = core::read_json_checked(path);
    if (!doc) return std::unexpected(doc.error());
    UsageTotals totals;
    totals.path = path;
    const auto t = doc->is_object() ? doc->find("total") : doc->end();
    if (t == doc->end() || !t->is_object()) return totals;
    // Gives null for a missing key, which as_double_or_zero accepts directly.
    const auto number = [&](const char* key) -> const Json* {
        const auto it = t->find(key);
        return it == t->end() ? nullptr : &*it;
    };
    totals.cost_usd = as_double_or_zero(number("cost_usd"));
    totals.cost_cny = as_double_or_zero(number("cost_cny"));
    // A count that is negative or a float reads as 0.
    if (const Json* v = number("input_tokens")) totals.input_tokens = non_negative_integer(*v).value_or(0);
    if (const Json* v = number("output_tokens")) totals.output_tokens = non_negative_integer(*v).value_or(0);
    return totals;
}

core::Result<std::optional<UsageTotals>> sidecar_usage_totals(const fs::path& work_dir) {
    std::vector<fs::path> found;
    for (const auto& path : native_usage_sidecar_paths(work_dir))
        if (present(path)) found.push_back(path);
    if (found.empty()) return std::optional<UsageTotals>();
    // A lone sidecar reports its own path. With several, the path is only a label for the sum and
    // is never opened here.
    if (found.size() == 1) {
        auto one = read_usage_totals(found.front());
        if (!one) return std::unexpected(one.error());
        return std::optional<UsageTotals>(std::move(*one));
    }
    UsageTotals sum;
    sum.path = work_dir / kSidecarSumLabel;
    for (const auto& path : found) {
        auto one = read_usage_totals(path);
        // A partial sum would look like a complete one, so one failing sidecar fails the call.
        if (!one) return std::unexpected(one.error());
        sum.cost_usd += one->cost_usd;
        sum.cost_cny += one->cost_cny;
        sum.input_tokens += one->input_tokens;
        sum.output_tokens += one->output_tokens;
    }
    return std::optional<UsageTotals>(std::move(sum));
}

core::Result<std::optional<UsageTotals>> load_usage_summary(const fs::path& work_dir) {
    // The live file comes first. The first file present settles the result: if reading it fails,
    // that error is returned instead of falling back to the next one.
    for (const char* name : {kUsageLiveFileName, kUsageFileName}) {
        const fs::path path = work_dir / name;
        if (!present(path)) continue;
        auto totals = read_usage_totals(path);
        if (!totals) return std::unexpected(totals.error());
        return std::optional<UsageTotals>(std::move(*totals));
    }
    // Reached only when neither file is present. An empty optional then means there is no usage
    // information at all.
    return sidecar_usage_totals(work_dir);
}

}  // namespace velmora::runtime
