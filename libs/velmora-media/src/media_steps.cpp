/*
 * Produces the files derived from a video: the audio track, audio segments, the probe metadata and
 * one JPEG per shot. Media outputs that are already in place are reused; otherwise ffmpeg writes
 * to a hidden temporary name holding the process id, and run_into_file renames the result once the
 * command has succeeded. A final name therefore never shows a half-written file from this code.
 * Keyframes are grabbed by several threads that draw work from one GrabPool, and leftovers of dead
 * processes are cleared before new work starts.
 */
#include "velmora/media/media_steps.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "velmora/core/console.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/number.hpp"
#include "velmora/core/path_component.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::media {

using core::VelmoraError;

namespace {

bool process_alive(long long pid) {
    if (pid <= 0) return false;
    // Signal 0 sends nothing and only checks that the process exists; EPERM means it does but
    // belongs to another user. Ids of 0 and below are refused above because kill() takes them for
    // process groups.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The pid of a name of the form ".<name>.<pid>.tmp.<ext>", or nothing.
std::optional<long long> temp_owner(const std::string& name) {
    // Reads the name from the right, so dots in the target's own name do not matter:
    // ".audio.wav.4242.tmp.wav" gives 4242. The tests against 0 refuse names with nothing before
    // the id and keep tmp - 1 from wrapping.
    if (name.size() < 2 || name[0] != '.') return std::nullopt;
    const auto tmp = name.rfind(".tmp.");
    if (tmp == std::string::npos || tmp == 0) return std::nullopt;
    const auto dot = name.rfind('.', tmp - 1);
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return core::parse_i64_strict(std::string_view(name).substr(dot + 1, tmp - dot - 1));
}

constexpr const char* kKeyframeWorkersVar = "PELLIX_KEYFRAME_WORKERS";
constexpr std::uint32_t kMaxDefaultKeyframeWorkers = 4;
// Linux keeps 15 bytes of a thread name.
constexpr const char* kGrabThreadName = "velmora-grab";

// An unset variable falls back silently. A value that does not parse or is out of range is warned
// about and replaced by the default, not clamped to the nearest limit.
std::uint32_t keyframe_workers_from_env() {
    const auto raw = core::env_raw(kKeyframeWorkersVar);
    const auto fallback = default_keyframe_workers();
    if (!raw) return fallback;
    const auto value = core::parse_u64_strict(*raw);
    if (value && *value >= 1 && *value <= kMaxKeyframeWorkers) return static_cast<std::uint32_t>(*value);
    core::eprint_line(fmt::format("warning: {}=\"{}\" is not a whole number from 1 to {}; using {}",
                                  kKeyframeWorkersVar, core::utf8_lossy(*raw), kMaxKeyframeWorkers, fallback));
    return fallback;
}

struct Grab {
    // Points into the caller's shot list, which must outlive the pool and not be resized
    // meanwhile.
    const Shot* shot;
    fs::path path;
};

// The grabs of one extract_keyframes call, shared by the threads that run them. Grabs are handed
// out in shot order; after a failure none is, as the step ends with it.
class GrabPool {
public:
    GrabPool(const WorkLayout& layout, const KeyframeConfig& config, std::vector<Grab> grabs, std::uint64_t skipped,
             std::uint64_t total)
        : layout_(layout), config_(config), grabs_(std::move(grabs)), failures_(grabs_.size()), skipped_(skipped),
          total_(total) {}

    // Runs grabs until none is left or one failed. Nothing escapes: a thrown exception becomes
    // the failure of the grab it interrupted.
    void work() noexcept {
        for (;;) {
            // Declared outside the try block so that the handlers know which grab was interrupted.
            std::optional<std::size_t> index;
            try {
                index = claim();
                if (!index) return;
                // The grab itself runs without the lock; only claiming and recording are
                // serialised, which lets the ffmpeg processes overlap.
                finish(*index, grab(grabs_[*index]));
            } catch (const std::exception& e) {
                return crashed(index, e.what());
            } catch (...) {
                return crashed(index, "unknown exception");
            }
        }
    }

    // Once every worker has returned: the first failure in shot order, if any.
    Status result() const {
        // Read without the lock, so it is valid only after the workers have ended. The slots
        // follow shot order, so the error reported need not be the one that happened first.
        for (const auto& failure : failures_)
            if (failure) return core::fail(*failure);
        if (lost_crash_) return core::fail_message("keyframe worker stopped unexpectedly");
        return {};
    }

private:
    std::optional<std::size_t> claim() {
        std::lock_guard lock(mutex_);
        // After a failure no new grab is handed out, but those already running still finish.
        if (stopped_ || next_ == grabs_.size()) return std::nullopt;
        return next_++;
    }

    Status grab(const Grab& grab) const {
        // The command must write to the same temporary path that run_into_file derives from the
        // target, so both call media_temp_path.
        auto argv = frame_grab_args(config_.ffmpeg, layout_.video, *grab.shot, media_temp_path(grab.path),
                                    config_.max_width);
        return run_into_file(std::move(argv), grab.path, config_.timeout);
    }

    void finish(std::size_t index, Status outcome) {
        std::lock_guard lock(mutex_);
        if (!outcome) {
            failures_[index] = std::move(outcome.error());
            stopped_ = true;
            return;
        }
        // Numbered and printed under one lock, so the lines count up in the order they appear.
        ++finished_;
        // With 3 of 10 shots already done, the first finished grab prints "keyframe 4/10 (1/7)". A
        // grab that succeeded but wrote nothing counts as finished too.
        core::print_line(fmt::format("keyframe {}/{} ({}/{})", skipped_ + finished_, total_, finished_, grabs_.size()));
    }

    void crashed(std::optional<std::size_t> index, const char* what) noexcept {
        // Building the message can itself throw, for instance when memory is short. The plain flag
        // below needs no allocation, so the failure still reaches result().
        try {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            // With no claimed grab the slot is one past the end, so the crash goes to lost_crash_
            // instead of a shot.
            const auto slot = index.value_or(grabs_.size());
            if (slot < grabs_.size() && !failures_[slot]) {
                failures_[slot] = VelmoraError::message(
                    fmt::format("keyframe grab of {} stopped: {}", grabs_[slot].shot->id, what));
                return;
            }
        } catch (...) {
        }
        lost_crash_ = true;
    }

    const WorkLayout& layout_;
    const KeyframeConfig& config_;
    const std::vector<Grab> grabs_;
    std::mutex mutex_;
    std::size_t next_ = 0;
    std::uint64_t finished_ = 0;
    bool stopped_ = false;
    std::vector<std::optional<VelmoraError>> failures_;
    // Atomic because crashed() sets it after the lock has been released or could not be taken.
    std::atomic<bool> lost_crash_{false};
    const std::uint64_t skipped_;
    const std::uint64_t total_;
};

// Whatever stands at a keyframe's name counts as done, a folder included (later stages take that
// for a missing keyframe); only an empty file, a grab that wrote nothing, is grabbed again.
bool keyframe_in_place(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISREG(st.st_mode) || st.st_size > 0;
}

}  // namespace

std::uint32_t default_keyframe_workers() {
    unsigned cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores this process may run on, which can be fewer than the machine has. The
    // fallback may report 0, hence the lower bound of 1; sixteen cores still give 4.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::clamp<std::uint32_t>(cores, 1, kMaxDefaultKeyframeWorkers);
}

// The temporary file shares the target's folder so that the rename stays on one file system, and
// its extension comes last because ffmpeg picks the format from it: process 42 writes audio.wav as
// ".audio.wav.42.tmp.wav". Two threads with the same target would share this name, so a target may
// have only one writer at a time.
fs::path media_temp_path(const fs::path& target) {
    return target.parent_path() /
           ("." + target.filename().native() + "." + std::to_string(::getpid()) + ".tmp" + target.extension().native());
}

bool media_file_present(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void remove_stale_media_temps(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        const auto pid = temp_owner(entry.path().filename().native());
        // A file with this process's own id is removed too, as it may be left from an earlier
        // process that had the same id. So this must not run while this process is still writing
        // into the folder.
        if (!pid || (*pid != ::getpid() && process_alive(*pid))) continue;
        std::error_code ignored;
        if (entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
    }
}

// The argv must already name media_temp_path(target) as its output. Success does not promise that
// the target exists, because a command that wrote nothing also succeeds.
Status run_into_file(Argv argv, const fs::path& target, Timeout limit) {
    const auto temp = media_temp_path(target);
    auto ran = run_command_quiet(argv, limit);
    std::error_code ec;
    if (!ran) {
        fs::remove(temp, ec);
        return ran;
    }
    // Nothing written (a grab past the last frame): the target stays missing, as if never made.
    if (!media_file_present(temp)) {
        fs::remove(temp, ec);
        return {};
    }
    // The rename replaces an existing target in one step, so a reader sees either the old file or
    // the finished new one.
    fs::rename(temp, target, ec);
    if (ec) {
        // The error is built before the clean-up, which overwrites ec.
        const auto error = VelmoraError::from_error_code(target, ec);
        fs::remove(temp, ec);
        return core::fail(error);
    }
    return {};
}

Result<fs::path> ensure_audio(const WorkLayout& layout, const fs::path& ffmpeg, double duration_seconds) {
    // A non-empty file is taken as finished, since the audio gets its final name only after ffmpeg
    // has succeeded. To extract it again, the file has to be removed.
    if (media_file_present(layout.audio)) return layout.audio;
    if (auto ok = layout.ensure_dirs(); !ok) return core::fail(std::move(ok.error()));
    remove_stale_media_temps(layout.output_dir);
    auto argv = extract_audio_args(ffmpeg, layout.video, media_temp_path(layout.audio));
    if (auto ok = run_into_file(std::move(argv), layout.audio, audio_extract_timeout(duration_seconds)); !ok)
        return core::fail(std::move(ok.error()));
    return layout.audio;
}

// The video path also labels a parse error, so the message points to the video and not to a
// temporary text.
Result<core::Json> probe_media_json(const fs::path& ffprobe, const fs::path& video, Timeout limit) {
    auto out = run_command_capture_stdout(ffprobe_args(ffprobe, video), limit);
    if (!out) return core::fail(std::move(out.error()));
    auto doc = core::parse_json(*out);
    if (!doc)
        return core::fail(VelmoraError::json_error(video, doc.error().message, doc.error().line, doc.error().column));
    return std::move(*doc);
}

Result<core::Json> load_or_probe_metadata(const WorkLayout& layout, const fs::path& ffprobe) {
    const auto path = layout.structured_data / kMetadataFile;
    std::error_code ec;
    // The link itself is examined, so even a dangling link counts as present: the read is
    // attempted and the probe does not replace it. Existing metadata is never probed again, even
    // if reading it fails.
    if (fs::exists(fs::symlink_status(path, ec))) return core::read_json_checked(path);
    if (auto ok = layout.ensure_dirs(); !ok) return core::fail(std::move(ok.error()));
    auto doc = probe_media_json(ffprobe, layout.video, timeout_from_env("PELLIX_FFPROBE_TIMEOUT", 30.0));
    if (!doc) return doc;
    if (auto ok = core::atomic_write_json(path, *doc); !ok) return core::fail(std::move(ok.error()));
    return doc;
}

SceneDetectionConfig scene_detection_config(const fs::path& ffmpeg) {
    SceneDetectionConfig config;
    config.ffmpeg = ffmpeg;
    config.timeout = timeout_from_env("PELLIX_FFMPEG_SCENE_TIMEOUT_S", 3600.0);
    config.threshold = core::env_f64_or("PELLIX_SCENE_THRESHOLD", 0.35);
    return config;
}

KeyframeConfig keyframe_config(const fs::path& ffmpeg) {
    // The 60 s limit applies to each grab, not to the whole keyframe step.
    return KeyframeConfig{ffmpeg, timeout_from_env("PELLIX_FFMPEG_KEYFRAME_TIMEOUT_S", 60.0), kDefaultKeyframeWidth,
                          keyframe_workers_from_env()};
}

Result<fs::path> keyframe_path(const WorkLayout& layout, const Shot& shot) {
    // The id becomes a file name, so it is checked before it is joined to the folder.
    if (auto ok = core::check_path_component(shot.id, "shot id"); !ok) return core::fail(std::move(ok.error()));
    return layout.keyframes / (shot.id + ".jpg");
}

Result<KeyframeReport> extract_keyframes(const WorkLayout& layout, const std::vector<Shot>& shots,
                                         const KeyframeConfig& config) {
    if (auto ok = layout.ensure_dirs(); !ok) return core::fail(std::move(ok.error()));
    std::vector<Grab> todo;
    // A repeated id names one file: it is grabbed once, never by two writers at a time.
    std::set<fs::path> seen;
    for (const auto& shot : shots) {
        auto path = keyframe_path(layout, shot);
        if (!path) return core::fail(std::move(path.error()));
        // The set is consulted only for missing files, and its insert fails for an id already
        // queued.
        if (!keyframe_in_place(*path) && seen.insert(*path).second) todo.push_back(Grab{&shot, std::move(*path)});
    }
    // Done before the pool starts, as the clean-up would also delete this process's own running
    // temporaries.
    if (!todo.empty()) remove_stale_media_temps(layout.keyframes);
    KeyframeReport report;
    report.total = shots.size();
    report.extracted = todo.size();
    report.skipped = report.total - report.extracted;

    // There are never more workers than grabs: 4 configured with 2 grabs gives 2. The inner max
    // keeps the upper bound at 1 for an empty list, as clamp needs its bounds in order.
    const std::size_t workers = std::clamp<std::size_t>(config.workers, 1, std::max<std::size_t>(todo.size(), 1));
    GrabPool pool(layout, config, std::move(todo), report.skipped, report.total);
    {
        // This thread is one of the workers; helpers that cannot be started only mean fewer at once.
        std::vector<std::jthread> helpers;
        // If a thread cannot be started, the helpers already running carry on and this thread
        // takes its share below. The helpers are declared after the pool and joined at the closing
        // brace, so none outlives it.
        try {
            helpers.reserve(workers - 1);
            for (std::size_t i = 1; i < workers; ++i)
                helpers.emplace_back([&pool] {
                    ::pthread_setname_np(::pthread_self(), kGrabThreadName);
                    pool.work();
                });
        } catch (const std::exception&) {
        }
        pool.work();
    }  // the helpers' grabs still running are waited for here
    if (auto ok = pool.result(); !ok) return core::fail(std::move(ok.error()));
    return report;
}

Argv audio_segment_args(const fs::path& ffmpeg, const fs::path& source, const fs::path& output, double start,
                        double end) {
    const double length = std::max(end - start, 0.0);
    // Placed before "-i", the start and length apply to the input, so ffmpeg seeks instead of
    // decoding from the beginning. A segment from 12.5 to 20 gives "-ss 12.500 -t 7.500", and an
    // end before the start gives length 0. The output is mono 16 kHz 16-bit PCM.
    return {ffmpeg.string(), "-y", "-ss", core::format_fixed(start, 3), "-t", core::format_fixed(length, 3), "-i",
            tool_path_arg(source), "-vn", "-ac", "1", "-ar", "16000", "-acodec", "pcm_s16le", tool_path_arg(output)};
}

Result<fs::path> extract_audio_segment(const fs::path& ffmpeg, const fs::path& source, const fs::path& target,
                                       double start, double end) {
    // An existing file is returned without comparing start and end, so each segment needs a target
    // name of its own.
    if (media_file_present(target)) return target;
    // A bare file name has an empty parent, which create_directories would report as an error.
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return core::fail(VelmoraError::from_error_code(target.parent_path(), ec));
    }
    remove_stale_media_temps(target.parent_path());
    const double length = std::max(end - start, 0.0);
    auto argv = audio_segment_args(ffmpeg, source, media_temp_path(target), start, end);
    // The time limit follows the segment's length, not that of the whole source.
    if (auto ok = run_into_file(std::move(argv), target, audio_extract_timeout(length)); !ok)
        return core::fail(std::move(ok.error()));
    return target;
}

}  // namespace velmora::media
