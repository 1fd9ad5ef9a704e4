/*
 * Reads the run history, a JSON array, into records and adds a failed record for an engine process
 * that has ended. Reading is all or nothing: one malformed element rejects the whole list.
 * record_finished_run settles on a work directory, writes error.json into it, then takes the
 * history lock and holds it while it loads, edits and rewrites the array. The run id is recovered
 * from the work directory's path, so the directory layout is part of the format.
 */
#include "velmora/desktop/tasks/run_history.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "path_text.hpp"
#include "velmora/core/clock.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/runtime/redact.hpp"
#include "velmora/runtime/run_history.hpp"

namespace velmora::desktop {

using core::Json;

namespace {

constexpr std::size_t kHistoryCap = 500;
constexpr std::size_t kMaxRunIdBytes = 128;

enum class Field { RunId, Status, Video, VideoName, OutputDir, FinishedAt, RecordedAt, Error };
// The order is part of the format: a record written as an array is read by position, so index 0 is
// run_id and index 7 is error. Moving an entry changes how such records are read.
constexpr std::array<std::pair<std::string_view, Field>, 8> kFields{{
    {"run_id", Field::RunId},
    {"status", Field::Status},
    {"video", Field::Video},
    {"video_name", Field::VideoName},
    {"output_dir", Field::OutputDir},
    {"finished_at", Field::FinishedAt},
    {"recorded_at_unix", Field::RecordedAt},
    {"error", Field::Error},
}};

// Gives nullptr for recorded_at_unix and error, which set_field handles by itself since they also
// accept null.
std::string* text_slot(RunRecord& r, Field f) {
    switch (f) {
        case Field::RunId: return &r.run_id;
        case Field::Status: return &r.status;
        case Field::Video: return &r.video;
        case Field::VideoName: return &r.video_name;
        case Field::OutputDir: return &r.output_dir;
        case Field::FinishedAt: return &r.finished_at;
        default: return nullptr;
    }
}

// False when the value has a type the field does not take.
bool set_field(RunRecord& r, Field f, const Json& v) {
    if (auto* slot = text_slot(r, f)) {
        if (!v.is_string()) return false;
        *slot = v.get<std::string>();
        return true;
    }
    if (v.is_null()) return true;
    if (f == Field::RecordedAt) {
        if (!v.is_number()) return false;
        r.recorded_at_unix = v.get<double>();
        return true;
    }
    if (!v.is_string()) return false;
    r.error = v.get<std::string>();
    return true;
}

// Unknown keys are ignored and missing ones keep their defaults. An array may be shorter than the
// table but not longer: ["r1", "failed"] sets run_id and status and leaves the rest.
std::optional<RunRecord> record_of(const Json& element) {
    RunRecord r;
    if (element.is_object()) {
        for (const auto& [key, field] : kFields) {
            const auto it = element.find(std::string(key));
            if (it != element.end() && !set_field(r, field, *it)) return std::nullopt;
        }
        return r;
    }
    if (element.is_array() && element.size() <= kFields.size()) {
        for (std::size_t i = 0; i < element.size(); ++i)
            if (!set_field(r, kFields[i].second, element[i])) return std::nullopt;
        return r;
    }
    return std::nullopt;
}

bool is_run_id(std::string_view s) {
    if (s.empty() || s.size() > kMaxRunIdBytes) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Every component of `root` starts `path`, compared whole, so a sibling "root2" is outside "root".
bool is_inside(const fs::path& path, const fs::path& root) {
    // Compares components as text without resolving links or "..", so both paths have to be
    // canonical. A path equal to `root` counts as inside.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::string strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

std::optional<fs::path> qualifying_work_dir(std::string_view line, const fs::path& root) {
    if (!line.starts_with(kWorkDirLinePrefix)) return std::nullopt;
    const auto rest = core::trim_unicode(line.substr(kWorkDirLinePrefix.size()));
    if (rest.empty()) return std::nullopt;
    const fs::path named(rest);
    if (!named.is_absolute() || !run_id_from_work_dir(named)) return std::nullopt;
    std::error_code ec;
    // Resolved before the containment check, so a link under `root` that leads elsewhere is turned
    // down. This also demands that the directory exists.
    const fs::path canonical = fs::canonical(named, ec);
    if (ec || !is_inside(canonical, root)) return std::nullopt;
    return canonical;
}

// The dedicated line is tried first; if it doesn't qualify, the first line of the diagnostic that
// does is used.
std::optional<fs::path> named_work_dir(const FinishedRun& run) {
    std::error_code ec;
    const fs::path root = fs::canonical(run.output_root, ec);
    if (ec) return std::nullopt;
    if (run.work_dir_line)
        if (auto dir = qualifying_work_dir(strip_cr(*run.work_dir_line), root)) return dir;
    std::string_view rest = run.diagnostic;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto line = strip_cr(rest.substr(0, nl));
        if (auto dir = qualifying_work_dir(line, root)) return dir;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

Json optional_int(const std::optional<std::int32_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The history to rewrite: missing → empty; anything not a JSON array → none (left as it is).
std::optional<Json> load_history(const fs::path& history) {
    std::error_code ec;
    if (!fs::exists(fs::status(history, ec)) || ec) return Json::array();
    auto bytes = core::read_file_bytes(history);
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
    auto doc = core::parse_json(*bytes);
    // Elements aren't checked, so records in forms this code doesn't know survive a rewrite.
    if (!doc || !doc->is_array()) return std::nullopt;
    return std::move(*doc);
}

}  // namespace

fs::path default_runs_path() { return runtime::default_history_path(); }

std::optional<std::vector<RunRecord>> parse_run_records(std::string_view text) {
    core::JsonReadOptions opts;
    opts.reject_duplicate_keys = true;
    auto doc = core::parse_json(text, opts);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<RunRecord> out;
    out.reserve(doc->size());
    for (const auto& element : *doc) {
        auto record = record_of(element);
        if (!record) return std::nullopt;
        out.push_back(std::move(*record));
    }
    return out;
}

std::optional<std::vector<RunRecord>> read_run_records(const fs::path& history) {
    std::error_code ec;
    if (!fs::exists(fs::status(history, ec)) || ec) return std::vector<RunRecord>{};
    auto text = core::read_text_file(history);
    if (!text) return std::nullopt;
    return parse_run_records(*text);
}

std::optional<std::string> run_id_from_work_dir(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& c : path.relative_path()) {
        const auto s = c.string();
        if (s.empty() || s == "." || s == "..") continue;
        parts.push_back(s);
    }
    // Needs a component after the id: /out/.velmora-work/runs/a1/clip_output has five parts and
    // matches at i = 1 (1 + 4 <= 5), while /out/.velmora-work/runs/a1 has four and gives none. The
    // first match from the left wins.
    for (std::size_t i = 0; i + 4 <= parts.size(); ++i)
        if (parts[i] == ".velmora-work" && parts[i + 1] == "runs" && is_run_id(parts[i + 2])) return parts[i + 2];
    return std::nullopt;
}

// False doesn't mean nothing was written: error.json may already be in place when the lock, the
// load or the history write fails.
bool record_finished_run(const fs::path& history, const FinishedRun& run, std::chrono::milliseconds lock_wait) {
    const double now = core::now_unix_seconds();
    const auto secs = static_cast<long long>(std::floor(now));
    const std::string fallback_id = fmt::format("desktop-{}-{}", secs, static_cast<long long>(::getpid()));

    fs::path work_dir;
    if (auto named = named_work_dir(run)) {
        work_dir = std::move(*named);
    } else {
        // For clip.mp4 this gives clip_output, the component after the id that
        // run_id_from_work_dir requires.
        const auto stem = run.video.stem().string();
        work_dir = run.output_root / ".velmora-work" / "runs" / fallback_id /
                   fmt::format("{}_output", stem.empty() ? std::string("video") : stem);
    }
    const std::string work_text = detail::path_text(work_dir);
    // The id was checked on the path as named; once links are resolved the canonical path may no
    // longer show one, and the fallback id is used.
    const std::string run_id = run_id_from_work_dir(work_dir).value_or(fallback_id);
    // Redacted once here; both files below take this copy, not the raw text.
    const std::string diagnostic = runtime::redact_secrets(run.diagnostic);

    Json report = Json::object();
    report["client_version"] = kDesktopVersion;
    report["code"] = kEngineExitedCode;
    report["detail"] = diagnostic;
    report["exception_type"] = "EngineProcessExit";
    report["exit_code"] = optional_int(run.exit_code);
    report["git_sha"] = "unknown";
    report["message"] = kEngineExitedMessage;
    report["retryable"] = true;
    report["signal"] = optional_int(run.signal);
    report["stage"] = "process";
    report["timestamp_unix"] = now;
    // Comes before the history is touched, so a record is added only once its report is written,
    // and a failure here leaves the history alone.
    if (!core::atomic_write_json(work_dir / "error.json", report, true)) return false;

    Json record = Json::object();
    record["client_version"] = kDesktopVersion;
    record["diagnostic_tail"] = diagnostic;
    record["error"] = kEngineExitedMessage;
    record["exit_signal"] = optional_int(run.signal);
    record["finished_at"] = "";
    record["git_sha"] = "unknown";
    record["output_dir"] = work_text;
    // Keeps the record findable when the clock steps back: started_at 1000 and now 998 give 1000,
    // which read_error_artifact accepts where it would skip 998.
    record["recorded_at_unix"] = std::max(now, run.started_at);
    record["returncode"] = optional_int(run.exit_code);
    record["run_id"] = run_id;
    record["status"] = "failed";
    record["video"] = detail::path_text(run.video);
    record["video_name"] = run.video.filename().string();

    // The engine's appends take this lock too; without it a record written meanwhile is lost, so
    // a history whose lock can't be had is left as it is.
    std::optional<runtime::HistoryLock> lock;
    for (int attempt = 0; attempt < 2 && !(lock && lock->held()); ++attempt) {
        lock.reset();
        lock.emplace(history, lock_wait);
    }
    if (!lock->held()) return false;
    // Loaded under the lock: a copy read earlier could miss a record appended during the wait.
    auto loaded = load_history(history);
    if (!loaded) return false;
    Json& runs = *loaded;
    // Drops earlier records of the same directory, so recording it again replaces rather than
    // repeats. The match is on exact text, and records in array form are kept whatever their
    // directory.
    runs.erase(std::remove_if(runs.begin(), runs.end(),
                              [&](const Json& e) {
                                  if (!e.is_object()) return false;
                                  const auto it = e.find("output_dir");
                                  return it != e.end() && it->is_string() &&
                                         it->get_ref<const std::string&>() == work_text;
                              }),
               runs.end());
    // Goes in front, so the trim below takes from the far end: with 500 records left, the insert
    // makes 501 and the last one goes.
    runs.insert(runs.begin(), std::move(record));
    while (runs.size() > kHistoryCap) runs.erase(runs.size() - 1);
    // `lock` is released on return, after the write has finished.
    return core::atomic_write_json(history, runs, true).has_value();
}

}  // namespace velmora::desktop
