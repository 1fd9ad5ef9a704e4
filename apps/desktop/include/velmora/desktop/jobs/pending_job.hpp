#pragma once
// The record of the one queued gateway job, kept in <data dir>/pending-video-job.json until the job
// ends, so a job left queued or running by a stopped desktop is resumed or cancelled on restart.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/desktop/engine/engine_launch.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kPendingJobFile = "pending-video-job.json";
// Beside the record: the file whose lock says which desktop holds the record.
inline constexpr std::string_view kPendingHoldFile = "pending-video-job.lock";
inline constexpr std::string_view kPendingStoreBroken = "任务记录状态异常";
inline constexpr std::string_view kPendingUnreadable = "无法读取上次排队任务";
inline constexpr std::string_view kPendingCorrupt = "上次排队任务记录已损坏";
inline constexpr std::string_view kPendingMissing = "排队任务记录已丢失";
inline constexpr std::string_view kPendingMismatch = "排队任务身份不匹配";
inline constexpr std::string_view kPendingSaveDenied = "无法保存排队任务，请检查用户目录权限";
inline constexpr std::string_view kPendingSaveFailed = "无法保存排队任务";
inline constexpr std::string_view kPendingClearFailed = "无法清除已结束的排队任务记录";

struct PendingJobRecord {
    std::optional<std::string> job_id;
    std::string business_operation_id;
    std::string video_path;
    std::string output_root;
    double duration_seconds = 0.0;
    std::int64_t expected_hold_credits = 0;
    bool cancel_requested = false;
    std::optional<std::string> characters_path;
    // The engine this desktop started for the job, so a restart after a crash can end the one it
    // left running: its process id and its start time (field 22 of /proc/<pid>/stat). Noted once
    // the engine runs; a crash before that leaves only the launch below.
    std::optional<std::uint32_t> engine_pid;
    std::optional<std::uint64_t> engine_start_ticks;
    // The engine's launch, written before the engine is started: the marker that the engine and
    // every process it starts carry in their environment as VELMORA_LAUNCH_ID (kLaunchMarkerVariable),
    // and the desktop that started it (its process id and start ticks). A restart after that
    // desktop is gone ends every process of the launch before the job goes on; while it runs, a
    // second desktop leaves the job to it.
    std::optional<std::string> launch_id;
    std::optional<std::uint32_t> owner_pid;
    std::optional<std::uint64_t> owner_start_ticks;

    bool operator==(const PendingJobRecord&) const = default;
};

// Eight keys in order, then `enginePid`, `engineStartTicks`, `launchId`, `ownerPid` and
// `ownerStartTicks` when the record has them; pretty, no final newline.
std::string pending_job_text(const PendingJobRecord& record);
// Strict: a repeated key, a fractional credit amount or text after the value refuse it. A record
// without the engine or launch keys (an older desktop's) reads as one whose engine is not known.
std::optional<PendingJobRecord> parse_pending_job(std::string_view text);

// A lower-case hyphenated UUID version 4.
std::string new_uuid_v4();

// The process-wide lock of the file, with a broken mark a crashed holder leaves for good.
class PendingStoreLock {
public:
    PendingStoreLock(PendingStoreLock&&) = default;
    ~PendingStoreLock();
    // Marks the lock broken; called when a guarded section fails abnormally.
    void mark_broken();

private:
    friend std::expected<PendingStoreLock, std::string> lock_pending_store();
    explicit PendingStoreLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
};
std::expected<PendingStoreLock, std::string> lock_pending_store();

std::filesystem::path pending_job_path(const std::filesystem::path& data_dir);

enum class HoldRefusal {
    HeldElsewhere,  // another desktop holds it
    Unavailable,    // the lock file can't be opened or locked
};

// A desktop's hold of the record while it has a task on it. The desktop is not single-instance:
// another one on the same data folder must neither take up nor replace a job this one follows.
// The hold is an exclusive flock on kPendingHoldFile beside the record, opened close-on-exec so an
// engine never keeps it, and dropped by the kernel however the desktop ends. Inside one process
// every taker of a record shares the one lock (a second open file would be locked out by the first).
class PendingRecordHold {
public:
    PendingRecordHold(PendingRecordHold&& other) noexcept;
    PendingRecordHold& operator=(PendingRecordHold&&) = delete;
    ~PendingRecordHold();

private:
    friend std::expected<PendingRecordHold, HoldRefusal> hold_pending_record(const std::filesystem::path&);
    explicit PendingRecordHold(std::string key) : key_(std::move(key)) {}
    std::string key_;  // empty once moved from
};

// Taken without waiting. `record_path` is the record's own path.
std::expected<PendingRecordHold, HoldRefusal> hold_pending_record(const std::filesystem::path& record_path);

// Callers hold the lock. The writers below it also take the record's hold, which inside this
// process is shared with the task holding it: a record another desktop holds is not written.
std::expected<std::optional<PendingJobRecord>, std::string> load_pending_job(const std::filesystem::path& path);
std::expected<void, std::string> save_pending_job(const std::filesystem::path& path, const PendingJobRecord& record);

std::expected<std::optional<PendingJobRecord>, std::string> load_pending_job_locked(const std::filesystem::path& path);
std::expected<void, std::string> save_pending_job_locked(const std::filesystem::path& path,
                                                         const PendingJobRecord& record);
// Stores the job id in the record of this business operation.
std::expected<PendingJobRecord, std::string> check_pending_identity(const std::filesystem::path& path,
                                                                    std::string_view business_operation_id,
                                                                    std::string_view job_id);
// The launch the record names (its job id, marker, owner and engine), if any.
std::optional<EngineLaunch> recorded_launch(const PendingJobRecord& record);

// Stores a new launch in the record of this business operation before its engine is started: the
// marker and the desktop starting it replace an earlier launch, and the earlier engine is dropped.
// A record that is gone or another task's is an error: the engine must not start unrecorded.
std::expected<void, std::string> note_pending_launch(const std::filesystem::path& path,
                                                     std::string_view business_operation_id,
                                                     const std::string& launch_id,
                                                     const std::optional<ProcessIdentity>& owner);
// Stores the started engine in the record of this business operation; a record that is gone (the
// job already ended) or another task's is left as it is.
std::expected<void, std::string> note_pending_engine(const std::filesystem::path& path,
                                                     std::string_view business_operation_id, std::uint32_t pid,
                                                     std::uint64_t start_ticks);
// Puts `earlier` back in place of the record of this business operation (a start that replaced
// it and then could not go on); another task's record is left as it is.
std::expected<void, std::string> put_back_pending_job(const std::filesystem::path& path,
                                                      std::string_view business_operation_id,
                                                      const PendingJobRecord& earlier);
// Deletes the record only when it is this business operation's: a missing file, another task's
// record or one another desktop holds is success and left alone (a newer task's record must
// survive an older task's end).
std::expected<void, std::string> clear_pending_job(const std::filesystem::path& path,
                                                   std::string_view business_operation_id);

}  // namespace velmora::desktop
