/*
 * Starts the processing engine as a child process and connects its output to the desktop's task.
 * spawn_engine checks the request, spawns the child with piped stdout and stderr, hands it to the
 * shared process state, and starts one reader thread for each pipe plus a detached exit watcher.
 * The stdout reader turns progress lines into state updates and page events, and both readers
 * append to one mutex-guarded EngineLog, whose tail the watcher uses when the run ends.
 */
#include "velmora/desktop/engine/runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "exit_watcher.hpp"
#include "fmt/format.h"
#include "velmora/core/unicode.hpp"
#include "velmora/desktop/contracts/engine_output.hpp"
#include "velmora/desktop/engine/engine_launch.hpp"
#include "velmora/desktop/engine/left_engine.hpp"
#include "velmora/desktop/tasks/run_history.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view kVideoMissing = "找不到所选视频，请重新选择";
constexpr std::string_view kVideoUnreadable = "无法读取所选视频，请重新选择";
constexpr std::string_view kOutputRootFailed = "无法创建保存目录，请选择其他位置";
constexpr std::string_view kNoOwnProgram = "无法定位应用程序";
constexpr std::string_view kEngineMissing = "处理引擎缺失，请重新安装 Velmora";
constexpr std::string_view kEngineStartFailed = "无法启动处理引擎，请重新安装 Velmora";
constexpr std::string_view kNoStdout = "无法读取任务进度";
constexpr std::string_view kNoStderr = "无法读取任务状态";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The top two bits of a continuation byte are 10: 0xA7 & 0xC0 is 0x80, while a lead byte such as
// 0xE8 gives 0xC0.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Reads lines of any length through an 8192-byte buffer until end of stream or a read error;
// each line without its trailing CR/LF, invalid UTF-8 replaced.
template <class OnLine>
void read_lines(int fd, OnLine&& on_line) {
    char buf[8192];
    // Holds the part of a line whose newline has not arrived: a read of "ab" and then one of "c",
    // newline, "d" deliver "abc" and keep "d", which goes out when the stream ends.
    std::string pending;
    auto deliver = [&](std::string_view raw) {
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
        // Decoded as a whole line, so a character split across two reads is not mistaken for bad
        // UTF-8.
        on_line(core::utf8_lossy(raw));
    };
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            pending.append(chunk.substr(0, nl + 1));
            chunk.remove_prefix(nl + 1);
            deliver(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) deliver(pending);
}

void read_engine_stdout(std::shared_ptr<TaskEventSink> sink, std::shared_ptr<ProcessState> state, std::string task_id,
                        media::UniqueFd pipe, std::shared_ptr<EngineLog> log, std::shared_ptr<ReaderDone> done) {
    bool ok = true;
    try {
        std::uint8_t last = 0;
        read_lines(pipe.get(), [&](const std::string& line) {
            log->append_line(line);
            if (line.starts_with(kWorkDirLinePrefix)) log->keep_work_dir_line(line);
            const auto update = parse_progress_line(line);
            if (!update) return;
            // The percentage is capped at 100 and never falls: after 40, a reported 35 is sent as
            // 40 and a reported 130 as 100.
            const std::uint8_t p = std::max(last, std::min<std::uint8_t>(update->percent, 100));
            last = p;
            state->update_progress(task_id, update->stage, p);
            emit_task_event(sink.get(), TaskProgress{update->stage, p, update->message});
        });
    } catch (...) {
        ok = false;
    }
    // Closed before the signal, so a waiter that sees done also finds the pipe released.
    pipe.reset();
    done->signal(ok);
}

void read_engine_stderr(media::UniqueFd pipe, std::shared_ptr<EngineLog> log, std::shared_ptr<ReaderDone> done) {
    bool ok = true;
    try {
        read_lines(pipe.get(), [&](const std::string& line) { log->append_line(line); });
    } catch (...) {
        ok = false;
    }
    pipe.reset();
    done->signal(ok);
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

void EngineLog::append_line(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_.append(text);
    text_.push_back('\n');
    if (text_.size() > kEngineLogLimit) {
        // The oldest bytes go first. With a limit of 10 and 12 bytes of text the cut starts at 2,
        // and moves on to 3 if byte 2 is inside a character, so the tail still begins with a whole
        // one.
        std::size_t cut = text_.size() - kEngineLogLimit;
        while (cut < text_.size() && is_utf8_continuation(text_[cut])) ++cut;
        text_.erase(0, cut);
    }
}

std::string EngineLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return text_;
}

// The first line wins and is stored apart from the text, so it survives when the start of the log
// is dropped.
void EngineLog::keep_work_dir_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (!work_dir_line_) work_dir_line_ = std::string(line);
}

std::optional<std::string> EngineLog::work_dir_line() const {
    std::lock_guard lock(mutex_);
    return work_dir_line_;
}

std::vector<std::string> engine_args(const std::string& video, const std::string& output_root,
                                     std::int64_t expected_hold_credits, const std::optional<std::string>& roster) {
    std::vector<std::string> args{"process",          video, "--output-root", output_root, "--product-output",
                                  "--expected-hold-credits", std::to_string(expected_hold_credits)};
    if (roster) {
        args.emplace_back("--characters");
        args.push_back(*roster);
    }
    return args;
}

// Appends the ids to the plain argument list, so runs with and without a gateway job share the
// same leading arguments.
std::vector<std::string> gateway_engine_args(const std::string& video, const std::string& output_root,
                                             std::int64_t expected_hold_credits,
                                             const std::optional<std::string>& roster, const GatewayEngineIds& ids) {
    auto args = engine_args(video, output_root, expected_hold_credits, roster);
    for (const auto* item : {"--gateway-job-id", ids.job_id.c_str(), "--gateway-hold-id", ids.hold_id.c_str(),
                             "--gateway-job-claim-id", ids.claim_id.c_str()})
        args.emplace_back(item);
    return args;
}

double unix_now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double secs = std::chrono::duration<double>(since).count();
    return secs > 0 ? secs : 0.0;
}

// The checks come before the spawn, so a bad video, folder or installation is refused with no
// process started. The order after it matters: take the pipes while the child is still owned here,
// attach the child, then start the readers and the watcher, which rely on the attached process.
std::expected<StartedEngine, std::string> spawn_engine(const EngineRunRequest& req) {
    if (auto ok = check_video_extension(req.video_path); !ok) return std::unexpected(ok.error());
    if (!is_regular(req.video_path)) return fail(kVideoMissing);
    std::error_code ec;
    // Symlinks are resolved here, and both the engine and the later search for results use this
    // path: a link a.mp4 to b.mp4 leads to b_output.
    const fs::path video = fs::canonical(req.video_path, ec);
    if (ec) return fail(kVideoUnreadable);
    fs::create_directories(req.output_root, ec);
    if (ec || !fs::is_directory(req.output_root, ec)) return fail(kOutputRootFailed);
    const auto own = req.own_program ? std::expected<fs::path, std::string>(*req.own_program) : own_program_path();
    if (!own) return fail(kNoOwnProgram);
    const auto engine = locate_engine(*own);
    if (!engine) return fail(kEngineMissing);

    auto args = req.gateway_ids
                    ? gateway_engine_args(video.string(), req.output_root, req.expected_hold_credits, req.roster_path,
                                          *req.gateway_ids)
                    : engine_args(video.string(), req.output_root, req.expected_hold_credits, req.roster_path);
    args.insert(args.begin(), engine->string());
    media::SpawnOptions options;
    options.out = media::Stdio::Pipe;
    options.err = media::Stdio::Pipe;
    // The job id names the engine's run folder; any other id leaves the engine to make one itself.
    if (req.gateway_ids && is_folder_safe_id(req.gateway_ids->job_id))
        options.env_overrides.emplace_back("VELMORA_RUN_ID", req.gateway_ids->job_id);
    if (req.launch_id) options.env_overrides.emplace_back(std::string(kLaunchMarkerVariable), *req.launch_id);
    // Taken before the spawn, so the engine cannot have begun earlier than the recorded start.
    const double started_at = unix_now_seconds();
    auto spawned = media::spawn_child(args, options);
    if (!spawned) return fail(kEngineStartFailed);
    auto child = std::make_unique<media::Child>(std::move(*spawned));
    // Read before anything can reap it: the id is still this child's.
    const StartedEngine started{static_cast<std::uint32_t>(child->pid()), process_start_ticks(child->pid())};
    // A child dropped on these paths is killed and reaped: unattached it would run unwatched.
    media::UniqueFd out = std::move(child->stdout_pipe());
    if (!out) return fail(kNoStdout);
    media::UniqueFd err = std::move(child->stderr_pipe());
    if (!err) return fail(kNoStderr);
    std::optional<EngineLaunch> launch;
    if (req.launch_id) {
        launch = EngineLaunch{*req.launch_id, req.gateway_ids ? req.gateway_ids->job_id : std::string(),
                              own_process_identity(), std::nullopt};
        // A pid can be reused, so the engine is named only together with its start ticks; without
        // them the field stays empty.
        if (started.start_ticks) launch->engine = ProcessIdentity{started.pid, *started.start_ticks};
    }
    auto attached = req.state->attach_child(req.task_id, std::move(child), std::move(launch));
    if (!attached) return std::unexpected(attached.error());

    // Sent before the readers exist, so no engine progress can reach the page ahead of it.
    emit_task_event(req.sink.get(), TaskProgress{std::string(kFirstStage), kFirstPercent, "正在读取视频"});
    auto log = std::make_shared<EngineLog>();

    WatchedRun run;
    run.sink = req.sink;
    run.state = req.state;
    run.video = video;
    run.output_root = req.output_root;
    run.started_at = started_at;
    run.log = log;
    // Shared with the reader thread, so one that is detached at the deadline still has a live
    // object to signal.
    run.out_reader.done = std::make_shared<ReaderDone>();
    run.err_reader.done = std::make_shared<ReaderDone>();
    run.out_reader.thread = std::thread(read_engine_stdout, req.sink, req.state, req.task_id, std::move(out), log,
                                        run.out_reader.done);
    run.err_reader.thread = std::thread(read_engine_stderr, std::move(err), log, run.err_reader.done);
    run.finalize = req.finalize;
    if (req.gateway_ids) {
        run.hold_id = req.gateway_ids->hold_id;
        run.job_id = req.gateway_ids->job_id;
    }
    run.timings = req.timings;
    run.gateway = req.gateway;
    run.history = req.history ? *req.history : default_runs_path();
    // The watcher takes over both reader threads and runs detached, so this call returns while the
    // engine works.
    std::thread(engine_exit_watcher, std::move(run)).detach();

    // A cancel made before the engine was attached had no process to stop, so it is carried out
    // here. The watcher is already running and handles the end of the run, even when this stop
    // fails and the caller gets an error.
    if (attached->cancel_requested) {
        if (auto stopped = terminate_engine(*req.state, attached->pid); !stopped) return std::unexpected(stopped.error());
    }
    return started;
}

}  // namespace velmora::desktop
