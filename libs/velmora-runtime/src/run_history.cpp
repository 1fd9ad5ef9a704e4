/*
 * Keeps the run history, a JSON list in a single file, with the newest run first. The functions
 * that record a finished run build its record from the work directory and hand it to one append
 * routine, which holds a file lock from before the load until after the write. Within that span
 * the list is sorted, earlier entries for the same output directory are dropped, and the new
 * record is completed, redacted and put in front. Listing goes through the same filter and sort
 * but takes no lock and writes nothing.
 */
#include "velmora/runtime/run_history.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "flock_guard.hpp"
#include "velmora/config/paths.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/lock.hpp"
#include "velmora/runtime/redact.hpp"
#include "velmora/runtime/run_record.hpp"

namespace velmora::runtime {

using core::Json;

namespace {

// Orders by the text of run_time_key, descending, so "2024-05-02" comes before "2024-05-01" and
// records without a time, whose key is empty, go last. The stable sort keeps records with equal
// keys in their stored order.
void sort_newest_first(std::vector<Json>& runs) {
    std::vector<std::pair<std::string, Json>> keyed;
    keyed.reserve(runs.size());
    // The key is taken before the record is emptied: std::move is only a cast, and the move itself
    // happens inside emplace_back, after both arguments are evaluated.
    for (auto& r : runs) keyed.emplace_back(run_time_key(r), std::move(r));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = std::move(keyed[i].second);
}

// Elements that aren't objects are dropped, so the next append writes the history back without
// them.
std::vector<Json> objects_of(Json doc) {
    std::vector<Json> out;
    if (!doc.is_array()) return out;
    for (auto& e : doc)
        if (e.is_object()) out.push_back(std::move(e));
    return out;
}

// Moves a history that is not a JSON list out of the way, never over an earlier copy.
core::Status keep_corrupt_history(const fs::path& history) {
    const auto secs = static_cast<long long>(std::floor(core::now_unix_seconds()));
    const auto base = history.native() + ".corrupt-" + std::to_string(secs);
    // A taken name moves on to the next suffix: runs.json.corrupt-1700000000, then the same with
    // -1, up to -99. A failed rename ends the search at once, and running out of names is reported
    // as EEXIST.
    for (int n = 0; n < 100; ++n) {
        const fs::path target = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        auto moved = core::rename_no_replace(history, target);
        if (!moved) return std::unexpected(moved.error());
        if (*moved) {
            fmt::print(stderr, "warning: {} is not a readable run history; kept it as {} and started a new one\n",
                       core::utf8_lossy(history.native()), core::utf8_lossy(target.native()));
            return {};
        }
    }
    return core::fail(core::VelmoraError::from_errno(history, EEXIST));
}

// The stored history as objects. A file that is there but holds no JSON list is kept aside; when
// that fails the append stops rather than write over it.
Result<std::vector<Json>> load_for_append(const fs::path& history) {
    auto bytes = core::read_file_bytes(history);
    if (!bytes) {
        // A history that is there but can't be read is not replaced by a new one.
        if (bytes.error().is_not_found()) return std::vector<Json>{};
        return std::unexpected(bytes.error());
    }
    std::optional<Json> doc;
    if (core::is_valid_utf8(*bytes))
        if (auto parsed = core::parse_json(*bytes)) doc = std::move(*parsed);
    // Invalid UTF-8, text that doesn't parse and valid JSON of another kind, such as {}, all end
    // here. Returning an empty list is only right once the old file has been moved away, since the
    // append will write to its path.
    if (!doc || !doc->is_array()) {
        if (auto kept = keep_corrupt_history(history); !kept) return std::unexpected(kept.error());
        return std::vector<Json>{};
    }
    return objects_of(std::move(*doc));
}

// Temp files of writers killed between creating and renaming them (".<name>.<pid>.tmp" beside the
// file). Only a dead pid's: a live one may be another writer's, or another thread's of this
// process, in the middle of its write.
void remove_dead_writers_temps(const fs::path& file) {
    // The prefix comes from this process's own temp name: ".runs.json.4242.tmp" without "4242.tmp"
    // leaves ".runs.json.". This relies on temp_path_for ending its names with the pid and ".tmp".
    const std::string own = core::temp_path_for(file).filename().native();
    const std::string pid_tail = std::to_string(::getpid()) + ".tmp";
    const std::string prefix = own.substr(0, own.size() - pid_tail.size());
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::error_code ec;
    // Cleaning up is best effort: a directory error just ends the scan, and a failed unlink is
    // ignored.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        // The 4 is the length of ".tmp". For a name like ".runs.json.tmp" the prefix and the
        // ending share a dot, so the count wraps, substr clamps it and "tmp" is left, which the
        // digit check rejects.
        const std::string_view digits = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const auto pid = core::parse_u64_strict(digits);
        if (!pid || *pid > std::numeric_limits<std::uint32_t>::max() || pid_is_alive(static_cast<std::uint32_t>(*pid)))
            continue;
        std::error_code type_ec;
        // A symlink passes because unlink removes the link and not its target. Directories and
        // other kinds of file are left alone.
        if (!it->is_symlink(type_ec) && !it->is_regular_file(type_ec)) continue;
        ::unlink(it->path().c_str());
    }
}

}  // namespace

fs::path default_history_path() { return config::data_dir() / "runs.json"; }

// The lock sits on a file of its own because each write replaces the history by a rename, and a
// lock on the replaced file would no longer keep out a writer that opens the new one.
fs::path history_lock_path(const fs::path& history) { return fs::path(history.native() + ".lock"); }

// May block for up to max_wait and doesn't report failure itself, not even a failed directory
// creation, so callers must check held() or status() before touching the history. Leftover temp
// files are removed only once the lock is held.
HistoryLock::HistoryLock(const fs::path& history, std::chrono::milliseconds max_wait)
    : path_(history_lock_path(history)), max_wait_(max_wait) {
    std::error_code ec;
    if (history.has_parent_path()) fs::create_directories(history.parent_path(), ec);
    guard_ = std::make_unique<detail::FlockGuard>(path_, detail::FlockGuard::Target::File, max_wait);
    if (held()) remove_dead_writers_temps(history);
}

// Defined here because unique_ptr needs the complete FlockGuard type to destroy it.
HistoryLock::~HistoryLock() = default;

bool HistoryLock::held() const { return guard_ && guard_->held(); }

core::Status HistoryLock::status() const {
    if (held()) return {};
    const int err = guard_ ? guard_->error() : 0;
    if (err == EWOULDBLOCK) {
        const auto secs = std::chrono::duration<double>(max_wait_).count();
        return core::fail(core::VelmoraError::io_error(
            path_, core::IoKind::Other, fmt::format("still locked by another process after {} s", secs)));
    }
    // EIO stands in when no error number was recorded, so a lock that isn't held never reports
    // error 0.
    return core::fail(core::VelmoraError::from_errno(path_, err != 0 ? err : EIO));
}

// "started_at" is used only when "finished_at" is absent; a null "finished_at" gives the empty
// key. Values that aren't strings are compared by their compact JSON text.
std::string run_time_key(const Json& element) {
    if (!element.is_object()) return "";
    auto it = element.find("finished_at");
    if (it == element.end()) it = element.find("started_at");
    if (it == element.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return core::to_json_compact(*it);
}

// Returns the record as stored, with the filled-in fields and the redacted error. An output
// directory identifies a run, so a repeat replaces the earlier entry; a missing, empty or
// non-string one replaces nothing.
Result<Json> append_run_record(Json record, const fs::path& history) {
    if (!record.is_object()) return core::fail_message("a run record must be a JSON object");
    std::optional<std::string> dedup;
    if (auto it = record.find("output_dir"); it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        dedup = it->get<std::string>();

    // Never written unlocked: a parallel appender's record would be lost.
    HistoryLock lock(history);
    if (auto locked = lock.status(); !locked) return std::unexpected(locked.error());
    auto loaded = load_for_append(history);
    if (!loaded) return std::unexpected(loaded.error());
    auto& runs = *loaded;
    sort_newest_first(runs);
    if (dedup)
        std::erase_if(runs, [&](const Json& r) {
            auto it = r.find("output_dir");
            return it != r.end() && it->is_string() && it->get_ref<const std::string&>() == *dedup;
        });

    // Only absent fields are filled in; one that is present keeps its value, even null.
    if (!record.contains("run_id")) record["run_id"] = new_run_id();
    if (!record.contains("finished_at")) record["finished_at"] = core::now_rfc3339_local();
    if (!record.contains("recorded_at_unix")) record["recorded_at_unix"] = core::now_unix_seconds();
    // Redaction has to come before the insert, which copies the record into the list to be
    // written.
    if (auto it = record.find("error"); it != record.end() && it->is_string())
        *it = redact_secrets(it->get_ref<const std::string&>());

    // The new record goes first whatever its own time says. As the rest is already sorted, cutting
    // the list at the limit drops the oldest entries.
    runs.insert(runs.begin(), record);
    if (runs.size() > kRunHistoryLimit) runs.resize(kRunHistoryLimit);
    Json doc = Json::array();
    for (auto& r : runs) doc.push_back(std::move(r));
    if (auto written = core::atomic_write_json(history, doc); !written) return std::unexpected(written.error());
    return record;
}

// Sorts only the copy in memory; the order in the file stays as it was.
std::vector<Json> list_runs(const fs::path& history) {
    auto runs = objects_of(read_json_or_empty_list(history));
    sort_newest_first(runs);
    return runs;
}

// The record is built before the lock is taken, and if building fails the history isn't touched.
Result<Json> record_successful_run(const fs::path& work_dir, const fs::path& video, const fs::path& history) {
    auto record = build_run_record(work_dir, RunOutcome{"success", video, std::nullopt, 0});
    if (!record) return record;
    return append_run_record(std::move(*record), history);
}

// Unlike a success, which is always stored with return code 0, a failure may come without one.
Result<Json> record_failed_run(const fs::path& work_dir, const fs::path& video, std::string_view error,
                               std::optional<std::int32_t> returncode, const fs::path& history) {
    auto record = build_run_record(work_dir, RunOutcome{"failed", video, std::string(error), returncode});
    if (!record) return record;
    return append_run_record(std::move(*record), history);
}

}  // namespace velmora::runtime
