/*
 * Runs one worker from manifest lookup to written record. run_worker settles the script and
 * interpreter, starts the child with both output streams piped, and gives each pipe to its own
 * thread while the calling thread waits for the exit. Each relay holds the engine's lock for its
 * stream until the pipe ends, so engine output that takes the same lock waits for the worker. Once
 * both threads are joined the record is written, and only then is a non-zero exit reported.
 */
#include "velmora/pybridge/worker_run.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "velmora/core/clock.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/media/process.hpp"

namespace velmora::pybridge {

using core::VelmoraError;
using media::UniqueFd;

namespace {

std::string text_of(const fs::path& path) { return core::utf8_lossy(path.native()); }

core::OrderedJson text_list(const std::vector<std::string>& items) {
    auto arr = core::OrderedJson::array();
    for (const auto& item : items) arr.push_back(core::utf8_lossy(item));
    return arr;
}

core::OrderedJson optional_text(const std::optional<std::string>& value) {
    return value ? core::OrderedJson(*value) : core::OrderedJson(nullptr);
}

// JSON has no NaN or infinity, so those become null.
core::OrderedJson time_value(double t) { return std::isfinite(t) ? core::OrderedJson(t) : core::OrderedJson(nullptr); }

// Copies the worker's stdout to the engine's, unchanged, holding the engine's stdout meanwhile.
void copy_worker_stdout(UniqueFd pipe) {
    try {
        std::lock_guard lock(core::stdout_lock());
        // The relay writes straight to the descriptor, past both library buffers. Without these
        // flushes, text the engine printed earlier could come out after the worker's.
        std::cout.flush();
        std::fflush(stdout);
        char block[PIPE_COPY_BLOCK];
        for (;;) {
            // A failed write below is ignored and reading goes on, so a closed engine stdout
            // doesn't leave the worker blocked on a full pipe.
            const ssize_t n = ::read(pipe.get(), block, sizeof block);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            (void)core::write_all_fd(STDOUT_FILENO, std::string_view(block, static_cast<std::size_t>(n)));
        }
    } catch (...) {
        // A crash of the relay leaves the worker's outcome to the wait.
    }
}

// Echoes the worker's stderr line by line and keeps the last lines. From the first line that
// isn't UTF-8 on, nothing is echoed or kept, but the pipe is still drained so the worker can't
// block on it.
std::vector<std::string> collect_stderr_tail(UniqueFd pipe) {
    std::deque<std::string> tail;
    try {
        std::lock_guard lock(core::stderr_lock());
        std::cerr.flush();
        std::fflush(stderr);
        bool relaying = true;
        std::string pending;
        // Gets whole lines only, so a multi-byte character split between two reads is joined again
        // before the UTF-8 check.
        auto take_line = [&](std::string line) {
            if (!relaying) return;
            if (!core::is_valid_utf8(line)) {
                relaying = false;
                return;
            }
            (void)core::write_all_fd(STDERR_FILENO, line + "\n");
            tail.push_back(std::move(line));
            if (tail.size() > STDERR_TAIL_LINES) tail.pop_front();
        };
        char block[PIPE_COPY_BLOCK];
        for (;;) {
            const ssize_t n = ::read(pipe.get(), block, sizeof block);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                relaying = false;
                break;
            }
            if (!relaying) continue;
            pending.append(block, static_cast<std::size_t>(n));
            // Handles each complete line and leaves the rest for the next read: "ab\r\ncd" echoes
            // "ab" and keeps "cd".
            std::size_t start = 0, nl;
            while ((nl = pending.find('\n', start)) != std::string::npos) {
                std::size_t end = nl;
                if (end > start && pending[end - 1] == '\r') --end;
                take_line(pending.substr(start, end - start));
                start = nl + 1;
            }
            pending.erase(0, start);
        }
        // A last line without a newline still counts, and is echoed with one added.
        if (!pending.empty()) take_line(std::move(pending));
    } catch (...) {
        return {};
    }
    return {tail.begin(), tail.end()};
}

// Records of one process that start in the same second get distinct names under this lock.
std::mutex& record_name_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

fs::path worker_runs_dir(const ProjectLayout& layout) {
    std::error_code ec;
    if (fs::is_regular_file(layout.root / std::string(config::kCheckoutManifest), ec))
        return layout.root / ".pybridge-runs";
    return config::data_dir() / ".pybridge-runs";
}

std::vector<std::string> existing_path_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& arg : args) {
        std::error_code ec;
        // Each argument is tested whole, so "--out=dir" doesn't yield "dir". run_worker passes the
        // command name too, so a file of that name in the current folder is listed.
        if (!arg.empty() && fs::exists(fs::path(arg), ec)) out.push_back(core::utf8_lossy(arg));
    }
    return out;
}

Result<fs::path> write_worker_run_record(const ProjectLayout& layout, const WorkerSpec& spec,
                                         const std::vector<std::string>& args, const WorkerRun& run) {
    core::OrderedJson record;
    record["worker"] = spec.worker;
    record["worker_version"] = spec.version;
    record["worker_entrypoint"] = spec.entrypoint;
    record["worker_entrypoint_root"] = spec.entrypoint_root;
    record["worker_owner"] = optional_text(spec.owner);
    record["retained_reason"] = optional_text(spec.retained_reason);
    record["worker_manifest"] = text_of(worker_manifest_path(layout));
    record["python_root"] = text_of(layout.python_root);
    record["command"] = text_list(args);
    record["input_files"] = text_list(run.input_files);
    record["output_files"] = text_list(run.output_files);
    record["started_at"] = time_value(run.started_at);
    record["finished_at"] = time_value(run.finished_at);
    record["exit_code"] = run.exit_code ? core::OrderedJson(*run.exit_code) : core::OrderedJson(nullptr);
    record["stderr_tail"] = text_list(run.stderr_tail);

    const auto dir = worker_runs_dir(layout);
    // With started_at 99.6 and pid 42 the name is "100-42.json". A time that isn't finite gives 0,
    // as it can't be rounded to an integer.
    const long long second = std::isfinite(run.started_at) ? std::llround(run.started_at) : 0;
    const std::string stem = fmt::format("{}-{}", second, ::getpid());
    // Held until the file is written; otherwise two threads could both find the same name free and
    // one record would replace the other.
    std::lock_guard lock(record_name_lock());
    fs::path path = dir / (stem + ".json");
    std::error_code ec;
    for (int n = 2; fs::exists(path, ec) && n < 10000; ++n) path = dir / fmt::format("{}-{}.json", stem, n);
    if (auto ok = core::atomic_write_json(path, record); !ok) return core::fail(std::move(ok.error()));
    return path;
}

VelmoraError worker_start_error(const WorkerSpec& spec, const std::string& label, const fs::path& script,
                                int start_errno) {
    if (start_errno == ENOENT || start_errno == ENOTDIR) {
        const auto reason =
            fmt::format("failed to start {} for Python worker '{}' ({})", label, spec.command, spec.worker);
        return VelmoraError::message(runtime_unavailable_message(reason, script));
    }
    return VelmoraError::from_errno(script, start_errno);
}

Status run_worker(const ProjectLayout& layout, const std::vector<std::string>& args) {
    auto spec = find_worker(layout, args);
    if (!spec) return core::fail(std::move(spec.error()));
    auto entry = validate_worker_entrypoint(spec->entrypoint);
    if (!entry) return core::fail(std::move(entry.error()));
    auto script = resolve_worker_entrypoint(layout, *spec, *entry);
    if (!script) return core::fail(std::move(script.error()));

    WorkerRun run;
    run.started_at = core::now_unix_seconds();
    // Taken before the start and again after the exit. For an existing in.mp4 and an out.mp4 the
    // worker creates, the inputs list in.mp4 and the outputs list both.
    run.input_files = existing_path_args(args);
    auto python = resolve_python(layout, *script);
    if (!python) return core::fail(std::move(python.error()));

    // A missing working folder would fail the start like a missing interpreter; name it instead.
    std::error_code ec;
    if (!fs::is_directory(layout.python_root, ec))
        return core::fail(VelmoraError::from_errno(layout.python_root, ENOENT));

    // The script comes last in python->args, so the command name and its arguments reach the
    // script as its own.
    media::Argv argv{python->program};
    argv.insert(argv.end(), python->args.begin(), python->args.end());
    argv.insert(argv.end(), args.begin(), args.end());
    media::SpawnOptions options;
    options.out = media::Stdio::Pipe;
    options.err = media::Stdio::Pipe;
    options.cwd = layout.python_root;
    options.env_overrides = python->env;
    // The worker stays in the engine's process group, so a Ctrl-C at the terminal reaches it too.
    options.own_process_group = false;
    auto child = media::spawn_child(argv, options);
    if (!child) return core::fail(worker_start_error(*spec, python->label, *script, child.error()));

    std::packaged_task<void(UniqueFd)> out_task(copy_worker_stdout);
    std::packaged_task<std::vector<std::string>(UniqueFd)> err_task(collect_stderr_tail);
    // The futures must be taken before the tasks are moved into the threads.
    auto out_done = out_task.get_future();
    auto tail = err_task.get_future();
    std::thread out_thread, err_thread;
    try {
        // Both pipes are drained at the same time: read one after the other, a worker filling the
        // second would block and never close the first.
        out_thread = std::thread(std::move(out_task), std::move(child->stdout_pipe()));
        err_thread = std::thread(std::move(err_task), std::move(child->stderr_pipe()));
    } catch (const std::system_error& e) {
        // Killing the child closes its end of the pipe, so a stdout relay already running can
        // reach the end and be joined. Destroying a joinable thread would end the engine.
        child->kill_and_reap();
        if (out_thread.joinable()) out_thread.join();
        return core::fail(VelmoraError::from_error_code(*script, e.code()));
    }

    auto code = child->wait();
    if (!code) {
        // The relays end with the worker's streams; nothing waits for them here.
        out_thread.detach();
        // Both threads must be let go before the return, as a joinable std::thread ends the
        // program when destroyed.
        err_thread.detach();
        return core::fail(VelmoraError::from_errno(*script, code.error()));
    }
    run.exit_code = *code;
    // The exit alone doesn't mean all output has been read; the tail is complete only after the
    // relay has reached the pipe's end.
    out_thread.join();
    err_thread.join();
    try {
        // get rethrows what a relay let out; that costs the stderr tail, not the run.
        out_done.get();
        run.stderr_tail = tail.get();
    } catch (...) {
        run.stderr_tail.clear();
    }
    run.output_files = existing_path_args(args);
    run.finished_at = core::now_unix_seconds();

    // Comes before the exit code check so that failed runs are recorded too. If the record can't
    // be written, that error is returned even when the worker itself failed.
    if (auto written = write_worker_run_record(layout, *spec, args, run); !written)
        return core::fail(std::move(written.error()));
    if (*code != 0) return core::fail(VelmoraError::command_failed(spec->entrypoint, *code));
    return {};
}

}  // namespace velmora::pybridge
