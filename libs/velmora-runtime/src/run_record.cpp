/*
 * Condenses the files in a run's work directory, plus the outcome passed by the caller, into one
 * flat JSON record. build_run_record loads usage.json, points references at its total and
 * layer_1.events objects, and fills each field through small lookup helpers. A JSON file that
 * cannot be read becomes an empty list and then an empty object, so each field takes its own
 * fallback and the record is still built. The one error returned is a failure to find the current
 * directory for a relative work_dir. Run ids mix the clock with a process-wide atomic counter,
 * which is the state shared between calls.
 */
#include "velmora/runtime/run_record.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/build_info.hpp"
#include "velmora/runtime/redact.hpp"

namespace velmora::runtime {

using core::Json;

namespace {

constexpr std::string_view kScriptSuffix = "+拉片.md";

// A static object, so build_run_record can bind a const reference to it as easily as to a node
// inside usage.json, with no temporary to outlive.
const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
}

// The value at a dotted key path when every step is an object holding the next key.
const Json* lookup(const Json& doc, std::initializer_list<std::string_view> keys) {
    // The result points into doc, so doc must stay alive and unmodified while the pointer is in
    // use.
    const Json* at = &doc;
    for (auto key : keys) {
        if (!at->is_object()) return nullptr;
        const auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// The fallback stands in for a missing path only. A key that is present with an explicit null, or
// with an unexpected type, is copied as it is.
Json copy_or(const Json& doc, std::initializer_list<std::string_view> keys, Json fallback) {
    const Json* v = lookup(doc, keys);
    return v ? *v : fallback;
}

// Integers are taken as signed 64-bit; floats, larger integers and other types give 0.
std::int64_t counter_at(const Json& doc, std::initializer_list<std::string_view> keys) {
    const Json* v = lookup(doc, keys);
    if (!v) return 0;
    // Unsigned has to be tested first, because is_number_integer is also true for unsigned values
    // and would read one above the signed range as a signed number.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                         : 0;
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return 0;
}

// Turns the empty list that stands for a failed read, or any other non-object, into an object on
// which later lookups simply miss.
Json object_or_empty(Json value) { return value.is_object() ? std::move(value) : Json::object(); }

bool path_exists(const fs::path& p) {
    // stat follows symbolic links, so a dangling link counts as absent, while a directory of that
    // name counts as present.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string path_text(const fs::path& p) { return core::utf8_lossy(p.native()); }

// Accepts the duration as a number or as numeric text, so 12.5 and "12.5" both give 12.5. Anything
// else, infinities and NaN included, gives null.
Json video_duration(const fs::path& work_dir) {
    const auto meta = object_or_empty(read_json_or_empty_list(work_dir / "structured_data" / "metadata.json"));
    const Json* d = lookup(meta, {"format", "duration"});
    std::optional<double> seconds;
    if (d && d->is_number()) seconds = d->get<double>();
    else if (d && d->is_string()) seconds = core::parse_f64_strict(d->get_ref<const std::string&>());
    if (!seconds || !std::isfinite(*seconds)) return nullptr;
    return *seconds;
}

// Looks only at direct entries and matches on the name's ending, whatever the stem. A directory
// that cannot be opened counts as having no script.
bool script_exists(const fs::path& work_dir) {
    std::error_code ec;
    fs::directory_iterator it(work_dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const std::string name = it->path().filename().native();
        if (core::is_valid_utf8(name) && name.ends_with(kScriptSuffix)) return true;
    }
    return false;
}

// Shared by the whole process. The atomic increment hands each concurrent caller its own number.
std::atomic<std::uint64_t> g_run_counter{0};

}  // namespace

// Drops the reason for a failed read, so callers cannot tell a missing file from a file that
// really holds an empty list.
Json read_json_or_empty_list(const fs::path& path) {
    auto value = core::read_json_checked(path);
    return value ? std::move(*value) : Json::array();
}

std::string run_id_from(std::uint64_t nanos, std::uint64_t counter) {
    // Keeps the low 48 bits, which always fit the twelve zero-padded hex digits. With nanos
    // 0x123456789ABCDEF0 and counter 1, the XOR ends in DEF1 and the id is "56789abcdef1".
    return fmt::format("{:012x}", (nanos ^ counter) & 0xFFFF'FFFF'FFFFULL);
}

std::string new_run_id() {
    const std::uint64_t counter = g_run_counter.fetch_add(1);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(core::now().time_since_epoch()).count();
    // A clock before the epoch is clamped to 0 instead of wrapping to a huge unsigned value. Two
    // calls that read the same instant still differ through the counter.
    return run_id_from(ns < 0 ? 0 : static_cast<std::uint64_t>(ns), counter);
}

// Walks the parts instead of using filename(), which is empty after a trailing slash: "/a/b/" and
// "/a/b/." both give "b". A path that ends in "..", or is just a root, has no usable name and
// gives "".
std::string last_component_text(const fs::path& path) {
    fs::path last;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last.empty() || last == ".." || last == path.root_directory() || last == path.root_name()) return "";
    return path_text(last);
}

Result<Json> build_run_record(const fs::path& work_dir_in, const RunOutcome& outcome) {
    fs::path work_dir = work_dir_in;
    // The record stores full paths, so a relative directory is anchored first. The join is purely
    // textual: links and ".." parts are kept.
    if (!work_dir.is_absolute()) {
        std::error_code ec;
        const auto cwd = fs::current_path(ec);
        if (ec) return core::fail(core::VelmoraError::from_error_code(".", ec));
        work_dir = cwd / work_dir_in;
    }

    // Must outlive total and events, which refer into it.
    const Json usage = object_or_empty(read_json_or_empty_list(work_dir / "usage.json"));
    const Json* total_p = lookup(usage, {"total"});
    const Json& total = total_p && total_p->is_object() ? *total_p : empty_object();
    const Json* events_p = lookup(usage, {"layer_1", "events"});
    const Json& events = events_p && events_p->is_object() ? *events_p : empty_object();

    std::string video;
    // The caller's video wins over the one noted in usage.json. With neither, both video fields
    // are empty strings.
    if (outcome.video) video = path_text(*outcome.video);
    else if (const Json* v = lookup(usage, {"video"}); v && v->is_string()) video = v->get<std::string>();

    const Json* ts = lookup(usage, {"timestamp"});
    const fs::path usage_path = work_dir / "usage.json";
    const fs::path log_path = work_dir / "pipeline.log";

    Json record = Json::object();
    record["run_id"] = new_run_id();
    record["status"] = outcome.status;
    record["returncode"] = outcome.returncode ? Json(*outcome.returncode) : Json(nullptr);
    record["video"] = video;
    record["video_name"] = video.empty() ? std::string() : last_component_text(fs::path(video));
    record["output_dir"] = path_text(work_dir);
    // Prefers the time stored in usage.json, so building the record again later keeps that time.
    // The current time is used only when no string is there.
    record["finished_at"] = ts && ts->is_string() ? *ts : Json(core::now_rfc3339_local());
    record["elapsed_seconds"] = copy_or(usage, {"elapsed_seconds"}, nullptr);
    record["video_duration_seconds"] = video_duration(work_dir);
    record["cost_usd"] = copy_or(total, {"cost_usd"}, 0);
    record["cost_cny"] = copy_or(total, {"cost_cny"}, 0);
    record["rate_limit_hits"] = counter_at(total, {"downgrade", "rate_limit_hits"});
    record["model_downgraded_calls"] = counter_at(total, {"downgrade", "model_downgraded_calls"});
    record["layer_0_seconds"] = copy_or(usage, {"layer_0", "elapsed_seconds"}, nullptr);
    record["layer_1_seconds"] = copy_or(usage, {"layer_1", "elapsed_seconds"}, nullptr);
    record["layer_2_seconds"] = copy_or(usage, {"layer_2", "elapsed_seconds"}, nullptr);
    record["layer_1_unknown_speaker_dialogues"] = copy_or(events, {"unknown_speaker_dialogues"}, 0);
    record["layer_1_total_dialogues"] = copy_or(events, {"total_dialogues"}, 0);
    record["script_exists"] = script_exists(work_dir);
    record["analysis_exists"] = path_exists(work_dir / "analysis.md");
    record["breakdown_exists"] = path_exists(work_dir / "breakdown.csv");
    // An empty path tells readers that the file was absent when the record was built.
    record["usage_path"] = path_exists(usage_path) ? path_text(usage_path) : std::string();
    record["log_path"] = path_exists(log_path) ? path_text(log_path) : std::string();
    // Error text goes through redact_secrets before it enters the record.
    record["error"] = outcome.error ? redact_secrets(*outcome.error) : std::string();
    record["version"] = kEngineVersion;
    record["git_sha"] = kGitSha;
    return record;
}

}  // namespace velmora::runtime
