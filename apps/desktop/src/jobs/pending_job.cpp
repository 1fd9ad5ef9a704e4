/*
 * Keeps one pending job record in a JSON file and lets threads and other desktop processes change
 * it in turn. A locked operation first takes the process-wide store mutex. The writing ones then
 * take a file lock next to the record, load it, compare its business operation id where the record
 * must be the caller's own, and save or remove it. A save goes through a synced temporary file and
 * a rename, so a reader finds the old record or the new one. An exception inside a locked section
 * blocks the store for the rest of the process.
 */
#include "velmora/desktop/jobs/pending_job.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"
#include "velmora/desktop/engine/process_state.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;

std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}
// Nothing in this file sets it back to false, so one exception in a guarded section makes
// lock_pending_store() fail from then on.
bool& store_broken() {
    static bool broken = false;  // read and written under store_mutex()
    return broken;
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// `ok` is lowered here and never raised, so a caller can read several fields and test it once at
// the end. Null leaves it alone, because an absent text is valid.
std::optional<std::string> opt_text(const Json& v, bool& ok) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) ok = false;
    return ok ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// A whole JSON number in [0, max]; none for null; false in `ok` for anything else.
template <class T>
std::optional<T> opt_count(const Json& v, std::uint64_t max, bool& ok) {
    if (v.is_null()) return std::nullopt;
    // Unsigned values are tested first, so tick counts above the signed 64-bit range are compared
    // without wrapping.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return static_cast<T>(v.get<std::uint64_t>());
    // Covers a whole number stored as signed, where -1 must be refused before the cast would turn
    // it into a huge unsigned value. A fraction such as 3.0 passes neither test and lowers `ok`.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max)
        return static_cast<T>(v.get<std::int64_t>());
    ok = false;
    return std::nullopt;
}

// Must match the entries of kKeys and the indexes used in from_values().
constexpr std::size_t kValueCount = 13;

// The values in table order (null where absent) into a record.
std::optional<PendingJobRecord> from_values(const std::array<const Json*, kValueCount>& v) {
    PendingJobRecord r;
    bool ok = true;
    r.job_id = opt_text(*v[0], ok);
    // The job id may be null, since a record can be saved before it has one. The next four values
    // have no such freedom, and their types are checked here because the get calls below rely on
    // them.
    if (!ok || !v[1]->is_string() || !v[2]->is_string() || !v[3]->is_string() || !v[4]->is_number())
        return std::nullopt;
    r.business_operation_id = v[1]->get<std::string>();
    r.video_path = v[2]->get<std::string>();
    r.output_root = v[3]->get<std::string>();
    r.duration_seconds = v[4]->get<double>();
    const auto credits = json_int64(*v[5]);
    if (!credits) return std::nullopt;
    r.expected_hold_credits = *credits;
    // Null or absent keeps the record's default, while any other type rejects the whole record.
    if (v[6]->is_boolean()) r.cancel_requested = v[6]->get<bool>();
    else if (!v[6]->is_null()) return std::nullopt;
    r.characters_path = opt_text(*v[7], ok);
    // The bound is that of the signed pid_t, so a stored number converts back to a process id
    // without turning negative.
    r.engine_pid = opt_count<std::uint32_t>(*v[8], static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()), ok);
    r.engine_start_ticks = opt_count<std::uint64_t>(*v[9], std::numeric_limits<std::uint64_t>::max(), ok);
    r.launch_id = opt_text(*v[10], ok);
    r.owner_pid = opt_count<std::uint32_t>(*v[11], static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()), ok);
    r.owner_start_ticks = opt_count<std::uint64_t>(*v[12], std::numeric_limits<std::uint64_t>::max(), ok);
    // One test covers the optional fields read since the last check: a single bad one drops the
    // record instead of loading it with a gap.
    if (!ok) return std::nullopt;
    return r;
}

// The order is a contract: it gives each key its index in from_values() and its position in the
// array form, and parse_pending_job() requires indexes 1 to 5. A new optional key belongs at the
// end, with kValueCount raised.
constexpr std::array<std::string_view, kValueCount> kKeys = {
    "jobId",          "businessOperationId", "videoPath", "outputRoot", "durationSeconds",
    "expectedHoldCredits", "cancelRequested", "charactersPath", "enginePid", "engineStartTicks",
    "launchId",       "ownerPid",            "ownerStartTicks"};

}  // namespace

// The job id and characters path are written as null when unset, while the launch, engine and
// owner fields are left out. parse_pending_job() reads both forms as unset.
std::string pending_job_text(const PendingJobRecord& r) {
    core::OrderedJson doc;
    doc["jobId"] = r.job_id ? core::OrderedJson(*r.job_id) : core::OrderedJson(nullptr);
    doc["businessOperationId"] = r.business_operation_id;
    doc["videoPath"] = r.video_path;
    doc["outputRoot"] = r.output_root;
    doc["durationSeconds"] = r.duration_seconds;
    doc["expectedHoldCredits"] = r.expected_hold_credits;
    doc["cancelRequested"] = r.cancel_requested;
    doc["charactersPath"] = r.characters_path ? core::OrderedJson(*r.characters_path) : core::OrderedJson(nullptr);
    if (r.engine_pid) doc["enginePid"] = *r.engine_pid;
    if (r.engine_start_ticks) doc["engineStartTicks"] = *r.engine_start_ticks;
    if (r.launch_id) doc["launchId"] = *r.launch_id;
    if (r.owner_pid) doc["ownerPid"] = *r.owner_pid;
    if (r.owner_start_ticks) doc["ownerStartTicks"] = *r.owner_start_ticks;
    std::string text = core::to_json_pretty(doc);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Accepts an object by key or an array by position. Both are reduced to one table of pointers, so
// from_values() holds the type checks for either form.
std::optional<PendingJobRecord> parse_pending_job(std::string_view text) {
    // With a repeated key it would be unclear which value counts, so such a text is refused as a
    // whole.
    auto parsed = core::parse_json(text, {.reject_duplicate_keys = true});
    if (!parsed) return std::nullopt;
    // Absent slots point here, so from_values() can dereference each entry without a null pointer
    // check.
    static const Json null_value;
    std::array<const Json*, kValueCount> values;
    values.fill(&null_value);
    if (parsed->is_object()) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            const auto it = parsed->find(std::string(kKeys[i]));
            // The pointer leads into `parsed`, which must stay alive and unchanged until
            // from_values() has copied the values out.
            if (it != parsed->end()) values[i] = &*it;
            else if (i >= 1 && i <= 5) return std::nullopt;
        }
    } else if (parsed->is_array()) {
        // Six values reach index 5, the last required one. An array of eight, for example, leaves
        // indexes 8 to 12 null, so it has no engine, launch or owner data.
        if (parsed->size() < 6 || parsed->size() > kValueCount) return std::nullopt;
        for (std::size_t i = 0; i < parsed->size(); ++i) values[i] = &(*parsed)[i];
    } else {
        return std::nullopt;
    }
    return from_values(values);
}

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so each pass continues after
    // the bytes already filled.
    while (got < b.size()) {
        const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The high half of byte 6 carries the version, so 0xab becomes 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 carry the variant as binary 10, so 0xff becomes 0xbf.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

PendingStoreLock::~PendingStoreLock() = default;

// The flag may be written only under the store mutex, so a lock object that no longer owns it,
// such as one moved from, changes nothing.
void PendingStoreLock::mark_broken() {
    if (lock_.owns_lock()) store_broken() = true;
}

// The returned object keeps the mutex until it is destroyed. The mutex is not recursive, so code
// that holds it must call load_pending_job() and save_pending_job(), not their locked variants,
// which would lock it again on the same thread.
std::expected<PendingStoreLock, std::string> lock_pending_store() {
    std::unique_lock lock(store_mutex());
    if (store_broken()) return fail(kPendingStoreBroken);
    return PendingStoreLock(std::move(lock));
}

fs::path pending_job_path(const fs::path& data_dir) { return data_dir / std::string(kPendingJobFile); }

namespace {

// The locked files of this process, by path, with how many takers share each.
struct HeldFile {
    // Owned by the map entry and closed when the last taker leaves.
    int fd = -1;
    std::size_t takers = 0;
};
// Separate from the store mutex because a hold can be dropped without it. The write paths below
// take this one while holding the store mutex, so taking them in the opposite order could
// deadlock.
std::mutex& held_files_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, HeldFile>& held_files() {
    static std::map<std::string, HeldFile> files;  // read and written under held_files_mutex()
    return files;
}

}  // namespace

// Emptying the source key makes its destructor do nothing. Otherwise one taker would be counted
// down twice and the lock could drop while still in use.
PendingRecordHold::PendingRecordHold(PendingRecordHold&& other) noexcept : key_(std::exchange(other.key_, {})) {}

PendingRecordHold::~PendingRecordHold() {
    if (key_.empty()) return;
    std::lock_guard lock(held_files_mutex());
    const auto it = held_files().find(key_);
    // The count drops inside this condition: from 2 to 1 returns and keeps the lock, from 1 to 0
    // goes on to close the file.
    if (it == held_files().end() || --it->second.takers > 0) return;
    // Closing the last descriptor of the open file drops the lock; the file itself stays, as
    // another desktop may hold an open of it already.
    ::close(it->second.fd);
    held_files().erase(it);
}

// Takes the file lock that keeps other processes off the record, or joins it if this process has
// it already. flock belongs to one open of the file, so a second open here would be refused by our
// own lock; the shared count avoids that.
std::expected<PendingRecordHold, HoldRefusal> hold_pending_record(const fs::path& record_path) {
    const fs::path dir = record_path.parent_path();
    const fs::path file = dir / std::string(kPendingHoldFile);
    // Normalised by text alone, so "a/./b" and "a/b" share an entry. Links are not resolved, nor
    // are relative paths made absolute.
    const std::string key = file.lexically_normal().string();
    std::lock_guard lock(held_files_mutex());
    if (const auto it = held_files().find(key); it != held_files().end()) {
        ++it->second.takers;
        return PendingRecordHold(key);
    }
    std::error_code ec;
    // The error is not examined here, since a missing folder makes the open below fail and report
    // Unavailable.
    if (!dir.empty()) fs::create_directories(dir, ec);
    // O_CLOEXEC keeps a started program from inheriting the descriptor, which would hold the lock
    // after we close ours. O_NOFOLLOW refuses a symbolic link as the last path element.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(HoldRefusal::Unavailable);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(HoldRefusal::Unavailable);
    }
    for (;;) {
        // Without LOCK_NB this would wait for the other process while held_files_mutex() is
        // locked, stalling the other holds here.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        // Copied at once, because the close below may overwrite errno.
        const int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        return std::unexpected(err == EWOULDBLOCK ? HoldRefusal::HeldElsewhere : HoldRefusal::Unavailable);
    }
    // From here the map owns the descriptor, and the returned hold is its first taker.
    held_files().emplace(key, HeldFile{fd, 1});
    return PendingRecordHold(key);
}

// Takes no lock itself. A missing file is a success with an empty optional; a file that can't be
// read and one that can't be parsed are errors with separate texts.
std::expected<std::optional<PendingJobRecord>, std::string> load_pending_job(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::optional<PendingJobRecord>{};
    auto text = core::read_text_file(path);
    if (!text) return fail(kPendingUnreadable);
    auto record = parse_pending_job(*text);
    if (!record) return fail(kPendingCorrupt);
    return record;
}

// Takes no lock and checks no owner; the callers below do both before they get here. On failure
// the temporary file is unlinked and the earlier record stays in place.
std::expected<void, std::string> save_pending_job(const fs::path& path, const PendingJobRecord& record) {
    std::error_code ec;
    const fs::path dir = path.parent_path();
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) return fail(kPendingSaveDenied);
    }
    fs::path temp = path;
    // Stays in the record's own folder, as rename can't cross file systems. A path ending in
    // "job.json" gives "job.json.<uuid>.tmp".
    temp.replace_extension(".json." + new_uuid_v4() + ".tmp");
    const std::string bytes = pending_job_text(record);
    // Created fresh, never through a link planted at the name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(kPendingSaveDenied);
    bool ok = true;
    // write may accept only part of the bytes, so `done` advances by what was taken. A return of
    // zero counts as failure and ends the loop.
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the record's
    // name on an empty or partial file.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    // The rename is tried only when the write, sync and close all succeeded.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail(kPendingSaveDenied);
    }
    // The rename itself reaches the disk before we answer.
    const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new record is already in place, so a folder that can't be opened or synced
    // does not turn the save into a failure.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

namespace {

// Runs a guarded section; an exception marks the lock broken and goes on.
template <class F>
auto guarded(PendingStoreLock& lock, F&& section) {
    // Only exceptions count as a break. An error returned by the section passes through and leaves
    // the store usable.
    try {
        return section();
    } catch (...) {
        lock.mark_broken();
        throw;
    }
}

// The record's hold for one write, shared with the task of this process that holds it. A lock
// file that can't be used leaves the write as it was before there was one; another desktop's
// hold refuses it.
std::expected<std::optional<PendingRecordHold>, HoldRefusal> hold_for_write(const fs::path& path) {
    auto hold = hold_pending_record(path);
    if (hold) return std::optional<PendingRecordHold>(std::move(*hold));
    if (hold.error() == HoldRefusal::HeldElsewhere) return std::unexpected(HoldRefusal::HeldElsewhere);
    // Success with no hold inside. Callers test the outer result alone, so they go on to write
    // without a file lock.
    return std::optional<PendingRecordHold>{};
}

// This task's record, read under the store lock: none at all, or another task's, is an error.
std::expected<PendingJobRecord, std::string> load_own_record(const fs::path& path, std::string_view business_operation_id) {
    auto loaded = load_pending_job(path);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return fail(kPendingMissing);
    if ((*loaded)->business_operation_id != business_operation_id) return fail(kPendingMismatch);
    return std::move(**loaded);
}

}  // namespace

// Takes no file hold, so a record that another desktop is holding can still be read.
std::expected<std::optional<PendingJobRecord>, std::string> load_pending_job_locked(const fs::path& path) {
    auto lock = lock_pending_store();
    if (!lock) return std::unexpected(lock.error());
    return guarded(*lock, [&] { return load_pending_job(path); });
}

// Replaces whatever record is there without comparing operation ids, unlike the functions below
// that change an existing one.
std::expected<void, std::string> save_pending_job_locked(const fs::path& path, const PendingJobRecord& record) {
    auto lock = lock_pending_store();
    if (!lock) return std::unexpected(lock.error());
    return guarded(*lock, [&]() -> std::expected<void, std::string> {
        // Must stay a named variable until the save returns, as its destructor gives up this
        // taker's share of the file lock.
        const auto hold = hold_for_write(path);
        if (!hold) return fail(kTaskBusy);
        return save_pending_job(path, record);
    });
}

// More than a check: once the operation id matches, it writes the given job id into the record and
// returns the saved version. A record held by another desktop is reported as a mismatch.
std::expected<PendingJobRecord, std::string> check_pending_identity(const fs::path& path,
                                                                    std::string_view business_operation_id,
                                                                    std::string_view job_id) {
    auto lock = lock_pending_store();
    if (!lock) return std::unexpected(lock.error());
    return guarded(*lock, [&]() -> std::expected<PendingJobRecord, std::string> {
        const auto hold = hold_for_write(path);
        if (!hold) return fail(kPendingMismatch);
        auto own = load_own_record(path, business_operation_id);
        if (!own) return std::unexpected(own.error());
        PendingJobRecord record = std::move(*own);
        record.job_id = std::string(job_id);
        if (auto saved = save_pending_job(path, record); !saved) return std::unexpected(saved.error());
        return record;
    });
}

std::optional<EngineLaunch> recorded_launch(const PendingJobRecord& record) {
    // Without both ids there is no launch to describe, and an empty launch id counts as none.
    if (!record.job_id || !record.launch_id || record.launch_id->empty()) return std::nullopt;
    EngineLaunch launch;
    launch.launch_id = *record.launch_id;
    launch.job_id = *record.job_id;
    // A process is identified by pid and start ticks together, because the system reuses pids.
    // With half of the pair missing the identity stays unset.
    if (record.owner_pid && record.owner_start_ticks) launch.owner = ProcessIdentity{*record.owner_pid, *record.owner_start_ticks};
    if (record.engine_pid && record.engine_start_ticks)
        launch.engine = ProcessIdentity{*record.engine_pid, *record.engine_start_ticks};
    return launch;
}

std::expected<void, std::string> note_pending_launch(const fs::path& path, std::string_view business_operation_id,
                                                     const std::string& launch_id,
                                                     const std::optional<ProcessIdentity>& owner) {
    auto lock = lock_pending_store();
    if (!lock) return std::unexpected(lock.error());
    return guarded(*lock, [&]() -> std::expected<void, std::string> {
        const auto hold = hold_for_write(path);
        if (!hold) return fail(kPendingMismatch);
        auto own = load_own_record(path, business_operation_id);
        if (!own) return std::unexpected(own.error());
        PendingJobRecord record = std::move(*own);
        record.launch_id = launch_id;
        // Set or cleared as a pair, so an owner from an earlier launch can't remain beside the new
        // launch id.
        record.owner_pid = owner ? std::optional<std::uint32_t>(owner->pid) : std::nullopt;
        record.owner_start_ticks = owner ? std::optional<std::uint64_t>(owner->start_ticks) : std::nullopt;
        // The engine noted so far belongs to an earlier launch. It stays empty until
        // note_pending_engine() records the new one.
        record.engine_pid.reset();
        record.engine_start_ticks.reset();
        return save_pending_job(path, record);
    });
}

namespace {

// This task's record changed by `change` and saved; none, another task's or one another desktop
// holds is left as it is.
template <class F>
std::expected<void, std::string> change_own_record(const fs::path& path, std::string_view business_operation_id,
                                                   F&& change) {
    auto lock = lock_pending_store();
    if (!lock) return std::unexpected(lock.error());
    return guarded(*lock, [&]() -> std::expected<void, std::string> {
        const auto hold = hold_for_write(path);
        // Reported as success, unlike in note_pending_launch(), where the same refusal is an
        // error. A caller can't tell from the result whether anything was changed.
        if (!hold) return {};
        auto loaded = load_pending_job(path);
        if (!loaded) return std::unexpected(loaded.error());
        if (!*loaded || (*loaded)->business_operation_id != business_operation_id) return {};
        PendingJobRecord record = std::move(**loaded);
        change(record);
        return save_pending_job(path, record);
    });
}

}  // namespace

// Succeeds without writing when the record is gone or belongs to another operation, so a late call
// can't mark someone else's task.
std::expected<void, std::string> note_pending_engine(const fs::path& path, std::string_view business_operation_id,
                                                     std::uint32_t pid, std::uint64_t start_ticks) {
    return change_own_record(path, business_operation_id, [&](PendingJobRecord& record) {
        record.engine_pid = pid;
        record.engine_start_ticks = start_ticks;
    });
}

std::expected<void, std::string> put_back_pending_job(const fs::path& path, std::string_view business_operation_id,
                                                      const PendingJobRecord& earlier) {
    // The ownership test looks at the record on disk, not at `earlier`, which then replaces every
    // field, the operation id included.
    return change_own_record(path, business_operation_id, [&](PendingJobRecord& record) { record = earlier; });
}

std::expected<void, std::string> clear_pending_job(const fs::path& path, std::string_view business_operation_id) {
    auto lock = lock_pending_store();
    if (!lock) return std::unexpected(lock.error());
    return guarded(*lock, [&]() -> std::expected<void, std::string> {
        // Held by another desktop, the record is that desktop's task by now.
        const auto hold = hold_for_write(path);
        if (!hold) return {};
        auto loaded = load_pending_job(path);
        // A record we can't read is not known to be another task's: it goes as before.
        if (loaded && *loaded && (*loaded)->business_operation_id != business_operation_id) return {};
        // A record that is already gone counts as cleared, so clearing twice succeeds. The lock
        // file beside it is not removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail(kPendingClearFailed);
        return {};
    });
}

}  // namespace velmora::desktop
