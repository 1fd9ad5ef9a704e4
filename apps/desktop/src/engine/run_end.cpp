/*
 * Carries an engine run from the engine's exit to the event that tells the page how it ended. The
 * watcher polls the shared process state, settles billing through the finalize callback, gives the
 * two output readers a bounded time to drain, and then reports completed, cancelled or failed.
 * Most failures go through finish_engine_run, which combines run history, gateway ledger and log
 * tail. The log snapshot is taken after the wait for the readers, so that the engine's last lines
 * can be in it.
 */
#include "velmora/desktop/engine/run_end.hpp"

#include <thread>

#include "exit_watcher.hpp"
#include "fmt/format.h"
#include "velmora/core/unicode.hpp"
#include "velmora/desktop/contracts/engine_output.hpp"
#include "velmora/desktop/contracts/failure_message.hpp"
#include "velmora/desktop/credits/settlement.hpp"
#include "velmora/desktop/tasks/error_report.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// File names may hold bytes that are not UTF-8, while event text has to be valid, so bad bytes are
// replaced.
std::string path_text(const fs::path& p) { return core::utf8_lossy(p.string()); }

// Calls the finalize callback; true when the billing side is settled.
bool finalize_run(const FinalizeCallback& finalize, FinalizeMode mode, EngineLog& log) {
    if (!finalize) return true;
    try {
        auto result = finalize(mode);
        if (result) return true;
        fmt::print(stderr, "[billing] finalize-callback failed: {}\n", result.error());
        log.append_line(fmt::format("billing finalization failed: {}", result.error()));
    } catch (...) {
        fmt::print(stderr, "[billing] finalize-callback panicked\n");
        log.append_line("billing finalization panicked");
    }
    return false;
}

void report_finished(const WatchedRun& run) {
    const fs::path folder = product_folder(run.video, run.output_root);
    auto files = collect_result_files(folder);
    // Success needs exactly two result files: with one, with three or after a failed lookup, an
    // exit code of 0 still ends as a failure carrying the log tail.
    if (!files || files->size() != 2) {
        emit_task_event(run.sink.get(), TaskFailed{std::string(kNoCompleteResults), run.log->snapshot(), {}, {}, {}});
        return;
    }
    TaskCompleted done{path_text(folder), {}};
    for (const auto& f : *files) done.files.push_back(path_text(f.filename()));
    emit_task_event(run.sink.get(), done);
}

void watch(WatchedRun& run) {
    EngineEnd end;
    for (;;) {
        end = run.state->poll_engine_end();
        if (end.kind != EngineEnd::Kind::StillRunning) break;
        std::this_thread::sleep_for(run.timings.exit_poll);
    }
    // The slot is Idle from here: a new task may be reserved while this run is reported.
    const bool unobserved = end.kind == EngineEnd::Kind::Unobserved;
    // Exited is the default and covers a non-zero exit code and an unobserved end. A requested
    // cancel is tested first, so an engine that exits with 0 after a cancel counts as Cancelled,
    // not Finished.
    FinalizeMode mode = FinalizeMode::Exited;
    if (!unobserved) {
        if (end.cancel_requested)
            mode = FinalizeMode::Cancelled;
        else if (end.exit_code == 0)
            mode = FinalizeMode::Finished;
    }
    const bool settled = finalize_run(run.finalize, mode, *run.log);

    // Both readers share one deadline: with 5 s allowed and 4 s spent on stdout, stderr has 1 s
    // left. A reader that is already done is still joined after the deadline, since the wait tests
    // the flag first.
    const auto deadline = std::chrono::steady_clock::now() + run.timings.reader_deadline;
    if (!join_reader_until(run.out_reader, deadline)) run.log->append_line("stdout reader did not close after engine exit");
    if (!join_reader_until(run.err_reader, deadline)) run.log->append_line("stderr reader did not close after engine exit");

    FinishedEngineRun finished{run.history,        run.video,   run.output_root, run.started_at,
                               run.log->snapshot(), std::nullopt, std::nullopt,    std::nullopt,
                               run.hold_id,         run.job_id,   run.log->work_dir_line(),
                               run.timings.history_lock_wait};
    // Nobody saw how the engine ended, so exit code and signal stay empty, and the fixed message
    // is used unless the history holds a failure report.
    if (unobserved) {
        finished.message = std::string(kEndUnobserved);
        finish_engine_run(run.sink.get(), run.gateway, finished);
    } else if (mode == FinalizeMode::Cancelled) {
        if (settled)
            emit_task_event(run.sink.get(), TaskCancelled{});
        else
            emit_task_event(run.sink.get(), TaskFailed{std::string(kCancelCreditsPending), finished.diagnostic, {}, {},
                                                       std::string(kCreditReleasePending)});
    } else if (mode == FinalizeMode::Exited) {
        finished.exit_code = end.exit_code;
        finished.signal = end.signal;
        finish_engine_run(run.sink.get(), run.gateway, finished);
    } else {
        report_finished(run);
    }
}

}  // namespace

void ReaderDone::signal(bool ended_ok) {
    {
        std::lock_guard lock(mutex);
        done = true;
        ok = ended_ok;
    }
    cv.notify_all();
}

// Waits for the reader's flag and then joins it, or detaches it at the deadline. std::thread has
// no timed join, so the flag stands in for one. The result is true only for a reader that finished
// in time without an exception.
bool join_reader_until(ReaderThread& reader, std::chrono::steady_clock::time_point deadline) {
    if (!reader.done) {
        if (reader.thread.joinable()) reader.thread.detach();
        return false;
    }
    bool ok = false;
    {
        std::unique_lock lock(reader.done->mutex);
        if (!reader.done->cv.wait_until(lock, deadline, [&] { return reader.done->done; })) {
            lock.unlock();
            // Left running on its own: it holds only shared state.
            if (reader.thread.joinable()) reader.thread.detach();
            return false;
        }
        ok = reader.done->ok;
    }
    if (reader.thread.joinable()) reader.thread.join();
    return ok;
}

fs::path product_folder(const fs::path& video, const fs::path& output_root) {
    std::string stem = video.stem().string();
    // clip.mp4 gives clip_output; a name that is not valid UTF-8 gives 视频_output.
    if (stem.empty() || !core::is_valid_utf8(stem)) stem = "视频";
    return output_root / fmt::format("{}_output", stem);
}

void finish_engine_run(TaskEventSink* sink, const GatewaySettings& gateway, const FinishedEngineRun& run) {
    FinishedRun record{run.video, run.output_root, run.started_at, run.exit_code, run.signal, run.diagnostic,
                       run.work_dir_line};
    std::optional<FailureReport> report;
    // If the lookup throws, report stays empty and the text falls back to the run's own message,
    // or to the log when there is none.
    try {
        report = find_failure_report(run.history, record, run.history_lock_wait);
    } catch (...) {
    }
    RunLedgerIds ids{run.hold_id, run.job_id, std::nullopt};
    if (report && report->run_id) ids.run_id = report->run_id;
    // Set before the call, so that a fetch that throws leaves this unconfirmed outcome in place.
    SettlementOutcome outcome = settlement_unconfirmed();
    try {
        outcome = fetch_run_ledger(gateway, ids);
    } catch (...) {
    }
    const auto credit = outcome.fully_refunded ? FailureCreditState::Refunded : FailureCreditState::Unconfirmed;
    std::string message;
    if (report)
        message = failure_user_message(report->message, credit);
    else if (run.message)
        message = *run.message;
    else
        message = failure_user_message(run.diagnostic, credit);
    TaskFailed failed{std::move(message), run.diagnostic, std::nullopt, std::nullopt, outcome.message};
    if (report) {
        failed.error_code = report->code;
        failed.failure_stage = report->stage;
    }
    emit_task_event(sink, failed);
}

void engine_exit_watcher(WatchedRun run) noexcept {
    try {
        watch(run);
    } catch (...) {
    }
    // Readers not joined above are left behind; a joinable thread must never be destroyed.
    if (run.out_reader.thread.joinable()) run.out_reader.thread.detach();
    if (run.err_reader.thread.joinable()) run.err_reader.thread.detach();
}

}  // namespace velmora::desktop
