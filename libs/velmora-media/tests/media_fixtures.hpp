/*
 * Builds small test videos by running ffmpeg on synthetic sources, and reads a file's first stream
 * back through ffprobe so tests can check a result. Both programs are called by bare name and so
 * must be found on the PATH.
 */
#pragma once
// Test fixtures: a temporary folder and clips generated with ffmpeg's lavfi sources.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velmora/media/command.hpp"
#include "velmora/media/tools.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace media_test {

namespace fs = std::filesystem;

using velmora::testsupport::TempDir;

using velmora::testsupport::read_file;
using velmora::testsupport::write_file;

// The defaults give three segments of 2 s, a silent clip of 6 s.
struct ClipSpec {
    std::vector<std::string> colours{"red", "blue", "green"};  // one hard cut between each
    double segment_seconds = 2.0;
    int width = 320, height = 240, fps = 25;
    bool audio = false;
};

// Solid colour segments joined with hard cuts, H.264 in MP4 (AAC sine tone when audio is asked).
inline fs::path make_clip(const fs::path& out, const ClipSpec& spec = {}) {
    // ffmpeg numbers its inputs in the order given, and the filter graph and audio mapping below
    // rely on colours first, tone last.
    velmora::media::Argv argv{"ffmpeg", "-v", "error", "-y"};
    for (const auto& colour : spec.colours) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 fmt::format("color=c={}:s={}x{}:r={}:d={}", colour, spec.width, spec.height,
                                             spec.fps, spec.segment_seconds)});
    }
    const double total = spec.segment_seconds * static_cast<double>(spec.colours.size());
    if (spec.audio)
        argv.insert(argv.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=44100:duration={}", total)});
    std::string graph;
    // Three colours give [0:v][1:v][2:v]concat=n=3:v=1:a=0[v].
    for (std::size_t i = 0; i < spec.colours.size(); ++i) graph += fmt::format("[{}:v]", i);
    graph += fmt::format("concat=n={}:v=1:a=0[v]", spec.colours.size());
    argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[v]"});
    // The tone follows the colours, so its index equals their number: 3:a after inputs 0 to 2.
    if (spec.audio) argv.insert(argv.end(), {"-map", fmt::format("{}:a", spec.colours.size()), "-c:a", "aac"});
    // libx264 with yuv420p needs an even width and height.
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
    auto ok = velmora::media::run_command_quiet(argv, std::chrono::seconds(300));
    EXPECT_TRUE(ok) << ok.error().display();
    // The path is returned even if ffmpeg failed, with the failure recorded by the check above.
    return out;
}

// The first stream's fields from ffprobe, as JSON.
inline velmora::core::Json probe_stream(const fs::path& file) {
    auto out = velmora::media::run_command_capture_stdout(
        {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", file.string()}, std::chrono::seconds(60));
    // An empty value stands for a failed run, unreadable JSON or no streams.
    if (!out) return {};
    auto doc = velmora::core::parse_json(*out);
    if (!doc || !doc->contains("streams") || (*doc)["streams"].empty()) return {};
    return (*doc)["streams"][0];
}

}  // namespace media_test
