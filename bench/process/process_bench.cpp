// `process` on a 10-minute 720p clip against the in-process gateway stand-in (no delays), with
// keyframes grabbed 4 at a time. Rounds alternate so that a change of load on the machine falls
// on both sides of each comparison, and every figure is the median over the rounds:
//   - the run's wall time over the sum of its bare ffmpeg/ffprobe passes (the same commands,
//     logged by wrappers during the run and re-run one after another right after it);
//   - the engine's own peak RSS (VmHWM polled until it ends, children not counted; the largest);
//   - the keyframe step on the run's shots, one grab at a time against 4 at once, each into a
//     fresh folder.
// The goals are printed beside the figures, never enforced.
//
//   bench-process [--runs N] [clip]    (N at least 3, default 3; without a clip a 10-minute
//                                      720p one with a tone every 5 s is made)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmora/core/env.hpp"
#include "velmora/core/number.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/media_steps.hpp"
#include "velmora/media/shot.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kMinRuns = 3;
constexpr std::uint32_t kPoolWorkers = 4;
constexpr double kKeyframeSpeedupGoal = 2.5;  // one at a time over the pool, at least
constexpr double kWallOverBareGoal = 1.0;     // process wall over its bare passes, at most
constexpr double kPeakRssGoalMb = 300.0;      // below

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

int report(const core::VelmoraError& e) {
    std::fprintf(stderr, "error: %s\n", e.display().c_str());
    return 1;
}

// Logs each call's arguments (separated by 0x1f, one call a line, written at once so calls running
// side by side don't mix their lines) and runs the real tool.
void write_wrapper(const fs::path& dir, const std::string& name, const fs::path& real, const fs::path& log) {
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "line=$(printf '%s\\037' '" << name << "' \"$@\")\n"
        << "printf '%s\\n' \"$line\" >> '" << log.string() << "'\n"
        << "exec '" << real.string() << "' \"$@\"\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
}

std::vector<std::vector<std::string>> read_calls(const fs::path& log) {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> argv;
        std::size_t start = 0;
        for (auto sep = line.find('\x1f'); sep != std::string::npos; start = sep + 1, sep = line.find('\x1f', start))
            argv.push_back(line.substr(start, sep - start));
        if (!argv.empty()) calls.push_back(std::move(argv));
    }
    return calls;
}

long vm_hwm_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct ProcessRun {
    int code = -1;
    double wall = 0;
    long peak_kb = 0;
};

// The engine's `process` into a fresh output root, its output kept beside it.
std::optional<ProcessRun> run_process(const fs::path& clip, const fs::path& round_dir) {
    const std::vector<std::string> words = {VELMORA_ENGINE_PATH, "process", clip.string(), "--product-output",
                                            "--output-root", (round_dir / "out").string()};
    std::vector<char*> args;
    for (const auto& w : words) args.push_back(const_cast<char*>(w.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (round_dir / "process.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (round_dir / "process.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const auto start = Clock::now();
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    ProcessRun run;
    int status = 0;
    for (;;) {
        run.peak_kb = std::max(run.peak_kb, vm_hwm_kb(pid));
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.wall = seconds_since(start);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The logged tool passes again, one after another, with the real tools. Seconds, and how many
// failed when re-run alone.
std::pair<double, int> replay_bare(const std::vector<std::vector<std::string>>& calls, const media::MediaTools& tools) {
    double bare = 0;
    int failed = 0;
    for (const auto& call : calls) {
        media::Argv replay = call;
        replay[0] = call[0] == "ffmpeg" ? tools.ffmpeg.string() : tools.ffprobe.string();
        const auto t0 = Clock::now();
        if (auto ok = media::run_command_quiet(replay, std::chrono::hours(1)); !ok) ++failed;
        bare += seconds_since(t0);
    }
    return {bare, failed};
}

// The shot list a run wrote, wherever its work folder lies under `root`.
std::optional<fs::path> find_shots(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == "shots.json" && it->path().parent_path().filename() == "structured_data")
            return it->path();
    return std::nullopt;
}

// The keyframe step's own progress lines would drown the figures.
class QuietStdout {
public:
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    ~QuietStdout() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// One keyframe step into a fresh folder: seconds, or the step's error.
core::Result<double> time_keyframes(const fs::path& clip, const fs::path& out, const std::vector<media::Shot>& shots,
                                    media::KeyframeConfig config) {
    const auto layout = media::WorkLayout::from_output_dir(clip, out);
    const auto t0 = Clock::now();
    core::Result<media::KeyframeReport> step;
    {
        QuietStdout quiet;
        step = media::extract_keyframes(layout, shots, config);
    }
    if (!step) return core::fail(std::move(step.error()));
    return seconds_since(t0);
}

std::string figures(const std::vector<double>& values) {
    std::string text;
    for (const double v : values) text += (text.empty() ? "" : " ") + core::format_fixed(v, 2);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = kMinRuns;
    std::optional<fs::path> given_clip;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            const auto n = core::parse_i64_strict(argv[++i]);
            if (!n || *n < kMinRuns || *n > 99) {
                std::fprintf(stderr, "error: --runs takes a whole number from %d to 99\n", kMinRuns);
                return 2;
            }
            runs = static_cast<int>(*n);
        } else {
            given_clip = arg;
        }
    }

    auto tools = media::MediaTools::locate();
    if (!tools) return report(tools.error());
    std::string tmpl = (fs::temp_directory_path() / "velmora-process-bench-XXXXXX").string();
    const fs::path work = ::mkdtemp(tmpl.data());
    const fs::path clip = given_clip ? fs::absolute(*given_clip) : work / "clip-720p-10min.mp4";
    if (!given_clip) {
        std::printf("generating %s ...\n", clip.c_str());
        std::fflush(stdout);
        const media::Argv gen{tools->ffmpeg.string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc2=s=1280x720:r=25:d=600", "-f", "lavfi", "-i",
                              "aevalsrc=0.4*sin(2*PI*300*t)*lt(mod(t\\,5)\\,3):s=16000:d=600", "-vf",
                              "drawbox=c=blue:t=fill:enable='lt(mod(t,30),1)'", "-c:v", "libx264", "-preset", "veryfast",
                              "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()};
        if (auto ok = media::run_command_quiet(gen, std::chrono::hours(1)); !ok) return report(ok.error());
    }

    testsupport::GatewaySim sim;
    std::string why;
    if (!sim.start(&why)) {
        std::fprintf(stderr, "error: %s\n", why.c_str());
        return 1;
    }
    const fs::path bin = work / "bin";
    const fs::path calls_log = work / "calls.log";
    fs::create_directories(bin);
    write_wrapper(bin, "ffmpeg", tools->ffmpeg, calls_log);
    write_wrapper(bin, "ffprobe", tools->ffprobe, calls_log);
    core::env_set("PATH", bin.string() + ":" + core::env_text("PATH").value_or("/usr/bin:/bin"));
    core::env_set("VELMORA_PROXY_URL", sim.base_url());
    core::env_set("VELMORA_USER_TOKEN", sim.token());
    core::env_set("VELMORA_PYTHON_BIN", "/usr/bin/python3");
    core::env_set("PELLIX_KEYFRAME_WORKERS", std::to_string(kPoolWorkers));

    // `process`, then its bare passes, round after round.
    std::vector<double> walls, bares, ratios;
    long peak_kb = 0;
    int failed_runs = 0, failed_passes = 0;
    std::size_t passes = 0;
    for (int round = 1; round <= runs; ++round) {
        const fs::path round_dir = work / ("round" + std::to_string(round));
        fs::create_directories(round_dir);
        core::env_set("VELMORA_DATA_DIR", (round_dir / "data").string());
        fs::remove(calls_log);
        std::printf("round %d/%d: process ...\n", round, runs);
        std::fflush(stdout);
        const auto run = run_process(clip, round_dir);
        if (!run) {
            std::fprintf(stderr, "error: cannot start %s\n", VELMORA_ENGINE_PATH);
            return 1;
        }
        if (run->code != 0) {
            ++failed_runs;
            std::fprintf(stderr, "warning: process exited with %d (see %s)\n", run->code,
                         (round_dir / "process.err").c_str());
        }
        const auto calls = read_calls(calls_log);
        std::printf("round %d/%d: %zu bare passes ...\n", round, runs, calls.size());
        std::fflush(stdout);
        const auto [bare, failed] = replay_bare(calls, *tools);
        walls.push_back(run->wall);
        bares.push_back(bare);
        ratios.push_back(bare > 0 ? run->wall / bare : 0.0);
        peak_kb = std::max(peak_kb, run->peak_kb);
        failed_passes += failed;
        passes = calls.size();
    }
    sim.stop();

    // The keyframe step on the first run's shots: one at a time and the pool, taking turns at
    // going first.
    const auto shots_file = find_shots(work / "round1" / "out");
    if (!shots_file) {
        std::fprintf(stderr, "error: the first process run wrote no shots.json\n");
        return 1;
    }
    auto shots = media::read_shots(*shots_file);
    if (!shots) return report(shots.error());
    auto config = media::keyframe_config(tools->ffmpeg);
    std::vector<double> serial, pooled;
    for (int round = 1; round <= runs; ++round) {
        std::printf("round %d/%d: keyframe step, %zu shots ...\n", round, runs, shots->size());
        std::fflush(stdout);
        const fs::path round_dir = work / ("keyframes" + std::to_string(round));
        const bool pool_first = round % 2 == 0;
        for (const bool pool : {pool_first, !pool_first}) {
            config.workers = pool ? kPoolWorkers : 1;
            auto seconds = time_keyframes(clip, round_dir / (pool ? "pool_output" : "serial_output"), *shots, config);
            if (!seconds) return report(seconds.error());
            (pool ? pooled : serial).push_back(*seconds);
        }
    }

    const double wall = median(walls), bare = median(bares), ratio = median(ratios);
    const double serial_s = median(serial), pooled_s = median(pooled);
    const double speedup = pooled_s > 0 ? serial_s / pooled_s : 0.0;
    std::printf("clip                     %s\n", clip.c_str());
    std::printf("rounds                   %d (process runs that failed: %d)\n", runs, failed_runs);
    std::printf("process wall time        %.2f s median (%s)\n", wall, figures(walls).c_str());
    std::printf("bare tool passes         %zu a run, %.2f s median (%s; %d failed when re-run alone)\n", passes, bare,
                figures(bares).c_str(), failed_passes);
    std::printf("wall / bare passes       %.3f median of the rounds (%s) (goal <= %.1f)\n", ratio,
                figures(ratios).c_str(), kWallOverBareGoal);
    std::printf("engine peak RSS          %.1f MB, the largest (goal < %.0f MB)\n", double(peak_kb) / 1024.0,
                kPeakRssGoalMb);
    std::printf("keyframes, 1 at a time   %.2f s median (%s)\n", serial_s, figures(serial).c_str());
    std::printf("keyframes, %u at once     %.2f s median (%s)\n", kPoolWorkers, pooled_s, figures(pooled).c_str());
    std::printf("keyframe speed-up        %.2fx (goal >= %.1fx)\n", speedup, kKeyframeSpeedupGoal);
    std::printf("work folder              %s\n", work.c_str());
    return 0;
}
