#pragma once
// A private child-process runner for the preflight's ffprobe call: argv (no shell), its own
// process group, output captured, and the whole group killed when the time limit passes.
// To be replaced by the media library's shared runner.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::runtime::detail {

struct ChildCapture {
    bool started = false;
    bool timed_out = false;
    bool too_large = false;        // output passed the cap; the group was killed
    std::optional<int> exit_code;  // nothing when killed by a signal or not waited for
    std::string out;               // standard output; standard error is discarded
};

// ffprobe's JSON for one file is far smaller; a tool printing without end stops here.
inline constexpr std::size_t kProbeOutputCap = std::size_t{8} << 20;

// argv[0] is the program's path (not searched on PATH).
ChildCapture run_and_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                             std::size_t max_output = kProbeOutputCap);

// A probe that has not finished by then counts as no probe.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{std::chrono::seconds(60)};

// probe_video with the given time limit.
core::Json probe_video_within(const std::filesystem::path& video, std::chrono::milliseconds limit);

}  // namespace velmora::runtime::detail
