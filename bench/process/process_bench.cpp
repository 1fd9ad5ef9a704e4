// `process` on a 10-minute 720p clip against the in-process gateway stand-in (no delays), and two
// figures: the run's wall time over the sum of its bare ffmpeg/ffprobe passes (the same commands,
// logged by wrappers during the run and re-run alone afterwards; goal at most 1.3), and the
// engine's own peak RSS (VmHWM polled until it ends, children not counted; goal under 300 MB).
//
//   bench-process [clip]    (without a clip a 10-minute 720p one with a tone every 5 s is made)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora/core/env.hpp"
#include "velmora/media/command.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/testsupport/gateway_sim.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int report(const core::VelmoraError& e) {
    std::fprintf(stderr, "error: %s\n", e.display().c_str());
    return 1;
}

// Logs each call's arguments (separated by 0x1f, one call a line) and runs the real tool.
void write_wrapper(const fs::path& dir, const std::string& name, const fs::path& real, const fs::path& log) {
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "{ printf '%s\\037' '" << name << "' \"$@\"; printf '\\n'; } >> '" << log.string() << "'\n"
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

}  // namespace

int main(int argc, char** argv) {
    auto tools = media::MediaTools::locate();
    if (!tools) return report(tools.error());
    std::string tmpl = (fs::temp_directory_path() / "velmora-process-bench-XXXXXX").string();
    const fs::path work = ::mkdtemp(tmpl.data());
    fs::path clip = argc > 1 ? fs::path(argv[1]) : work / "clip-720p-10min.mp4";
    if (argc <= 1) {
        std::printf("generating %s ...\n", clip.c_str());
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
    core::env_set("VELMORA_DATA_DIR", (work / "data").string());
    core::env_set("VELMORA_PROXY_URL", sim.base_url());
    core::env_set("VELMORA_USER_TOKEN", sim.token());
    core::env_set("VELMORA_PYTHON_BIN", "/usr/bin/python3");

    const fs::path out_root = work / "out";
    const std::vector<std::string> words = {VELMORA_ENGINE_PATH, "process", clip.string(), "--product-output",
                                            "--output-root", out_root.string()};
    std::vector<char*> args;
    for (const auto& w : words) args.push_back(const_cast<char*>(w.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (work / "process.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (work / "process.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const auto start = Clock::now();
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "error: cannot start %s\n", args[0]);
        return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    long peak_kb = 0;
    int status = 0;
    for (;;) {
        peak_kb = std::max(peak_kb, vm_hwm_kb(pid));
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double wall = seconds_since(start);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // The same tool passes again, one at a time, with nothing else running.
    const auto calls = read_calls(calls_log);
    double bare = 0;
    int failed = 0;
    for (const auto& call : calls) {
        media::Argv replay = call;
        replay[0] = call[0] == "ffmpeg" ? tools->ffmpeg.string() : tools->ffprobe.string();
        const auto t0 = Clock::now();
        if (auto ok = media::run_command_quiet(replay, std::chrono::hours(1)); !ok) ++failed;
        bare += seconds_since(t0);
    }
    sim.stop();

    std::printf("clip                 %s\n", clip.c_str());
    std::printf("process exit status  %d (output in %s)\n", code, (work / "process.out").c_str());
    std::printf("process wall time    %.2f s\n", wall);
    std::printf("bare tool passes     %zu, %.2f s (%d failed when re-run alone)\n", calls.size(), bare, failed);
    std::printf("wall / bare passes   %.3f (goal <= 1.3)\n", bare > 0 ? wall / bare : 0.0);
    std::printf("engine peak RSS      %.1f MB (goal < 300 MB)\n", double(peak_kb) / 1024.0);
    std::printf("work folder          %s\n", work.c_str());
    return 0;
}
