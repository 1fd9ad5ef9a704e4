/*
 * Tracks one gateway video job at a time on the desktop side and keeps it alive with a background
 * heartbeat thread. A job enters the tracked slot through spawn_heartbeat or claim_launch, its
 * thread stays idle until arm_heartbeat sends the first message, and finish_gateway_job stops the
 * thread, reports the outcome to the gateway and empties the slot. The thread works on its own
 * copies and shares only the channel, two atomic flags and the client with the rest. Cancel
 * requests sit behind a separate mutex, which claim_launch takes while it holds the slot's lock.
 */
#include "velmora/desktop/jobs/job_state.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "desktop_settings.h"
#include "velmora/config/paths.hpp"
#include "velmora/desktop/jobs/pending_job.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;

// Queues true to end the loop or false to let it go on. Messages are kept in order, so one sent
// before the thread starts waiting is not lost.
void HeartbeatChannel::send(bool stop) {
    {
        std::lock_guard lock(mutex);
        messages.push_back(stop);
    }
    cv.notify_all();
}

// Messages already queued are still read after closing; wait_message reports the end only once the
// queue is empty.
void HeartbeatChannel::close() {
    {
        std::lock_guard lock(mutex);
        closed = true;
    }
    cv.notify_all();
}

HeartbeatHandle::~HeartbeatHandle() {
    // Closing comes before detaching because nobody joins the thread afterwards, and the closed
    // channel is what makes its loop end. The thread may outlive this handle, since it holds its
    // own shared pointers.
    if (channel) channel->close();
    // Destroying a joinable std::thread terminates the process. After finish_gateway_job has
    // joined it, this does nothing.
    if (thread.joinable()) thread.detach();
}

JobSettings default_job_settings() {
    JobSettings s;
    s.client_platform = VELMORA_CLIENT_PLATFORM;
    return s;
}

fs::path JobState::pending_path() const {
    return pending_job_path(settings_.data_dir.empty() ? config::data_dir() : settings_.data_dir);
}

// Holds a single request, so a newer id replaces the older one. Once cancel_broken_ is set, writes
// are ignored and reads report no request.
void JobState::set_cancel_request(std::string business_operation_id) {
    std::lock_guard lock(cancel_mutex_);
    if (!cancel_broken_) cancel_request_ = std::move(business_operation_id);
}

bool JobState::cancel_request_matches(std::string_view business_operation_id) {
    std::lock_guard lock(cancel_mutex_);
    return !cancel_broken_ && cancel_request_ && *cancel_request_ == business_operation_id;
}

// Clears only its own request: with "op-2" stored, clearing "op-1" leaves it in place.
void JobState::clear_cancel_request(std::string_view business_operation_id) {
    std::lock_guard lock(cancel_mutex_);
    if (!cancel_broken_ && cancel_request_ && *cancel_request_ == business_operation_id) cancel_request_.reset();
}

std::optional<std::string> JobState::cancel_request() {
    std::lock_guard lock(cancel_mutex_);
    if (cancel_broken_) return std::nullopt;
    return cancel_request_;
}

// These keys depend only on the id, so repeating a call sends the same key. Job "j7" gives
// "cancel:j7" and "cancel:desktop:j7", which keeps the two cancel paths apart.
std::string start_key(std::string_view business_operation_id) { return fmt::format("start:{}", business_operation_id); }
std::string cancel_key(std::string_view job_id) { return fmt::format("cancel:{}", job_id); }
std::string desktop_cancel_key(std::string_view job_id) { return fmt::format("cancel:desktop:{}", job_id); }
std::string desktop_exit_key(std::string_view job_id) { return fmt::format("finish:desktop-exit:{}", job_id); }

namespace {

// Filled by position in start_heartbeat_thread. start_key and business_operation_id are both
// strings, so swapping them would still compile.
struct HeartbeatRun {
    std::shared_ptr<HeartbeatChannel> channel;
    std::shared_ptr<std::atomic<bool>> alive;
    std::shared_ptr<std::atomic<bool>> fault;
    std::shared_ptr<const llm::VideoJobClient> client;
    llm::VideoJob job;
    std::string start_key;
    std::string business_operation_id;
    fs::path pending_path;
    std::chrono::milliseconds wake;
    std::chrono::milliseconds every;
    std::function<void()> probe;
};

bool is_terminal(llm::VideoJobStatus s) {
    using S = llm::VideoJobStatus;
    return s == S::Succeeded || s == S::Failed || s == S::Cancelled || s == S::Expired;
}

// What one wait on the channel gave: go on, or end the thread.
enum class Heard { Go, End };

// With a limit, a timeout counts as Go, which makes it the loop's regular tick. Without one, it
// blocks until a message arrives or the channel closes.
Heard wait_message(HeartbeatChannel& ch, std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(ch.mutex);
    // The predicate covers spurious wakeups and messages queued before the wait began.
    auto ready = [&] { return !ch.messages.empty() || ch.closed; };
    if (limit) {
        if (!ch.cv.wait_for(lock, *limit, ready)) return Heard::Go;
    } else {
        ch.cv.wait(lock, ready);
    }
    if (ch.messages.empty()) return Heard::End;  // closed
    const bool stop = ch.messages.front();
    ch.messages.pop_front();
    return stop ? Heard::End : Heard::Go;
}

void heartbeat_loop(HeartbeatRun run) {
    run.alive->store(true);
    try {
        if (run.probe) run.probe();
        // No request goes out before the first message. A stop or a close at this point ends the
        // thread without contacting the gateway.
        if (wait_message(*run.channel, std::nullopt) == Heard::Go) {
            auto last_beat = std::chrono::steady_clock::now();
            while (wait_message(*run.channel, run.wake) == Heard::Go) {
                const auto now = std::chrono::steady_clock::now();
                llm::LlmResult<llm::VideoJob> reply;
                // Each pass sends either a heartbeat or a plain status query. With wake at 10 s
                // and every at 30 s, passes near 10 s and 20 s query and the one near 30 s beats.
                if (now - last_beat >= run.every) {
                    // Set before the call, so a failed heartbeat is not repeated until another
                    // full interval has passed.
                    last_beat = now;
                    reply = run.client->send_heartbeat(run.job.job_id, run.start_key);
                } else {
                    reply = run.client->get_job(run.job.job_id);
                }
                if (!reply) {
                    // A 410 from the gateway ends the loop; other errors are left for the next
                    // pass to try again.
                    if (reply.error().kind == llm::LlmError::Kind::GatewayJob && reply.error().status == 410) break;
                    continue;
                }
                run.job = std::move(*reply);
                // A finished job removes its pending record here, but the tracked slot stays
                // filled until finish_gateway_job or a replacement.
                if (is_terminal(run.job.status)) {
                    (void)clear_pending_job(run.pending_path, run.business_operation_id);
                    break;
                }
            }
        }
    } catch (...) {
        // An exception must not leave the thread function, or the process would terminate. The
        // flag carries the failure to finish_gateway_job.
        run.fault->store(true);
    }
    run.alive->store(false);
}

// The heartbeat thread of a job, waiting for its first message; not stored anywhere yet.
std::expected<std::unique_ptr<HeartbeatHandle>, std::string> start_heartbeat_thread(
    JobState& jobs, const llm::VideoJob& job, const std::string& business_operation_id,
    const std::shared_ptr<const llm::VideoJobClient>& client, const std::string& key) {
    auto handle = std::make_unique<HeartbeatHandle>();
    handle->channel = std::make_shared<HeartbeatChannel>();
    handle->alive = std::make_shared<std::atomic<bool>>(false);
    handle->fault = std::make_shared<std::atomic<bool>>(false);
    // Paths, timings and the probe are read now, so the thread never touches JobState and does not
    // depend on its lifetime.
    HeartbeatRun run{handle->channel,
                     handle->alive,
                     handle->fault,
                     client,
                     job,
                     key,
                     business_operation_id,
                     jobs.pending_path(),
                     jobs.settings().timings.heartbeat_wake,
                     jobs.settings().timings.heartbeat_every,
                     jobs.settings().heartbeat_probe};
    try {
        // std::thread throws when the system cannot create a thread; the caller gets that as an
        // error string.
        handle->thread = std::thread(heartbeat_loop, std::move(run));
    } catch (...) {
        return std::unexpected(std::string(kTaskStateBroken));
    }
    return handle;
}

}  // namespace

std::expected<void, std::string> spawn_heartbeat(JobState& jobs, const llm::VideoJob& job,
                                                 const std::string& business_operation_id,
                                                 std::shared_ptr<const llm::VideoJobClient> client,
                                                 const std::string& key, const std::string& task_id) {
    auto handle = start_heartbeat_thread(jobs, job, business_operation_id, client, key);
    if (!handle) return std::unexpected(handle.error());
    // Replaces whatever the slot held, without checking it. claim_launch is the variant that
    // checks first.
    auto stored = jobs.with_tracked([&](std::optional<TrackedJob>& slot) {
        slot = TrackedJob{std::move(*handle), job.job_id, business_operation_id, client, job.hold_id, true, false,
                          task_id};
        return true;
    });
    // On a broken lock the handle drops here, which closes the channel and ends the new thread.
    if (!stored) return std::unexpected(std::string(kTaskStateBroken));
    return {};
}

std::expected<LaunchClaim, std::string> claim_launch(JobState& jobs, const llm::VideoJob& job,
                                                     const std::string& business_operation_id,
                                                     std::shared_ptr<const llm::VideoJobClient> client,
                                                     const std::string& key, const std::string& task_id) {
    auto handle = start_heartbeat_thread(jobs, job, business_operation_id, client, key);
    if (!handle) return std::unexpected(handle.error());
    auto claimed = jobs.with_tracked([&](std::optional<TrackedJob>& slot) {
        // The slot must already hold this job for this task, not yet launched. If it is empty,
        // launched or taken by another task, the claim is Overtaken, and the unused handle closes
        // its channel on return.
        const bool still_ours = slot && slot->job_id == job.job_id && !slot->launched && slot->task_id == task_id;
        // Taken inside the slot's lock: the cancel command marks its request before it looks here.
        if (!still_ours || jobs.cancel_request_matches(business_operation_id)) return LaunchClaim::Overtaken;
        slot = TrackedJob{std::move(*handle), job.job_id, business_operation_id, client, job.hold_id, true, false,
                          task_id};
        return LaunchClaim::Launched;
    });
    if (!claimed) return std::unexpected(std::string(kTaskStateBroken));
    return *claimed;
}

void arm_heartbeat(JobState& jobs, std::string_view job_id) {
    jobs.with_tracked([&](std::optional<TrackedJob>& slot) {
        // The heartbeat pointer is null once finish_gateway_job has taken it, hence the check.
        if (slot && slot->job_id == job_id && slot->heartbeat) slot->heartbeat->channel->send(false);
        return true;
    });
}

std::expected<void, std::string> finish_gateway_job(JobState& jobs, const std::string& job_id, FinalizeMode mode) {
    struct Taken {
        std::unique_ptr<HeartbeatHandle> heartbeat;
        std::optional<std::string> hold_id;
        std::string business_operation_id;
        std::shared_ptr<const llm::VideoJobClient> client;
    };
    // The outer result fails on a broken lock; the inner optional is empty when there is nothing
    // to finish. The finalizing flag lets one caller through, so a second concurrent call returns
    // success without doing anything.
    auto taken = jobs.with_tracked([&](std::optional<TrackedJob>& slot) -> std::optional<Taken> {
        if (!slot || slot->job_id != job_id || !slot->launched || slot->finalizing) return std::nullopt;
        slot->finalizing = true;
        return Taken{std::move(slot->heartbeat), slot->hold_id, slot->business_operation_id, slot->client};
    });
    if (!taken) return std::unexpected(std::string(kTaskStateBroken));
    if (!*taken) return {};
    Taken& t = **taken;

    bool clean = true;
    if (t.heartbeat) {
        // Stopped and joined outside the slot's lock, because the thread may be in the middle of a
        // gateway request. After the join no heartbeat can follow the fail or cancel call below.
        t.heartbeat->channel->send(true);
        if (t.heartbeat->thread.joinable()) t.heartbeat->thread.join();
        clean = !t.heartbeat->fault->load() && !t.heartbeat->alive->load();
    }

    std::optional<std::string> error;
    // Other modes make no gateway call and go straight to the local cleanup.
    if (mode == FinalizeMode::Exited) {
        auto r = t.client->fail_job(job_id, desktop_exit_key(job_id), std::string("CLIENT_PROCESS_EXITED"),
                                    std::string("客户端处理进程意外退出"));
        if (!r) error = fmt::format("结束异常任务失败: {}", r.error().display());
    } else if (mode == FinalizeMode::Cancelled) {
        auto r = t.client->cancel_job(job_id, desktop_cancel_key(job_id));
        if (!r) error = fmt::format("取消运行任务失败: {}", r.error().display());
    }
    const std::string line =
        fmt::format("[billing] finalize job_id={} hold_id={} operation={} window=running outcome={}\n", job_id,
                    t.hold_id.value_or("none"), t.business_operation_id, error ? "error:" + *error : "ok");
    std::fputs(line.c_str(), stderr);

    if (!error) {
        (void)clear_pending_job(jobs.pending_path(), t.business_operation_id);
        jobs.with_tracked([&](std::optional<TrackedJob>& slot) {
            // The lock was released during the gateway call, so the id is checked again to avoid
            // erasing a job stored meanwhile.
            if (slot && slot->job_id == job_id) slot.reset();
            return true;
        });
    } else {
        jobs.with_tracked([&](std::optional<TrackedJob>& slot) {
            // Keeps the job and reopens it for another attempt. That attempt finds no heartbeat to
            // stop, since the handle was already taken.
            if (slot && slot->job_id == job_id) slot->finalizing = false;
            return true;
        });
    }
    // Checked before the gateway error, so a faulted heartbeat is what the caller sees even when
    // the job itself was finished and the slot cleared.
    if (!clean) return std::unexpected(std::string(kHeartbeatNotStopped));
    if (error) return std::unexpected(*error);
    return {};
}

FinalizeCallback make_finalize_callback(std::shared_ptr<JobState> jobs, std::string job_id) {
    // The callback shares ownership of the JobState, so it stays valid for as long as the callback
    // exists.
    return [jobs = std::move(jobs), job_id = std::move(job_id)](FinalizeMode mode) {
        return finish_gateway_job(*jobs, job_id, mode);
    };
}

}  // namespace velmora::desktop
