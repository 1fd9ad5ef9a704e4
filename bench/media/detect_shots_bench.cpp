// Scene detection against a bare decode of the same clip. The decode is the floor; the goal is
// detect_shots within 1.2x of it. Decode and detection alternate over several pairs and the
// median of the pair ratios is the figure, so one noisy run can't decide it.
//
//   bench-detect-shots [clip] [pairs]    (without a clip, a 10-minute 720p one is generated
//                                         first; 5 pairs unless given)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "velmora/media/scene_detect.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int report(const core::VelmoraError& e) {
    std::fprintf(stderr, "error: %s\n", e.display().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto tools = media::MediaTools::locate();
    if (!tools) return report(tools.error());

    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    const fs::path work = ::mkdtemp(tmpl.data());
    fs::path clip = argc > 1 ? fs::path(argv[1]) : work / "clip-720p-10min.mp4";
    if (argc <= 1) {
        std::printf("generating %s ...\n", clip.c_str());
        // A moving test pattern with a hard cut to a colour card every 30 s.
        const media::Argv gen{tools->ffmpeg.string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc2=s=1280x720:r=25:d=600", "-vf",
                              "drawbox=c=blue:t=fill:enable='lt(mod(t,30),1)'", "-c:v", "libx264", "-preset",
                              "veryfast", "-pix_fmt", "yuv420p", clip.string()};
        if (auto ok = media::run_command_quiet(gen, std::chrono::hours(1)); !ok) return report(ok.error());
    }
    auto duration = media::probe_duration(tools->ffprobe, clip);
    if (!duration) return report(duration.error());

    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const media::Argv decode{tools->ffmpeg.string(), "-v", "error", "-i", media::tool_path_arg(clip), "-f", "null", "-"};
    const auto layout = media::WorkLayout::from_output_dir(clip, work / "out");
    std::vector<double> ratios;
    std::printf("clip      %s (%.1f s)\n", clip.c_str(), *duration);
    for (int pair = 1; pair <= pairs; ++pair) {
        auto start = Clock::now();
        if (auto ok = media::run_command_quiet(decode, std::chrono::hours(1)); !ok) return report(ok.error());
        const double decode_s = seconds_since(start);

        start = Clock::now();
        auto shots = media::detect_shots(layout, {tools->ffmpeg, std::chrono::hours(1), 0.35}, *duration);
        if (!shots) return report(shots.error());
        const double detect_s = seconds_since(start);
        ratios.push_back(detect_s / decode_s);
        std::printf("pair %d    decode %.2f s, detect %.2f s (%zu shots), ratio %.2fx\n", pair, decode_s, detect_s,
                    shots->size(), ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    const std::size_t mid = ratios.size() / 2;
    const double median = ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
    std::printf("median    %.2fx over %d pairs (goal <= 1.20x)\n", median, pairs);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
