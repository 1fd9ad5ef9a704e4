#include "velmora/desktop/jobs/job_driver.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "velmora/config/paths.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"
#include "velmora/desktop/auth/session_store.hpp"
#include "velmora/desktop/engine/engine_launch.hpp"
#include "velmora/desktop/engine/left_engine.hpp"
#include "velmora/desktop/engine/runner.hpp"
#include "velmora/llm/client.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using llm::LlmError;
using llm::VideoJob;
using llm::VideoJobStatus;
using Kind = LlmError::Kind;

std::unexpected<LlmError> invalid(std::string_view text) {
    return std::unexpected(LlmError::invalid_response(std::string(text)));
}

fs::path data_dir_of(const JobState& jobs) {
    return jobs.settings().data_dir.empty() ? config::data_dir() : jobs.settings().data_dir;
}

}  // namespace

llm::LlmResult<llm::VideoJobClient> make_job_client(const GatewaySession& session, const EngineTimings& t) {
    llm::LlmClientConfig c;
    c.api_key = session.token;
    c.base_url = fmt::format("{}/v1", session.base_url);
    c.proxy_url = session.base_url;
    c.user_token = session.token;
    c.connect_timeout_s = t.job_connect_s;
    c.read_timeout_s = t.job_read_s;
    c.write_timeout_s = t.job_write_s;
    c.pool_timeout_s = t.job_pool_s;
    c.provider = llm::LlmProvider::Gateway;
    auto client = llm::LlmClient::create(std::move(c));
    if (!client) return std::unexpected(client.error());
    return llm::VideoJobClient::create(*client);
}

namespace {

bool auth_refused(const LlmError& e) { return e.kind == Kind::Status && (e.status == 401 || e.status == 403); }

// The driver's task has left the slot: the cancel command ended it, after its cancel call had
// cancelled the job. Events name no task, so from then on the driver tells the page nothing (a
// newer task may hold the slot) and only repeats that cancel.
bool task_gone(const TaskContext& ctx, const std::string& task_id) {
    const auto current = ctx.state->current_task();
    return !current || current->task_id != task_id;
}

// Drops the tracked job when it is this driver's own: a newer task's job may be tracked by now.
bool forget_own_tracked(JobState& jobs, const std::string& job_id, const std::string& task_id) {
    return jobs
        .with_tracked([&](std::optional<TrackedJob>& slot) {
            if (slot && slot->job_id == job_id && slot->task_id == task_id) slot.reset();
            return true;
        })
        .has_value();
}

// Frees the task's slot and tells the page how it ended, only when the slot was still this task's
// (or can't tell any more: a broken slot still ends the task with its event).
void end_own_task(const TaskContext& ctx, const std::string& task_id, const TaskEvent& event) {
    if (ctx.state->release(task_id) || ctx.state->broken()) emit_task_event(ctx.sink.get(), event);
}

// Not found and status unknown: the record and the tracked job go, the task ends failed.
llm::LlmResult<void> end_lost(const TaskContext& ctx, const std::string& job_id,
                              const std::string& business_operation_id, const std::string& task_id,
                              const LlmError& error, std::string_view message, std::string_view code) {
    (void)clear_pending_job(ctx.jobs->pending_path(), business_operation_id);
    if (!forget_own_tracked(*ctx.jobs, job_id, task_id)) return invalid(kTaskStateBroken);
    end_own_task(ctx, task_id,
                 TaskFailed{std::string(message), error.display(), std::string(code), std::nullopt, std::nullopt});
    return {};
}

// A job ended at the gateway: its pending record, its tracking (only this task's: a newer task's
// job may be tracked by now) and its cancel request go.
llm::LlmResult<void> forget_ended_job(const TaskContext& ctx, const std::string& job_id,
                                      const std::string& business_operation_id, const std::string& task_id) {
    (void)clear_pending_job(ctx.jobs->pending_path(), business_operation_id);
    if (!forget_own_tracked(*ctx.jobs, job_id, task_id)) return invalid(kTaskStateBroken);
    ctx.jobs->clear_cancel_request(business_operation_id);
    return {};
}

// A start call answered after the user's cancel, or after the task left the slot: the job must not
// be launched.
bool start_overtaken(const TaskContext& ctx, const std::string& business_operation_id, const std::string& task_id) {
    return ctx.jobs->cancel_request_matches(business_operation_id) || task_gone(ctx, task_id);
}

// Ends a job whose start was overtaken by a cancel. While the task still holds the slot the cancel
// command has not ended it, and this is the queued job's cancel, event included. Otherwise the
// command ended the task and told the page (a newer task may hold the slot by now): only the
// gateway job is left to end, with the same cancel key, and the page hears nothing more.
llm::LlmResult<void> end_overtaken_start(const TaskContext& ctx, const llm::VideoJobClient& client,
                                         const std::string& job_id, const std::string& business_operation_id,
                                         const std::string& task_id) {
    const auto current = ctx.state->current_task();
    if (current && current->task_id == task_id)
        return cancel_queued_job(ctx, client, job_id, business_operation_id, task_id);
    if (auto r = client.cancel_job(job_id, cancel_key(job_id)); !r) {
        const std::string line = fmt::format("[queue] cancel after an overtaken start failed job_id={} error={}\n",
                                             job_id, r.error().display());
        std::fputs(line.c_str(), stderr);
    }
    return forget_ended_job(ctx, job_id, business_operation_id, task_id);
}

llm::LlmResult<void> launch(const TaskContext& ctx, const StartRequest& request, const PendingJobRecord& record,
                            const VideoJob& job, const std::shared_ptr<const llm::VideoJobClient>& client,
                            const std::string& key, const std::string& task_id) {
    if (!job.hold_id) return invalid("运行任务缺少冻结单");
    const std::string& bo = record.business_operation_id;
    if (ctx.state->broken()) return invalid(kTaskStateBroken);
    if (start_overtaken(ctx, bo, task_id)) return end_overtaken_start(ctx, *client, job.job_id, bo, task_id);
    auto claimed = claim_launch(*ctx.jobs, job, bo, client, key, task_id);
    if (!claimed) return invalid(claimed.error());
    if (*claimed == LaunchClaim::Overtaken) return end_overtaken_start(ctx, *client, job.job_id, bo, task_id);
    const JobSettings& settings = ctx.jobs->settings();
    EngineRunRequest run;
    run.sink = ctx.sink;
    run.state = ctx.state;
    run.video_path = request.video_path;
    run.output_root = request.output_root;
    run.expected_hold_credits = request.expected_hold_credits;
    run.task_id = task_id;
    run.gateway_ids = GatewayEngineIds{job.job_id, *job.hold_id, key};
    run.finalize = make_finalize_callback(ctx.jobs, job.job_id);
    run.roster_path = record.characters_path;
    run.launch_id = new_uuid_v4();
    run.own_program = settings.own_program;
    run.timings = settings.timings;
    run.gateway = settings.gateway;
    run.history = settings.history;
    // The launch is on record before the engine exists: whenever this desktop dies from here on, a
    // restart finds every process of it. Unrecorded, the engine does not start.
    const auto noted = note_pending_launch(ctx.jobs->pending_path(), bo, *run.launch_id, own_process_identity());
    auto spawned = noted ? spawn_engine(run) : std::unexpected(noted.error());
    if (spawned) {
        arm_heartbeat(*ctx.jobs, job.job_id);
        if (settings.engine_started_probe) settings.engine_started_probe(*spawned);
        // The engine by its id too, so that even a record read without the marker names it.
        if (spawned->start_ticks) {
            if (auto noted = note_pending_engine(ctx.jobs->pending_path(), bo, spawned->pid, *spawned->start_ticks);
                !noted) {
                const std::string line = fmt::format("[queue] engine not recorded job_id={} pid={} error={}\n",
                                                     job.job_id, spawned->pid, noted.error());
                std::fputs(line.c_str(), stderr);
            }
        }
        return {};
    }
    if (auto f = finish_gateway_job(*ctx.jobs, job.job_id, FinalizeMode::Exited); !f) {
        const std::string line =
            fmt::format("[billing] start-failure finalize failed job_id={} error={}\n", job.job_id, f.error());
        std::fputs(line.c_str(), stderr);
    }
    return invalid(spawned.error());
}

}  // namespace

std::string queue_origin(std::string_view base) {
    const auto sep = base.find("://");
    if (sep == std::string_view::npos || sep == 0) return "unknown";
    const std::string_view scheme = base.substr(0, sep);
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return "unknown";
    std::string_view rest = base.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        host = close == std::string_view::npos ? std::string_view{} : rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    std::string lower_scheme(scheme);
    for (char& c : lower_scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return fmt::format("{}://{}", lower_scheme, host.empty() ? std::string_view("unknown") : host);
}

std::optional<TaskEvent> gateway_failure_message(const VideoJob& job) {
    if (job.status == VideoJobStatus::Cancelled) return TaskCancelled{};
    if (job.status != VideoJobStatus::Failed && job.status != VideoJobStatus::Expired) return std::nullopt;
    const bool failed = job.status == VideoJobStatus::Failed;
    const std::string code = job.failure_code.value_or("");
    std::string message;
    if (failed && code == "HOLD_FUSE_TRIPPED") message = "本次任务的模型成本已达上限，任务已取消，积分已全额退回。";
    else if (failed && code == "INSUFFICIENT_BALANCE") message = "积分不足，任务未开始且不会扣费，请充值后重试。";
    else if (failed && code == "HOLD_CREATION_FAILED") message = "暂时无法冻结本次任务所需积分，任务未开始，请稍后重试。";
    else if (failed && code == "HOLD_NOT_ACTIVE") message = "本次任务已结束，无法继续，请重新发起。";
    else if (!failed && code == "QUEUE_TIMEOUT") message = "排队等待时间过长，任务已自动退出队列，请稍后重试。";
    else if (!failed && code == "LEASE_EXPIRED") message = "任务租约已过期，处理已安全停止，请重新发起任务。";
    else message = job.failure_message.value_or("任务未能开始，请稍后重试。");
    std::string diagnostic = job.failure_message ? *job.failure_message
                                                 : fmt::format("Gateway job {} ended as {}", job.job_id,
                                                               llm::video_job_status_display(job.status));
    return TaskFailed{std::move(message), std::move(diagnostic), job.failure_code, std::nullopt, std::nullopt};
}

std::string gateway_start_failure(const LlmError& e) {
    if (e.kind == Kind::Http) return "无法连接任务服务，请检查网络后重试。";
    if (auth_refused(e)) return "登录状态已失效，请重新登录。";
    if (e.kind == Kind::GatewayJob) {
        if (e.code == "QUEUE_FULL") return "当前任务队列已满，请稍后再试。";
        if (e.code == "JOB_ALREADY_ACTIVE") return "当前账户已有任务正在排队或处理中，请等待完成后再试。";
        if (e.code == "VIDEO_TOO_LONG") return "视频时长超过限制：" + e.message;
        if (e.code == "INSUFFICIENT_BALANCE") return "积分不足，任务未开始且不会扣费，请充值后重试。";
    }
    return "无法确认排队任务，请稍后重试。";
}

llm::LlmResult<void> cancel_queued_job(const TaskContext& ctx, const llm::VideoJobClient& client,
                                       const std::string& job_id, const std::string& business_operation_id,
                                       const std::string& task_id) {
    if (auto r = client.cancel_job(job_id, cancel_key(job_id)); !r)
        return invalid(fmt::format("取消排队任务失败: {}", r.error().display()));
    if (auto forgotten = forget_ended_job(ctx, job_id, business_operation_id, task_id); !forgotten) return forgotten;
    // A task the cancel command already ended gets no second "cancelled": it would land on the page
    // of whatever task runs by now.
    end_own_task(ctx, task_id, TaskCancelled{});
    return {};
}

namespace {

// Ends every process of an earlier launch of a record's job whose desktop is gone, before any
// engine starts or the job ends; the record of an older desktop names only its engine.
std::expected<void, std::string> end_earlier_launch(const PendingJobRecord& record, const JobSettings& settings) {
    if (const auto launch = recorded_launch(record)) {
        LaunchEndOptions options;
        options.pidfd_open = settings.pidfd_open;
        auto ended = end_engine_launch(*launch, options);
        if (!ended) return std::unexpected(ended.error());
        if (*ended == LaunchEnd::Ended) {
            const std::string line =
                fmt::format("[queue] left launch ended job_id={} launch_id={}\n", launch->job_id, launch->launch_id);
            std::fputs(line.c_str(), stderr);
        }
        return {};
    }
    if (record.job_id && record.engine_pid && record.engine_start_ticks) {
        const LeftEngine left{*record.engine_pid, *record.engine_start_ticks, *record.job_id};
        auto ended = end_left_engine(left);
        if (!ended) return std::unexpected(ended.error());
        if (*ended == LeftEngineEnd::Ended) {
            const std::string line =
                fmt::format("[queue] left engine ended job_id={} pid={}\n", *record.job_id, *record.engine_pid);
            std::fputs(line.c_str(), stderr);
        }
    }
    return {};
}

}  // namespace

llm::LlmResult<void> run_gateway_job(const TaskContext& ctx, const StartRequest& request, PendingJobRecord record,
                                     const std::string& task_id, const std::optional<PendingJobRecord>& replaced) {
    JobState& jobs = *ctx.jobs;
    const JobSettings& settings = jobs.settings();
    // What a killed desktop left running on this job goes first: two engines would both claim and
    // finish the one job and its hold.
    if (auto ended = end_earlier_launch(record, settings); !ended)
        return invalid(fmt::format("上次留下的处理引擎未能结束: {}", ended.error()));
    if (replaced) {
        if (auto ended = end_earlier_launch(*replaced, settings); !ended) {
            const std::string line = fmt::format("[queue] left launch of a replaced record not ended job_id={} error={}\n",
                                                 replaced->job_id.value_or("none"), ended.error());
            std::fputs(line.c_str(), stderr);
            // Nothing of the new task has reached the gateway: the record names the left launch
            // again, so the next start still finds it, and the new task's roster goes.
            if (auto back = put_back_pending_job(jobs.pending_path(), record.business_operation_id, *replaced); !back) {
                const std::string failed = fmt::format("[queue] replaced record not put back job_id={} error={}\n",
                                                       replaced->job_id.value_or("none"), back.error());
                std::fputs(failed.c_str(), stderr);
            } else if (record.characters_path) {
                std::error_code ec;
                fs::remove(*record.characters_path, ec);
            }
            return invalid(fmt::format("上次留下的处理引擎未能结束: {}", ended.error()));
        }
    }
    auto session = load_gateway_session(settings.gateway.build);
    if (!session) return invalid(session.error());
    const std::string origin = queue_origin(session->base_url);
    auto made = make_job_client(*session, settings.timings);
    if (!made) return std::unexpected(made.error());
    const auto client = std::make_shared<const llm::VideoJobClient>(std::move(*made));
    const std::string bo = record.business_operation_id;
    const std::string key = start_key(bo);
    const fs::path pending = jobs.pending_path();

    // A job a replaced record still named would stay the account's one active job.
    if (replaced && replaced->job_id) (void)client->cancel_job(*replaced->job_id, cancel_key(*replaced->job_id));

    VideoJob job;
    if (!record.job_id) {
        const llm::CreateVideoJobRequest create{bo, record.duration_seconds, record.expected_hold_credits,
                                                settings.client_platform, std::string(kAppVersion)};
        auto created = client->create_job(create);
        if (!created) {
            if (!jobs.cancel_request_matches(bo)) return std::unexpected(created.error());
            // The same id answers the same job: learn it so it can be cancelled.
            created = client->create_job(create);
            if (!created) return std::unexpected(created.error());
        }
        auto updated = check_pending_identity(pending, bo, created->job_id);
        if (!updated) return invalid(updated.error());
        record = std::move(*updated);
        job = std::move(*created);
    } else {
        auto got = client->get_job(*record.job_id);
        if (!got) return std::unexpected(got.error());
        job = std::move(*got);
    }
    if (jobs.cancel_request_matches(bo)) return cancel_queued_job(ctx, *client, job.job_id, bo, task_id);

    for (;;) {
        if (ctx.state->broken()) return invalid(kTaskStateBroken);
        if (jobs.cancel_request_matches(bo) || task_gone(ctx, task_id))
            return cancel_queued_job(ctx, *client, job.job_id, bo, task_id);
        auto tracked = jobs.with_tracked([&](std::optional<TrackedJob>& slot) {
            // Only this task's own job is replaced: another task's stays tracked for its own cancel.
            if (slot && slot->task_id != task_id) return true;
            if (!(slot && slot->launched && slot->job_id == job.job_id))
                slot = TrackedJob{nullptr, job.job_id, bo, client, job.hold_id, false, false, task_id};
            return true;
        });
        if (!tracked) return invalid(kTaskStateBroken);

        switch (job.status) {
            case VideoJobStatus::Queued: {
                emit_task_event(ctx.sink.get(),
                                TaskQueued{job.job_id, job.queue_position.value_or(1), job.estimated_wait_seconds});
                llm::log_queue_observation(job, origin, "queued");
                std::this_thread::sleep_for(settings.timings.queue_poll);
                int failed_polls = 0;
                for (;;) {
                    auto polled = client->get_job(job.job_id);
                    if (polled) {
                        job = std::move(*polled);
                        break;
                    }
                    const LlmError& e = polled.error();
                    if (ctx.state->broken()) return invalid(kTaskStateBroken);
                    if (task_gone(ctx, task_id)) return cancel_queued_job(ctx, *client, job.job_id, bo, task_id);
                    if (auth_refused(e)) return std::unexpected(e);
                    if ((e.kind == Kind::Status || e.kind == Kind::GatewayJob) && e.status == 404)
                        return end_lost(ctx, job.job_id, bo, task_id, e, "服务端无此任务，请重新发起。", "JOB_NOT_FOUND");
                    if (++failed_polls >= 3)
                        return end_lost(ctx, job.job_id, bo, task_id, e, "无法确认服务端任务状态，请检查网络后重试。",
                                        "QUEUE_STATUS_UNKNOWN");
                    emit_task_event(ctx.sink.get(), TaskQueueConfirming{job.job_id});
                    llm::log_queue_observation(job, origin, "confirming");
                    std::this_thread::sleep_for(settings.timings.queue_poll);
                }
                continue;
            }
            case VideoJobStatus::Starting:
            case VideoJobStatus::Running: {
                const bool was_running = job.status == VideoJobStatus::Running;
                auto started = client->start_job(job.job_id, key);
                if (ctx.state->broken()) return invalid(kTaskStateBroken);
                // The user may have cancelled while the call was out; a refused start is then the
                // cancel's doing too.
                if (start_overtaken(ctx, bo, task_id)) return end_overtaken_start(ctx, *client, job.job_id, bo, task_id);
                if (!started) return std::unexpected(started.error());
                if (was_running && started->status == VideoJobStatus::Running)
                    return launch(ctx, request, record, *started, client, key, task_id);
                job = std::move(*started);
                continue;
            }
            default: {
                (void)clear_pending_job(pending, bo);
                if (!forget_own_tracked(jobs, job.job_id, task_id)) return invalid(kTaskStateBroken);
                auto event = gateway_failure_message(job);
                // A job that ended well before launch ran no engine: the page must leave its queue view.
                if (!event && job.status == VideoJobStatus::Succeeded) event = TaskCancelled{};
                if (event) end_own_task(ctx, task_id, *event);
                else ctx.state->release(task_id);
                return {};
            }
        }
    }
}

namespace {

// The driver ended its task on an error: the job it tracked goes too, so a later cancel neither
// cancels that job again nor tells the page of a cancel. The record stays for the next start.
void forget_tracked_job(JobState& jobs, const std::string& task_id) {
    try {
        jobs.with_tracked([&](std::optional<TrackedJob>& slot) {
            if (slot && slot->task_id == task_id) slot.reset();
            return true;
        });
    } catch (...) {
    }
}

}  // namespace

void spawn_job_thread(const TaskContext& ctx, StartRequest request, PendingJobRecord record, std::string task_id,
                      std::optional<PendingJobRecord> replaced) {
    auto body = [ctx, request = std::move(request), record = std::move(record), task_id = std::move(task_id),
                 replaced = std::move(replaced)]() {
        try {
            auto done = run_gateway_job(ctx, request, record, task_id, replaced);
            if (done) return;
            const LlmError& e = done.error();
            forget_tracked_job(*ctx.jobs, task_id);
            // Told only while the task is still in the slot: freed here, or running an engine whose
            // stop failed (its run end reports it too).
            const bool freed = ctx.state->release(task_id);
            if (!freed && !ctx.state->broken() && task_gone(ctx, task_id)) return;
            std::optional<std::string> code;
            if (auth_refused(e)) code = "AUTH_EXPIRED";
            else if (e.kind == Kind::GatewayJob) code = e.code;
            emit_task_event(ctx.sink.get(),
                            TaskFailed{gateway_start_failure(e), e.display(), code, std::nullopt, std::nullopt});
        } catch (...) {
            // An escaping exception would end the program; the task ends instead.
            forget_tracked_job(*ctx.jobs, task_id);
            try {
                ctx.state->release(task_id);
            } catch (...) {
            }
            emit_task_event(ctx.sink.get(), TaskFailed{std::string(kTaskStateBroken), "job thread failed",
                                                       std::nullopt, std::nullopt, std::nullopt});
        }
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (...) {
        // No thread: nothing would ever end the task, so it ends here.
        ctx.state->release(task_id);
        emit_task_event(ctx.sink.get(), TaskFailed{std::string(kTaskStateBroken), "job thread could not start",
                                                   std::nullopt, std::nullopt, std::nullopt});
    }
}

std::expected<void, std::string> start_processing(const TaskContext& ctx, const StartRequest& request) {
    JobState& jobs = *ctx.jobs;
    const fs::path data_dir = data_dir_of(jobs);
    const fs::path pending = jobs.pending_path();
    // The record is held before anything is written or sent: another desktop's task on it is busy.
    auto reserved = reserve_start(*ctx.state, request, data_dir, [&]() -> std::expected<std::shared_ptr<void>, std::string> {
        auto hold = hold_pending_record(pending);
        if (!hold)
            return std::unexpected(std::string(hold.error() == HoldRefusal::HeldElsewhere ? kTaskBusy : kPendingSaveDenied));
        return std::make_shared<PendingRecordHold>(std::move(*hold));
    });
    if (!reserved) return std::unexpected(reserved.error());
    const std::string task_id = reserved->task.task_id;

    PendingJobRecord record;
    record.business_operation_id = new_uuid_v4();
    record.video_path = request.video_path;
    record.output_root = request.output_root;
    record.duration_seconds = request.duration_seconds;
    record.expected_hold_credits = request.expected_hold_credits;
    if (reserved->roster_path) record.characters_path = reserved->roster_path->string();

    std::optional<PendingJobRecord> replaced;
    if (auto old = load_pending_job_locked(pending); old && *old) replaced = **old;
    if (auto saved = save_pending_job_locked(pending, record); !saved) {
        if (reserved->roster_path) {
            std::error_code ec;
            fs::remove(*reserved->roster_path, ec);
        }
        ctx.state->release(task_id);
        return std::unexpected(saved.error());
    }
    spawn_job_thread(ctx, request, std::move(record), task_id, std::move(replaced));
    return {};
}

std::expected<void, std::string> cancel_processing(const TaskContext& ctx) {
    JobState& jobs = *ctx.jobs;
    const fs::path pending = jobs.pending_path();
    std::optional<std::string> record_error;
    // A record another desktop holds is that desktop's task: its cancel is not ours to mark.
    if (const auto hold = hold_pending_record(pending); hold || hold.error() != HoldRefusal::HeldElsewhere) {
        auto lock = lock_pending_store();
        if (!lock) {
            record_error = lock.error();
        } else {
            try {
                auto loaded = load_pending_job(pending);
                if (!loaded) {
                    record_error = loaded.error();
                } else if (*loaded) {
                    PendingJobRecord record = **loaded;
                    record.cancel_requested = true;
                    jobs.set_cancel_request(record.business_operation_id);
                    if (auto saved = save_pending_job(pending, record); !saved) record_error = saved.error();
                }
            } catch (...) {
                lock->mark_broken();
                record_error = std::string(kPendingStoreBroken);
            }
        }
    }

    struct Queued {
        std::string job_id;
        std::string business_operation_id;
        std::shared_ptr<const llm::VideoJobClient> client;
        std::string task_id;
    };
    auto queued = jobs.with_tracked([](std::optional<TrackedJob>& slot) -> std::optional<Queued> {
        if (slot && !slot->launched) return Queued{slot->job_id, slot->business_operation_id, slot->client, slot->task_id};
        return std::nullopt;
    });
    if (!queued) return std::unexpected(std::string(kTaskStateBroken));
    if (*queued) {
        const Queued& q = **queued;
        if (auto r = q.client->cancel_job(q.job_id, cancel_key(q.job_id)); !r)
            return std::unexpected(fmt::format("取消排队任务失败: {}", r.error().display()));
        (void)clear_pending_job(pending, q.business_operation_id);
        auto cleared = jobs.with_tracked([&](std::optional<TrackedJob>& slot) {
            if (slot && slot->job_id == q.job_id) slot.reset();
            return true;
        });
        if (!cleared) return std::unexpected(std::string(kTaskStateBroken));
        // When the driver ended the task first it has told the page already.
        end_own_task(ctx, q.task_id, TaskCancelled{});
        return {};
    }

    auto launched = jobs.with_tracked([](std::optional<TrackedJob>& slot) -> std::optional<std::string> {
        if (slot && slot->launched) return slot->job_id;
        return std::nullopt;
    });
    if (!launched) return std::unexpected(std::string(kTaskStateBroken));
    std::optional<std::string> finish_error;
    if (*launched) {
        if (auto f = finish_gateway_job(jobs, **launched, FinalizeMode::Cancelled); !f) finish_error = f.error();
    }
    auto stopped = cancel_engine(*ctx.state);
    if (finish_error) return std::unexpected(*finish_error);
    if (!stopped) return std::unexpected(stopped.error());
    if (*launched) return {};
    if (record_error) return std::unexpected(*record_error);
    return {};
}

void resume_pending_job(const TaskContext& ctx) {
    JobState& jobs = *ctx.jobs;
    // Held, the record is another running desktop's task, and so are its job and its processes.
    auto hold = hold_pending_record(jobs.pending_path());
    if (!hold) {
        const std::string line = fmt::format("[queue] pending job left alone: {}\n",
                                             hold.error() == HoldRefusal::HeldElsewhere
                                                 ? "another desktop holds it"
                                                 : "its lock file cannot be used");
        std::fputs(line.c_str(), stderr);
        return;
    }
    auto loaded = load_pending_job_locked(jobs.pending_path());
    if (!loaded || !*loaded) return;
    const PendingJobRecord record = **loaded;
    // The desktop is not single-instance: a job whose engine another running desktop started is
    // that desktop's, and so is every process of it.
    if (const auto launch = recorded_launch(record); launch && launch_owner_alive(*launch)) {
        const std::string line = fmt::format("[queue] job left to the desktop that runs it job_id={} pid={}\n",
                                             launch->job_id, launch->owner->pid);
        std::fputs(line.c_str(), stderr);
        return;
    }
    if (record.cancel_requested) jobs.set_cancel_request(record.business_operation_id);
    auto task = begin_task_session(record.video_path);
    if (!task) return;
    // Taken up, the record is this desktop's from now until the task leaves the slot.
    if (!ctx.state->reserve(*task, std::make_shared<PendingRecordHold>(std::move(*hold)))) return;
    StartRequest request;
    request.video_path = record.video_path;
    request.output_root = record.output_root;
    request.expected_hold_credits = record.expected_hold_credits;
    request.duration_seconds = record.duration_seconds;
    spawn_job_thread(ctx, std::move(request), record, task->task_id);
}

}  // namespace velmora::desktop
