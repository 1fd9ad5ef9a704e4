#pragma once
// Each start of the engine is one launch, named by a fresh marker in the environment that the
// engine and every process it starts inherit. The desktop records the marker before it starts the
// engine; after the desktop itself was killed, a restart finds every process of that launch by it
// (the engine, its ffmpeg/ffprobe runs and workers, each in a group of its own) and ends them all
// before the job goes on.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

// The environment variable that carries a launch's marker ("VELMORA_LAUNCH_ID=<uuid>").
inline constexpr std::string_view kLaunchMarkerVariable = "VELMORA_LAUNCH_ID";

// One process: an id alone may have been given to another since, an id with its start time
// (field 22 of /proc/<pid>/stat) may not.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;

    bool operator==(const ProcessIdentity&) const = default;
};

// This process; none where /proc can't tell its start time.
std::optional<ProcessIdentity> own_process_identity();
// That very process is running (a zombie has ended).
bool process_alive(const ProcessIdentity& process);

struct EngineLaunch {
    std::string launch_id;                  // the marker's value
    std::string job_id;                     // the gateway job the engine was started for
    std::optional<ProcessIdentity> owner;   // the desktop that started it
    std::optional<ProcessIdentity> engine;  // the engine itself, once the desktop noted it
};

// True while the desktop that made the launch runs, this one included: its processes are then
// that desktop's, never another's to end.
bool launch_owner_alive(const EngineLaunch& launch);

// The running processes of the launch. A process belongs to it when its environment holds the
// exact entry "VELMORA_LAUNCH_ID=<id>" and it is, or descends through such processes from, a root
// of the launch: a process whose parent lacks the entry, which started after the owner desktop,
// and which is the recorded engine, the engine's `process` command for the launch's job, or one of
// the programs the engine runs (the engine itself, ffmpeg, ffprobe, Python, uv), left behind by an
// engine that ended. A shell that merely exported the variable is no root, nor is anything it starts.
struct LaunchProcess {
    ProcessIdentity id;
    pid_t pgid = 0;
    bool engine = false;  // the engine itself
};
std::vector<LaunchProcess> launch_processes(const EngineLaunch& launch);

enum class LaunchEnd { OwnerAlive, NothingLeft, Ended };

// Opens a pidfd of a process: the descriptor, or the negated errno of the refusal. Empty means the
// kernel's pidfd_open; tests put one in its place that refuses as an old kernel, a sandbox's
// syscall filter or a full descriptor table would.
using PidfdOpen = std::function<int(pid_t pid)>;

struct LaunchEndOptions {
    std::chrono::milliseconds wait = std::chrono::seconds(10);
    // This desktop's own launch, after it ended the engine's group itself: the processes the
    // engine left in groups of their own go while this desktop, their owner, runs on.
    bool own = false;
    PidfdOpen pidfd_open;
};

// Ends every process of the launch when its owner desktop is gone (or, with `own`, this desktop
// ends its own): each found process is stopped first (so nothing new is started and every parent
// link holds while the rest are found), then killed through a pidfd (a reused id is never hit),
// the engine's group first; then it looks again until nothing of the launch is left. Only ESRCH
// from pidfd_open means a process has ended; any other refusal is an error, as nothing then tells
// whether the process still runs. Bounded: an error when processes remain after `wait`.
std::expected<LaunchEnd, std::string> end_engine_launch(const EngineLaunch& launch, const LaunchEndOptions& options = {});

}  // namespace velmora::desktop
