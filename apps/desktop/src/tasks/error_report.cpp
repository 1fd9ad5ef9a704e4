/*
 * Finds why a run failed by following its history record to the output directory and parsing the
 * error.json there. find_failure_report looks once; if that yields nothing it has
 * record_finished_run write a report and a record, then looks again with the same filters. Steps
 * that fail give an empty optional, so a caller gets no hint whether the history was unreadable,
 * no record matched or the report was malformed.
 */
#include "velmora/desktop/tasks/error_report.hpp"

#include <system_error>

#include "path_text.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::desktop {

using core::Json;

namespace {

// A null stage counts as absent, another non-string type as malformed. `ok` is lowered but not
// raised here, so the caller sets it true first.
std::optional<std::string> optional_stage(const Json& v, bool& ok) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) ok = false;
    else return v.get<std::string>();
    return std::nullopt;
}

// A record's video as it compares: its canonical form when it still exists, else as written.
std::string comparable_video(std::string_view video) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(video), ec);
    return ec ? std::string(video) : detail::path_text(canonical);
}

}  // namespace

std::optional<ErrorArtifact> parse_error_artifact(std::string_view text) {
    core::JsonReadOptions opts;
    opts.reject_duplicate_keys = true;
    auto doc = core::parse_json(text, opts);
    if (!doc) return std::nullopt;
    const Json* code = nullptr;
    const Json* message = nullptr;
    const Json* stage = nullptr;
    if (doc->is_object()) {
        if (auto it = doc->find("code"); it != doc->end()) code = &*it;
        if (auto it = doc->find("message"); it != doc->end()) message = &*it;
        if (auto it = doc->find("stage"); it != doc->end()) stage = &*it;
    } else if (doc->is_array() && doc->size() >= 2 && doc->size() <= 3) {
        // The array form goes by position: [code, message] or [code, message, stage].
        code = &(*doc)[0];
        message = &(*doc)[1];
        if (doc->size() == 3) stage = &(*doc)[2];
    } else {
        return std::nullopt;
    }
    if (!code || !message || !code->is_string() || !message->is_string()) return std::nullopt;
    ErrorArtifact out{code->get<std::string>(), message->get<std::string>(), std::nullopt};
    if (stage) {
        bool ok = true;
        out.stage = optional_stage(*stage, ok);
        if (!ok) return std::nullopt;
    }
    return out;
}

std::optional<FailureReport> read_error_artifact(const fs::path& history, const fs::path& video, double started_at) {
    auto text = core::read_text_file(history);
    if (!text) return std::nullopt;
    auto records = parse_run_records(*text);
    if (!records) return std::nullopt;

    // Taken as passed in, while an existing recorded video is canonicalised, so `video` has to be
    // canonical already for the two to meet.
    const std::string task_video = detail::path_text(video);
    const RunRecord* chosen = nullptr;
    for (const auto& r : *records) {
        if (core::trim_unicode(r.status) != "failed") continue;
        // Keeps an earlier failure of the same video out: with started_at 100.0, a record at 99.9
        // is skipped and one at 100.0 counts.
        if (!r.recorded_at_unix || *r.recorded_at_unix < started_at) continue;
        const auto recorded_video = core::trim_unicode(r.video);
        if (recorded_video.empty()) continue;
        if (!detail::same_path_text(comparable_video(recorded_video), task_video)) continue;
        // `>=`: of equal times the later element wins.
        if (!chosen || *r.recorded_at_unix >= *chosen->recorded_at_unix) chosen = &r;
    }
    if (!chosen) return std::nullopt;

    const fs::path output_dir(std::string(core::trim_unicode(chosen->output_dir)));
    // A relative directory would be looked up under this process's current directory, which need
    // not be where the run wrote.
    if (!output_dir.is_absolute()) return std::nullopt;
    auto report_text = core::read_text_file(output_dir / "error.json");
    if (!report_text) return std::nullopt;
    auto artifact = parse_error_artifact(*report_text);
    if (!artifact) return std::nullopt;

    FailureReport report;
    report.code = std::string(core::trim_unicode(artifact->code));
    report.message = std::string(core::trim_unicode(artifact->message));
    if (report.code.empty() || report.message.empty()) return std::nullopt;
    if (artifact->stage)
        if (const auto stage = core::trim_unicode(*artifact->stage); !stage.empty()) report.stage = std::string(stage);
    // Read from the directory's path, not from the record's own run_id field.
    report.run_id = run_id_from_work_dir(output_dir);
    return report;
}

std::optional<FailureReport> find_failure_report(const fs::path& history, const FinishedRun& run,
                                                 std::chrono::milliseconds lock_wait) {
    if (auto report = read_error_artifact(history, run.video, run.started_at)) return report;
    if (!record_finished_run(history, run, lock_wait)) return std::nullopt;
    return read_error_artifact(history, run.video, run.started_at);
}

}  // namespace velmora::desktop
